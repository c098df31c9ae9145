// The key/value cache's gain: the engine's greedy decoder (one new token per
// step, the cache fed back) against the same greedy decode without the cache,
// which feeds the whole prefix at every step through the merged decoder's
// no-cache branch (use_cache_branch false, empty caches) and reads the last
// row of the logits. Same model, same encoder output, same token choice (the
// engine's choose_token and accept_or_end: the highest logit, never pad_id,
// lowest index on ties; eos and the ninth equal token in a row stop); the
// driver checks that both choose the same tokens.
//
//   bench_cache_gain MODEL_DIR PREFIX THREADS ROUNDS TEXT_FILE TOKENS...
//
// After a warm-up of both at the first TOKENS, each round times, for every
// TOKENS in turn, one cached and one uncached decode (the encoder runs before
// each, untimed), so the two are measured side by side. Prints one JSON line: per TOKENS, the milliseconds of every
// round for both, and whether the tokens agreed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.h"
#include "translator.h"

namespace {

bool ok(const OrtApi *api, OrtStatus *status, const char *what) {
    if (status == nullptr) return true;
    std::fprintf(stderr, "%s: %s\n", what, api->GetErrorMessage(status));
    api->ReleaseStatus(status);
    return false;
}

struct Values {
    const OrtApi *api = nullptr;
    std::vector<OrtValue *> values;
    ~Values() {
        for (auto it = values.rbegin(); it != values.rend(); ++it) {
            if (*it != nullptr) api->ReleaseValue(*it);
        }
    }
};

OrtValue *make_tensor(const vesper::Translator &t, Values &owner, void *data, size_t bytes, const int64_t *shape,
                      size_t rank, ONNXTensorElementDataType type) {
    OrtValue *value = nullptr;
    if (!ok(t.api, t.api->CreateTensorWithDataAsOrtValue(t.memory_info, data, bytes, shape, rank, type, &value),
            "CreateTensor")) {
        return nullptr;
    }
    owner.values.push_back(value);
    return value;
}

// Greedy decoding that recomputes the whole prefix at every step. False on a
// runtime failure (printed).
bool decode_without_cache(const vesper::Translator &t, const OrtValue *encoder_output, size_t n, int32_t steps,
                          std::vector<int32_t> &tokens) {
    const OrtApi *api = t.api;
    // The buffers outlive the tensors over them (Values releases first).
    std::vector<int64_t> mask(n, 1);
    bool flag = false;
    float placeholder = 0.0f;
    std::vector<int64_t> prefix{t.pad_id};
    Values fixed{api, {}};
    const int64_t mask_shape[2] = {1, static_cast<int64_t>(n)};
    const OrtValue *mask_value = make_tensor(t, fixed, mask.data(), n * sizeof(int64_t), mask_shape, 2,
                                             ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64);
    const int64_t flag_shape[1] = {1};
    const OrtValue *flag_value = make_tensor(t, fixed, &flag, 1, flag_shape, 1, ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL);
    std::vector<const OrtValue *> empty_caches;
    for (size_t k = 0; k < t.past_input_names.size(); ++k) {
        empty_caches.push_back(make_tensor(t, fixed, &placeholder, 0, t.past_empty_shapes[k].data(), 4,
                                           ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT));
        if (empty_caches.back() == nullptr) return false;
    }
    if (mask_value == nullptr || flag_value == nullptr) return false;

    const char *logits_name = t.decoder.output_names[static_cast<size_t>(t.logits_index)].c_str();
    vesper::DecodeRow state;  // the engine's rule for accepting a token or stopping
    tokens.clear();
    for (int32_t step = 0; step < steps; ++step) {
        Values step_values{api, {}};
        const int64_t ids_shape[2] = {1, static_cast<int64_t>(prefix.size())};
        const OrtValue *ids = make_tensor(t, step_values, prefix.data(), prefix.size() * sizeof(int64_t), ids_shape,
                                          2, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64);
        if (ids == nullptr) return false;
        std::vector<const char *> names;
        std::vector<const OrtValue *> inputs;
        for (const std::string &name : t.decoder.input_names) {
            const OrtValue *value = nullptr;
            if (name == "input_ids") value = ids;
            else if (name == "use_cache_branch") value = flag_value;
            else if (name == "encoder_hidden_states") value = encoder_output;
            else if (name == "encoder_attention_mask") value = mask_value;
            for (size_t k = 0; k < t.past_input_names.size() && value == nullptr; ++k) {
                if (name == t.past_input_names[k]) value = empty_caches[k];
            }
            if (value == nullptr) {
                std::fprintf(stderr, "decoder input %s has no value\n", name.c_str());
                return false;
            }
            names.push_back(name.c_str());
            inputs.push_back(value);
        }
        OrtValue *logits = nullptr;
        if (!ok(api, api->Run(vesper::step_session(t.decoder, true), nullptr, names.data(), inputs.data(), names.size(), &logits_name, 1,
                              &logits),
                "decoder run")) {
            return false;
        }
        step_values.values.push_back(logits);
        OrtTensorTypeAndShapeInfo *info = nullptr;
        if (!ok(api, api->GetTensorTypeAndShape(logits, &info), "logits shape")) return false;
        int64_t dims[3] = {0, 0, 0};
        size_t rank = 0;
        const bool shape_ok = ok(api, api->GetDimensionsCount(info, &rank), "GetDimensionsCount") && rank == 3 &&
                              ok(api, api->GetDimensions(info, dims, 3), "GetDimensions");
        api->ReleaseTensorTypeAndShapeInfo(info);
        void *data = nullptr;
        if (!shape_ok || dims[1] != static_cast<int64_t>(prefix.size()) ||
            !ok(api, api->GetTensorMutableData(logits, &data), "logits data")) {
            return false;
        }
        const float *row = static_cast<const float *>(data) + (dims[1] - 1) * dims[2];
        int32_t token = 0;
        if (!vesper::choose_token(row, dims[2], t.pad_id, token)) return false;
        vesper::accept_or_end(t, state, tokens, token);
        if (state.ended) break;
        prefix.push_back(state.last_token);
    }
    return true;
}

std::string join(const std::vector<double> &values) {
    std::string out;
    char number[32];
    for (size_t i = 0; i < values.size(); ++i) {
        std::snprintf(number, sizeof number, "%s%.3f", i == 0 ? "" : ", ", values[i]);
        out += number;
    }
    return out;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 7) {
        std::fprintf(stderr, "usage: %s MODEL_DIR PREFIX THREADS ROUNDS TEXT_FILE TOKENS...\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const int threads = std::atoi(argv[3]);
    const int rounds = std::atoi(argv[4]);
    const std::string text = bench::read_text_file(argv[5]);
    std::vector<int32_t> token_counts;
    for (int i = 6; i < argc; ++i) token_counts.push_back(std::atoi(argv[i]));

    VesperTranslator *engine = bench::open_model_dir(dir, argv[2], threads);
    if (engine == nullptr) return 1;
    const vesper::Translator &t = *engine;
    const std::vector<int32_t> source_ids = vesper::segment_source(t, text);

    struct Row {
        std::vector<double> cached_ms, uncached_ms;
        size_t tokens = 0;
        bool same = true;
    };
    std::vector<Row> rows(token_counts.size());
    bool failed = source_ids.empty();
    // Round 0 is a warm-up of both ways at the first token count; its times
    // are not kept.
    for (int round = 0; round <= rounds && !failed; ++round) {
        for (size_t i = 0; i < (round == 0 ? 1 : token_counts.size()) && !failed; ++i) {
            OrtValue *states = vesper::run_encoder(t, source_ids);
            if (states == nullptr) {
                failed = true;
                break;
            }
            auto start = std::chrono::steady_clock::now();
            const vesper::DecodeResult cached = vesper::greedy_decode(t, states, source_ids.size(), token_counts[i]);
            const double cached_ms = bench::ms_since(start);
            states = vesper::run_encoder(t, source_ids);
            if (!cached.success || states == nullptr) {
                if (states != nullptr) t.api->ReleaseValue(states);
                failed = true;
                break;
            }
            std::vector<int32_t> uncached;
            start = std::chrono::steady_clock::now();
            const bool uncached_ok = decode_without_cache(t, states, source_ids.size(), token_counts[i], uncached);
            const double uncached_ms = bench::ms_since(start);
            t.api->ReleaseValue(states);
            if (!uncached_ok) {
                failed = true;
                break;
            }
            rows[i].tokens = cached.generated_ids.size();
            rows[i].same = rows[i].same && uncached == cached.generated_ids;
            if (round > 0) {
                rows[i].cached_ms.push_back(cached_ms);
                rows[i].uncached_ms.push_back(uncached_ms);
            }
        }
    }
    if (failed) {
        std::fprintf(stderr, "decode failed: %s\n", vesper_translator_last_error());
        vesper_translator_close(engine);
        return 1;
    }
    vesper_translator_close(engine);

    std::printf("{\"threads\": %d, \"source_ids\": %zu, \"rows\": [", threads, source_ids.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        std::printf("%s{\"max_tokens\": %d, \"tokens\": %zu, \"same_tokens\": %s, \"cached_ms\": [%s], "
                    "\"uncached_ms\": [%s]}",
                    i == 0 ? "" : ", ", token_counts[i], rows[i].tokens, rows[i].same ? "true" : "false",
                    join(rows[i].cached_ms).c_str(), join(rows[i].uncached_ms).c_str());
    }
    std::printf("]}\n");
    return 0;
}
