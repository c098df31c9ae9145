// Small helpers for tests that need files on disk.
#ifndef VESPER_TESTS_TEST_FILES_H
#define VESPER_TESTS_TEST_FILES_H

#include <string>
#include <string_view>

namespace vesper::testing {

// A fresh directory under the build tree, removed with its content at exit.
std::string scratch_dir();
// Writes bytes to scratch_dir()/name and returns the path.
std::string write_file(const std::string &name, std::string_view bytes);
std::string read_file(const std::string &path);

}  // namespace vesper::testing

#endif
