// HiLog on Linux: one line per call on standard error, in the platform's own
// shape ("W F001/Tag: message"). Privacy markers are dropped: every value is
// printed, as a debug build of the platform shows them.
//
// Which levels are written is the process's choice, as the device's log level
// is the system's: VESPER_LOG_LEVEL names the lowest one shown (debug, info,
// warn, error or fatal; off shows none). Unset, empty or any other word is
// info, what a device shows by default: debug lines stay hidden.
#include <hilog/log.h>

#include <strings.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Above every level: nothing is written.
constexpr int kNoLevel = LOG_FATAL + 1;

int lowest_level_shown() {
    const char *name = std::getenv("VESPER_LOG_LEVEL");
    if (name == nullptr) return LOG_INFO;
    static const struct {
        const char *name;
        int level;
    } kLevels[] = {{"debug", LOG_DEBUG}, {"info", LOG_INFO}, {"warn", LOG_WARN},
                   {"error", LOG_ERROR}, {"fatal", LOG_FATAL}, {"off", kNoLevel}};
    for (const auto &entry : kLevels) {
        if (strcasecmp(name, entry.name) == 0) return entry.level;
    }
    return LOG_INFO;
}

char level_letter(LogLevel level) {
    switch (level) {
        case LOG_DEBUG: return 'D';
        case LOG_INFO: return 'I';
        case LOG_WARN: return 'W';
        case LOG_ERROR: return 'E';
        case LOG_FATAL: return 'F';
    }
    return '?';
}

// "%{public}d" becomes "%d"; so does "%{private}d".
std::string strip_privacy_markers(const char *fmt) {
    std::string out;
    for (const char *p = fmt; *p != '\0'; ++p) {
        out.push_back(*p);
        if (*p != '%') continue;
        if (p[1] == '%') {
            out.push_back(*++p);
            continue;
        }
        for (const char *marker : {"{public}", "{private}"}) {
            const size_t length = std::strlen(marker);
            if (std::strncmp(p + 1, marker, length) == 0) {
                p += length;
                break;
            }
        }
    }
    return out;
}

}  // namespace

extern "C" int OH_LOG_Print(LogType type, LogLevel level, unsigned int domain, const char *tag, const char *fmt, ...) {
    (void)type;
    // Read at the first line of the process: a caller sets it before it
    // loads the libraries.
    static const int lowest = lowest_level_shown();
    if (fmt == nullptr) return -1;
    if (static_cast<int>(level) < lowest) return 0;
    try {
        const std::string format = strip_privacy_markers(fmt);
        char prefix[64];
        std::snprintf(prefix, sizeof prefix, "%c %04X/", level_letter(level), domain & 0xFFFFu);
        std::string line(prefix);
        line += tag != nullptr ? tag : "";
        line += ": ";

        va_list args;
        va_start(args, fmt);
        va_list copy;
        va_copy(copy, args);
        const int length = std::vsnprintf(nullptr, 0, format.c_str(), copy);
        va_end(copy);
        if (length < 0) {
            va_end(args);
            return -1;
        }
        std::string message(static_cast<size_t>(length) + 1, '\0');
        std::vsnprintf(message.data(), message.size(), format.c_str(), args);
        va_end(args);
        message.pop_back();

        line += message;
        line += '\n';
        // One write, so lines of concurrent callers do not interleave.
        const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
        return written < 0 ? -1 : static_cast<int>(written);
    } catch (...) {
        return -1;
    }
}
