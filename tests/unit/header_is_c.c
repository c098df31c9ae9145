/* The public header compiles as plain C. */
#include "vesper_translator.h"

int vesper_header_is_c(void) {
    VesperTranslator *translator = vesper_translator_open("e", "d", "t", 0, 0);
    vesper_translator_close(translator);
    return vesper_translator_last_error()[0] != 0;
}
