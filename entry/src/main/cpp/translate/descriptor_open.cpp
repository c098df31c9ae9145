// Opening an engine from byte ranges of descriptors, as an app's raw files
// lie inside its package: each range is mapped read-only and the engine is
// built from the mapped bytes as from buffers, so nothing of the models is
// copied into the process's own memory.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "translator.h"

namespace vesper {

namespace {

// One mapped range: the mapping (page-aligned, from the page the range
// begins in) and where the range lies inside it.
struct MappedRange {
    int fd = -1;              // our duplicate
    void *mapping = nullptr;  // MAP_FAILED is kept as null
    size_t mapping_size = 0;
    const unsigned char *bytes = nullptr;
    size_t size = 0;
};

void unmap_range(MappedRange &range) {
    if (range.mapping != nullptr) ::munmap(range.mapping, range.mapping_size);
    range.mapping = nullptr;
    if (range.fd >= 0) ::close(range.fd);
    range.fd = -1;
}

// A duplicate of fd, open for reading a regular file at least offset +
// length bytes long; -1 otherwise.
int checked_duplicate(int fd, int64_t offset, int64_t length) {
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

// Maps the range; private and writable only for a model whose first page
// is patched, so that only that page is copied.
bool map_range(MappedRange &range, int64_t offset, int64_t length, bool patchable) {
    range.size = static_cast<size_t>(length);
    if (length == 0) return true;  // an empty file, refused by the checks that follow
    const long page = ::sysconf(_SC_PAGESIZE);
    const int64_t start = offset - offset % (page > 0 ? page : 4096);
    const uint64_t lead = static_cast<uint64_t>(offset - start);
    if (static_cast<uint64_t>(length) > SIZE_MAX - lead) return false;
    range.mapping_size = static_cast<size_t>(lead + static_cast<uint64_t>(length));
    void *mapping = ::mmap(nullptr, range.mapping_size, patchable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_PRIVATE,
                           range.fd, static_cast<off_t>(start));
    if (mapping == MAP_FAILED) return false;
    range.mapping = mapping;
    range.bytes = static_cast<const unsigned char *>(mapping) + lead;
    return true;
}

// Runtimes before IR version 10 refuse models that declare it: the leading
// ir_version field of 10 is lowered to 9 in the private page.
void patch_ir_version(MappedRange &range) {
    if (range.size >= 2 && range.bytes[0] == 0x08 && range.bytes[1] == 0x0A) {
        const_cast<unsigned char *>(range.bytes)[1] = 0x09;
    }
}

bool needs_patch(int fd, int64_t offset, int64_t length) {
    unsigned char head[2] = {0, 0};
    return length >= 2 && ::pread(fd, head, 2, static_cast<off_t>(offset)) == 2 && head[0] == 0x08 &&
           head[1] == 0x0A;
}

}  // namespace

}  // namespace vesper

extern "C" VESPER_API VesperTranslator *vesper_translator_open_from_fds(
    int encoder_fd, int64_t encoder_offset, int64_t encoder_length, int decoder_fd, int64_t decoder_offset,
    int64_t decoder_length, int tokenizer_fd, int64_t tokenizer_offset, int64_t tokenizer_length,
    const char *target_prefix, int32_t num_threads) {
    using namespace vesper;
    const struct {
        int fd;
        int64_t offset;
        int64_t length;
        bool model;
        const char *message;
    } inputs[] = {
        {encoder_fd, encoder_offset, encoder_length, true, "模型描述符无效: encoder"},
        {decoder_fd, decoder_offset, decoder_length, true, "模型描述符无效: decoder"},
        {tokenizer_fd, tokenizer_offset, tokenizer_length, false, "模型描述符无效: tokenizer"},
    };
    MappedRange ranges[3];
    VesperTranslator *translator = nullptr;
    bool mapped = true;
    for (size_t index = 0; index < 3 && mapped; ++index) {
        const auto &input = inputs[index];
        ranges[index].fd = checked_duplicate(input.fd, input.offset, input.length);
        const bool patch = input.model && ranges[index].fd >= 0 && needs_patch(ranges[index].fd, input.offset,
                                                                                   input.length);
        mapped = ranges[index].fd >= 0 && map_range(ranges[index], input.offset, input.length, patch);
        if (!mapped) {
            set_last_error(input.message);
            break;
        }
        if (patch) patch_ir_version(ranges[index]);
    }
    if (mapped) {
        translator = vesper_translator_open_from_buffers(ranges[0].bytes, ranges[0].size, ranges[1].bytes,
                                                         ranges[1].size, ranges[2].bytes, ranges[2].size,
                                                         target_prefix, num_threads);
    }
    for (size_t index = 3; index-- > 0;) unmap_range(ranges[index]);
    return translator;
}
