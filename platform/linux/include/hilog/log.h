// The system log.
#ifndef VESPER_LINUX_HILOG_LOG_H
#define VESPER_LINUX_HILOG_LOG_H

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    LOG_APP = 0,
} LogType;

typedef enum {
    LOG_DEBUG = 3,
    LOG_INFO = 4,
    LOG_WARN = 5,
    LOG_ERROR = 6,
    LOG_FATAL = 7,
} LogLevel;

// Writes one line with printf-style formatting; "%{public}" (or "%{private}")
// before a conversion marks whether its value may be shown. Returns the bytes
// written, or -1.
int OH_LOG_Print(LogType type, LogLevel level, unsigned int domain, const char *tag, const char *fmt, ...);

#ifdef __cplusplus
}
#endif

#endif
