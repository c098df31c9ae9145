/*
 * Turns a warning's format and values into plain text and keeps it in one string per thread; the
 * getters read that string, and the error code is worked out from it on demand.
 */
#include "pcm_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "error_codes.h"

namespace vesper::pcm {

namespace {

std::string &failure_slot() {
    // A failure on a worker thread stays invisible to getters called on another thread.
    thread_local std::string slot;
    return slot;
}

// The format without HiLog's privacy marks: "%{public}d" becomes "%d".
void strip_marks(const char *format, char *out, size_t capacity) {
    size_t used = 0;
    for (const char *at = format; *at != '\0' && used + 1 < capacity;) {
        out[used++] = *at;
        // The '%' is already copied, so jumping past '}' turns "%{public}s" into "%s".
        if (*at == '%' && at[1] == '{') {
            const char *close = std::strchr(at + 1, '}');
            if (close != nullptr) {
                at = close + 1;
                continue;
            }
        }
        ++at;
    }
    out[used] = '\0';
}

}  // namespace

void keep_failure(const char *format, ...) {
    char plain[256];
    strip_marks(format, plain, sizeof plain);
    char text[512];
    va_list args;
    va_start(args, format);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    const int length = std::vsnprintf(text, sizeof text, plain, args);
#pragma GCC diagnostic pop
    va_end(args);
    // A length of 512 or more means text cut to 511 bytes, which is still kept.
    if (length < 0) return;
#ifdef VESPER_CHECK_ERROR_CODES
    if (error_code_of(text) == VESPER_ERROR_OTHER) {
        std::fprintf(stderr, "failure message without a code: %s\n", text);
        std::abort();
    }
#endif
    // An exception escaping here would skip the log call that PCM_LOG_WARN makes next.
    try {
        failure_slot().assign(text);
    } catch (...) {
        // Out of memory: the slot keeps its earlier text.
    }
}

const std::string &last_failure() { return failure_slot(); }

int32_t last_failure_code() { return error_code_of(failure_slot()); }

}  // namespace vesper::pcm
