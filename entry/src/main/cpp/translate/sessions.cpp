// The runtime's function table, environment and memory description, the two
// model sessions, and what the decoder declares: its cache names and shapes,
// and the width of its logits.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "translator.h"

namespace vesper {

namespace {

constexpr uint32_t kHighestApiVersion = 40;
// protobuf parses at most INT_MAX bytes; a longer model would reach its fatal
// size check inside the runtime.
constexpr uint64_t kMaxModelBytes = INT32_MAX;

// Runtimes before IR version 10 refuse models that declare it, although our
// models use nothing of it: a leading ir_version field of 10 is lowered to 9.
bool needs_ir_patch(const unsigned char *bytes, size_t size) { return size >= 2 && bytes[0] == 0x08 && bytes[1] == 0x0A; }

void patch_ir_version(std::vector<unsigned char> &buffer) {
    if (needs_ir_patch(buffer.data(), buffer.size())) buffer[1] = 0x09;
}

// ---- the structure of a model file ----
//
// A model's tensors may keep their data in other files, named relative to the
// model's own path. Handed over by the path of our descriptor, such a name
// would resolve among this process's descriptors; those models go to the
// runtime from memory instead, with that data brought inside (below). Only
// the protobuf framing is read: the tensors' data is skipped unread.

// A model file read through a small window, or model bytes in memory (bytes
// set).
struct ModelFile {
    int fd = -1;
    const unsigned char *bytes = nullptr;
    uint64_t size = 0;
    uint64_t window_start = 0;
    size_t window_size = 0;
    unsigned char window[4096];
};

bool byte_at(ModelFile &m, uint64_t pos, unsigned char &out) {
    if (pos >= m.size) return false;
    if (m.bytes != nullptr) {
        out = m.bytes[pos];
        return true;
    }
    if (pos < m.window_start || pos - m.window_start >= m.window_size) {
        ssize_t got = -1;
        do {
            got = ::pread(m.fd, m.window, sizeof m.window, static_cast<off_t>(pos));
        } while (got < 0 && errno == EINTR);
        if (got <= 0) return false;
        m.window_start = pos;
        m.window_size = static_cast<size_t>(got);
    }
    out = m.window[pos - m.window_start];
    return true;
}

bool read_varint(ModelFile &m, uint64_t &pos, uint64_t end, uint64_t &value) {
    value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
        unsigned char byte = 0;
        if (pos >= end || !byte_at(m, pos, byte)) return false;
        ++pos;
        value |= static_cast<uint64_t>(byte & 0x7F) << shift;
        if ((byte & 0x80) == 0) return true;
    }
    return false;
}

// The ONNX messages that can hold tensors, directly or further down.
enum class Message { kModel, kTrainingInfo, kFunction, kGraph, kNode, kAttribute, kSparseTensor, kTensor, kOther };

// What a length-delimited field of a message holds (ONNX field numbers);
// kOther for what cannot hold a tensor.
Message field_message(Message in, uint64_t field) {
    switch (in) {
        case Message::kModel:
            return field == 7 ? Message::kGraph
                 : field == 20 ? Message::kTrainingInfo
                 : field == 25 ? Message::kFunction : Message::kOther;
        case Message::kTrainingInfo: return field == 1 || field == 2 ? Message::kGraph : Message::kOther;
        case Message::kFunction:
            return field == 7 ? Message::kNode : field == 11 ? Message::kAttribute : Message::kOther;
        case Message::kGraph:
            return field == 1 ? Message::kNode
                 : field == 5 ? Message::kTensor
                 : field == 15 ? Message::kSparseTensor : Message::kOther;
        case Message::kNode: return field == 5 ? Message::kAttribute : Message::kOther;
        case Message::kAttribute:
            return field == 5 || field == 10 ? Message::kTensor
                 : field == 6 || field == 11 ? Message::kGraph
                 : field == 22 || field == 23 ? Message::kSparseTensor : Message::kOther;
        case Message::kSparseTensor: return field == 1 || field == 2 ? Message::kTensor : Message::kOther;
        default: return Message::kOther;
    }
}

constexpr int kMaxMessageDepth = 64;
constexpr uint64_t kTensorExternalData = 13;
constexpr uint64_t kTensorDataLocation = 14;

// True when the message of the given kind in [pos, end), and every message in
// it, keeps its tensor data inside the model. False for a tensor with external
// data, and for framing that cannot be read (the runtime will judge it).
bool self_contained(ModelFile &m, uint64_t pos, uint64_t end, Message kind, int depth) {
    if (depth > kMaxMessageDepth) return false;
    while (pos < end) {
        uint64_t key = 0;
        if (!read_varint(m, pos, end, key)) return false;
        const uint64_t field = key >> 3;
        const unsigned wire = static_cast<unsigned>(key & 7);
        if (kind == Message::kTensor && field == kTensorExternalData) return false;
        uint64_t value = 0;
        switch (wire) {
            case 0:
                if (!read_varint(m, pos, end, value)) return false;
                // data_location: 0 is DEFAULT, the data inside the tensor.
                if (kind == Message::kTensor && field == kTensorDataLocation && value != 0) return false;
                break;
            case 1:
                if (end - pos < 8) return false;
                pos += 8;
                break;
            case 5:
                if (end - pos < 4) return false;
                pos += 4;
                break;
            case 2: {
                if (!read_varint(m, pos, end, value) || value > end - pos) return false;
                const Message inner = field_message(kind, field);
                if (inner != Message::kOther && !self_contained(m, pos, pos + value, inner, depth + 1)) return false;
                pos += value;
                break;
            }
            default: return false;
        }
    }
    return true;
}

// ---- tensor data in other files ----
//
// A model opened by path may keep tensor data in files named relative to the
// model's own folder. The runtime would resolve those names against the
// process's working directory, follow "..", and wait for ever on a FIFO; so
// the engine reads the data itself and hands the runtime one model with the
// data inside each tensor. A name must stay inside the folder (relative,
// without ".."), and must be a regular file, opened without blocking and read
// through the descriptor that was checked. Bytes given from memory have no
// folder: a tensor with data elsewhere is refused.

// Deeper than protobuf's own nesting limit (100): framing this walk cannot
// follow is framing the runtime's parser refuses too.
constexpr int kMaxRewriteDepth = 128;
constexpr uint64_t kTensorRawData = 9;
constexpr uint64_t kDataLocationExternal = 1;

// One file that tensors name, open for reading.
struct ExternalFile {
    std::string name;
    int fd = -1;
    uint64_t size = 0;
};

// The files a model's tensors name, each opened once, relative to the
// model's folder; the record closes them.
struct ExternalFiles {
    std::string folder;  // as the model's path names it
    int folder_fd = -1;
    std::vector<ExternalFile> files;
    ExternalFiles() = default;
    ~ExternalFiles();
    ExternalFiles(const ExternalFiles &) = delete;
    ExternalFiles &operator=(const ExternalFiles &) = delete;
};

ExternalFiles::~ExternalFiles() {
    for (auto file = files.rbegin(); file != files.rend(); ++file) {
        if (file->fd >= 0) ::close(file->fd);
    }
    if (folder_fd >= 0) ::close(folder_fd);
}

// Where one tensor's data comes from.
struct TensorData {
    bool external = false;
    size_t file = 0;  // entry of ExternalFiles::files
    uint64_t offset = 0;
    uint64_t length = 0;
};

enum class Scan { kDone, kUnreadable, kRefused, kTooLong };

// A message that the rewrite changes: where its bytes begin in the model,
// and its new length.
struct ChangedMessage {
    uint64_t start = 0;
    uint64_t length = 0;
};

// A model's bytes with every tensor's external data brought inside. The
// first pass (measure_message) checks the names, opens the files and
// records, in the order it meets them, each message that changes (a tensor
// that carries external-data fields, and every message around one) and
// where each such tensor's data comes from; the second (write_message)
// copies every other message as it is.
struct ModelRewrite {
    ModelFile source;               // the model's bytes, in memory
    ExternalFiles *files = nullptr;  // null for bytes from memory: nothing is recorded
    std::vector<ChangedMessage> changes;
    std::vector<TensorData> tensors;  // per changed tensor
    std::string refusal;   // set with kRefused
    size_t next_change = 0;
    size_t next_tensor = 0;
    unsigned char *out = nullptr;
    uint64_t out_size = 0;
    uint64_t out_pos = 0;
};

uint64_t varint_size(uint64_t value) {
    uint64_t size = 1;
    for (; value >= 0x80; value >>= 7) ++size;
    return size;
}

// Skips the value of a field whose key was read; groups (wire type 3) up to
// their matching end. False when the framing cannot be read.
bool skip_value(ModelFile &m, uint64_t &pos, uint64_t end, uint64_t field, unsigned wire, int depth) {
    uint64_t value = 0;
    switch (wire) {
        case 0: return read_varint(m, pos, end, value);
        case 1:
            if (end - pos < 8) return false;
            pos += 8;
            return true;
        case 5:
            if (end - pos < 4) return false;
            pos += 4;
            return true;
        case 2:
            if (!read_varint(m, pos, end, value) || value > end - pos) return false;
            pos += value;
            return true;
        case 3:
            if (depth > kMaxRewriteDepth) return false;
            while (pos < end) {
                uint64_t key = 0;
                if (!read_varint(m, pos, end, key)) return false;
                if ((key & 7) == 4) return (key >> 3) == field;
                if (!skip_value(m, pos, end, key >> 3, static_cast<unsigned>(key & 7), depth + 1)) return false;
            }
            return false;
        default: return false;
    }
}

// The bytes of [pos, pos + length) as a string.
std::string string_at(const ModelFile &m, uint64_t pos, uint64_t length) {
    return std::string(reinterpret_cast<const char *>(m.bytes + pos), static_cast<size_t>(length));
}

// Reads one StringStringEntryProto of external_data into key and value.
bool read_entry(ModelFile &m, uint64_t pos, uint64_t end, std::string &key, std::string &value) {
    while (pos < end) {
        uint64_t tag = 0, length = 0;
        if (!read_varint(m, pos, end, tag)) return false;
        const uint64_t field = tag >> 3;
        const unsigned wire = static_cast<unsigned>(tag & 7);
        if ((field == 1 || field == 2) && wire == 2) {
            if (!read_varint(m, pos, end, length) || length > end - pos) return false;
            (field == 1 ? key : value) = string_at(m, pos, length);
            pos += length;
        } else if (!skip_value(m, pos, end, field, wire, 0)) {
            return false;
        }
    }
    return true;
}

// A decimal number of at most 19 digits.
bool parse_decimal(const std::string &text, uint64_t &value) {
    if (text.empty() || text.size() > 19) return false;
    value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
}

// A name inside the model's folder: relative, without a ".." component.
bool location_inside_folder(const std::string &name) {
    if (name.empty() || name.front() == '/' || name.find('\0') != std::string::npos) return false;
    for (size_t start = 0; start <= name.size();) {
        size_t slash = name.find('/', start);
        if (slash == std::string::npos) slash = name.size();
        if (name.compare(start, slash - start, "..") == 0) return false;
        start = slash + 1;
    }
    return true;
}

// The folder of the file that path names, as the path gives it.
std::string folder_of(const char *path) {
    const char *slash = std::strrchr(path, '/');
    if (slash == nullptr) return ".";
    if (slash == path) return "/";
    return std::string(path, slash);
}

int open_without_blocking(int folder_fd, const char *name, int flags) {
    int fd = -1;
    do {
        fd = folder_fd >= 0 ? ::openat(folder_fd, name, flags) : ::open(name, flags);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// The entry of files for a name, opened now if it was not yet: false when
// the folder or the name cannot be opened, or the name is no regular file.
bool open_external_file(ExternalFiles &files, const std::string &name, size_t &index) {
    for (index = 0; index < files.files.size(); ++index) {
        if (files.files[index].name == name) return true;
    }
    if (files.folder_fd < 0) {
#ifdef O_PATH
        constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
        constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif
        files.folder_fd = open_without_blocking(-1, files.folder.c_str(), kFolderFlags);
        if (files.folder_fd < 0) return false;
    }
    ExternalFile file;
    file.name = name;
    files.files.push_back(file);
    ExternalFile &opened = files.files.back();
    // O_NONBLOCK: a FIFO opens at once instead of waiting for a writer.
    opened.fd = open_without_blocking(files.folder_fd, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat info;
    if (opened.fd < 0 || ::fstat(opened.fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0) return false;
    opened.size = static_cast<uint64_t>(info.st_size);
    return true;
}

// The first pass over one TensorProto in [pos, end): its new length, and
// where its data comes from.
Scan measure_tensor(ModelRewrite &r, uint64_t pos, uint64_t end, uint64_t &length, bool &changed) {
    ModelFile &m = r.source;
    uint64_t kept = 0;      // every field but external_data and data_location
    uint64_t raw_data = 0;  // the raw_data fields among them
    uint64_t location_kind = 0;
    bool external_fields = false;
    std::string location, offset_text, length_text;
    bool has_offset = false, has_length = false;
    while (pos < end) {
        const uint64_t start = pos;
        uint64_t key = 0;
        if (!read_varint(m, pos, end, key)) return Scan::kUnreadable;
        const uint64_t field = key >> 3;
        const unsigned wire = static_cast<unsigned>(key & 7);
        if (field == kTensorExternalData && wire == 2) {
            uint64_t size = 0;
            if (!read_varint(m, pos, end, size) || size > end - pos) return Scan::kUnreadable;
            std::string entry_key, entry_value;
            if (!read_entry(m, pos, pos + size, entry_key, entry_value)) return Scan::kUnreadable;
            pos += size;
            if (entry_key == "location") {
                location = entry_value;
            } else if (entry_key == "offset") {
                offset_text = entry_value;
                has_offset = true;
            } else if (entry_key == "length") {
                length_text = entry_value;
                has_length = true;
            }
            external_fields = true;
            continue;
        }
        if (field == kTensorDataLocation && wire == 0) {
            // Known values only, as the runtime's parser takes them.
            uint64_t value = 0;
            if (!read_varint(m, pos, end, value)) return Scan::kUnreadable;
            if (value <= kDataLocationExternal) location_kind = value;
            external_fields = true;
            continue;
        }
        if (!skip_value(m, pos, end, field, wire, 0)) return Scan::kUnreadable;
        if (field == kTensorExternalData || field == kTensorDataLocation) {
            external_fields = true;
            continue;
        }
        kept += pos - start;
        if (field == kTensorRawData) raw_data += pos - start;
    }
    changed = external_fields;
    TensorData data;
    length = kept;
    if (location_kind == kDataLocationExternal) {
        if (r.files == nullptr) return Scan::kRefused;
        if (!location_inside_folder(location)) {
            r.refusal = "模型外部数据无效: " + location;
            return Scan::kRefused;
        }
        if (!open_external_file(*r.files, location, data.file)) {
            r.refusal = "打不开模型外部数据: " + location;
            return Scan::kRefused;
        }
        const uint64_t file_size = r.files->files[data.file].size;
        if ((has_offset && !parse_decimal(offset_text, data.offset)) || data.offset > file_size) {
            r.refusal = "模型外部数据无效: " + location;
            return Scan::kRefused;
        }
        data.length = file_size - data.offset;
        if (has_length && (!parse_decimal(length_text, data.length) || data.length > file_size - data.offset)) {
            r.refusal = "模型外部数据无效: " + location;
            return Scan::kRefused;
        }
        if (data.length > kMaxModelBytes) return Scan::kTooLong;
        data.external = true;
        length = kept - raw_data + varint_size(kTensorRawData << 3 | 2) + varint_size(data.length) + data.length;
    }
    if (external_fields && r.files != nullptr) r.tensors.push_back(data);
    return length > kMaxModelBytes ? Scan::kTooLong : Scan::kDone;
}

// The first pass over a message of the given kind in [pos, end): its length
// once every tensor in it holds its own data, and whether that changes it.
Scan measure_message(ModelRewrite &r, uint64_t pos, uint64_t end, Message kind, int depth, uint64_t &length,
                     bool &changed) {
    if (depth > kMaxRewriteDepth) return Scan::kUnreadable;
    if (kind == Message::kTensor) return measure_tensor(r, pos, end, length, changed);
    ModelFile &m = r.source;
    length = 0;
    changed = false;
    while (pos < end) {
        const uint64_t start = pos;
        uint64_t key = 0;
        if (!read_varint(m, pos, end, key)) return Scan::kUnreadable;
        const uint64_t field = key >> 3;
        const unsigned wire = static_cast<unsigned>(key & 7);
        const Message inner = wire == 2 ? field_message(kind, field) : Message::kOther;
        if (inner == Message::kOther) {
            if (!skip_value(m, pos, end, field, wire, depth)) return Scan::kUnreadable;
            length += pos - start;
        } else {
            uint64_t size = 0;
            if (!read_varint(m, pos, end, size) || size > end - pos) return Scan::kUnreadable;
            // The slot comes before the changes inside; it goes again when
            // nothing inside changed, and then it is the last.
            const size_t slot = r.changes.size();
            if (r.files != nullptr) r.changes.push_back({pos, 0});
            uint64_t inner_length = 0;
            bool inner_changed = false;
            const Scan scan = measure_message(r, pos, pos + size, inner, depth + 1, inner_length, inner_changed);
            if (scan != Scan::kDone) return scan;
            if (r.files != nullptr) {
                if (inner_changed) {
                    r.changes[slot].length = inner_length;
                } else {
                    r.changes.pop_back();
                }
            }
            changed = changed || inner_changed;
            pos += size;
            length += inner_changed ? varint_size(key) + varint_size(inner_length) + inner_length : pos - start;
        }
        if (length > kMaxModelBytes) return Scan::kTooLong;
    }
    return Scan::kDone;
}

bool put_bytes(ModelRewrite &r, const void *bytes, uint64_t count) {
    if (count > r.out_size - r.out_pos) return false;
    std::memcpy(r.out + r.out_pos, bytes, static_cast<size_t>(count));
    r.out_pos += count;
    return true;
}

bool put_varint(ModelRewrite &r, uint64_t value) {
    unsigned char bytes[10];
    size_t count = 0;
    do {
        bytes[count] = static_cast<unsigned char>(value & 0x7F);
        value >>= 7;
        if (value != 0) bytes[count] |= 0x80;
        ++count;
    } while (value != 0);
    return put_bytes(r, bytes, count);
}

// Reads one tensor's data from its file into the output.
bool put_external_data(ModelRewrite &r, const TensorData &data) {
    const int fd = r.files->files[data.file].fd;
    if (data.length > r.out_size - r.out_pos) return false;
    uint64_t done = 0;
    while (done < data.length) {
        const size_t chunk = static_cast<size_t>(std::min<uint64_t>(data.length - done, uint64_t{1} << 30));
        const ssize_t got = ::pread(fd, r.out + r.out_pos + done, chunk, static_cast<off_t>(data.offset + done));
        if (got > 0) {
            done += static_cast<uint64_t>(got);
        } else if (got == 0 || errno != EINTR) {
            r.refusal = "读取模型外部数据失败: " + r.files->files[data.file].name;
            return false;
        }
    }
    r.out_pos += data.length;
    return true;
}

// The second pass over one TensorProto: its fields but external_data and
// data_location (and raw_data, when the data is external), then the data.
bool write_tensor(ModelRewrite &r, uint64_t pos, uint64_t end) {
    if (r.next_tensor >= r.tensors.size()) return false;  // only changed tensors are written here
    const TensorData data = r.tensors[r.next_tensor++];
    ModelFile &m = r.source;
    while (pos < end) {
        const uint64_t start = pos;
        uint64_t key = 0;
        if (!read_varint(m, pos, end, key) ||
            !skip_value(m, pos, end, key >> 3, static_cast<unsigned>(key & 7), 0)) {
            return false;
        }
        const uint64_t field = key >> 3;
        if (field == kTensorExternalData || field == kTensorDataLocation) continue;
        if (field == kTensorRawData && data.external) continue;
        if (!put_bytes(r, m.bytes + start, pos - start)) return false;
    }
    if (!data.external) return true;
    return put_varint(r, kTensorRawData << 3 | 2) && put_varint(r, data.length) && put_external_data(r, data);
}

// The second pass over a message, with the lengths the first recorded.
bool write_message(ModelRewrite &r, uint64_t pos, uint64_t end, Message kind, int depth) {
    if (kind == Message::kTensor) return write_tensor(r, pos, end);
    ModelFile &m = r.source;
    while (pos < end) {
        const uint64_t start = pos;
        uint64_t key = 0;
        if (!read_varint(m, pos, end, key)) return false;
        const uint64_t field = key >> 3;
        const unsigned wire = static_cast<unsigned>(key & 7);
        const Message inner = wire == 2 ? field_message(kind, field) : Message::kOther;
        uint64_t size = 0;
        if (inner != Message::kOther) {
            if (!read_varint(m, pos, end, size) || size > end - pos) return false;
            if (r.next_change < r.changes.size() && r.changes[r.next_change].start == pos) {
                const uint64_t length = r.changes[r.next_change++].length;
                if (!put_varint(r, key) || !put_varint(r, length) ||
                    !write_message(r, pos, pos + size, inner, depth + 1)) {
                    return false;
                }
                pos += size;
                continue;
            }
            pos += size;
        } else if (!skip_value(m, pos, end, field, wire, depth)) {
            return false;
        }
        if (!put_bytes(r, m.bytes + start, pos - start)) return false;
    }
    return true;
}

// The /proc path of our descriptor, when it names the very file the
// descriptor has open.
bool descriptor_path(const ReadableFile &file, std::string &path) {
    path = "/proc/self/fd/" + std::to_string(file.fd);
    struct stat by_path, by_descriptor;
    return ::stat(path.c_str(), &by_path) == 0 && ::fstat(file.fd, &by_descriptor) == 0 &&
           by_path.st_dev == by_descriptor.st_dev && by_path.st_ino == by_descriptor.st_ino;
}

using NameCount = OrtStatus *(ORT_API_CALL *)(const OrtSession *, size_t *);
using NameAt = OrtStatus *(ORT_API_CALL *)(const OrtSession *, size_t, OrtAllocator *, char **);

void free_name(const OrtApi *api, OrtAllocator *allocator, char *name) {
    if (name == nullptr) return;
    OrtStatus *ignored = api->AllocatorFree(allocator, name);
    if (ignored != nullptr) api->ReleaseStatus(ignored);
}

bool list_names(const OrtApi *api, OrtSession *session, OrtAllocator *allocator, NameCount count_fn,
                const char *count_label, NameAt name_fn, const char *name_label, std::vector<std::string> &names) {
    size_t count = 0;
    if (!check_status(api, count_fn(session, &count), count_label)) return false;
    for (size_t index = 0; index < count; ++index) {
        char *name = nullptr;
        if (!check_status(api, name_fn(session, index, allocator, &name), name_label)) return false;
        try {
            names.emplace_back(name != nullptr ? name : "");
        } catch (...) {
            free_name(api, allocator, name);
            throw;
        }
        free_name(api, allocator, name);
    }
    return true;
}

// Reads an unsigned decimal number of at most 9 digits at text; null when
// there is none.
const char *read_number(const char *text, uint32_t &value) {
    value = 0;
    int digits = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        if (++digits > 9) return nullptr;
        value = value * 10 + static_cast<uint32_t>(*text - '0');
    }
    return digits > 0 ? text : nullptr;
}

// The newest API version of a runtime whose version string is
// "1.MINOR.PATCH": MINOR, capped at kHighestApiVersion. 0 when the string is
// missing, is not MAJOR.MINOR.PATCH (a suffix such as "-dev" after the patch
// number is allowed), names another major version or MINOR 0.
uint32_t named_api_version(const OrtApiBase *base) {
    const char *text = base->GetVersionString != nullptr ? base->GetVersionString() : nullptr;
    if (text == nullptr) return 0;
    uint32_t major = 0, minor = 0, patch = 0;
    text = read_number(text, major);
    if (text == nullptr || *text++ != '.') return 0;
    text = read_number(text, minor);
    if (text == nullptr || *text++ != '.') return 0;
    text = read_number(text, patch);
    if (text == nullptr || *text == '.') return 0;
    if (major != 1) return 0;
    return std::min(minor, kHighestApiVersion);
}

// The runtime's log lines would go to standard error; the engine reports
// through its results alone.
void ORT_API_CALL drop_log_line(void *, OrtLoggingLevel, const char *, const char *, const char *,
                                const char *) {}

using TypeInfoAt = OrtStatus *(ORT_API_CALL *)(const OrtSession *, size_t, OrtTypeInfo **);

// The dimensions the session reports for a model input or output: those the
// model declares, with those the runtime infers from the graph filled in; -1
// for a symbolic one. Empty when it is no tensor or has no shape. False after
// storing the reason.
bool declared_dimensions(const OrtApi *api, const OrtSession *session, TypeInfoAt type_info_at, const char *label,
                         size_t index, std::vector<int64_t> &dims) {
    dims.clear();
    OrtTypeInfo *type_info = nullptr;
    if (!check_status(api, type_info_at(session, index, &type_info), label)) return false;
    bool ok = false;
    try {
        const OrtTensorTypeAndShapeInfo *tensor = nullptr;
        size_t count = 0;
        ok = check_status(api, api->CastTypeInfoToTensorInfo(type_info, &tensor), "CastTypeInfoToTensorInfo");
        if (ok && tensor != nullptr) {
            ok = check_status(api, api->GetDimensionsCount(tensor, &count), "GetDimensionsCount");
        }
        if (ok && count > 0) {
            dims.assign(count, 0);
            ok = check_status(api, api->GetDimensions(tensor, dims.data(), count), "GetDimensions");
        }
    } catch (...) {
        api->ReleaseTypeInfo(type_info);
        throw;
    }
    api->ReleaseTypeInfo(type_info);
    return ok;
}

// Sets the intra-op thread count, the optimisation level, and where the
// weights live: with the runtime's allocator, each weight is memory of its
// own, freed once its pre-packed form has replaced it; from the session's
// arena the memory would stay with the arena.
bool configure_options(const OrtApi *api, OrtSessionOptions *options, int32_t num_threads) {
    return check_status(api, api->SetIntraOpNumThreads(options, num_threads), "SetIntraOpNumThreads") &&
           check_status(api, api->SetSessionGraphOptimizationLevel(options, ORT_ENABLE_ALL),
                        "SetSessionGraphOptimizationLevel") &&
           check_status(api,
                        api->AddSessionConfigEntry(options, "session.use_device_allocator_for_initializers", "1"),
                        "AddSessionConfigEntry");
}

// The session over model bytes that the caller keeps alive for the call; the
// session keeps no reference to them. Bytes that declare IR version 10 are
// copied and patched for the length of the call; others are handed over as
// they are.
bool create_session_from_bytes(ModelSession &model, OrtSessionOptions *options, const void *bytes, size_t size,
                               const char *name) {
    const OrtApi *api = model.api;
    // Made before the call, so that no allocation comes between the status and its release.
    const std::string label = std::string("CreateSession ") + name;
    const unsigned char *data = static_cast<const unsigned char *>(bytes);
    if (needs_ir_patch(data, size)) {
        std::vector<unsigned char> patched(data, data + size);
        patch_ir_version(patched);
        return check_status(api, api->CreateSessionFromArray(model.env, patched.data(), patched.size(), options,
                                                             &model.session),
                            label.c_str());
    }
    return check_status(api, api->CreateSessionFromArray(model.env, bytes, size, options, &model.session),
                        label.c_str());
}

// Stores label + ": " + the runtime's message for a session made from the
// path of our descriptor. The runtime names the model by the path it was
// given, meaningless to the caller: the message is given as the runtime gives
// it for the same bytes in memory.
bool check_descriptor_status(const OrtApi *api, OrtStatus *status, const std::string &label,
                             const std::string &descriptor) {
    if (status == nullptr) return true;
    try {
        const char *message = api->GetErrorMessage(status);
        std::string text = (message != nullptr) ? message : "unknown";
        const std::string named = "Load model from " + descriptor + " failed:";
        if (text.compare(0, named.size(), named) == 0) {
            text.erase(0, named.size());
            if (text == "Protobuf parsing failed.") text = "Failed to load model because protobuf parsing failed.";
        }
        set_last_error(label + ": " + text);
    } catch (...) {
        api->ReleaseStatus(status);
        throw;
    }
    api->ReleaseStatus(status);
    return false;
}

// The session of one model file, made with options that the caller owns. The
// file is opened and checked here; when its bytes need no patch and its
// tensors no other file, the runtime reads it itself through the path of our
// descriptor, so that no copy of the model is made and the caller's path never
// reaches the runtime. Otherwise it is read whole into memory for the call,
// with the data that its tensors keep in other files brought inside.
bool create_session(ModelSession &model, OrtSessionOptions *options, const char *path, int32_t num_threads,
                    const char *name) {
    if (!configure_options(model.api, options, num_threads)) return false;
    ReadableFile file;
    if (!open_regular_file(path, file)) {
        set_last_error(std::string("打开模型失败: ") + path);
        return false;
    }
    if (file.size < 2 || file.size > kMaxModelBytes) {
        set_last_error(std::string("模型长度异常: ") + path);
        return false;
    }
    ModelFile structure;
    structure.fd = file.fd;
    structure.size = file.size;
    // The last byte too: a file that holds fewer bytes than it claims fails
    // here as it would when read whole.
    unsigned char header[2] = {0, 0};
    unsigned char last = 0;
    if (!byte_at(structure, 0, header[0]) || !byte_at(structure, 1, header[1]) ||
        !byte_at(structure, file.size - 1, last)) {
        set_last_error(std::string("读取模型失败: ") + path);
        return false;
    }
    std::string descriptor;
    if (!needs_ir_patch(header, sizeof header) && self_contained(structure, 0, file.size, Message::kModel, 0) &&
        descriptor_path(file, descriptor)) {
        const std::string label = std::string("CreateSession ") + name;
        return check_descriptor_status(
            model.api, model.api->CreateSession(model.env, descriptor.c_str(), options, &model.session), label,
            descriptor);
    }
    std::vector<unsigned char> buffer(static_cast<size_t>(file.size), 0);
    if (read_file_bytes(file, reinterpret_cast<char *>(buffer.data()), buffer.size()) != buffer.size()) {
        set_last_error(std::string("读取模型失败: ") + path);
        return false;
    }
    ExternalFiles files;
    files.folder = folder_of(path);
    ModelRewrite rewrite;
    rewrite.source.bytes = buffer.data();
    rewrite.source.size = buffer.size();
    rewrite.files = &files;
    uint64_t length = 0;
    bool changed = false;
    switch (measure_message(rewrite, 0, buffer.size(), Message::kModel, 0, length, changed)) {
        case Scan::kRefused: set_last_error(rewrite.refusal); return false;
        case Scan::kTooLong: set_last_error(std::string("模型长度异常: ") + path); return false;
        // Framing that cannot be read goes to the runtime as it is: its parser refuses it too.
        case Scan::kUnreadable: break;
        case Scan::kDone:
            if (!changed) break;
            {
                std::unique_ptr<unsigned char[]> inside(new unsigned char[static_cast<size_t>(length)]);
                rewrite.out = inside.get();
                rewrite.out_size = length;
                if (!write_message(rewrite, 0, buffer.size(), Message::kModel, 0) || rewrite.out_pos != length) {
                    set_last_error(rewrite.refusal.empty() ? std::string("读取模型失败: ") + path : rewrite.refusal);
                    return false;
                }
                std::vector<unsigned char>().swap(buffer);
                // The rewrite keeps the leading ir_version field where it was.
                if (needs_ir_patch(inside.get(), static_cast<size_t>(length))) inside[1] = 0x09;
                return create_session_from_bytes(model, options, inside.get(), static_cast<size_t>(length), name);
            }
    }
    patch_ir_version(buffer);  // in place: the buffer is ours
    return create_session_from_bytes(model, options, buffer.data(), buffer.size(), name);
}

// The session of model bytes in memory, made with options that the caller owns.
bool create_session_in_memory(ModelSession &model, OrtSessionOptions *options, const void *bytes, size_t size,
                              int32_t num_threads, const char *name) {
    if (!configure_options(model.api, options, num_threads)) return false;
    if (size < 2 || size > kMaxModelBytes) {
        set_last_error(std::string("模型长度异常: ") + name);
        return false;
    }
    ModelRewrite scan;
    scan.source.bytes = static_cast<const unsigned char *>(bytes);
    scan.source.size = size;
    uint64_t length = 0;
    bool changed = false;
    if (measure_message(scan, 0, size, Message::kModel, 0, length, changed) == Scan::kRefused) {
        set_last_error(std::string("模型数据引用外部文件: ") + name);
        return false;
    }
    return create_session_from_bytes(model, options, bytes, size, name);
}

// Makes the options, builds the session with make_session and lists the
// session's names.
template <typename MakeSession>
bool build_model_session(ModelSession &model, const OrtApi *api, OrtEnv *env, OrtMemoryInfo *memory_info,
                         MakeSession make_session) {
    model.api = api;
    model.env = env;
    model.memory_info = memory_info;

    OrtSessionOptions *options = nullptr;
    if (!check_status(api, api->CreateSessionOptions(&options), "CreateSessionOptions")) return false;
    bool created = false;
    try {
        created = make_session(options);
    } catch (...) {
        api->ReleaseSessionOptions(options);
        throw;
    }
    api->ReleaseSessionOptions(options);
    if (!created) return false;

    OrtAllocator *allocator = nullptr;
    if (!check_status(api, api->GetAllocatorWithDefaultOptions(&allocator), "Allocator")) return false;
    if (!list_names(api, model.session, allocator, api->SessionGetInputCount, "SessionGetInputCount",
                    api->SessionGetInputName, "SessionGetInputName", model.input_names)) {
        return false;
    }
    return list_names(api, model.session, allocator, api->SessionGetOutputCount, "SessionGetOutputCount",
                      api->SessionGetOutputName, "SessionGetOutputName", model.output_names);
}

}  // namespace

bool setup_runtime(Translator &t) {
    const OrtApiBase *base = OrtGetApiBase();
    if (base == nullptr) {
        set_last_error("OrtGetApiBase 返回空");
        return false;
    }
    // The runtime prints a line for every version it refuses: ask for the
    // one its version string names first, and walk down only without it.
    const uint32_t named = named_api_version(base);
    if (named != 0) t.api = base->GetApi(named);
    for (uint32_t version = kHighestApiVersion; version >= 1 && t.api == nullptr; --version) {
        if (version != named) t.api = base->GetApi(version);
    }
    if (t.api == nullptr) {
        set_last_error("运行时没有可用的 OrtApi");
        return false;
    }
    if (!check_status(t.api,
                      t.api->CreateEnvWithCustomLogger(drop_log_line, nullptr, ORT_LOGGING_LEVEL_WARNING,
                                                       "vesper-translate", &t.env),
                      "CreateEnv")) {
        return false;
    }
    return check_status(t.api, t.api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &t.memory_info),
                        "CreateCpuMemoryInfo");
}

bool load_model_session(ModelSession &model, const OrtApi *api, OrtEnv *env, OrtMemoryInfo *memory_info,
                        const char *path, int32_t num_threads, const char *name) {
    return build_model_session(model, api, env, memory_info, [&](OrtSessionOptions *options) {
        return create_session(model, options, path, num_threads, name);
    });
}

bool load_model_session_from_bytes(ModelSession &model, const OrtApi *api, OrtEnv *env, OrtMemoryInfo *memory_info,
                                   const void *bytes, size_t size, int32_t num_threads, const char *name) {
    return build_model_session(model, api, env, memory_info, [&](OrtSessionOptions *options) {
        return create_session_in_memory(model, options, bytes, size, num_threads, name);
    });
}

int32_t find_output_index(const ModelSession &model, std::string_view name) {
    for (size_t index = 0; index < model.output_names.size(); ++index) {
        if (model.output_names[index] == name) return static_cast<int32_t>(index);
    }
    return -1;
}

bool classify_decoder(Translator &t) {
    t.logits_index = find_output_index(t.decoder, "logits");
    if (t.logits_index < 0) {
        set_last_error("解码器没有 logits 输出");
        return false;
    }
    constexpr std::string_view kPast = "past_key_values.";
    const OrtApi *api = t.decoder.api;
    std::vector<int64_t> dims;
    for (size_t index = 0; index < t.decoder.input_names.size(); ++index) {
        const std::string &input = t.decoder.input_names[index];
        if (input.compare(0, kPast.size(), kPast) != 0) continue;
        const std::string expected = "present." + input.substr(kPast.size());
        const int32_t output = find_output_index(t.decoder, expected);
        if (output < 0) continue;
        // [batch, heads, past, head size]: the empty cache takes the heads and
        // the head size where the model fixes them.
        if (!declared_dimensions(api, t.decoder.session, api->SessionGetInputTypeInfo, "SessionGetInputTypeInfo", index,
                                 dims)) {
            return false;
        }
        std::array<int64_t, 4> empty = {1, kDefaultCacheHeads, 0, kDefaultCacheHeadSize};
        if (dims.size() > 1 && dims[1] > 0) empty[1] = dims[1];
        if (dims.size() > 3 && dims[3] > 0) empty[3] = dims[3];
        t.past_input_names.push_back(input);
        t.past_to_present.push_back(output);
        t.past_empty_shapes.push_back(empty);
    }
    if (t.past_input_names.empty()) {
        set_last_error("解码器没有 past_key_values 输入（需要 decoder_model_merged 导出）");
        return false;
    }
    return true;
}

bool check_vocabulary_fits(const Translator &t) {
    std::vector<int64_t> dims;
    const OrtApi *api = t.decoder.api;
    if (!declared_dimensions(api, t.decoder.session, api->SessionGetOutputTypeInfo, "SessionGetOutputTypeInfo",
                             static_cast<size_t>(t.logits_index), dims)) {
        return false;
    }
    // [batch, seq, vocab]
    if (dims.size() == 3 && dims[2] == 0) {
        set_last_error("解码器的 logits 宽度为 0");
        return false;
    }
    if (dims.size() == 3 && dims[2] > 0 && t.pieces.size() > static_cast<uint64_t>(dims[2])) {
        set_last_error("分词器词条数多于模型词表: " + std::to_string(t.pieces.size()) + " > " +
                       std::to_string(dims[2]));
        return false;
    }
    return true;
}

}  // namespace vesper
