// Small pieces the fuzz targets share: a file that holds one input at a time,
// and a check that aborts (so that libFuzzer keeps the input) when an
// invariant of the code under test does not hold.
#ifndef VESPER_TESTS_FUZZ_SUPPORT_H
#define VESPER_TESTS_FUZZ_SUPPORT_H

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#define FUZZ_REQUIRE(condition)                                                                  \
    do {                                                                                         \
        if (!(condition)) {                                                                      \
            std::fprintf(stderr, "%s:%d: invariant failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                        \
        }                                                                                        \
    } while (0)

namespace vesper::fuzz {

// An anonymous in-memory file (a memfd, or an unlinked temporary file when
// memfd_create is missing), reachable by path through /proc/self/fd. Each
// write replaces the whole content; the code under test opens the path
// itself, as it would open a real file.
class InputFile {
public:
    InputFile() {
        fd_ = memfd_create("vesper-fuzz-input", MFD_CLOEXEC);
        if (fd_ < 0) {
            char name[] = "/tmp/vesper-fuzz-XXXXXX";
            fd_ = mkostemp(name, O_CLOEXEC);
            if (fd_ >= 0) unlink(name);
        }
        if (fd_ < 0) {
            std::perror("vesper fuzz: no input file");
            std::abort();
        }
        path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    InputFile(const InputFile &) = delete;
    InputFile &operator=(const InputFile &) = delete;

    const char *path() const { return path_.c_str(); }

    void write(const uint8_t *data, size_t size) {
        FUZZ_REQUIRE(ftruncate(fd_, 0) == 0);
        size_t done = 0;
        while (done < size) {
            const ssize_t wrote = pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
            FUZZ_REQUIRE(wrote > 0);
            done += static_cast<size_t>(wrote);
        }
    }

private:
    int fd_ = -1;
    std::string path_;
};

}  // namespace vesper::fuzz

#endif
