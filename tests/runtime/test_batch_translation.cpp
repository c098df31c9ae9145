// Batched translation against the one-by-one path: the same ids and texts for
// every text, whatever the batch, on the bundled model, the random 4x32 model
// and the scripted decoders; the planner on its own; the C function's bad
// arguments and per-text failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <string>

#include "runtime_support.h"

namespace vesper {
namespace {

std::string join_ids(const std::vector<int32_t> &ids) {
    std::string out;
    for (const int32_t id : ids) out += (out.empty() ? "" : " ") + std::to_string(id);
    return out;
}

// The last logits row of one text's decoding after `prefix` tokens, computed
// without the cache: the whole prefix in one first-step run.
std::vector<float> uncached_last_logits(const Translator &t, const std::vector<int32_t> &source_ids,
                                        const std::vector<int32_t> &prefix) {
    const OrtApi *api = t.decoder.api;
    OrtValue *hidden = run_encoder(t, source_ids);
    EXPECT_NE(hidden, nullptr) << last_error();
    if (hidden == nullptr) return {};
    std::vector<int64_t> ids{t.pad_id};
    ids.insert(ids.end(), prefix.begin(), prefix.end());
    std::vector<int64_t> mask(source_ids.size(), 1);
    bool flag = false;
    float placeholder = 0;
    std::vector<OrtValue *> owned;
    const auto tensor = [&](void *data, size_t bytes, std::vector<int64_t> shape, ONNXTensorElementDataType type) {
        OrtValue *value = nullptr;
        EXPECT_TRUE(check_status(api,
                                 api->CreateTensorWithDataAsOrtValue(t.decoder.memory_info, data, bytes, shape.data(),
                                                                     shape.size(), type, &value),
                                 "CreateTensor"))
            << last_error();
        owned.push_back(value);
        return value;
    };
    std::vector<const char *> names;
    std::vector<const OrtValue *> values;
    for (const std::string &name : t.decoder.input_names) {
        const OrtValue *value = nullptr;
        if (name == "input_ids") {
            value = tensor(ids.data(), ids.size() * 8, {1, static_cast<int64_t>(ids.size())},
                           ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64);
        } else if (name == "encoder_attention_mask") {
            value = tensor(mask.data(), mask.size() * 8, {1, static_cast<int64_t>(mask.size())},
                           ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64);
        } else if (name == "use_cache_branch") {
            value = tensor(&flag, 1, {1}, ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL);
        } else if (name == "encoder_hidden_states") {
            value = hidden;
        } else {
            const size_t k = static_cast<size_t>(
                std::find(t.past_input_names.begin(), t.past_input_names.end(), name) - t.past_input_names.begin());
            const std::array<int64_t, 4> &shape = t.past_empty_shapes.at(k);
            value = tensor(&placeholder, 0, {shape[0], shape[1], shape[2], shape[3]},
                           ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
        }
        names.push_back(name.c_str());
        values.push_back(value);
    }
    const char *logits_name = "logits";
    OrtValue *logits = nullptr;
    EXPECT_TRUE(check_status(api, api->Run(step_session(t.decoder, true), nullptr, names.data(), values.data(), names.size(),
                                           &logits_name, 1, &logits),
                             "decoder run"))
        << last_error();
    std::vector<float> row;
    if (logits != nullptr) {
        void *data = nullptr;
        EXPECT_TRUE(check_status(api, api->GetTensorMutableData(logits, &data), "logits data")) << last_error();
        const float *floats = static_cast<const float *>(data);
        const size_t vocab = t.pieces.size();
        if (floats != nullptr) row.assign(floats + (ids.size() - 1) * vocab, floats + ids.size() * vocab);
        api->ReleaseValue(logits);
    }
    for (OrtValue *value : owned) api->ReleaseValue(value);
    api->ReleaseValue(hidden);
    return row;
}

// Compares one text's batched ids with its one-by-one ids. A difference is
// allowed only where the two paths' choices are a tie: their logits at the
// first differing step, computed a third way, within 1e-5. Counts the ties.
void expect_same_or_tie(const Translator &t, const std::string &text, const std::vector<int32_t> &alone,
                        const std::vector<int32_t> &batched, int &ties) {
    if (alone == batched) return;
    size_t step = 0;
    while (step < alone.size() && step < batched.size() && alone[step] == batched[step]) ++step;
    // A sequence that ended is a choice of the end token at that step.
    const int32_t a = step < alone.size() ? alone[step] : t.eos_id;
    const int32_t b = step < batched.size() ? batched[step] : t.eos_id;
    const std::vector<int32_t> prefix(alone.begin(), alone.begin() + static_cast<std::ptrdiff_t>(step));
    const std::vector<float> row = uncached_last_logits(t, segment_source(t, text), prefix);
    ASSERT_GT(row.size(), static_cast<size_t>(std::max(a, b)));
    EXPECT_LE(std::fabs(row[static_cast<size_t>(a)] - row[static_cast<size_t>(b)]), 1e-5f)
        << text << ": alone " << join_ids(alone) << ", batched " << join_ids(batched) << " differ at step " << step
        << " (" << a << " " << row[static_cast<size_t>(a)] << " vs " << b << " " << row[static_cast<size_t>(b)]
        << ")";
    ++ties;
}

// The batched path over rows in the order given (lengths mixed as they come).
std::vector<DecodeResult> decode_rows(const Translator &t, const std::vector<std::string> &texts, int max_tokens) {
    std::vector<std::vector<int32_t>> sources;
    std::vector<size_t> lengths;
    for (const std::string &text : texts) {
        sources.push_back(segment_source(t, text));
        lengths.push_back(sources.back().size());
    }
    OrtValue *hidden = run_encoder_batch(t, sources);
    EXPECT_NE(hidden, nullptr) << last_error();
    if (hidden == nullptr) return {};
    return greedy_decode_batch(t, hidden, lengths, max_tokens);
}

// What vesper_translator_translate gives for one text: the text or "<null>",
// and the reason left in a cleared slot.
struct Alone {
    std::string text;
    std::string error;
};
Alone translate_alone(VesperTranslator *engine, const char *text, int max_tokens) {
    set_last_error("");
    Alone alone;
    char *out = vesper_translator_translate(engine, text, max_tokens);
    alone.text = out == nullptr ? "<null>" : out;
    if (out == nullptr) alone.error = last_error();
    vesper_translator_free(out);
    return alone;
}

// The C function over texts; "<null>" for a null result.
struct BatchOutcome {
    int32_t translated = 0;
    std::vector<std::string> texts, errors;
};
BatchOutcome translate_batch_c(VesperTranslator *engine, const std::vector<const char *> &texts, int max_tokens,
                               int max_batch) {
    std::vector<char *> results(texts.size(), reinterpret_cast<char *>(1));
    std::vector<char *> errors(texts.size(), reinterpret_cast<char *>(1));
    BatchOutcome outcome;
    outcome.translated = vesper_translator_translate_batch(engine, texts.data(), texts.size(), max_tokens, max_batch,
                                                           results.data(), errors.data());
    for (size_t k = 0; k < texts.size(); ++k) {
        outcome.texts.push_back(results[k] == nullptr ? "<null>" : results[k]);
        outcome.errors.push_back(errors[k] == nullptr ? "" : errors[k]);
        vesper_translator_free(results[k]);
        vesper_translator_free(errors[k]);
    }
    return outcome;
}

std::vector<const char *> pointers(const std::vector<std::string> &texts) {
    std::vector<const char *> out;
    for (const std::string &text : texts) out.push_back(text.c_str());
    return out;
}

TEST(BatchPlan, SortsByLengthAndCutsAtTheRowLimitAndTheBudget) {
    const std::vector<size_t> lengths{5, 0, 3, 9, 3, 7, 1};
    struct Case {
        size_t max_rows;
        uint64_t budget;
        std::vector<std::vector<size_t>> expected;
    };
    // Rows cost length x 100 + 10 steps x 50 bytes.
    const Case cases[] = {
        {1, ~uint64_t{0}, {{6}, {2}, {4}, {0}, {5}, {3}}},
        {2, ~uint64_t{0}, {{6, 2}, {4, 0}, {5, 3}}},
        {4, ~uint64_t{0}, {{6, 2, 4, 0}, {5, 3}}},
        {0, ~uint64_t{0}, {{6}, {2}, {4}, {0}, {5}, {3}}},  // at least one row
        // Length 1, 3, 3 cost 3 x 800 = 2400; with length 5, 4 x 1000 = 4000.
        {8, 3000, {{6, 2, 4}, {0, 5}, {3}}},
        // A row above the budget on its own still gets a batch.
        {8, 100, {{6}, {2}, {4}, {0}, {5}, {3}}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(plan_batches(lengths, c.max_rows, 10, {100, 50}, c.budget), c.expected)
            << "max_rows " << c.max_rows << ", budget " << c.budget;
    }
    EXPECT_TRUE(plan_batches({0, 0}, 4, 10, {100, 50}, 1000).empty());
    // The estimate is the cache's own: 4 ".encoder." and 4 other inputs of
    // 8 x 64 floats in the bundled model.
    testing::Engine engine(testing::open_bundled(""));
    ASSERT_NE(engine.t, nullptr) << last_error();
    EXPECT_EQ(row_cache_bytes(*engine.t).per_source_id, 2u * 8 * 64 * 4);
    EXPECT_EQ(row_cache_bytes(*engine.t).per_step, 2u * 8 * 64 * 4);
}

// The engine's record of a model of opus-mt size (the full-size benchmark
// model's): 6 decoder layers of 8 heads of 64, a vocabulary of 65,001.
void fill_full_size_record(VesperTranslator &t) {
    for (int layer = 0; layer < 6; ++layer) {
        for (const char *kind : {"decoder.key", "decoder.value", "encoder.key", "encoder.value"}) {
            t.past_input_names.push_back("past_key_values." + std::to_string(layer) + "." + kind);
            t.past_empty_shapes.push_back({1, 8, 0, 64});
        }
    }
    t.pieces.assign(65001, "x");
}

// Long sources get small batches: the encoder's self-attention grows with
// the square of the source, and the cache of the source positions with the
// source. 16 texts of 500 ids once peaked at 3.3 times the memory of the same
// texts one by one on the full-size model, in batches of 8; now they go one
// at a time. Short texts still go 16 at a time, or 13 when each row may run
// 128 steps.
TEST(BatchPlan, LongSourcesOnAFullSizeModelGetBatchesWithinTheMemoryBudget) {
    VesperTranslator t;
    fill_full_size_record(t);
    const RowBytes row = row_bytes(t);
    struct Case {
        size_t source_ids;
        int32_t step_limit;
        size_t rows_per_batch;
    };
    const Case cases[] = {{500, 128, 1}, {500, 32, 1}, {250, 128, 3}, {100, 128, 6}, {20, 60, 16}, {8, 128, 13}};
    for (const Case &c : cases) {
        const std::vector<size_t> lengths(64, c.source_ids);
        const std::vector<std::vector<size_t>> plan = plan_batches(lengths, 16, c.step_limit, row,
                                                                   kBatchMemoryBudgetBytes);
        size_t planned = 0;
        for (const std::vector<size_t> &batch : plan) {
            planned += batch.size();
            EXPECT_LE(batch.size(), c.rows_per_batch) << c.source_ids << " ids, " << c.step_limit << " steps";
            EXPECT_LE(batch.size() * row_estimate(row, c.source_ids, c.step_limit),
                      std::max(kBatchMemoryBudgetBytes, row_estimate(row, c.source_ids, c.step_limit)));
        }
        EXPECT_EQ(planned, lengths.size());
        EXPECT_EQ(plan.front().size(), c.rows_per_batch) << c.source_ids << " ids, " << c.step_limit << " steps";
    }
    // A row of 500 ids: the self-attention of one layer (2 x 8 heads x 500 x
    // 500 floats) and the source cache (12 entries of 8 x 64 floats a
    // position, held twice) are the largest parts.
    EXPECT_GE(row_estimate(row, 500, 128), uint64_t{2} * 8 * 500 * 500 * 4 + uint64_t{2} * 12 * 512 * 4 * 500);
}

TEST(BatchTranslation, HeldOutPhrasesEqualOneByOneInBatchesOf1_2_7_32) {
    const std::vector<testing::HeldOut> pairs = testing::held_out_pairs();
    std::map<std::string, std::vector<std::string>> by_prefix;
    for (const testing::HeldOut &pair : pairs) by_prefix[pair.prefix].push_back(pair.source);
    ASSERT_EQ(by_prefix.size(), 2u);
    int ties = 0;
    size_t compared = 0;
    for (const auto &[prefix, sources] : by_prefix) {
        testing::Engine engine(testing::open_bundled(prefix.c_str()));
        ASSERT_NE(engine.t, nullptr) << last_error();
        std::vector<std::vector<int32_t>> alone;
        std::vector<std::string> alone_texts;
        for (const std::string &source : sources) {
            const testing::Decoded decoded = testing::decode_ids(engine.t, source);
            ASSERT_TRUE(decoded.success) << source << ": " << decoded.error;
            alone.push_back(decoded.ids);
            alone_texts.push_back(detokenize(*engine.t, decoded.ids));
        }
        for (const size_t size : {1, 2, 7, 32}) {
            // Rows in file order: the lengths of a batch are mixed.
            for (size_t start = 0; start < sources.size(); start += size) {
                const std::vector<std::string> rows(sources.begin() + static_cast<std::ptrdiff_t>(start),
                                                    sources.begin() + static_cast<std::ptrdiff_t>(
                                                                          std::min(start + size, sources.size())));
                const std::vector<DecodeResult> batched = decode_rows(*engine.t, rows, 128);
                ASSERT_EQ(batched.size(), rows.size());
                for (size_t r = 0; r < rows.size(); ++r) {
                    ASSERT_TRUE(batched[r].success) << last_error();
                    expect_same_or_tie(*engine.t, rows[r], alone[start + r], batched[r].generated_ids, ties);
                    ++compared;
                }
            }
            // The C function, which groups texts of similar length itself.
            if (size != 2 && size != 32) continue;
            const BatchOutcome outcome = translate_batch_c(engine.t, pointers(sources), 128, static_cast<int>(size));
            EXPECT_EQ(outcome.translated, static_cast<int32_t>(sources.size()));
            for (size_t k = 0; k < sources.size(); ++k) {
                if (outcome.texts[k] != alone_texts[k]) {
                    // Only where the ids above were a tie.
                    const std::vector<DecodeResult> row = decode_rows(*engine.t, {sources[k]}, 128);
                    int unused = 0;
                    expect_same_or_tie(*engine.t, sources[k], alone[k], row.at(0).generated_ids, unused);
                    ADD_FAILURE() << prefix << " " << sources[k] << ": batch of " << size << " gave "
                                  << outcome.texts[k] << ", alone " << alone_texts[k];
                }
            }
        }
    }
    std::printf("%zu batched decodings compared with one-by-one; %d differ at a tie within 1e-5\n", compared, ties);
    EXPECT_EQ(compared, 4 * pairs.size());
}

TEST(BatchTranslation, RandomModelWithA4x32CacheEqualsOneByOneInMixedBatches) {
    testing::Engine engine(vesper_translator_open(testing::reference_4x32_file("encoder_model.onnx").c_str(),
                                                  testing::reference_4x32_file("decoder_model_merged.onnx").c_str(),
                                                  testing::model_file("tokenizer.json").c_str(), ">>de<<", 2));
    ASSERT_NE(engine.t, nullptr) << last_error();
    const std::vector<std::string> texts{
        "four thousand and twelve", "ninety-nine", "seven hundred thousand", "hello world",
        "one two three", "twelve", "five hundred and six", "eighty-one thousand",
        "three hundred and five thousand two hundred and eleven", "a", "four four four four",
        "one two three four five six seven eight nine ten eleven twelve thirteen fourteen"};
    int ties = 0;
    for (const size_t size : {2, 5, 12}) {
        for (size_t start = 0; start < texts.size(); start += size) {
            const std::vector<std::string> rows(
                texts.begin() + static_cast<std::ptrdiff_t>(start),
                texts.begin() + static_cast<std::ptrdiff_t>(std::min(start + size, texts.size())));
            const std::vector<DecodeResult> batched = decode_rows(*engine.t, rows, 128);
            ASSERT_EQ(batched.size(), rows.size());
            for (size_t r = 0; r < rows.size(); ++r) {
                const testing::Decoded alone = testing::decode_ids(engine.t, rows[r]);
                ASSERT_TRUE(alone.success && batched[r].success) << last_error();
                expect_same_or_tie(*engine.t, rows[r], alone.ids, batched[r].generated_ids, ties);
            }
        }
    }
    std::printf("4x32 model: %d differences at a tie within 1e-5\n", ties);
}

// The scripted decoders hold the choice rule's corners (ties, NaN, pad, the
// floor, repeats, the end token, long sequences) and the failures of a
// decoder that does not fit: a batch gives each text what it gets alone.
// (decoder_logits_vocab0.onnx is refused at open: DecoderFixtures.)
TEST(BatchTranslation, ScriptedDecodersGiveEachTextWhatItGetsAlone) {
    const char *decoders[] = {
        "decoder_script_pad_highest.onnx", "decoder_script_ties.onnx", "decoder_script_nan.onnx",
        "decoder_script_floor.onnx", "decoder_script_below_floor.onnx", "decoder_script_repeats.onnx",
        "decoder_script_alternate.onnx", "decoder_script_eos_first.onnx", "decoder_script_long.onnx",
        "decoder_script_seq3.onnx", "decoder_no_cache_flag.onnx", "decoder_encoder_cache_check.onnx",
        "decoder_mask_check.onnx", "decoder_unknown_input.onnx", "decoder_unmatched_past.onnx",
        "decoder_logits_2d.onnx", "decoder_logits_seq0.onnx", "decoder_logits_batch0.onnx",
        "decoder_logits_fp16.onnx", "decoder_cache_2x16.onnx", "decoder_cache_dims_open.onnx",
        "decoder_logits_width_open.onnx"};
    const std::vector<std::string> texts{"a b", "", "c", "a b c d e", " ", "d e"};
    for (const char *decoder : decoders) {
        testing::Engine engine(testing::open_fixture("encoder_ok.onnx", decoder));
        ASSERT_NE(engine.t, nullptr) << decoder << ": " << last_error();
        for (const int max_tokens : {3, 20}) {
            std::vector<Alone> alone;
            for (const std::string &text : texts) alone.push_back(translate_alone(engine.t, text.c_str(), max_tokens));
            for (const int max_batch : {1, 4}) {
                const BatchOutcome batch = translate_batch_c(engine.t, pointers(texts), max_tokens, max_batch);
                int32_t translated = 0;
                for (size_t k = 0; k < texts.size(); ++k) {
                    EXPECT_EQ(batch.texts[k], alone[k].text) << decoder << " '" << texts[k] << "' batch " << max_batch;
                    EXPECT_EQ(batch.errors[k], alone[k].error) << decoder << " '" << texts[k] << "'";
                    if (alone[k].text != "<null>") ++translated;
                }
                EXPECT_EQ(batch.translated, translated) << decoder;
            }
        }
    }
}

// A source longer than the 4x32 model's 160 positions makes the encoder fail:
// the text fails alone, with the message it gets alone, and the others of its
// batch are translated.
TEST(BatchTranslation, OneFailingTextLeavesTheOthersOfItsBatch) {
    testing::Engine engine(vesper_translator_open(testing::reference_4x32_file("encoder_model.onnx").c_str(),
                                                  testing::reference_4x32_file("decoder_model_merged.onnx").c_str(),
                                                  testing::model_file("tokenizer.json").c_str(), ">>de<<", 2));
    ASSERT_NE(engine.t, nullptr) << last_error();
    std::string too_long;
    for (int k = 0; k < 60; ++k) too_long += "seventy-seven ";
    const std::vector<std::string> texts{"twelve", too_long, "ninety-nine", too_long + "one", "four"};
    ASSERT_GT(segment_source(*engine.t, too_long).size(), 160u);
    const BatchOutcome batch = translate_batch_c(engine.t, pointers(texts), 64, 8);
    EXPECT_EQ(batch.translated, 3);
    for (size_t k = 0; k < texts.size(); ++k) {
        const Alone alone = translate_alone(engine.t, texts[k].c_str(), 64);
        EXPECT_EQ(batch.texts[k], alone.text) << k;
        EXPECT_EQ(batch.errors[k], alone.error) << k;
    }
    EXPECT_EQ(batch.errors[1].rfind("encoder run: ", 0), 0u) << batch.errors[1];
}

// Texts of one batch that fail for different reasons each keep their own:
// on the 4x32 model without a prefix, a source of more than 160 pieces fails
// in the encoder (which fails its whole batch, translated again text by
// text), and "five thousand seven hundred and sixty-nine" runs and ends with
// no text. The slot names the last failing text's reason.
TEST(BatchTranslation, TextsFailingForDifferentReasonsKeepTheirOwn) {
    testing::Engine engine(vesper_translator_open(testing::reference_4x32_file("encoder_model.onnx").c_str(),
                                                  testing::reference_4x32_file("decoder_model_merged.onnx").c_str(),
                                                  testing::model_file("tokenizer.json").c_str(), "", 2));
    ASSERT_NE(engine.t, nullptr) << last_error();
    std::string too_long;
    for (int k = 0; k < 60; ++k) too_long += "seventy-seven ";
    const std::string no_text = "five thousand seven hundred and sixty-nine";
    ASSERT_EQ(translate_alone(engine.t, no_text.c_str(), 64).error, "翻译结果为空");
    const std::vector<std::vector<std::string>> orders = {
        {too_long, no_text, "twelve", too_long + "one", "ninety thousand and ninety"},
        {no_text, "twelve", too_long},
    };
    for (const std::vector<std::string> &texts : orders) {
        for (const int max_batch : {1, 2, 8}) {
            const BatchOutcome batch = translate_batch_c(engine.t, pointers(texts), 64, max_batch);
            const std::string slot = vesper_translator_last_error();
            std::string last_reason;
            for (size_t k = 0; k < texts.size(); ++k) {
                const Alone alone = translate_alone(engine.t, texts[k].c_str(), 64);
                EXPECT_EQ(batch.texts[k], alone.text) << k << ", max_batch " << max_batch;
                EXPECT_EQ(batch.errors[k], alone.error) << k << ", max_batch " << max_batch;
                if (!alone.error.empty()) last_reason = alone.error;
                const bool long_source = texts[k].size() > no_text.size() + 10;
                if (long_source) {
                    EXPECT_EQ(batch.errors[k].rfind("encoder run: ", 0), 0u) << batch.errors[k];
                }
                if (texts[k] == no_text) {
                    EXPECT_EQ(batch.errors[k], "翻译结果为空");
                }
            }
            EXPECT_EQ(slot, last_reason) << "max_batch " << max_batch;
        }
    }
}

TEST(BatchTranslation, PerTextReasonsAndTheLastErrorSlot) {
    // Without a prefix a blank text has nothing to translate.
    testing::Engine engine(testing::open_bundled(""));
    ASSERT_NE(engine.t, nullptr) << last_error();
    // No text fails: the slot keeps what it held.
    set_last_error("earlier", VESPER_ERROR_OTHER);
    BatchOutcome batch = translate_batch_c(engine.t, {"twelve", "ninety-nine"}, 64, 0);
    EXPECT_EQ(batch.translated, 2);
    EXPECT_EQ(batch.errors, (std::vector<std::string>{"", ""}));
    EXPECT_STREQ(vesper_translator_last_error(), "earlier");
    // A null entry and a blank one fail alone; the slot names the last failure.
    batch = translate_batch_c(engine.t, {"twelve", nullptr, "seven", " \t", "eight"}, 64, 2);
    EXPECT_EQ(batch.translated, 3);
    EXPECT_EQ(batch.texts[0], testing::translate(engine.t, "twelve"));
    EXPECT_EQ(batch.texts[1], "<null>");
    EXPECT_EQ(batch.errors[1], "句柄或文本为空");
    EXPECT_EQ(batch.errors[3], "翻译结果为空");
    EXPECT_STREQ(vesper_translator_last_error(), "翻译结果为空");
    // errors may be left out.
    const char *texts[] = {"twelve", ""};
    char *results[2] = {nullptr, nullptr};
    EXPECT_EQ(vesper_translator_translate_batch(engine.t, texts, 2, 64, 4, results, nullptr), 1);
    EXPECT_NE(results[0], nullptr);
    EXPECT_EQ(results[1], nullptr);
    vesper_translator_free(results[0]);
}

TEST(BatchTranslation, BadArgumentsTranslateNothing) {
    testing::Engine engine(testing::open_bundled(">>de<<"));
    ASSERT_NE(engine.t, nullptr) << last_error();
    const char *texts[] = {"twelve", "ninety-nine"};
    char *results[2];
    char *errors[2];
    struct Case {
        VesperTranslator *translator;
        const char *const *texts;
        size_t count;
        char **results;
        const char *message;
    };
    const Case cases[] = {
        {nullptr, texts, 2, results, "句柄或文本为空"},
        {engine.t, nullptr, 2, results, "句柄或文本为空"},
        {engine.t, texts, 2, nullptr, "句柄或文本为空"},
        {engine.t, nullptr, 0, results, "句柄或文本为空"},
        // The count is refused before texts is read.
        {engine.t, nullptr, VESPER_TRANSLATOR_MAX_BATCH_TEXTS + 1, nullptr, "批量文本过多: 65537 > 65536"},
        {engine.t, nullptr, SIZE_MAX, nullptr, "批量文本过多: 18446744073709551615 > 65536"},
    };
    for (const Case &c : cases) {
        set_last_error("");
        results[0] = results[1] = errors[0] = errors[1] = reinterpret_cast<char *>(1);
        EXPECT_EQ(vesper_translator_translate_batch(c.translator, c.texts, c.count, 64, 4, c.results, errors), -1);
        EXPECT_STREQ(vesper_translator_last_error(), c.message);
        if (c.results != nullptr && c.count == 2) {
            EXPECT_EQ(results[0], nullptr);
            EXPECT_EQ(errors[1], nullptr);
        }
    }
    EXPECT_EQ(vesper_translator_translate_batch(engine.t, texts, 0, 64, 4, results, errors), 0);
}

}  // namespace
}  // namespace vesper
