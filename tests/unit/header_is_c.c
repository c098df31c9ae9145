/* The public header compiles as plain C. */
#include "vesper_translator.h"

/* Uses the handle, the options struct and the calls from C. Returns 1 if a last error is set,
   otherwise 0. */
int vesper_header_is_c(void) {
    VesperTranslator *translator = vesper_translator_open("e", "d", "t", 0, 0);
    VesperTranslateOptions options = vesper_translator_default_options();
    options.num_beams = 4;
    vesper_translator_free(vesper_translator_translate_with(translator, "x", &options));
    vesper_translator_close(translator);
    return vesper_translator_last_error()[0] != 0;
}
