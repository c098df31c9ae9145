// The module's lines in the system log: application log, domain 0xF001, tag
// "VesperPcm"; info for progress, warnings for failures.
#ifndef VESPER_PCM_LOG_H
#define VESPER_PCM_LOG_H

#include <hilog/log.h>

#define VESPER_PCM_LOG_DOMAIN 0xF001
#define VESPER_PCM_LOG_TAG "VesperPcm"

#define PCM_LOG_INFO(...) ((void)OH_LOG_Print(LOG_APP, LOG_INFO, VESPER_PCM_LOG_DOMAIN, VESPER_PCM_LOG_TAG, __VA_ARGS__))
#define PCM_LOG_WARN(...) ((void)OH_LOG_Print(LOG_APP, LOG_WARN, VESPER_PCM_LOG_DOMAIN, VESPER_PCM_LOG_TAG, __VA_ARGS__))

#endif
