// Byte ranges of descriptors, as an app's raw files lie inside its package:
// each is checked, and mapped read-only while the engine reads it, one range
// at a time, so nothing of the models is copied into the process's own
// memory and at most one model's pages are mapped at once.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "translator.h"

namespace vesper {

namespace {

void unmap_range(MappedRange &range) {
    if (range.mapping != nullptr) ::munmap(range.mapping, range.mapping_size);
    range.mapping = nullptr;
    range.bytes = nullptr;
}

// Maps the range; private and writable only for a model whose first page
// is patched, so that only that page is copied.
bool map_range(const DescriptorRange &source, bool patchable, MappedRange &range) {
    range.size = static_cast<size_t>(source.length);
    if (source.length == 0) return true;  // an empty file, refused by the checks that follow
    const long page = ::sysconf(_SC_PAGESIZE);
    const int64_t start = source.offset - source.offset % (page > 0 ? page : 4096);
    const uint64_t lead = static_cast<uint64_t>(source.offset - start);
    if (static_cast<uint64_t>(source.length) > SIZE_MAX - lead) return false;
    range.mapping_size = static_cast<size_t>(lead + static_cast<uint64_t>(source.length));
    void *mapping = ::mmap(nullptr, range.mapping_size, patchable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_PRIVATE,
                           source.fd, static_cast<off_t>(start));
    if (mapping == MAP_FAILED) return false;
    range.mapping = mapping;
    range.bytes = static_cast<const unsigned char *>(mapping) + lead;
    return true;
}

// The range read into memory, for use; "读取模型失败: NAME" (a model) or
// "打不开分词器: NAME" when it cannot be read whole.
bool with_read_range(const DescriptorRange &source, bool patch, const char *name,
                     const std::function<bool(const void *bytes, size_t size)> &use) {
    std::vector<unsigned char> bytes(static_cast<size_t>(source.length));
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t got = ::pread(source.fd, bytes.data() + done, bytes.size() - done,
                                    static_cast<off_t>(source.offset + static_cast<int64_t>(done)));
        if (got > 0) {
            done += static_cast<size_t>(got);
        } else if (got == 0 || errno != EINTR) {
            break;
        }
    }
    if (done != bytes.size()) {
        set_last_error(std::string(std::string(name) != "tokenizer" ? "读取模型失败: " : "打不开分词器: ") +
                       name);
        return false;
    }
    if (patch) bytes[1] = 0x09;
    return use(bytes.data(), bytes.size());
}

bool declares_ir_10(const DescriptorRange &source) {
    unsigned char head[2] = {0, 0};
    return source.length >= 2 && ::pread(source.fd, head, 2, static_cast<off_t>(source.offset)) == 2 &&
           head[0] == 0x08 && head[1] == 0x0A;
}

}  // namespace

int duplicate_range_descriptor(int fd, int64_t offset, int64_t length) {
    if (fd < 0 || offset < 0 || length < 0) return -1;
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return -1;
    struct stat status;
    const int flags = ::fcntl(copy, F_GETFL);
    bool usable = flags >= 0 && ((flags & O_ACCMODE) == O_RDONLY || (flags & O_ACCMODE) == O_RDWR);
#ifdef O_PATH
    if ((flags & O_PATH) != 0) usable = false;  // a path-only descriptor cannot be read or mapped
#endif
    usable = usable && ::fstat(copy, &status) == 0 && S_ISREG(status.st_mode) && offset <= status.st_size &&
             length <= status.st_size - offset;
    if (!usable) {
        ::close(copy);
        return -1;
    }
    return copy;
}

bool with_mapped_range(const DescriptorRange &source, bool is_model, const char *name,
                       const std::function<bool(const void *bytes, size_t size)> &use) {
    // Runtimes before IR version 10 refuse models that declare it: the
    // leading ir_version field of 10 is lowered to 9 in a private page.
    const bool patch = is_model && declares_ir_10(source);
    MappedRange range;
    if (!map_range(source, patch, range)) {
        if (errno == ENOMEM) {
            set_last_error("内存不足");
            return false;
        }
        // A regular file on a file system that maps nothing (sysfs, some
        // FUSE ones) is read into memory instead.
        return with_read_range(source, patch, name, use);
    }
    if (patch) const_cast<unsigned char *>(range.bytes)[1] = 0x09;
    bool ok = false;
    try {
        ok = use(range.bytes, range.size);
    } catch (...) {
        unmap_range(range);
        throw;
    }
    unmap_range(range);
    return ok;
}

}  // namespace vesper
