// The module's lines in the system log: application log, domain 0xF001, tag
// "VesperPcm"; debug for the steps behind progress (which track, where a
// seek lands, the end of the stream), info for progress, warnings for failures. A warning's text
// (its format with the values put in, as the log shows it) is also kept as
// the calling thread's last failure, with its code.
#ifndef VESPER_PCM_LOG_H
#define VESPER_PCM_LOG_H

#include <string>

#include <hilog/log.h>

#define VESPER_PCM_LOG_DOMAIN 0xF001
#define VESPER_PCM_LOG_TAG "VesperPcm"

namespace vesper::pcm {

// Keeps the text of a warning as the thread's last failure. format takes
// printf's conversions, each optionally marked "{public}" as HiLog's do.
void keep_failure(const char *format, ...);
// The calling thread's last failure text, and its code (0 when none).
const std::string &last_failure();
int32_t last_failure_code();

}  // namespace vesper::pcm

#define PCM_LOG_DEBUG(...) ((void)OH_LOG_Print(LOG_APP, LOG_DEBUG, VESPER_PCM_LOG_DOMAIN, VESPER_PCM_LOG_TAG, __VA_ARGS__))
#define PCM_LOG_INFO(...) ((void)OH_LOG_Print(LOG_APP, LOG_INFO, VESPER_PCM_LOG_DOMAIN, VESPER_PCM_LOG_TAG, __VA_ARGS__))
#define PCM_LOG_WARN(...)                         \
    (vesper::pcm::keep_failure(__VA_ARGS__), \
     (void)OH_LOG_Print(LOG_APP, LOG_WARN, VESPER_PCM_LOG_DOMAIN, VESPER_PCM_LOG_TAG, __VA_ARGS__))

#endif
