// The media layer's range I/O: a source reads bytes offset .. offset + size of
// the caller's descriptor through these callbacks, with positions counted
// from the range's start. Checked on a scratch file of known bytes.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media_internal.h"

namespace {

using vesper::media::fd_range_read;
using vesper::media::fd_range_seek;

constexpr int kFileBytes = 1000;

uint8_t byte_at(int64_t position) { return static_cast<uint8_t>(position * 7 + 3); }

// A file of kFileBytes bytes, byte k being byte_at(k), open for reading.
struct ScratchFile {
    std::string path;
    int fd = -1;
    ScratchFile() {
        char pattern[] = "/tmp/vesper-fd-range-XXXXXX";
        fd = mkstemp(pattern);
        path = pattern;
        std::vector<uint8_t> bytes(kFileBytes);
        for (int k = 0; k < kFileBytes; ++k) bytes[static_cast<size_t>(k)] = byte_at(k);
        if (fd >= 0 && write(fd, bytes.data(), bytes.size()) != kFileBytes) {
            close(fd);
            fd = -1;
        }
    }
    ~ScratchFile() {
        if (fd >= 0) close(fd);
        unlink(path.c_str());
    }
};

// What one call gives: a byte count or a status for read, a position or a
// status for seek; read also checks that the bytes are the file's at
// offset + the position before the call.
struct Step {
    enum { kRead, kSeek } kind;
    int64_t argument;  // read: capacity; seek: position
    int whence;        // seek only
    int64_t result;
    int64_t position_after;
};

struct RangeCase {
    const char *name;
    int64_t offset, size;
    std::vector<Step> steps;
};

constexpr int64_t kInvalid = AVERROR(EINVAL);
constexpr int64_t kEnd = AVERROR_EOF;

Step read(int64_t capacity, int64_t result, int64_t after) { return {Step::kRead, capacity, 0, result, after}; }
Step seek(int64_t position, int whence, int64_t result, int64_t after) {
    return {Step::kSeek, position, whence, result, after};
}

TEST(FdRange, ReadsAndSeeksStayInsideTheRange) {
    const RangeCase cases[] = {
        {"reads from the range's start, cut at its end", 100, 300,
         {read(64, 64, 64), read(250, 236, 300), read(64, kEnd, 300), read(0, 0, 300)}},
        {"a seek to exactly the end succeeds, and reads there give end-of-file", 100, 300,
         {seek(300, SEEK_SET, 300, 300), read(16, kEnd, 300), seek(0, SEEK_END, 300, 300), read(1, kEnd, 300),
          seek(-300, SEEK_CUR, 0, 0), seek(300, SEEK_CUR, 300, 300), seek(300, SEEK_SET | AVSEEK_FORCE, 300, 300)}},
        {"seeks before the start or past the end fail and leave the position", 100, 300,
         {seek(10, SEEK_SET, 10, 10), seek(301, SEEK_SET, kInvalid, 10), seek(-11, SEEK_CUR, kInvalid, 10),
          seek(1, SEEK_END, kInvalid, 10), seek(0, 12345, kInvalid, 10), read(5, 5, 15)}},
        {"seeks inside the range, from each origin", 100, 300,
         {seek(-10, SEEK_END, 290, 290), read(64, 10, 300), seek(-200, SEEK_CUR, 100, 100), read(3, 3, 103),
          seek(299, SEEK_SET, 299, 299), read(2, 1, 300)}},
        {"the size is the range's", 100, 300, {seek(0, AVSEEK_SIZE, 300, 0), seek(12, AVSEEK_SIZE | AVSEEK_FORCE, 300, 0)}},
        {"a range ending beyond the file reads to the file's end", 900, 300,
         {read(64, 64, 64), read(64, 36, 100), read(64, kEnd, 100), seek(300, SEEK_SET, 300, 300), read(8, kEnd, 300)}},
        {"the whole file", 0, kFileBytes, {seek(0, SEEK_END, kFileBytes, kFileBytes), read(1, kEnd, kFileBytes),
                                           seek(0, SEEK_SET, 0, 0), read(4096, kFileBytes, kFileBytes)}},
    };
    ScratchFile file;
    ASSERT_GE(file.fd, 0);
    for (const RangeCase &c : cases) {
        SCOPED_TRACE(c.name);
        VesperFdRange range;
        range.fd = file.fd;
        range.offset = c.offset;
        range.size = c.size;
        for (size_t k = 0; k < c.steps.size(); ++k) {
            SCOPED_TRACE("step " + std::to_string(k));
            const Step &step = c.steps[k];
            const int64_t before = range.position;
            if (step.kind == Step::kRead) {
                std::vector<uint8_t> buffer(static_cast<size_t>(step.argument) + 1, 0xEE);
                const int got = fd_range_read(&range, buffer.data(), static_cast<int>(step.argument));
                EXPECT_EQ(got, step.result);
                for (int i = 0; i < got; ++i) ASSERT_EQ(buffer[static_cast<size_t>(i)], byte_at(c.offset + before + i));
                EXPECT_EQ(buffer[static_cast<size_t>(step.argument)], 0xEE) << "wrote past the capacity";
            } else {
                EXPECT_EQ(fd_range_seek(&range, step.argument, step.whence), step.result);
            }
            EXPECT_EQ(range.position, step.position_after);
        }
    }
}

}  // namespace
