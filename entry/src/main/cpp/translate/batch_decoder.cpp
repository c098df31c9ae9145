// Greedy decoding of a batch of rows with the merged decoder and its
// key/value cache. Every row is at the same decoder position at every step
// (all start together), so the decoder needs no mask of its own; the encoder
// mask hides each row's source padding. A row follows exactly the rules of
// greedy_decode. Rows that have ended are carried along, fed their last
// input, until they make up a quarter of the batch; then the batch is
// compacted to the rows still decoding. A row carried along costs a row of
// every later step; compacting copies the cache of every row still decoding
// once. On the full-size model with rows ending at steps 20 to 60, carrying
// every ended row to the end took 1.6 times as long as compacting at a
// quarter on one thread (batch 16), and compacting at every end or at half
// was no faster; on four threads the three were within the noise.
#include <algorithm>
#include <string>

#include "translator.h"

namespace vesper {

namespace {

// Every runtime value the batch owns. Each cache entry is the value that the
// next step feeds to past_input_names[k]: empty caches before step 0, then
// step 0's outputs for ".encoder." caches and the last run's for the others.
struct BatchValues {
    const OrtApi *api = nullptr;
    OrtValue *encoder_states = nullptr;
    OrtValue *encoder_mask = nullptr;
    std::vector<int64_t> mask;  // the encoder mask tensor's data
    std::vector<char> states_buffer;  // encoder_states' data once compacted
    std::vector<OrtValue *> caches;
    std::vector<std::vector<char>> cache_buffers;  // caches[k]'s data when compacted
    OrtValue *step_ids = nullptr;
    OrtValue *cache_flag = nullptr;
    std::vector<OrtValue *> run_outputs;
};

void release_batch_values(BatchValues &v) {
    release_value(v.api, v.step_ids);
    release_value(v.api, v.cache_flag);
    for (OrtValue *&value : v.run_outputs) release_value(v.api, value);
    for (OrtValue *&value : v.caches) release_value(v.api, value);
    release_value(v.api, v.encoder_mask);
    release_value(v.api, v.encoder_states);
}

// The batch after its ended rows have left: members lists, per tensor row,
// the batch row it holds.
bool compact(const Translator &t, BatchValues &v, std::vector<size_t> &members,
             const std::vector<DecodeRow> &rows, const std::vector<size_t> &source_lengths, size_t longest) {
    std::vector<size_t> keep;
    std::vector<size_t> kept_members;
    std::vector<size_t> kept_lengths;
    for (size_t slot = 0; slot < members.size(); ++slot) {
        if (rows[members[slot]].ended) continue;
        keep.push_back(slot);
        kept_members.push_back(members[slot]);
        kept_lengths.push_back(source_lengths[members[slot]]);
    }
    const size_t count = members.size();
    // Each copy goes to a buffer of its own; the memory it replaces comes
    // back in old and is freed at once.
    std::vector<char> old;
    if (!gather_rows(t, v.encoder_states, v.states_buffer, old, count, keep)) return false;
    std::vector<char>().swap(old);
    for (size_t k = 0; k < v.caches.size(); ++k) {
        if (!gather_rows(t, v.caches[k], v.cache_buffers[k], old, count, keep)) return false;
        std::vector<char>().swap(old);
    }
    if (!make_encoder_mask(t, v.encoder_mask, v.mask, kept_lengths, longest)) return false;
    members.swap(kept_members);
    return true;
}

// The decoding loop; false after storing the reason.
bool decode_batch_steps(const Translator &t, BatchValues &v, const std::vector<DecoderInputPlan> &plans,
                        int32_t step_limit, const std::vector<size_t> &source_lengths, size_t longest,
                        const std::atomic<bool> *stop, uint64_t cancel_epoch, std::vector<DecodeResult> &results) {
    const OrtApi *api = v.api;
    v.cache_buffers.resize(v.caches.size());

    DecoderCall call;
    prepare_decoder_call(t, plans.size(), call);
    v.run_outputs.assign(t.decoder.output_names.size(), nullptr);
    std::vector<bool> keeps_first_step(v.caches.size());
    for (size_t k = 0; k < keeps_first_step.size(); ++k) {
        keeps_first_step[k] = keeps_first_step_cache(t.past_input_names[k]);
    }

    std::vector<DecodeRow> rows(source_lengths.size());
    for (DecodeRow &row : rows) row.step_input = t.pad_id;
    std::vector<size_t> members(rows.size());  // tensor row -> batch row
    for (size_t r = 0; r < members.size(); ++r) members[r] = r;
    std::vector<int64_t> step_input;
    uint8_t cache_flag = 0;

    for (int32_t j = 0; j < step_limit; ++j) {
        if (!step_may_start(t, stop, cancel_epoch)) return false;
        const size_t width = members.size();
        step_input.resize(width);
        for (size_t slot = 0; slot < width; ++slot) step_input[slot] = rows[members[slot]].step_input;
        if (!create_step_tensors(t, step_input.data(), width, j, cache_flag, v.step_ids, v.cache_flag)) return false;

        const DecoderFeeds feeds = {v.step_ids, v.cache_flag, v.encoder_states, v.encoder_mask, v.caches.data()};
        if (!bind_decoder_inputs(t, plans, feeds, call)) return false;

        OrtStatus *status = run_decoder(t, call, j, v.run_outputs.data());
        release_value(api, v.step_ids);
        release_value(api, v.cache_flag);
        if (!check_status(api, status, "decoder run")) return false;

        // The run's cache outputs become the next step's inputs; ".encoder."
        // caches keep step 0's.
        for (size_t k = 0; k < v.caches.size(); ++k) {
            if (j != 0 && keeps_first_step[k]) continue;
            OrtValue *&output = v.run_outputs[static_cast<size_t>(t.past_to_present[k])];
            release_value(api, v.caches[k]);
            std::vector<char>().swap(v.cache_buffers[k]);
            v.caches[k] = output;
            output = nullptr;
        }

        const float *logits = nullptr;
        int64_t seq = 0;
        int64_t vocab = 0;
        if (!read_logits(api, v.run_outputs[static_cast<size_t>(t.logits_index)], width, logits, seq, vocab)) {
            return false;
        }
        size_t ended = 0;
        for (size_t slot = 0; slot < width; ++slot) {
            DecodeRow &row = rows[members[slot]];
            if (!row.ended) {
                const float *last = logits + (static_cast<int64_t>(slot) * seq + seq - 1) * vocab;
                int32_t token = 0;
                if (!choose_token(last, vocab, t.pad_id, token)) return false;
                accept_or_end(t, row, results[members[slot]].generated_ids, token);
            }
            if (row.ended) ++ended;
        }
        for (OrtValue *&value : v.run_outputs) release_value(api, value);

        if (ended == width || j + 1 == step_limit) break;
        if (ended > 0 && ended * 4 >= width) {
            if (!compact(t, v, members, rows, source_lengths, longest)) return false;
        }
    }
    return true;
}

}  // namespace

std::vector<DecodeResult> greedy_decode_batch(const Translator &t, OrtValue *encoder_output,
                                              const std::vector<size_t> &source_lengths, int32_t max_tokens,
                                              const std::atomic<bool> *stop, uint64_t cancel_epoch) {
    std::vector<DecodeResult> results;
    BatchValues v;
    v.api = t.decoder.api;
    v.encoder_states = encoder_output;
    // Empty caches have no elements; the runtime still wants a data pointer.
    float placeholder = 0.0f;
    bool ok = false;
    try {
        results.resize(source_lengths.size());
        size_t longest = 0;
        ok = make_start_values(t, source_lengths, longest, v.encoder_mask, v.mask, &placeholder, v.caches);
        if (ok) {
            ok = decode_batch_steps(t, v, plan_decoder_inputs(t), decode_step_limit(max_tokens), source_lengths,
                                    longest, stop, cancel_epoch, results);
        }
        release_batch_values(v);
    } catch (...) {
        release_batch_values(v);
        throw;
    }
    if (!ok) {
        for (DecodeResult &result : results) {
            result.generated_ids.clear();
            result.success = false;
        }
    }
    return results;
}

}  // namespace vesper
