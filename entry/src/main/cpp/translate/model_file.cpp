// The framing walk of a model file and the rewrite that brings the data its
// tensors keep in other files inside the model (model_file.h).
#include "model_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

namespace vesper {

bool model_byte_at(ModelFile &m, uint64_t pos, unsigned char &out) {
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

namespace {

bool read_varint(ModelFile &m, uint64_t &pos, uint64_t end, uint64_t &value) {
    value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
        unsigned char byte = 0;
        if (pos >= end || !model_byte_at(m, pos, byte)) return false;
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


// ---- weights read where they lie in the file ----

constexpr uint64_t kModelGraph = 7;
constexpr uint64_t kGraphNode = 1;
constexpr uint64_t kGraphInitializer = 5;
constexpr uint64_t kNodeAttribute = 5;
constexpr uint64_t kAttributeGraph = 6;
constexpr uint64_t kAttributeGraphs = 11;
constexpr uint64_t kAttributeType = 20;
constexpr uint64_t kAttributeTypeGraph = 5;
constexpr uint64_t kAttributeTypeGraphs = 10;
constexpr uint64_t kTensorDims = 1;
constexpr uint64_t kTensorDataType = 2;
constexpr uint64_t kTensorSegment = 3;
constexpr uint64_t kTensorName = 8;

// Whether a NodeProto in [pos, end) carries a subgraph; false when its
// framing cannot be read.
bool node_without_subgraph(ModelFile &m, uint64_t pos, uint64_t end, bool &plain) {
    plain = true;
    while (pos < end) {
        uint64_t key = 0;
        if (!read_varint(m, pos, end, key)) return false;
        const uint64_t field = key >> 3;
        const unsigned wire = static_cast<unsigned>(key & 7);
        if (field != kNodeAttribute || wire != 2) {
            if (!skip_value(m, pos, end, field, wire, 0)) return false;
            continue;
        }
        uint64_t size = 0;
        if (!read_varint(m, pos, end, size) || size > end - pos) return false;
        uint64_t at = pos;
        const uint64_t stop = pos + size;
        while (at < stop) {
            uint64_t inner = 0, value = 0;
            if (!read_varint(m, at, stop, inner)) return false;
            const uint64_t inner_field = inner >> 3;
            const unsigned inner_wire = static_cast<unsigned>(inner & 7);
            if (inner_field == kAttributeGraph || inner_field == kAttributeGraphs) plain = false;
            if (inner_field == kAttributeType && inner_wire == 0) {
                if (!read_varint(m, at, stop, value)) return false;
                if (value == kAttributeTypeGraph || value == kAttributeTypeGraphs) plain = false;
                continue;
            }
            if (!skip_value(m, at, stop, inner_field, inner_wire, 0)) return false;
        }
        pos = stop;
    }
    return true;
}

// One initializer in [pos, end): w filled, usable when its data can come
// from the file as it lies. False when its framing cannot be read.
bool read_weight(ModelFile &m, uint64_t pos, uint64_t end, MappedWeight &w, bool &usable) {
    int names = 0, raw_fields = 0;
    bool other_data = false, has_type = false;
    while (pos < end) {
        const uint64_t start = pos;
        uint64_t key = 0, value = 0;
        if (!read_varint(m, pos, end, key)) return false;
        const uint64_t field = key >> 3;
        const unsigned wire = static_cast<unsigned>(key & 7);
        if (field == kTensorDims && wire == 0) {
            if (!read_varint(m, pos, end, value)) return false;
            w.dims.push_back(static_cast<int64_t>(value));
        } else if (field == kTensorDims && wire == 2) {
            uint64_t size = 0;
            if (!read_varint(m, pos, end, size) || size > end - pos) return false;
            const uint64_t stop = pos + size;
            while (pos < stop) {
                if (!read_varint(m, pos, stop, value)) return false;
                w.dims.push_back(static_cast<int64_t>(value));
            }
        } else if (field == kTensorDataType && wire == 0) {
            if (!read_varint(m, pos, end, value)) return false;
            w.data_type = value <= INT32_MAX ? static_cast<int32_t>(value) : 0;
            has_type = true;
        } else if (field == kTensorName && wire == 2) {
            uint64_t size = 0;
            if (!read_varint(m, pos, end, size) || size > end - pos) return false;
            w.name.assign(reinterpret_cast<const char *>(m.bytes + pos), static_cast<size_t>(size));
            pos += size;
            ++names;
        } else if (field == kTensorRawData && wire == 2) {
            uint64_t size = 0;
            if (!read_varint(m, pos, end, size) || size > end - pos) return false;
            w.field_start = start;
            w.data_offset = pos;
            w.data_length = size;
            pos += size;
            ++raw_fields;
        } else {
            if (!skip_value(m, pos, end, field, wire, 0)) return false;
            // segment, or the typed data fields, the external-data ones.
            if (field == kTensorSegment || (field >= 4 && field <= 7) || field == 10 || field == 11 ||
                field == kTensorExternalData || field == kTensorDataLocation) {
                other_data = true;
            }
        }
    }
    usable = names == 1 && raw_fields == 1 && !other_data && has_type && !w.name.empty() &&
             w.name.find('\0') == std::string::npos;
    const size_t element = usable ? weight_element_bytes(w.data_type) : 0;
    uint64_t count = 1;
    for (const int64_t dim : w.dims) {
        if (!usable || dim < 0 || (dim != 0 && count > UINT64_MAX / static_cast<uint64_t>(dim))) {
            usable = false;
            break;
        }
        count *= static_cast<uint64_t>(dim);
    }
    usable = usable && element != 0 && count <= UINT64_MAX / element && count * element == w.data_length;
    return true;
}

}  // namespace

size_t weight_element_bytes(int32_t data_type) {
    switch (data_type) {
        case 1: return 4;   // float
        case 2: return 1;   // uint8
        case 3: return 1;   // int8
        case 4: return 2;   // uint16
        case 5: return 2;   // int16
        case 6: return 4;   // int32
        case 7: return 8;   // int64
        case 9: return 1;   // bool
        case 10: return 2;  // float16
        case 11: return 8;  // double
        case 12: return 4;  // uint32
        case 13: return 8;  // uint64
        case 16: return 2;  // bfloat16
        default: return 0;
    }
}

bool find_mapped_weights(const unsigned char *bytes, uint64_t size, uint64_t min_bytes,
                         std::vector<MappedWeight> &weights) {
    weights.clear();
    ModelFile m;
    m.bytes = bytes;
    m.size = size;
    int graphs = 0;
    uint64_t pos = 0;
    while (pos < size) {
        uint64_t key = 0;
        if (!read_varint(m, pos, size, key)) return false;
        const uint64_t field = key >> 3;
        const unsigned wire = static_cast<unsigned>(key & 7);
        if (field != kModelGraph) {
            if (!skip_value(m, pos, size, field, wire, 0)) return false;
            continue;
        }
        uint64_t length = 0;
        if (wire != 2 || ++graphs > 1 || !read_varint(m, pos, size, length) || length > size - pos) return false;
        const uint64_t end = pos + length;
        while (pos < end) {
            const uint64_t start = pos;
            uint64_t inner = 0;
            if (!read_varint(m, pos, end, inner)) return false;
            const uint64_t inner_field = inner >> 3;
            const unsigned inner_wire = static_cast<unsigned>(inner & 7);
            if (!skip_value(m, pos, end, inner_field, inner_wire, 0)) return false;
            if (inner_wire != 2 || (inner_field != kGraphNode && inner_field != kGraphInitializer)) continue;
            uint64_t body = start;
            uint64_t body_size = 0;
            read_varint(m, body, end, inner);
            read_varint(m, body, end, body_size);
            if (inner_field == kGraphNode) {
                bool plain = true;
                if (!node_without_subgraph(m, body, body + body_size, plain) || !plain) return false;
                continue;
            }
            MappedWeight weight;
            bool usable = false;
            if (!read_weight(m, body, body + body_size, weight, usable)) return false;
            if (usable && weight.data_length >= min_bytes) weights.push_back(std::move(weight));
        }
    }
    return graphs == 1;
}

bool model_without_weight_data(const unsigned char *bytes, uint64_t size, const std::vector<MappedWeight> &weights,
                               std::vector<unsigned char> &out) {
    ModelFile m;
    m.bytes = bytes;
    m.size = size;
    uint64_t removed = 0;
    for (const MappedWeight &w : weights) removed += w.data_offset + w.data_length - w.field_start;
    if (removed > size) return false;
    const auto put = [](std::vector<unsigned char> &to, const unsigned char *from, uint64_t count) {
        to.insert(to.end(), from, from + count);
    };
    const auto put_number = [](std::vector<unsigned char> &to, uint64_t value) {
        do {
            unsigned char byte = static_cast<unsigned char>(value & 0x7F);
            value >>= 7;
            if (value != 0) byte |= 0x80;
            to.push_back(byte);
        } while (value != 0);
    };
    out.clear();
    out.reserve(static_cast<size_t>(size - removed));
    // The graph's own length depends on its initializers' new lengths: it is
    // written whole here, then put behind its key and length.
    std::vector<unsigned char> graph;
    size_t next = 0;
    uint64_t pos = 0;
    while (pos < size) {
        const uint64_t start = pos;
        uint64_t key = 0;
        if (!read_varint(m, pos, size, key)) return false;
        const uint64_t field = key >> 3;
        const unsigned wire = static_cast<unsigned>(key & 7);
        if (field != kModelGraph || wire != 2) {
            if (!skip_value(m, pos, size, field, wire, 0)) return false;
            put(out, bytes + start, pos - start);
            continue;
        }
        uint64_t length = 0;
        if (!read_varint(m, pos, size, length) || length > size - pos) return false;
        graph.clear();
        graph.reserve(static_cast<size_t>(length - std::min(length, removed)));
        const uint64_t end = pos + length;
        while (pos < end) {
            const uint64_t inner_start = pos;
            uint64_t inner = 0, inner_size = 0;
            if (!read_varint(m, pos, end, inner)) return false;
            const uint64_t inner_field = inner >> 3;
            const unsigned inner_wire = static_cast<unsigned>(inner & 7);
            if (inner_field == kGraphInitializer && inner_wire == 2) {
                if (!read_varint(m, pos, end, inner_size) || inner_size > end - pos) return false;
                const uint64_t body = pos;
                pos += inner_size;
                if (next < weights.size() && weights[next].field_start >= body && weights[next].field_start < pos) {
                    const MappedWeight &w = weights[next++];
                    const uint64_t field_end = w.data_offset + w.data_length;
                    if (field_end > pos) return false;
                    put_number(graph, inner);
                    put_number(graph, inner_size - (field_end - w.field_start));
                    put(graph, bytes + body, w.field_start - body);
                    put(graph, bytes + field_end, pos - field_end);
                    continue;
                }
            } else if (!skip_value(m, pos, end, inner_field, inner_wire, 0)) {
                return false;
            }
            put(graph, bytes + inner_start, pos - inner_start);
        }
        put_number(out, key);
        put_number(out, graph.size());
        put(out, graph.data(), graph.size());
    }
    return next == weights.size();
}

namespace {
}  // namespace

bool model_self_contained(ModelFile &m) { return self_contained(m, 0, m.size, Message::kModel, 0); }

ExternalData bring_external_data_inside(const unsigned char *bytes, size_t size, const char *path,
                                        std::unique_ptr<unsigned char[]> &inside, uint64_t &inside_size,
                                        std::string &refusal) {
    ExternalFiles files;
    files.folder = folder_of(path);
    ModelRewrite rewrite;
    rewrite.source.bytes = bytes;
    rewrite.source.size = size;
    rewrite.files = &files;
    uint64_t length = 0;
    bool changed = false;
    switch (measure_message(rewrite, 0, size, Message::kModel, 0, length, changed)) {
        case Scan::kRefused: refusal = rewrite.refusal; return ExternalData::kRefused;
        case Scan::kTooLong: return ExternalData::kTooLong;
        case Scan::kUnreadable: return ExternalData::kUnreadable;
        case Scan::kDone: break;
    }
    if (!changed) return ExternalData::kNone;
    std::unique_ptr<unsigned char[]> out(new unsigned char[static_cast<size_t>(length)]);
    rewrite.out = out.get();
    rewrite.out_size = length;
    if (!write_message(rewrite, 0, size, Message::kModel, 0) || rewrite.out_pos != length) {
        if (rewrite.refusal.empty()) return ExternalData::kReadFailed;
        refusal = rewrite.refusal;
        return ExternalData::kRefused;
    }
    inside = std::move(out);
    inside_size = length;
    return ExternalData::kInside;
}

bool names_external_data(const unsigned char *bytes, size_t size) {
    ModelRewrite scan;
    scan.source.bytes = bytes;
    scan.source.size = size;
    uint64_t length = 0;
    bool changed = false;
    return measure_message(scan, 0, size, Message::kModel, 0, length, changed) == Scan::kRefused;
}

}  // namespace vesper
