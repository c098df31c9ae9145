/*
 * A user's C program: the usage sketch at the top of vesper_translator.h, with
 * the model folder, the target token and the texts taken from the command line.
 * It links libvesper_translate.so and libvesper_pcm.so and runs with no
 * Node-API host in the process.
 *
 *     translate_numbers MODEL_DIR TARGET_TOKEN TEXT...
 *
 * Prints one translation a line; on a failure prints the engine's message to
 * stderr and exits with 1.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>

#include "vesper_translator.h"

int main(int argc, char **argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: %s MODEL_DIR TARGET_TOKEN TEXT...\n", argv[0]);
        return 2;
    }
    /* The audio library has no C interface: linked with --no-as-needed, it is
       loaded at start-up, and its registration, like the translation
       library's, has done nothing without a host. It is found by the name the
       program needs, its soname. */
    void *pcm = dlopen("libvesper_pcm.so.0", RTLD_NOW | RTLD_NOLOAD);
    if (pcm == NULL) {
        fprintf(stderr, "libvesper_pcm.so.0 is not loaded\n");
        return 2;
    }

    char encoder[4096], decoder[4096], tokenizer[4096];
    snprintf(encoder, sizeof encoder, "%s/encoder_model.onnx", argv[1]);
    snprintf(decoder, sizeof decoder, "%s/decoder_model_merged.onnx", argv[1]);
    snprintf(tokenizer, sizeof tokenizer, "%s/tokenizer.json", argv[1]);

    VesperTranslator *t = vesper_translator_open(encoder, decoder, tokenizer, argv[2], 2);
    if (!t) {
        fprintf(stderr, "%s\n", vesper_translator_last_error());
        return 1;
    }
    int status = 0;
    for (int k = 3; k < argc; ++k) {
        char *out = vesper_translator_translate(t, argv[k], 128);
        if (out) {
            puts(out);
            vesper_translator_free(out);
        } else {
            fprintf(stderr, "%s\n", vesper_translator_last_error());
            status = 1;
            break;
        }
    }
    vesper_translator_close(t);
    dlclose(pcm);
    return status;
}
