// The stable numbers of the two libraries' failure messages. A message is
// matched against a table of the messages the libraries write: exactly, or,
// for a message that ends in a detail (": " and a path, a name, the
// runtime's words), by the part before the detail. The messages themselves
// never change; the numbers are what an app branches on.
#ifndef VESPER_ERRORS_ERROR_CODES_H
#define VESPER_ERRORS_ERROR_CODES_H

#include <cstddef>
#include <string_view>

#include "vesper_translator.h"

namespace vesper {

// One row of the table: the code, and the message or, when prefix is set,
// the part of the message before its detail.
struct ErrorCodeRow {
    VesperErrorCode code;
    const char *message;
    bool prefix;
};

// The code of a message; VESPER_OK for the empty one and VESPER_ERROR_OTHER
// for a message the table lacks.
VesperErrorCode error_code_of(std::string_view message);

// The code's name ("VESPER_MODEL_OPEN"); "VESPER_ERROR_OTHER" for a number
// that is no code.
const char *error_code_name(int32_t code);

// The whole table, for the tests.
const ErrorCodeRow *error_code_rows(size_t *count);

}  // namespace vesper

#endif
