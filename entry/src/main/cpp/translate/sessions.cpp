// The runtime's function table, environment and memory description, the two
// model sessions, and the classification of the decoder's cache names.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "translator.h"

namespace vesper {

namespace {

constexpr uint32_t kHighestApiVersion = 40;
constexpr long long kMaxModelBytes = 2147483648LL;  // 2 GiB

struct FileCloser {
    void operator()(FILE *file) const { std::fclose(file); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Reads a whole model file; false after storing the reason.
bool read_model_file(const char *path, std::vector<unsigned char> &buffer) {
    File file(std::fopen(path, "rb"));
    if (!file || std::fseek(file.get(), 0, SEEK_END) != 0) {
        set_last_error(std::string("打开模型失败: ") + path);
        return false;
    }
    const long long size = static_cast<long long>(std::ftell(file.get()));
    if (size < 2 || size > kMaxModelBytes) {
        set_last_error(std::string("模型长度异常: ") + path);
        return false;
    }
    buffer.assign(static_cast<size_t>(size), 0);
    if (std::fseek(file.get(), 0, SEEK_SET) != 0 ||
        std::fread(buffer.data(), 1, buffer.size(), file.get()) != buffer.size()) {
        set_last_error(std::string("读取模型失败: ") + path);
        return false;
    }
    return true;
}

// Runtimes before IR version 10 refuse models that declare it, although our
// models use nothing of it: a leading ir_version field of 10 is lowered to 9.
void patch_ir_version(std::vector<unsigned char> &buffer) {
    if (buffer.size() >= 2 && buffer[0] == 0x08 && buffer[1] == 0x0A) buffer[1] = 0x09;
}

using NameCount = OrtStatus *(ORT_API_CALL *)(const OrtSession *, size_t *);
using NameAt = OrtStatus *(ORT_API_CALL *)(const OrtSession *, size_t, OrtAllocator *, char **);

bool list_names(const OrtApi *api, OrtSession *session, OrtAllocator *allocator, NameCount count_fn,
                const char *count_label, NameAt name_fn, const char *name_label, std::vector<std::string> &names) {
    size_t count = 0;
    if (!check_status(api, count_fn(session, &count), count_label)) return false;
    for (size_t index = 0; index < count; ++index) {
        char *name = nullptr;
        if (!check_status(api, name_fn(session, index, allocator, &name), name_label)) return false;
        names.emplace_back(name != nullptr ? name : "");
        if (name != nullptr) {
            OrtStatus *ignored = api->AllocatorFree(allocator, name);
            if (ignored != nullptr) api->ReleaseStatus(ignored);
        }
    }
    return true;
}

}  // namespace

bool setup_runtime(Translator &t) {
    const OrtApiBase *base = OrtGetApiBase();
    if (base == nullptr) {
        set_last_error("OrtGetApiBase 返回空");
        return false;
    }
    for (uint32_t version = kHighestApiVersion; version >= 1 && t.api == nullptr; --version) {
        t.api = base->GetApi(version);
    }
    if (t.api == nullptr) {
        set_last_error("运行时没有可用的 OrtApi");
        return false;
    }
    if (!check_status(t.api, t.api->CreateEnv(ORT_LOGGING_LEVEL_WARNING, "vesper-translate", &t.env), "CreateEnv")) {
        return false;
    }
    return check_status(t.api, t.api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &t.memory_info),
                        "CreateCpuMemoryInfo");
}

bool load_model_session(ModelSession &model, const OrtApi *api, OrtEnv *env, OrtMemoryInfo *memory_info,
                        const char *path, int32_t num_threads, const char *name) {
    model.api = api;
    model.env = env;
    model.memory_info = memory_info;

    OrtSessionOptions *options = nullptr;
    if (!check_status(api, api->CreateSessionOptions(&options), "CreateSessionOptions")) return false;
    if (!check_status(api, api->SetIntraOpNumThreads(options, num_threads), "SetIntraOpNumThreads") ||
        !check_status(api, api->SetSessionGraphOptimizationLevel(options, ORT_ENABLE_ALL),
                      "SetSessionGraphOptimizationLevel")) {
        api->ReleaseSessionOptions(options);
        return false;
    }

    std::vector<unsigned char> buffer;
    if (!read_model_file(path, buffer)) {
        api->ReleaseSessionOptions(options);
        return false;
    }
    patch_ir_version(buffer);

    OrtStatus *status = api->CreateSessionFromArray(env, buffer.data(), buffer.size(), options, &model.session);
    api->ReleaseSessionOptions(options);
    const std::string label = std::string("CreateSession ") + name;
    if (!check_status(api, status, label.c_str())) return false;
    std::vector<unsigned char>().swap(buffer);  // the session keeps no reference to the bytes

    OrtAllocator *allocator = nullptr;
    if (!check_status(api, api->GetAllocatorWithDefaultOptions(&allocator), "Allocator")) return false;
    if (!list_names(api, model.session, allocator, api->SessionGetInputCount, "SessionGetInputCount",
                    api->SessionGetInputName, "SessionGetInputName", model.input_names)) {
        return false;
    }
    return list_names(api, model.session, allocator, api->SessionGetOutputCount, "SessionGetOutputCount",
                      api->SessionGetOutputName, "SessionGetOutputName", model.output_names);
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
    for (const std::string &input : t.decoder.input_names) {
        if (input.compare(0, kPast.size(), kPast) != 0) continue;
        const std::string expected = "present." + input.substr(kPast.size());
        const int32_t output = find_output_index(t.decoder, expected);
        if (output < 0) continue;
        t.past_input_names.push_back(input);
        t.past_to_present.push_back(output);
    }
    if (t.past_input_names.empty()) {
        set_last_error("解码器没有 past_key_values 输入（需要 decoder_model_merged 导出）");
        return false;
    }
    return true;
}

}  // namespace vesper
