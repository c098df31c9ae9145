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

namespace {

// The main graph's initializers of min_bytes or more whose data can be read
// where it lies, and how many nodes it has, and of those how many carry a
// subgraph. False for framing this walk cannot follow and for more than one
// graph.
bool walk_main_graph(const unsigned char *bytes, uint64_t size, uint64_t min_bytes, std::vector<MappedWeight> &weights,
                     int &nodes, int &subgraph_nodes) {
    nodes = 0;
    subgraph_nodes = 0;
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
                if (!node_without_subgraph(m, body, body + body_size, plain)) return false;
                ++nodes;
                if (!plain) ++subgraph_nodes;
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

}  // namespace

bool find_mapped_weights(const unsigned char *bytes, uint64_t size, uint64_t min_bytes,
                         std::vector<MappedWeight> &weights) {
    int nodes = 0, subgraph_nodes = 0;
    return walk_main_graph(bytes, size, min_bytes, weights, nodes, subgraph_nodes) && subgraph_nodes == 0;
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

// ---- the merged decoder as two models, one per branch ----

constexpr uint64_t kModelGraphField = 7;
constexpr uint64_t kGraphName = 2;
constexpr uint64_t kGraphInput = 11;
constexpr uint64_t kGraphOutput = 12;
constexpr uint64_t kGraphValueInfo = 13;
constexpr uint64_t kGraphDocString = 10;
constexpr uint64_t kNodeInput = 1;
constexpr uint64_t kNodeOutput = 2;
constexpr uint64_t kNodeOpType = 4;
constexpr uint64_t kNodeDomain = 7;
constexpr uint64_t kAttributeName = 1;
constexpr uint64_t kValueInfoName = 1;

void put_bytes_to(std::vector<unsigned char> &to, const unsigned char *from, uint64_t count) {
    to.insert(to.end(), from, from + count);
}

void put_varint_to(std::vector<unsigned char> &to, uint64_t value) {
    do {
        unsigned char byte = static_cast<unsigned char>(value & 0x7F);
        value >>= 7;
        if (value != 0) byte |= 0x80;
        to.push_back(byte);
    } while (value != 0);
}

// A length-delimited field: its key, its length and then the bytes.
void put_field_to(std::vector<unsigned char> &to, uint64_t field, const unsigned char *from, uint64_t count) {
    put_varint_to(to, field << 3 | 2);
    put_varint_to(to, count);
    put_bytes_to(to, from, count);
}

// One field of a message: where it starts, its number and wire type, and,
// for a length-delimited one, where its bytes lie.
struct Field {
    uint64_t start = 0;
    uint64_t end = 0;
    uint64_t field = 0;
    unsigned wire = 0;
    uint64_t body = 0;
    uint64_t body_size = 0;
};

// Reads the field at pos; false when the framing cannot be read.
bool next_field(ModelFile &m, uint64_t &pos, uint64_t end, Field &f) {
    f.start = pos;
    uint64_t key = 0;
    if (!read_varint(m, pos, end, key)) return false;
    f.field = key >> 3;
    f.wire = static_cast<unsigned>(key & 7);
    if (f.wire == 2) {
        if (!read_varint(m, pos, end, f.body_size) || f.body_size > end - pos) return false;
        f.body = pos;
        pos += f.body_size;
    } else if (!skip_value(m, pos, end, f.field, f.wire, 0)) {
        return false;
    }
    f.end = pos;
    return true;
}

std::string body_string(const ModelFile &m, const Field &f) { return string_at(m, f.body, f.body_size); }

// The name (field 1) of a ValueInfoProto; empty when it has none.
bool value_info_name(ModelFile &m, const Field &info, std::string &name) {
    name.clear();
    uint64_t pos = info.body;
    Field f;
    while (pos < info.body + info.body_size) {
        if (!next_field(m, pos, info.body + info.body_size, f)) return false;
        if (f.field == kValueInfoName && f.wire == 2) name = body_string(m, f);
    }
    return true;
}

// What the split and the weight walk read of a NodeProto: its inputs and
// outputs, its op type and domain, and its attributes' fields.
struct NodeHead {
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
    std::string op_type;
    std::string domain;
    std::vector<Field> attributes;
};

// Reads the node whose bytes are node's body; false when its framing cannot
// be read.
bool read_node_head(ModelFile &m, const Field &node, NodeHead &head) {
    head = NodeHead();
    uint64_t pos = node.body;
    const uint64_t end = node.body + node.body_size;
    Field f;
    while (pos < end) {
        if (!next_field(m, pos, end, f)) return false;
        if (f.wire != 2) continue;
        if (f.field == kNodeInput) head.inputs.push_back(body_string(m, f));
        if (f.field == kNodeOutput) head.outputs.push_back(body_string(m, f));
        if (f.field == kNodeOpType) head.op_type = body_string(m, f);
        if (f.field == kNodeDomain) head.domain = body_string(m, f);
        if (f.field == kNodeAttribute) head.attributes.push_back(f);
    }
    return true;
}

// What the split reads of a merged decoder: the main graph, its If node and
// the two branches.
struct MergedDecoder {
    Field graph;
    std::vector<Field> graph_fields;  // every field of the main graph, in order
    std::vector<std::string> if_outputs;
    Field branch[2];                  // else (uncached), then (cached)
    bool has_branch[2] = {false, false};
    std::string condition;            // the If's input
    uint64_t if_node_start = 0;       // of the If's field among graph_fields
};

// Reads the If node of a merged decoder; false for anything else.
bool read_if_node(ModelFile &m, const Field &node, MergedDecoder &d) {
    NodeHead head;
    if (!read_node_head(m, node, head)) return false;
    d.if_outputs = head.outputs;
    for (const Field &f : head.attributes) {
        std::string name;
        Field graph;
        bool has_graph = false;
        uint64_t at = f.body;
        Field a;
        while (at < f.body + f.body_size) {
            if (!next_field(m, at, f.body + f.body_size, a)) return false;
            if (a.field == kAttributeName && a.wire == 2) name = body_string(m, a);
            if (a.field == kAttributeGraph && a.wire == 2) {
                if (has_graph) return false;
                graph = a;
                has_graph = true;
            }
        }
        const int which = name == "else_branch" ? 0 : name == "then_branch" ? 1 : -1;
        if (which < 0 || !has_graph || d.has_branch[which]) return false;
        d.branch[which] = graph;
        d.has_branch[which] = true;
    }
    d.condition = head.inputs.empty() ? std::string() : head.inputs[0];
    d.if_node_start = node.start;
    return head.op_type == "If" && (head.domain.empty() || head.domain == "ai.onnx") && head.inputs.size() == 1 &&
           d.has_branch[0] && d.has_branch[1] && !d.if_outputs.empty();
}

// Nodes that only change a value's shape or type: some exporters bring
// use_cache_branch to the If through them.
bool reshapes_only(const NodeHead &head) {
    if (!head.domain.empty() && head.domain != "ai.onnx") return false;
    return head.op_type == "Squeeze" || head.op_type == "Unsqueeze" || head.op_type == "Reshape" ||
           head.op_type == "Cast" || head.op_type == "Identity";
}

// True when the If's condition comes from use_cache_branch through every
// node of chain, one after another (their other inputs, such as Reshape's
// shape, constants: outputs of Constant nodes or initializers).
bool condition_chain_holds(const std::string &condition, const std::vector<NodeHead> &chain,
                           const std::vector<std::string> &constants) {
    std::vector<bool> used(chain.size(), false);
    std::string name = condition;
    size_t steps = 0;
    while (name != "use_cache_branch") {
        if (steps++ == chain.size()) return false;
        size_t found = chain.size();
        for (size_t k = 0; k < chain.size(); ++k) {
            if (chain[k].outputs.size() == 1 && chain[k].outputs[0] == name) {
                if (found != chain.size()) return false;  // made twice
                found = k;
            }
        }
        if (found == chain.size() || used[found] || chain[found].inputs.empty()) return false;
        used[found] = true;
        const NodeHead &node = chain[found];
        for (size_t i = 1; i < node.inputs.size(); ++i) {
            if (std::find(constants.begin(), constants.end(), node.inputs[i]) == constants.end()) return false;
        }
        name = node.inputs[0];
    }
    return std::find(used.begin(), used.end(), false) == used.end();
}

// Reads a merged decoder's framing: one graph whose outputs are those of its
// one If, on the graph input use_cache_branch or on a value made from it by
// nodes that only change its shape or type (with the Constant nodes that
// give their shapes); the split leaves those nodes out.
bool read_merged_decoder(ModelFile &m, MergedDecoder &d) {
    uint64_t pos = 0;
    int graphs = 0;
    Field f;
    while (pos < m.size) {
        if (!next_field(m, pos, m.size, f)) return false;
        if (f.field != kModelGraphField) continue;
        if (f.wire != 2 || ++graphs > 1) return false;
        d.graph = f;
    }
    if (graphs != 1) return false;
    int ifs = 0;
    bool has_flag = false;
    std::vector<std::string> outputs;
    std::vector<NodeHead> chain;
    std::vector<std::string> constants;  // Constant nodes' outputs and initializers' names
    pos = d.graph.body;
    const uint64_t end = d.graph.body + d.graph.body_size;
    while (pos < end) {
        if (!next_field(m, pos, end, f)) return false;
        d.graph_fields.push_back(f);
        if (f.wire != 2) continue;
        std::string name;
        if (f.field == kGraphNode) {
            NodeHead head;
            if (!read_node_head(m, f, head)) return false;
            const bool standard = head.domain.empty() || head.domain == "ai.onnx";
            if (head.op_type == "If" && standard) {
                if (++ifs > 1 || !read_if_node(m, f, d)) return false;
            } else if (head.op_type == "Constant" && standard && head.inputs.empty() && head.outputs.size() == 1) {
                constants.push_back(head.outputs[0]);
            } else if (reshapes_only(head)) {
                chain.push_back(std::move(head));
            } else {
                return false;
            }
        }
        if (f.field == kGraphInitializer) {
            uint64_t at = f.body;
            Field t;
            while (at < f.body + f.body_size) {
                if (!next_field(m, at, f.body + f.body_size, t)) return false;
                if (t.field == kTensorName && t.wire == 2) constants.push_back(body_string(m, t));
            }
        }
        if ((f.field == kGraphInput || f.field == kGraphOutput) && !value_info_name(m, f, name)) return false;
        if (f.field == kGraphInput && name == "use_cache_branch") has_flag = true;
        if (f.field == kGraphOutput) outputs.push_back(name);
    }
    if (ifs != 1 || !has_flag || outputs.size() != d.if_outputs.size() ||
        !condition_chain_holds(d.condition, chain, constants)) {
        return false;
    }
    for (const std::string &name : outputs) {
        if (std::find(d.if_outputs.begin(), d.if_outputs.end(), name) == d.if_outputs.end()) return false;
    }
    return true;
}

// The name a value of the branch takes in the split model.
const std::string &renamed(const std::vector<std::pair<std::string, std::string>> &names, const std::string &name) {
    for (const auto &entry : names) {
        if (entry.first == name) return entry.second;
    }
    return name;
}

// A NodeProto or ValueInfoProto with the names of the given fields renamed;
// false when its framing cannot be read.
bool put_renamed(ModelFile &m, const Field &message, uint64_t first_name_field, uint64_t last_name_field,
                 const std::vector<std::pair<std::string, std::string>> &names, std::vector<unsigned char> &to) {
    std::vector<unsigned char> body;
    body.reserve(static_cast<size_t>(message.body_size));
    uint64_t pos = message.body;
    const uint64_t end = message.body + message.body_size;
    Field f;
    while (pos < end) {
        if (!next_field(m, pos, end, f)) return false;
        if (f.wire == 2 && f.field >= first_name_field && f.field <= last_name_field) {
            const std::string given = body_string(m, f);
            const std::string &name = renamed(names, given);
            put_field_to(body, f.field, reinterpret_cast<const unsigned char *>(name.data()), name.size());
        } else {
            put_bytes_to(body, m.bytes + f.start, f.end - f.start);
        }
    }
    put_field_to(to, message.field, body.data(), body.size());
    return true;
}

// An initializer of the main graph, without its raw_data when it is the next
// of weights.
void put_initializer(const ModelFile &m, const Field &f, const std::vector<MappedWeight> &weights, size_t &next,
                     std::vector<unsigned char> &to) {
    if (next < weights.size() && weights[next].field_start >= f.body && weights[next].field_start < f.end) {
        const MappedWeight &w = weights[next++];
        const uint64_t field_end = w.data_offset + w.data_length;
        put_varint_to(to, f.field << 3 | 2);
        put_varint_to(to, f.body_size - (field_end - w.field_start));
        put_bytes_to(to, m.bytes + f.body, w.field_start - f.body);
        put_bytes_to(to, m.bytes + field_end, f.end - field_end);
        return;
    }
    put_bytes_to(to, m.bytes + f.start, f.end - f.start);
}

// The fields of one branch that the split reads: its nodes' outputs (every
// one must be made by a node without subgraphs) and its outputs' names.
bool read_branch(ModelFile &m, const Field &branch, std::vector<Field> &fields, std::vector<std::string> &outputs,
                 std::vector<std::string> &produced) {
    uint64_t pos = branch.body;
    const uint64_t end = branch.body + branch.body_size;
    Field f;
    while (pos < end) {
        if (!next_field(m, pos, end, f)) return false;
        fields.push_back(f);
        if (f.wire != 2) continue;
        if (f.field == kGraphInput) return false;
        std::string name;
        if (f.field == kGraphOutput) {
            if (!value_info_name(m, f, name)) return false;
            outputs.push_back(name);
        }
        if (f.field == kGraphInitializer) {
            MappedWeight ignored;
            bool usable = false;
            if (!read_weight(m, f.body, f.body + f.body_size, ignored, usable)) return false;
        }
        if (f.field != kGraphNode) continue;
        bool plain = true;
        if (!node_without_subgraph(m, f.body, f.body + f.body_size, plain) || !plain) return false;
        NodeHead head;
        if (!read_node_head(m, f, head)) return false;
        produced.insert(produced.end(), head.outputs.begin(), head.outputs.end());
    }
    return true;
}

// The readers that take a weight where it lies, handed over as a tensor: a
// MatMul's second input, float (pre-packed) or int8 (the runtime's quantized
// MatMuls), and a Gather's table (copied row by row).
bool allowed_reader(const std::string &domain, const std::string &op_type, size_t index) {
    const bool standard = domain.empty() || domain == "ai.onnx";
    if (standard) {
        return ((op_type == "MatMul" || op_type == "MatMulInteger") && index == 1) ||
               (op_type == "Gather" && index == 0);
    }
    return domain == "com.microsoft" &&
           (op_type == "DynamicQuantizeMatMul" || op_type == "MatMulIntegerToFloat") && index == 1;
}

// Marks the weights that a node of the graph in [pos, end), or of a subgraph
// within it, reads otherwise than allowed_reader allows, or that the graph
// gives as an output.
bool mark_uses(ModelFile &m, uint64_t pos, uint64_t end, std::vector<MappedWeight> &weights, int depth) {
    if (depth > kMaxRewriteDepth) return false;
    const auto mark = [&weights](const std::string &name) {
        for (MappedWeight &w : weights) {
            if (w.name == name) w.other_reads = true;
        }
    };
    Field f;
    while (pos < end) {
        if (!next_field(m, pos, end, f)) return false;
        if (f.wire != 2) continue;
        std::string name;
        if (f.field == kGraphOutput) {
            if (!value_info_name(m, f, name)) return false;
            mark(name);
        }
        if (f.field != kGraphNode) continue;
        NodeHead head;
        if (!read_node_head(m, f, head)) return false;
        for (const Field &n : head.attributes) {
            uint64_t a_pos = n.body;
            Field a;
            while (a_pos < n.body + n.body_size) {
                if (!next_field(m, a_pos, n.body + n.body_size, a)) return false;
                if ((a.field == kAttributeGraph || a.field == kAttributeGraphs) && a.wire == 2 &&
                    !mark_uses(m, a.body, a.body + a.body_size, weights, depth + 1)) {
                    return false;
                }
            }
        }
        for (size_t index = 0; index < head.inputs.size(); ++index) {
            if (!allowed_reader(head.domain, head.op_type, index)) mark(head.inputs[index]);
        }
    }
    return true;
}

// True when a node of the graph in [pos, end), or of a subgraph within it,
// quantizes a float tensor with a scale it takes from the whole tensor.
bool finds_dynamic_quantizer(ModelFile &m, uint64_t pos, uint64_t end, int depth, bool &found) {
    if (depth > kMaxRewriteDepth) return false;
    Field f;
    while (pos < end && !found) {
        if (!next_field(m, pos, end, f)) return false;
        if (f.wire != 2 || f.field != kGraphNode) continue;
        NodeHead head;
        if (!read_node_head(m, f, head)) return false;
        const bool standard = head.domain.empty() || head.domain == "ai.onnx";
        if ((standard && head.op_type == "DynamicQuantizeLinear") ||
            (head.domain == "com.microsoft" &&
             (head.op_type == "DynamicQuantizeMatMul" || head.op_type == "DynamicQuantizeLSTM" ||
              head.op_type == "QAttention"))) {
            found = true;
            return true;
        }
        for (const Field &n : head.attributes) {
            uint64_t a_pos = n.body;
            Field a;
            while (a_pos < n.body + n.body_size) {
                if (!next_field(m, a_pos, n.body + n.body_size, a)) return false;
                if ((a.field == kAttributeGraph || a.field == kAttributeGraphs) && a.wire == 2 &&
                    !finds_dynamic_quantizer(m, a.body, a.body + a.body_size, depth + 1, found)) {
                    return false;
                }
            }
        }
    }
    return true;
}

}  // namespace

bool find_merged_decoder_weights(const unsigned char *bytes, uint64_t size, uint64_t min_bytes,
                                 std::vector<MappedWeight> &weights) {
    ModelFile m;
    m.bytes = bytes;
    m.size = size;
    MergedDecoder d;
    int nodes = 0, subgraph_nodes = 0;
    return read_merged_decoder(m, d) && walk_main_graph(bytes, size, min_bytes, weights, nodes, subgraph_nodes) &&
           subgraph_nodes == 1;
}

bool mark_weight_uses(const unsigned char *bytes, uint64_t size, std::vector<MappedWeight> &weights) {
    ModelFile m;
    m.bytes = bytes;
    m.size = size;
    for (MappedWeight &w : weights) w.other_reads = false;
    uint64_t pos = 0;
    Field f;
    while (pos < size) {
        if (!next_field(m, pos, size, f)) return false;
        if (f.field == kModelGraphField && f.wire == 2 && !mark_uses(m, f.body, f.body + f.body_size, weights, 0)) {
            return false;
        }
    }
    return true;
}

bool quantizes_rows_together(const unsigned char *bytes, uint64_t size) {
    ModelFile m;
    m.bytes = bytes;
    m.size = size;
    bool found = false;
    uint64_t pos = 0;
    Field f;
    while (pos < size && !found) {
        if (!next_field(m, pos, size, f)) return false;
        if (f.field == kModelGraphField && f.wire == 2 &&
            !finds_dynamic_quantizer(m, f.body, f.body + f.body_size, 0, found)) {
            return false;
        }
    }
    return found;
}

bool split_merged_decoder(const unsigned char *bytes, uint64_t size, bool cached,
                          const std::vector<MappedWeight> &weights, std::vector<unsigned char> &out) {
    out.clear();
    ModelFile m;
    m.bytes = bytes;
    m.size = size;
    MergedDecoder d;
    if (!read_merged_decoder(m, d)) return false;
    std::vector<Field> branch_fields;
    std::vector<std::string> branch_outputs, produced;
    if (!read_branch(m, d.branch[cached ? 1 : 0], branch_fields, branch_outputs, produced) ||
        branch_outputs.size() != d.if_outputs.size()) {
        return false;
    }
    // Each branch output is renamed to the If's output in its place: made by
    // a node of the branch, once, under a name the branch uses for nothing else.
    std::vector<std::pair<std::string, std::string>> names;
    for (size_t k = 0; k < branch_outputs.size(); ++k) {
        const std::string &from = branch_outputs[k];
        if (std::count(produced.begin(), produced.end(), from) != 1 ||
            std::count(branch_outputs.begin(), branch_outputs.end(), from) != 1 ||
            std::count(produced.begin(), produced.end(), d.if_outputs[k]) != 0) {
            return false;
        }
        names.emplace_back(from, d.if_outputs[k]);
    }
    uint64_t removed = 0;
    for (const MappedWeight &w : weights) removed += w.data_offset + w.data_length - w.field_start;
    if (removed > d.graph.body_size) return false;
    std::vector<unsigned char> graph;
    graph.reserve(static_cast<size_t>(d.graph.body_size - removed));
    size_t next = 0;
    for (const Field &f : d.graph_fields) {
        if (f.wire == 2 && f.field == kGraphNode) {
            // The nodes that bring the condition to the If have no place in a branch's model.
            if (f.start != d.if_node_start) continue;
            for (const Field &b : branch_fields) {
                if (b.wire == 2 && b.field == kGraphNode &&
                    !put_renamed(m, b, kNodeInput, kNodeOutput, names, graph)) {
                    return false;
                }
            }
        } else if (f.wire == 2 && f.field == kGraphInitializer) {
            put_initializer(m, f, weights, next, graph);
        } else {
            put_bytes_to(graph, bytes + f.start, f.end - f.start);
        }
    }
    if (next != weights.size()) return false;
    // What the branch holds itself; its name, nodes and outputs are in place above.
    for (const Field &b : branch_fields) {
        if (b.field == kGraphNode || b.field == kGraphName || b.field == kGraphOutput || b.field == kGraphDocString) {
            continue;
        }
        if (b.wire == 2 && b.field == kGraphValueInfo) {
            if (!put_renamed(m, b, kValueInfoName, kValueInfoName, names, graph)) return false;
        } else {
            put_bytes_to(graph, bytes + b.start, b.end - b.start);
        }
    }
    out.reserve(static_cast<size_t>(size - d.graph.body_size) + graph.size() + 16);
    uint64_t pos = 0;
    Field f;
    while (pos < size) {
        if (!next_field(m, pos, size, f)) return false;
        if (f.field == kModelGraphField) {
            put_field_to(out, kModelGraphField, graph.data(), graph.size());
        } else {
            put_bytes_to(out, bytes + f.start, f.end - f.start);
        }
    }
    return out.size() <= kMaxModelBytes;
}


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
