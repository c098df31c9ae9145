// The I/O of a source: pread over a byte range of the caller's descriptor.
#include <cerrno>
#include <cstdio>

#include <unistd.h>

#include "media_internal.h"

namespace vesper::media {

int fd_range_read(void *opaque, uint8_t *buffer, int capacity) {
    VesperFdRange *range = static_cast<VesperFdRange *>(opaque);
    if (capacity <= 0) return 0;
    if (range->position >= range->size) return AVERROR_EOF;
    const int64_t left = range->size - range->position;
    const size_t wanted = static_cast<size_t>(left < capacity ? left : capacity);
    for (;;) {
        const ssize_t got = pread(range->fd, buffer, wanted, static_cast<off_t>(range->offset + range->position));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return AVERROR(errno);
        if (got == 0) return AVERROR_EOF;  // the file ends before the range does
        range->position += got;
        return static_cast<int>(got);
    }
}

int64_t fd_range_seek(void *opaque, int64_t position, int whence) {
    VesperFdRange *range = static_cast<VesperFdRange *>(opaque);
    whence &= ~AVSEEK_FORCE;
    if (whence == AVSEEK_SIZE) return range->size;
    int64_t target = 0;
    switch (whence) {
        case SEEK_SET: target = position; break;
        case SEEK_CUR: target = range->position + position; break;
        case SEEK_END: target = range->size + position; break;
        default: return AVERROR(EINVAL);
    }
    // The end itself is a position too: demuxers seek there and read end-of-file.
    if (target < 0 || target > range->size) return AVERROR(EINVAL);
    range->position = target;
    return target;
}

}  // namespace vesper::media
