// The runtime's function table, environment and memory description, the two
// model sessions, and what the decoder declares: its cache names and shapes,
// and the width of its logits.
#include <fcntl.h>
#include <sys/mman.h>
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
#include <utility>

#include "model_file.h"
#include "translator.h"

namespace vesper {

namespace {

constexpr uint32_t kHighestApiVersion = 40;

// Runtimes before IR version 10 refuse models that declare it, although our
// models use nothing of it: a leading ir_version field of 10 is lowered to 9.
bool needs_ir_patch(const unsigned char *bytes, size_t size) { return size >= 2 && bytes[0] == 0x08 && bytes[1] == 0x0A; }

void patch_ir_version(std::vector<unsigned char> &buffer) {
    if (needs_ir_patch(buffer.data(), buffer.size())) buffer[1] = 0x09;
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
template <typename Check>
bool apply_options(const OrtApi *api, OrtSessionOptions *options, int32_t num_threads, Check check) {
#ifdef VESPER_THREAD_SANITIZER
    // The thread-safety build does not follow the runtime's own locks
    // (tests/tsan.supp): memory its arena takes back from one thread's value
    // and gives to another thread's would show as a race. Without the arena
    // each value's memory comes from malloc and goes back to free, which the
    // sanitizer sees.
    if (!check(api->DisableCpuMemArena(options), "DisableCpuMemArena")) return false;
#endif
    return check(api->SetIntraOpNumThreads(options, num_threads), "SetIntraOpNumThreads") &&
           check(api->SetSessionGraphOptimizationLevel(options, ORT_ENABLE_ALL), "SetSessionGraphOptimizationLevel") &&
           check(api->AddSessionConfigEntry(options, "session.use_device_allocator_for_initializers", "1"),
                 "AddSessionConfigEntry");
}

bool configure_options(const OrtApi *api, OrtSessionOptions *options, int32_t num_threads) {
    return apply_options(api, options, num_threads,
                         [api](OrtStatus *status, const char *label) { return check_status(api, status, label); });
}

// True for success; a failure's status is released without a message, for
// the mapped route, whose failures leave the slot as it was.
bool quietly(const OrtApi *api, OrtStatus *status) {
    if (status == nullptr) return true;
    api->ReleaseStatus(status);
    return false;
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

// Weights of this size or more are read where they lie in the file; smaller
// ones stay inside the model handed to the runtime, since its graph
// optimisations read some of them (biases, shapes) from the model itself.
// 256 KiB takes the 512 x 512 int8 matrices of an opus-mt-sized model (at
// 1 MiB the runtime held them twice, as given and pre-packed: 33 MiB more
// after open) and leaves the biases, the largest of them the 65,001 floats
// (254 KiB) of the logits' bias.
constexpr uint64_t kMappedWeightBytes = uint64_t{1} << 18;

// A weight is handed over only when every node that reads it is one of the
// readers mark_weight_uses allows: a MatMul's constant second input (float,
// or int8 in the runtime's quantized MatMuls) and a Gather's table. Any
// other reader may be folded into a constant by the runtime's graph
// optimisations, which read the weight from the model and so fail without
// its data (measured: the tied output projection's Transpose of the
// embedding table), or run a kernel over it as it lies.
//
// raw_data lies wherever the framing put it, mostly not at a multiple of its
// element size (measured: 37 of the 38 large weights of the full-size
// encoder, 6 of the 8 of the bundled one). Those readers take any address on
// every architecture: a MatMul's weight is read once, by the runtime's
// packing routine (unaligned vector loads), into the pre-packed copy that
// the kernel then uses; a Gather copies the rows of its table with memcpy;
// int8 elements are single bytes. A kernel that read typed elements as they
// lie could fault on x86_64 (a loop vectorised after peeling up to a 16-byte
// boundary, which an element-misaligned pointer never reaches), which is a
// further reason to keep every other reader's weights inside. Copying such
// weights instead was measured worse than keeping them inside: the copy
// stays for the session's life, while the runtime frees its own copy of a
// weight once it has pre-packed it.
void keep_readable_weights(const unsigned char *bytes, size_t size, std::vector<MappedWeight> &weights) {
    // A walk that cannot follow the framing hands nothing over.
    if (!mark_weight_uses(bytes, size, weights)) {
        weights.clear();
        return;
    }
    weights.erase(std::remove_if(weights.begin(), weights.end(), [](const MappedWeight &w) { return w.other_reads; }),
                  weights.end());
}

void unmap_model(ModelSession &model) {
    if (model.mapping != nullptr) ::munmap(model.mapping, model.mapping_size);
    model.mapping = nullptr;
    model.mapping_size = 0;
    model.mapped_model = nullptr;
    model.mapped_model_size = 0;
}

// The runtime gets a copy of every byte the route does not hand over: the
// route pays when the weights it hands over hold at least half of the file
// (measured on the full-size encoder with only its one aligned weight handed
// over: open took 14% longer, for no memory saved).
bool route_pays(const std::vector<MappedWeight> &weights, uint64_t file_size) {
    uint64_t handed = 0;
    for (const MappedWeight &w : weights) handed += w.data_length;
    return handed >= file_size - handed;
}

// Releases what the mapped route made for a session that was not made.
void drop_mapped_weights(ModelSession &model) {
    for (auto value = model.weight_values.rbegin(); value != model.weight_values.rend(); ++value) {
        if (*value != nullptr) model.api->ReleaseValue(*value);
    }
    std::vector<OrtValue *>().swap(model.weight_values);
    unmap_model(model);
}

// The values over the weights, handed to options, and the session of the
// model without their data. False at the first call that fails; what was
// made stays in the record.
bool hand_over_weights(ModelSession &model, OrtSessionOptions *options, const std::vector<MappedWeight> &weights) {
    const OrtApi *api = model.api;
    const unsigned char *bytes = model.mapped_model;
    model.weight_values.reserve(weights.size());
    for (const MappedWeight &weight : weights) {
        void *data = const_cast<unsigned char *>(bytes + weight.data_offset);
        OrtValue *value = nullptr;
        if (!quietly(api, api->CreateTensorWithDataAsOrtValue(
                              model.memory_info, data, static_cast<size_t>(weight.data_length), weight.dims.data(),
                              weight.dims.size(), static_cast<ONNXTensorElementDataType>(weight.data_type), &value)) ||
            value == nullptr) {
            return false;
        }
        model.weight_values.push_back(value);  // reserved above: cannot throw
        if (!quietly(api, api->AddInitializer(options, weight.name.c_str(), value))) return false;
    }
    return true;
}

bool create_session_over_weights(ModelSession &model, OrtSessionOptions *options,
                                 const std::vector<MappedWeight> &weights, const std::vector<unsigned char> &stripped) {
    return hand_over_weights(model, options, weights) &&
           quietly(model.api, model.api->CreateSessionFromArray(model.env, stripped.data(), stripped.size(), options,
                                                                &model.session));
}

// The two sessions of a split merged decoder over the handed-over weights,
// sharing one pre-packed copy of them: the uncached branch's first, each
// model made just before its session and freed after. False at the first
// call that fails; what was made stays in the record.
bool create_split_sessions(ModelSession &model, OrtSessionOptions *options, const std::vector<MappedWeight> &weights) {
    const OrtApi *api = model.api;
    const unsigned char *bytes = model.mapped_model;
    if (!hand_over_weights(model, options, weights) ||
        !quietly(api, api->CreatePrepackedWeightsContainer(&model.prepacked)) || model.prepacked == nullptr) {
        return false;
    }
    // The cached session first. The first-step session runs once a
    // translation: its intra-op threads sleep between runs instead of
    // spinning, as the runtime's threads do after each run, beside the
    // threads of the cached session that runs every later step.
    for (const bool cached : {true, false}) {
        std::vector<unsigned char> branch;
        if (!split_merged_decoder(bytes, model.mapped_model_size, cached, weights, branch)) return false;
        if (!cached && !quietly(api, api->AddSessionConfigEntry(options, "session.intra_op.allow_spinning", "0"))) {
            return false;
        }
        OrtSession **slot = cached ? &model.session : &model.first_step_session;
        if (!quietly(api, api->CreateSessionFromArrayWithPrepackedWeightsContainer(
                              model.env, branch.data(), branch.size(), options, model.prepacked, slot)) ||
            *slot == nullptr) {
            return false;
        }
    }
    return true;
}

// The session of an ordinary model (no subgraphs) whose weights of
// kMappedWeightBytes or more the runtime reads from a read-only mapping of
// the file: each is handed over as a value over its bytes there
// (AddInitializer), and the model bytes go without those weights' data (the
// initializers stay, named, without raw_data: the runtime refuses a graph
// whose nodes name an initializer the model lacks). The pages are dropped
// once the session is made: the runtime has pre-packed what it multiplies
// and never reads those originals again; what it does read (embedding rows)
// comes back from the file.
//
// With split_merged, a merged decoder (main graph one If on
// use_cache_branch) becomes two sessions, each with one branch as its main
// graph, over the same handed-over weights and one pre-packed weights
// container: the runtime pre-packs each weight once for both, where the two
// branches of one If each pack their own copy. The runtime shares pre-packed
// weights only for weights handed over this way.
//
// False, with nothing kept and the last-error slot untouched, for a model
// this route does not take, and for any failure on it (the file cannot be
// mapped, a runtime call fails, or the runtime refuses the model without the
// weights' data, as it does when a graph optimisation reads one of them):
// today's routes then take the model, so a model opens, or fails with its
// message, exactly as it does there. The work is done twice only on that
// failure. Memory running out throws, as everywhere in open, after what was
// made here is released.
//
// The model is the length bytes at offset of fd (the whole file for a path).
bool create_session_mapped(ModelSession &model, int fd, uint64_t offset, uint64_t length, int32_t num_threads,
                           bool split_merged) {
    const OrtApi *api = model.api;
    if (api->AddInitializer == nullptr) return false;
    const bool can_split = split_merged && api->CreatePrepackedWeightsContainer != nullptr &&
                           api->ReleasePrepackedWeightsContainer != nullptr &&
                           api->CreateSessionFromArrayWithPrepackedWeightsContainer != nullptr;
    const long page_size = ::sysconf(_SC_PAGESIZE);
    const uint64_t page = page_size > 0 ? static_cast<uint64_t>(page_size) : 4096;
    const uint64_t lead = offset % page;
    if (length > SIZE_MAX - lead) return false;
    const size_t size = static_cast<size_t>(length);
    void *mapping = ::mmap(nullptr, size + lead, PROT_READ, MAP_PRIVATE, fd, static_cast<off_t>(offset - lead));
    if (mapping == MAP_FAILED) return false;
    model.mapping = mapping;
    model.mapping_size = size + lead;
    model.mapped_model = static_cast<const unsigned char *>(mapping) + lead;
    model.mapped_model_size = size;
    OrtSessionOptions *options = nullptr;
    bool made = false;
    try {
        const unsigned char *bytes = model.mapped_model;
        // A range of a descriptor has not been looked at yet: the route takes
        // no model that needs the IR patch or keeps data in other files.
        if (needs_ir_patch(bytes, size) || names_external_data(bytes, size)) {
            release_model_session(model);
            return false;
        }
        std::vector<MappedWeight> weights;
        std::vector<unsigned char> stripped;
        const bool ordinary = find_mapped_weights(bytes, size, kMappedWeightBytes, weights);
        const bool merged = !ordinary && can_split &&
                            find_merged_decoder_weights(bytes, size, kMappedWeightBytes, weights);
        keep_readable_weights(bytes, size, weights);
        if ((ordinary || merged) && !weights.empty() && route_pays(weights, size) &&
            (merged || model_without_weight_data(bytes, size, weights, stripped)) &&
            quietly(api, api->CreateSessionOptions(&options)) &&
            apply_options(api, options, num_threads,
                          [api](OrtStatus *status, const char *) { return quietly(api, status); })) {
            made = merged ? create_split_sessions(model, options, weights)
                          : create_session_over_weights(model, options, weights, stripped);
        }
    } catch (...) {
        // Memory ran out: the open fails as it does anywhere else.
        if (options != nullptr) api->ReleaseSessionOptions(options);
        release_model_session(model);
        throw;
    }
    if (options != nullptr) api->ReleaseSessionOptions(options);
    if (!made) {
        release_model_session(model);
        return false;
    }
    ::madvise(model.mapping, model.mapping_size, MADV_DONTNEED);
    return true;
}

// quantizes_rows_together for the model in [offset, offset + length) of fd,
// read through a read-only mapping of its own: only the pages of the
// framing are read, never the weights'. False when it cannot be mapped.
bool range_quantizes_rows_together(int fd, uint64_t offset, uint64_t length) {
    const long page_size = ::sysconf(_SC_PAGESIZE);
    const uint64_t page = page_size > 0 ? static_cast<uint64_t>(page_size) : 4096;
    const uint64_t lead = offset % page;
    if (length == 0 || length > SIZE_MAX - lead) return false;
    const size_t size = static_cast<size_t>(length + lead);
    void *mapping = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, static_cast<off_t>(offset - lead));
    if (mapping == MAP_FAILED) return false;
    bool found = false;
    try {
        found = quantizes_rows_together(static_cast<const unsigned char *>(mapping) + lead, length);
    } catch (...) {
        ::munmap(mapping, size);
        throw;
    }
    ::munmap(mapping, size);
    return found;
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
        set_last_error(label + ": " + text, VESPER_RUNTIME_CALL);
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
                    const char *name, bool split_merged) {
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
    if (!model_byte_at(structure, 0, header[0]) || !model_byte_at(structure, 1, header[1]) ||
        !model_byte_at(structure, file.size - 1, last)) {
        set_last_error(std::string("读取模型失败: ") + path);
        return false;
    }
    const bool plain_file = !needs_ir_patch(header, sizeof header) && model_self_contained(structure);
    model.rows_share_quantization = range_quantizes_rows_together(file.fd, 0, file.size);
    if (plain_file && !model.copy_weights &&
        create_session_mapped(model, file.fd, 0, file.size, num_threads, split_merged)) {
        return true;
    }
    std::string descriptor;
    if (plain_file && descriptor_path(file, descriptor)) {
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
    std::unique_ptr<unsigned char[]> inside;
    uint64_t inside_size = 0;
    std::string refusal;
    switch (bring_external_data_inside(buffer.data(), buffer.size(), path, inside, inside_size, refusal)) {
        case ExternalData::kRefused: set_last_error(refusal); return false;
        case ExternalData::kReadFailed: set_last_error(std::string("读取模型失败: ") + path); return false;
        case ExternalData::kTooLong: set_last_error(std::string("模型长度异常: ") + path); return false;
        // Framing that cannot be read goes to the runtime as it is: its parser refuses it too.
        case ExternalData::kUnreadable:
        case ExternalData::kNone: break;
        case ExternalData::kInside: {
            std::vector<unsigned char>().swap(buffer);
            // The rewrite keeps the leading ir_version field where it was.
            const size_t size = static_cast<size_t>(inside_size);
            if (needs_ir_patch(inside.get(), size)) inside[1] = 0x09;
            return create_session_from_bytes(model, options, inside.get(), size, name);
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
    if (names_external_data(static_cast<const unsigned char *>(bytes), size)) {
        set_last_error(std::string("模型数据引用外部文件: ") + name);
        return false;
    }
    model.rows_share_quantization = quantizes_rows_together(static_cast<const unsigned char *>(bytes), size);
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
                        const char *path, int32_t num_threads, const char *name, bool split_merged) {
    return build_model_session(model, api, env, memory_info, [&](OrtSessionOptions *options) {
        return create_session(model, options, path, num_threads, name, split_merged);
    });
}

bool load_model_session_from_bytes(ModelSession &model, const OrtApi *api, OrtEnv *env, OrtMemoryInfo *memory_info,
                                   const void *bytes, size_t size, int32_t num_threads, const char *name) {
    return build_model_session(model, api, env, memory_info, [&](OrtSessionOptions *options) {
        return create_session_in_memory(model, options, bytes, size, num_threads, name);
    });
}

bool load_model_session_from_range(ModelSession &model, const OrtApi *api, OrtEnv *env, OrtMemoryInfo *memory_info,
                                   const DescriptorRange &range, int32_t num_threads, const char *name,
                                   bool split_merged) {
    return build_model_session(model, api, env, memory_info, [&](OrtSessionOptions *options) {
        // Within the size bound, the mapped route where it takes the model;
        // else the range's bytes, with the messages of the bytes route.
        const bool sized = range.length >= 2 && static_cast<uint64_t>(range.length) <= kMaxModelBytes;
        model.rows_share_quantization =
            sized && range_quantizes_rows_together(range.fd, static_cast<uint64_t>(range.offset),
                                                   static_cast<uint64_t>(range.length));
        if (sized && !model.copy_weights && create_session_mapped(model, range.fd, static_cast<uint64_t>(range.offset),
                                           static_cast<uint64_t>(range.length), num_threads, split_merged)) {
            return true;
        }
        return with_mapped_range(range, true, name, [&](const void *bytes, size_t size) {
            return create_session_in_memory(model, options, bytes, size, num_threads, name);
        });
    });
}

void release_model_session(ModelSession &model) {
    if (model.api != nullptr) {
        if (model.session != nullptr) model.api->ReleaseSession(model.session);
        if (model.first_step_session != nullptr) model.api->ReleaseSession(model.first_step_session);
        if (model.prepacked != nullptr) model.api->ReleasePrepackedWeightsContainer(model.prepacked);
    }
    model.session = nullptr;
    model.first_step_session = nullptr;
    model.prepacked = nullptr;
    if (model.api != nullptr) drop_mapped_weights(model);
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
        if (!dims.empty() && dims[0] == 1) t.one_row_decoder = true;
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
    // Every decoding starts at pad_id and ends at eos_id: an id beyond the
    // logits (a tokenizer.json cut short before "<pad>" keeps the default)
    // would fail every translation inside the runtime.
    if (dims.size() == 3 && dims[2] > 0) {
        const std::pair<const char *, int32_t> specials[] = {
            {"<pad>", t.pad_id}, {"</s>", t.eos_id}, {"decoder_start", t.start_id}};
        for (const auto &[name, id] : specials) {
            if (id < 0 || id >= dims[2]) {
                set_last_error(std::string("分词器的特殊词条超出模型词表: ") + name + " " + std::to_string(id) +
                               " >= " + std::to_string(dims[2]));
                return false;
            }
        }
    }
    return true;
}

}  // namespace vesper
