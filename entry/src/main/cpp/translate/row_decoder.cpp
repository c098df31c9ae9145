// The decoding loop over rows of the merged decoder and its key/value cache,
// for greedy decoding of one text (one row) or of a batch, and for beam
// search over one text or several at once: every text's live hypotheses are the rows of one decoder
// run, text after text, each fed its last token. Greedy decoding is one
// hypothesis per text, its token the highest logit: with one hypothesis the
// log-probabilities rank as the logits do, so none is computed. Every row is
// at the same decoder position at every step (all start together), so the
// decoder needs no mask of its own; the encoder mask hides each row's
// source padding. Each text's decoding reads only its own rows and follows
// the same rules as it would alone: greedy_decode's in a greedy batch, those
// written beside VesperTranslateOptions in vesper_translator.h with beams.
//
// Greedy rows that have ended are carried along, fed their last input, until
// they make up a quarter of the batch; then the batch is gathered to the
// rows still decoding. A row carried along costs a row of every later step;
// gathering copies the cache of every row still decoding once. On the
// full-size model with rows ending at steps 20 to 60, carrying every ended
// row to the end took 1.6 times as long as gathering at a quarter on one
// thread (batch 16), and gathering at every end or at half was no faster; on
// four threads the three were within the noise.
//
// With beams, after each step the rows follow the hypotheses that survived.
// While every text keeps its number of rows, a hypothesis stays in its
// parent's row when it is that parent's first to survive, and the others
// take the rows of parents that none continues: only those rows of each
// cache that grows with the steps are copied, within the runtime's output.
// When the texts' numbers of rows change (after the first step, when fewer
// than K hypotheses of a text stay live, and when a text's search ends),
// every cache is gathered into new tensors, the rows text after text in rank
// order; the encoder's states, its mask and the ".encoder." caches, the same
// for every row of a text, move only then, as in a greedy batch. On the
// full-size model the rows kept in place took up to 4% less
// time outside the runtime's runs than copying every growing cache whenever
// a row moved.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <utility>

#include "translator.h"

namespace vesper {

namespace {

// exp of anything below rounds to 0 in double precision (the smallest
// subnormal is exp(-744.44)).
constexpr double kExpUnderflow = -746.0;

// Every runtime value the loop owns. caches[k] is what the next step feeds
// to past_input_names[k]: an empty cache before step 0, then step 0's output
// for ".encoder." caches and the last run's (in the rows' new order) for the
// others. A *_buffer is the memory of its tensor once the tensor is a copy.
struct RowValues {
    const OrtApi *api = nullptr;
    OrtValue *encoder_states = nullptr;
    std::vector<char> states_buffer;
    OrtValue *encoder_mask = nullptr;
    std::vector<int64_t> mask;
    std::vector<OrtValue *> caches;
    std::vector<std::vector<char>> cache_buffers;
    // Per cache, memory that no tensor uses, kept for the next copy of its
    // rows with beams: a fresh buffer every step would cost page faults at
    // every copy. A greedy batch copies rarely and frees it at once.
    std::vector<std::vector<char>> spare_buffers;
    std::vector<char> spare_states;
    OrtValue *step_ids = nullptr;
    OrtValue *cache_flag = nullptr;
    std::vector<OrtValue *> run_outputs;
};

void release_row_values(RowValues &v) {
    release_value(v.api, v.step_ids);
    release_value(v.api, v.cache_flag);
    for (OrtValue *&value : v.run_outputs) release_value(v.api, value);
    for (OrtValue *&value : v.caches) release_value(v.api, value);
    release_value(v.api, v.encoder_mask);
    release_value(v.api, v.encoder_states);
}

// One hypothesis: its tokens, their summed log-probabilities, and the state of
// the repeat rule.
struct Hypothesis {
    std::vector<int32_t> ids;
    double score = 0.0;
    int32_t last_token = -1;
    int32_t repeats = 0;
};

struct FinishedHypothesis {
    std::vector<int32_t> ids;
    double final_score = 0.0;
};

struct Candidate {
    double score;
    size_t hypothesis;  // index in the step's live list
    int32_t token;
};

bool ranks_before(const Candidate &a, const Candidate &b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.hypothesis != b.hypothesis) return a.hypothesis < b.hypothesis;
    return a.token < b.token;
}

double final_score(double score, size_t tokens, double length_penalty) {
    return score / std::pow(static_cast<double>(tokens), length_penalty);
}

// The log of the softmax's denominator over the tokens other than pad_id whose
// logit is finite, in double precision: a token's log-probability is its
// logit minus this. False after storing greedy decoding's reason when no such
// token exists.
bool log_normalizer(const float *row, int64_t vocab, int32_t pad_id, double &log_sum) {
    float highest = -std::numeric_limits<float>::infinity();
    bool any = false;
    for (int64_t k = 0; k < vocab; ++k) {
        if (k == pad_id || !std::isfinite(row[k])) continue;
        any = true;
        highest = std::max(highest, row[k]);
    }
    if (!any) {
        set_last_error(vocab < 1 ? "解码器的 logits 宽度为 0" : "logits 全是 NaN 或无穷");
        return false;
    }
    const double top = highest;
    double sum = 0.0;
    for (int64_t k = 0; k < vocab; ++k) {
        if (k == pad_id || !std::isfinite(row[k])) continue;
        const double shifted = static_cast<double>(row[k]) - top;
        // Below this exp gives 0 exactly, through the library's slow path for underflow.
        if (shifted >= kExpUnderflow) sum += std::exp(shifted);
    }
    log_sum = top + std::log(sum);
    return true;
}

// The candidates of one step that the walk can reach, in rank order; live[h]
// is row rows[h] of the run's logits. Of one
// hypothesis at most two candidates finish (its end token, and the token
// that would repeat a ninth time), so its best beams + 2 hold at least beams
// live ones, and the walk stops before any candidate of it ranked lower.
// Each hypothesis's best are kept in a small sorted list while its row is
// read once: tokens come in increasing order, so a later token of an equal
// score ranks after the ones kept.
bool rank_candidates(const Translator &t, const std::vector<Hypothesis> &live, const std::vector<size_t> &rows,
                     const float *logits, int64_t seq, int64_t vocab, size_t beams, std::vector<Candidate> &ranked) {
    ranked.clear();
    const size_t reach = beams + 2;
    std::vector<Candidate> best;
    best.reserve(reach + 1);
    for (size_t h = 0; h < live.size(); ++h) {
        const float *row = logits + (static_cast<int64_t>(rows[h]) * seq + seq - 1) * vocab;
        double log_sum = 0.0;
        if (!log_normalizer(row, vocab, t.pad_id, log_sum)) return false;
        best.clear();
        for (int64_t k = 0; k < vocab; ++k) {
            if (k == t.pad_id || !std::isfinite(row[k])) continue;
            const double score = live[h].score + (static_cast<double>(row[k]) - log_sum);
            if (best.size() == reach && !(score > best.back().score)) continue;
            size_t at = best.size();
            while (at > 0 && score > best[at - 1].score) --at;
            best.insert(best.begin() + static_cast<std::ptrdiff_t>(at), Candidate{score, h, static_cast<int32_t>(k)});
            if (best.size() > reach) best.pop_back();
        }
        ranked.insert(ranked.end(), best.begin(), best.end());
    }
    std::sort(ranked.begin(), ranked.end(), ranks_before);
    return true;
}

// Walks the ranked candidates until beams live ones are taken; parents[r] is
// the live row that next[r] extends.
void walk_candidates(const Translator &t, const std::vector<Hypothesis> &live, const std::vector<Candidate> &ranked,
                     size_t beams, double length_penalty, std::vector<Hypothesis> &next, std::vector<size_t> &parents,
                     std::vector<FinishedHypothesis> &finished) {
    next.clear();
    parents.clear();
    for (const Candidate &c : ranked) {
        if (next.size() == beams) break;
        const Hypothesis &h = live[c.hypothesis];
        if (c.token == t.eos_id) {
            finished.push_back(FinishedHypothesis{h.ids, final_score(c.score, h.ids.size() + 1, length_penalty)});
            continue;
        }
        const bool repeat = c.token == h.last_token;
        if (repeat && h.repeats >= kMaxRepeats) {
            finished.push_back(FinishedHypothesis{h.ids, final_score(h.score, h.ids.size(), length_penalty)});
            continue;
        }
        Hypothesis grown;
        grown.ids.reserve(h.ids.size() + 1);
        grown.ids.assign(h.ids.begin(), h.ids.end());
        grown.ids.push_back(c.token);
        grown.score = c.score;
        grown.last_token = c.token;
        grown.repeats = repeat ? h.repeats + 1 : 0;
        next.push_back(std::move(grown));
        parents.push_back(c.hypothesis);
    }
}

// Copies row from to row to for each (from, to) of moves, within value's own
// memory ([rows, ...]); no row is both. False after storing the reason.
bool move_rows(const Translator &t, OrtValue *value, size_t rows,
               const std::vector<std::pair<size_t, size_t>> &moves) {
    std::vector<int64_t> dims;
    ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    size_t row_bytes = 0;
    char *data = nullptr;
    if (!tensor_rows(t, value, rows, dims, type, row_bytes, data)) return false;
    for (const auto &[from, to] : moves) std::memcpy(data + to * row_bytes, data + from * row_bytes, row_bytes);
    return true;
}

// Moves the rows to follow the surviving hypotheses: parents lists, per new
// row, the row it continues (always a row of the same text), and texts, per
// new row, its text, whose source length is source_lengths[text]. The
// encoder's states, its mask and the ".encoder." caches are alike for every
// row of a text, so they move only when the texts' rows change in number
// (any row of the same text would do as the source; the parent is one).
// Without keep_spares, the memory a copy replaces is freed at once. False
// after storing the reason.
bool follow_hypotheses(const Translator &t, RowValues &v, const std::vector<bool> &keeps_first_step, size_t rows,
                       const std::vector<size_t> &parents, const std::vector<size_t> &row_texts,
                       const std::vector<size_t> &next_row_texts, const std::vector<size_t> &source_lengths,
                       size_t longest, bool keep_spares) {
    bool in_place = parents.size() == rows;
    for (size_t r = 0; in_place && r < parents.size(); ++r) in_place = parents[r] == r;
    const bool regrouped = next_row_texts != row_texts;
    for (size_t k = 0; k < v.caches.size(); ++k) {
        if (keeps_first_step[k] ? regrouped : !in_place) {
            if (!gather_rows(t, v.caches[k], v.cache_buffers[k], v.spare_buffers[k], rows, parents)) return false;
            if (!keep_spares) std::vector<char>().swap(v.spare_buffers[k]);
        }
    }
    if (!regrouped) return true;
    std::vector<size_t> lengths(next_row_texts.size());
    for (size_t r = 0; r < lengths.size(); ++r) lengths[r] = source_lengths[next_row_texts[r]];
    if (!gather_rows(t, v.encoder_states, v.states_buffer, v.spare_states, rows, parents)) return false;
    if (!keep_spares) std::vector<char>().swap(v.spare_states);
    return make_encoder_mask(t, v.encoder_mask, v.mask, lengths, longest);
}

// True once beams hypotheses have finished and the beams-th best final score
// among them is at least what the best live hypothesis (the first taken:
// every live one has as many tokens) would score if it ended at the next
// step with an end token of no cost.
bool search_is_done(const std::vector<FinishedHypothesis> &finished, size_t beams, const Hypothesis &best_live,
                    double length_penalty) {
    if (finished.size() < beams) return false;
    std::vector<double> scores;
    scores.reserve(finished.size());
    for (const FinishedHypothesis &f : finished) scores.push_back(f.final_score);
    std::nth_element(scores.begin(), scores.begin() + static_cast<std::ptrdiff_t>(beams - 1), scores.end(),
                     std::greater<double>());
    return scores[beams - 1] >= final_score(best_live.score, best_live.ids.size() + 1, length_penalty);
}

// The result of the finished hypotheses: the highest final score, the first
// finished on ties.
std::vector<int32_t> best_finished(std::vector<FinishedHypothesis> &finished) {
    size_t best = 0;
    for (size_t f = 1; f < finished.size(); ++f) {
        if (finished[f].final_score > finished[best].final_score) best = f;
    }
    return finished.empty() ? std::vector<int32_t>() : std::move(finished[best].ids);
}

// One text's decoding: its live hypotheses (rows of the decoder runs while
// it is not done, and in a greedy batch until the batch is gathered) and
// those finished. A greedy text has one hypothesis, greedy its state.
struct TextSearch {
    std::vector<Hypothesis> live = std::vector<Hypothesis>(1);
    std::vector<size_t> rows;  // per entry of live, its row of the runs
    std::vector<Hypothesis> next;
    std::vector<size_t> parents;  // per entry of next, its entry of live
    std::vector<FinishedHypothesis> finished;
    DecodeRow greedy;
    bool done = false;
};

// A greedy text's step: the highest logit of its row, accepted or ending the
// text as in greedy_decode; false after storing the reason.
bool greedy_step(const Translator &t, TextSearch &search, const float *logits, int64_t seq, int64_t vocab) {
    const float *row = logits + (static_cast<int64_t>(search.rows.front()) * seq + seq - 1) * vocab;
    int32_t token = 0;
    if (!choose_token(row, vocab, t.pad_id, token)) return false;
    accept_or_end(t, search.greedy, search.live.front().ids, token);
    search.done = search.greedy.ended;
    return true;
}

// A beam search's step over its rows of the run's logits; false after
// storing the reason.
bool beam_step(const Translator &t, TextSearch &search, const float *logits, int64_t seq, int64_t vocab,
               size_t beams, const DecodeOptions &options, bool last_step, std::vector<Candidate> &ranked) {
    if (!rank_candidates(t, search.live, search.rows, logits, seq, vocab, beams, ranked)) return false;
    walk_candidates(t, search.live, ranked, beams, options.length_penalty, search.next, search.parents,
                    search.finished);
    if (last_step) {
        for (Hypothesis &h : search.next) {
            const double score = final_score(h.score, h.ids.size(), options.length_penalty);
            search.finished.push_back(FinishedHypothesis{std::move(h.ids), score});
        }
        search.done = true;
    } else if (search.next.empty() ||
               search_is_done(search.finished, beams, search.next.front(), options.length_penalty)) {
        search.done = true;
    }
    return true;
}

// Every text at once, each over its own rows of the same decoder runs, the
// texts' rows in text order; options.num_beams 1 is greedy decoding. alone:
// one text of a single translation, whose logits are read as such. False
// after storing the reason.
bool decode_rows(const Translator &t, RowValues &v, const std::vector<DecoderInputPlan> &plans,
                 const std::vector<size_t> &source_lengths, size_t longest, const DecodeOptions &options,
                 bool alone, const std::atomic<bool> *stop, uint64_t cancel_epoch,
                 std::vector<DecodeResult> &results) {
    const OrtApi *api = v.api;
    const size_t beams = static_cast<size_t>(options.num_beams);
    const bool greedy = beams == 1;
    const int32_t step_limit = decode_step_limit(options.max_tokens);
    v.cache_buffers.resize(v.caches.size());
    v.spare_buffers.resize(v.caches.size());
    DecoderCall call;
    prepare_decoder_call(t, plans.size(), call);
    v.run_outputs.assign(t.decoder.output_names.size(), nullptr);
    std::vector<bool> keeps_first_step(v.caches.size());
    for (size_t k = 0; k < keeps_first_step.size(); ++k) {
        keeps_first_step[k] = keeps_first_step_cache(t.past_input_names[k]);
    }

    std::vector<TextSearch> searches(source_lengths.size());
    std::vector<size_t> row_texts(searches.size());  // per row, its text
    for (size_t i = 0; i < row_texts.size(); ++i) {
        row_texts[i] = i;
        searches[i].rows.assign(1, i);
        // A greedy text continues its one hypothesis.
        if (greedy) searches[i].parents.assign(1, 0);
    }
    std::vector<std::pair<size_t, size_t>> moves;
    std::vector<bool> taken;
    std::vector<size_t> next_row_texts;
    std::vector<size_t> parents;  // per next row, the row it continues
    std::vector<Candidate> ranked;
    std::vector<int64_t> step_input;
    uint8_t cache_flag = 0;

    for (int32_t j = 0; j < step_limit; ++j) {
        if (!step_may_start(t, stop, cancel_epoch)) return false;
        const size_t width = row_texts.size();
        step_input.assign(width, 0);
        // Rows of greedy texts that have ended are fed their last input.
        for (const TextSearch &search : searches) {
            for (size_t h = 0; h < search.rows.size(); ++h) {
                const std::vector<int32_t> &ids = search.live[h].ids;
                step_input[search.rows[h]] = ids.empty() ? t.start_id : ids.back();
            }
        }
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
            // With beams, the memory of the copy released is the next copy's.
            if (!greedy && v.cache_buffers[k].size() > v.spare_buffers[k].size()) {
                v.spare_buffers[k].swap(v.cache_buffers[k]);
            }
            std::vector<char>().swap(v.cache_buffers[k]);
            v.caches[k] = output;
            output = nullptr;
        }

        const float *logits = nullptr;
        int64_t seq = 0;
        int64_t vocab = 0;
        OrtValue *logits_value = v.run_outputs[static_cast<size_t>(t.logits_index)];
        if (alone ? !read_single_logits(api, logits_value, logits, seq, vocab)
                  : !read_logits(api, logits_value, width, logits, seq, vocab)) {
            return false;
        }
        const bool last_step = j + 1 == step_limit;
        bool regrouped = false;
        size_t ended_rows = 0;  // rows of greedy texts that have ended
        for (TextSearch &search : searches) {
            if (search.done) {
                ended_rows += search.rows.size();
                continue;
            }
            if (greedy) {
                if (!greedy_step(t, search, logits, seq, vocab)) return false;
                if (search.done) ++ended_rows;
                continue;
            }
            if (!beam_step(t, search, logits, seq, vocab, beams, options, last_step, ranked)) return false;
            regrouped = regrouped || search.done || search.next.size() != search.live.size();
        }
        for (OrtValue *&value : v.run_outputs) release_value(api, value);
        if (greedy) {
            if (ended_rows == width || last_step) break;
            regrouped = ended_rows > 0 && ended_rows * 4 >= width;
            if (!regrouped) continue;
        }
        if (regrouped) {
            // The rows in a new order, text after text: every copy made anew.
            next_row_texts.clear();
            parents.clear();
            for (size_t i = 0; i < searches.size(); ++i) {
                TextSearch &search = searches[i];
                if (search.done) {
                    search.rows.clear();
                    continue;
                }
                std::vector<size_t> rows;
                for (const size_t parent : search.parents) {
                    rows.push_back(parents.size());
                    parents.push_back(search.rows[parent]);
                    next_row_texts.push_back(i);
                }
                search.rows.swap(rows);
            }
            if (parents.empty()) break;
            if (!follow_hypotheses(t, v, keeps_first_step, width, parents, row_texts, next_row_texts, source_lengths,
                                   longest, !greedy)) {
                return false;
            }
            row_texts.swap(next_row_texts);
        } else {
            // As many rows of each text as before: a hypothesis keeps its
            // parent's row when it is the parent's first to survive; the
            // others take the rows of parents none continues, and only
            // those rows of the growing caches are copied, in place.
            moves.clear();
            taken.assign(width, false);
            for (TextSearch &search : searches) {
                if (search.done) continue;
                std::vector<size_t> rows(search.next.size(), width);
                for (size_t c = 0; c < rows.size(); ++c) {
                    const size_t row = search.rows[search.parents[c]];
                    if (!taken[row]) {
                        rows[c] = row;
                        taken[row] = true;
                    }
                }
                size_t free_entry = 0;
                for (size_t c = 0; c < rows.size(); ++c) {
                    if (rows[c] != width) continue;
                    while (taken[search.rows[free_entry]]) ++free_entry;
                    rows[c] = search.rows[free_entry];
                    taken[rows[c]] = true;
                    moves.emplace_back(search.rows[search.parents[c]], rows[c]);
                }
                search.rows.swap(rows);
            }
            for (size_t k = 0; k < v.caches.size() && !moves.empty(); ++k) {
                if (!keeps_first_step[k] && !move_rows(t, v.caches[k], width, moves)) return false;
            }
        }
        if (greedy) continue;
        for (TextSearch &search : searches) {
            if (!search.done) search.live.swap(search.next);
        }
    }
    for (size_t i = 0; i < searches.size(); ++i) {
        results[i].generated_ids =
            greedy ? std::move(searches[i].live.front().ids) : best_finished(searches[i].finished);
    }
    return true;
}

// The loop over a batch's rows with the values it owns.
std::vector<DecodeResult> decode_batch(const Translator &t, OrtValue *encoder_output,
                                       const std::vector<size_t> &source_lengths, const DecodeOptions &options,
                                       bool alone, const std::atomic<bool> *stop, uint64_t cancel_epoch) {
    std::vector<DecodeResult> results;
    RowValues v;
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
            ok = decode_rows(t, v, plan_decoder_inputs(t), source_lengths, longest, options, alone, stop,
                             cancel_epoch, results);
        }
        release_row_values(v);
    } catch (...) {
        release_row_values(v);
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

// The source lengths of a run of one text of n ids; the encoder's output is
// released when memory runs out for them.
std::vector<size_t> one_text(const Translator &t, OrtValue *encoder_output, size_t n) {
    try {
        return std::vector<size_t>(1, n);
    } catch (...) {
        release_value(t.decoder.api, encoder_output);
        throw;
    }
}

}  // namespace

DecodeResult greedy_decode(const Translator &t, OrtValue *encoder_output, size_t n, int32_t max_tokens,
                           uint64_t cancel_epoch) {
    const std::vector<size_t> lengths = one_text(t, encoder_output, n);
    DecodeOptions options;
    options.max_tokens = max_tokens;
    std::vector<DecodeResult> results =
        decode_batch(t, encoder_output, lengths, options, true, nullptr, cancel_epoch);
    return std::move(results.front());
}

std::vector<DecodeResult> greedy_decode_batch(const Translator &t, OrtValue *encoder_output,
                                              const std::vector<size_t> &source_lengths, int32_t max_tokens,
                                              const std::atomic<bool> *stop, uint64_t cancel_epoch) {
    DecodeOptions options;
    options.max_tokens = max_tokens;
    return decode_batch(t, encoder_output, source_lengths, options, false, stop, cancel_epoch);
}

std::vector<DecodeResult> beam_decode_batch(const Translator &t, OrtValue *encoder_output,
                                             const std::vector<size_t> &source_lengths, const DecodeOptions &options,
                                             const std::atomic<bool> *stop, uint64_t cancel_epoch) {
    return decode_batch(t, encoder_output, source_lengths, options, false, stop, cancel_epoch);
}

DecodeResult beam_decode(const Translator &t, OrtValue *encoder_output, size_t n, const DecodeOptions &options,
                         const std::atomic<bool> *stop, uint64_t cancel_epoch) {
    const std::vector<size_t> lengths = one_text(t, encoder_output, n);
    std::vector<DecodeResult> results = beam_decode_batch(t, encoder_output, lengths, options, stop, cancel_epoch);
    return std::move(results.front());
}

}  // namespace vesper
