// Translating a document: its sentences (and the pieces of those too long for
// the model) through the batched decoder, joined with the source's
// separators.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <unordered_map>

#include "translator.h"

namespace vesper {

namespace {

// segment_source's cap: the most source ids the encoder is given.
constexpr size_t kMaxSourceIds = 500;

constexpr char kNotReady[] = "翻译引擎未就绪";
constexpr char kInvalidUtf8[] = "文本不是有效的 UTF-8: 偏移 ";
constexpr char kNoSentence[] = "文档中没有句子";

// A sentence of at most this many bytes has at most that many code points,
// so at most that many + 3 source ids: it fits without being counted.
constexpr size_t kSurelyFittingBytes = kMaxSourceIds - 3;

bool has_prefix_id(const Translator &t) {
    if (t.target_prefix.empty()) return false;
    const auto found = t.piece_ids.find(std::string_view(t.target_prefix));
    return found != t.piece_ids.end() && found->second >= 0;
}

size_t piece_count(const Translator &t, std::string_view text) {
    const std::string normalized = normalize_text(text);
    return normalized.empty() ? 0 : unigram_segment(t, normalized).size();
}


// Past the white space at pos, up to end.
size_t skip_space(std::string_view text, size_t pos, size_t end) {
    while (pos < end) {
        const size_t length = white_space_length(text.substr(0, end), pos);
        if (length == 0) break;
        pos += length;
    }
    return pos;
}

// True when the piece [begin, end) ends with a comma or a semicolon.
bool ends_with_clause_mark(std::string_view text, size_t end) {
    if (end == 0) return false;
    const char last = text[end - 1];
    if (last == ',' || last == ';') return true;
    if (end < 3) return false;
    const std::string_view tail = text.substr(end - 3, 3);
    return tail == "\xEF\xBC\x8C" || tail == "\xEF\xBC\x9B" || tail == "\xE3\x80\x81";  // ， ； 、
}

// Cuts [begin, end), one word without a place to cut, into pieces of at most
// kMaxSourceIds source ids between code points, with extra ids (a source
// prefix's pieces) in front of each.
void cut_word(const Translator &t, std::string_view text, size_t begin, size_t end, size_t extra,
              std::vector<SentenceSpan> &out) {
    const size_t fixed = std::min(kMaxSourceIds - 2, (has_prefix_id(t) ? 1 : 0) + 1 + extra);
    const size_t budget = kMaxSourceIds - fixed;
    // Every id covers at least one code point (the leading word mark is one
    // more), so budget - 1 code points always fit; start from that and grow
    // by the ratio of ids to bytes seen.
    size_t guess = (budget - 1) * 4;
    while (begin < end) {
        size_t best = 0;
        size_t length = std::min(end - begin, guess);
        for (int attempt = 0; attempt < 8; ++attempt) {
            length = codepoint_boundary_before(text, begin + length) - begin;
            if (length == 0) break;
            const size_t ids = piece_count(t, text.substr(begin, length)) + fixed;
            if (ids <= kMaxSourceIds) {
                best = std::max(best, length);
                if (begin + length == end || ids * 10 >= kMaxSourceIds * 9) break;
                const size_t grown = std::min(end - begin, length * kMaxSourceIds * 95 / (100 * ids));
                if (grown <= best) break;
                length = grown;
            } else {
                length = length * kMaxSourceIds * 95 / (100 * ids);
            }
        }
        if (best == 0) {
            // budget - 1 code points, which always fit.
            size_t pos = begin;
            for (size_t k = 0; k + 1 < budget && pos < end; ++k) {
                pos += std::min<size_t>(static_cast<size_t>(utf8_sequence_length(static_cast<unsigned char>(text[pos]))),
                                        end - pos);
            }
            best = pos - begin;
        }
        out.push_back(SentenceSpan{begin, begin + best});
        guess = best;
        begin = skip_space(text, begin + best, end);
    }
}

}  // namespace

size_t source_id_count(const Translator &t, std::string_view text) {
    const std::string normalized = normalize_text(text);
    if (normalized.empty()) return 0;
    const size_t ids = (has_prefix_id(t) ? 1 : 0) + unigram_segment(t, normalized).size();
    return ids == 0 ? 0 : ids + 1;
}

std::vector<SentenceSpan> fit_sentence(const Translator &t, std::string_view text, SentenceSpan sentence,
                                       std::string_view source_prefix) {
    std::vector<SentenceSpan> pieces;
    const std::string_view whole = text.substr(sentence.begin, sentence.end - sentence.begin);
    // The pieces of the source prefix count against every unit's ids.
    const size_t prefix_pieces = source_prefix.empty() ? 0 : piece_count(t, source_prefix);
    const auto id_count = [&](std::string_view unit) {
        return source_prefix.empty() ? source_id_count(t, unit) : source_id_count(t, with_source_prefix(source_prefix, unit));
    };
    if ((prefix_pieces == 0 && whole.size() <= kSurelyFittingBytes) || id_count(whole) <= kMaxSourceIds) {
        pieces.push_back(sentence);
        return pieces;
    }
    const size_t reserved = (has_prefix_id(t) ? 1 : 0) + 1 + prefix_pieces;
    const size_t budget = reserved < kMaxSourceIds ? kMaxSourceIds - reserved : 1;
    // The places where the sentence may be cut, as absolute ends of its
    // atoms, and the pieces each atom segments to on its own.
    std::vector<size_t> ends = sentence_cut_points(whole);
    for (size_t &end : ends) end += sentence.begin;
    std::vector<size_t> counts(ends.size());
    for (size_t k = 0; k < ends.size(); ++k) {
        const size_t begin = k == 0 ? sentence.begin : ends[k - 1];
        counts[k] = piece_count(t, text.substr(begin, ends[k] - begin));
    }
    const size_t n = ends.size();
    size_t k = 0;
    while (k < n) {
        const size_t begin = skip_space(text, k == 0 ? sentence.begin : ends[k - 1], ends[k]);
        // Whether atoms k .. e - 1 fit as one piece, counted whole: the
        // sentence's pieces may run across atoms.
        const auto fits = [&](size_t e) {
            return id_count(text.substr(begin, ends[e - 1] - begin)) <= kMaxSourceIds;
        };
        if (!fits(k + 1)) {
            cut_word(t, text, begin, ends[k], prefix_pieces, pieces);
            ++k;
            continue;
        }
        // The atoms' own counts give a first guess of how many fit; the
        // longest run that fits is then found by doubling and halving.
        size_t guess = 0;
        for (size_t sum = 0; k + guess < n && sum + counts[k + guess] <= budget; ++guess) sum += counts[k + guess];
        size_t good = k + 1;
        size_t bad = n + 1;  // none known not to fit
        for (size_t step = guess > 1 ? guess - 1 : 1; bad == n + 1; step *= 2) {
            const size_t probe = std::min(n, good + step);
            if (probe == good) break;
            if (fits(probe)) {
                good = probe;
            } else {
                bad = probe;
            }
        }
        while (bad != n + 1 && bad - good > 1) {
            const size_t middle = good + (bad - good) / 2;
            if (fits(middle)) {
                good = middle;
            } else {
                bad = middle;
            }
        }
        // A clause mark in the second half of what fits is a better place
        // than the last white space.
        size_t stop = good;
        if (good < n) {
            for (size_t m = good; m > k + (good - k + 1) / 2; --m) {
                if (ends_with_clause_mark(text, ends[m - 1])) {
                    stop = m;
                    break;
                }
            }
        }
        pieces.push_back(SentenceSpan{begin, ends[stop - 1]});
        k = stop;
    }
    return pieces;
}

bool start_document(const Translator &t, std::string text, int32_t max_tokens, size_t max_rows,
                    DocumentInProgress &document, std::string &error, std::string_view source_prefix) {
    if (!t.ready) {
        error = kNotReady;
        return false;
    }
    const size_t invalid = invalid_utf8_offset(text);
    if (invalid != std::string::npos) {
        error = kInvalidUtf8 + std::to_string(invalid);
        return false;
    }
    document.text = std::move(text);
    const std::string_view view(document.text);
    for (const SentenceSpan &sentence : split_sentences(view)) {
        const std::vector<SentenceSpan> pieces = fit_sentence(t, view, sentence, source_prefix);
        document.units.insert(document.units.end(), pieces.begin(), pieces.end());
    }
    if (document.units.empty()) {
        error = kNoSentence;
        return false;
    }
    std::unordered_map<std::string_view, size_t> seen;
    seen.reserve(document.units.size());
    document.unit_texts.reserve(document.units.size());
    for (const SentenceSpan &unit : document.units) {
        const std::string_view unit_text = view.substr(unit.begin, unit.end - unit.begin);
        const auto found = seen.emplace(unit_text, document.distinct.size());
        if (found.second) document.distinct.push_back(with_source_prefix(source_prefix, unit_text));
        document.unit_texts.push_back(found.first->second);
    }
    document.pointers.reserve(document.distinct.size());
    for (const std::string &distinct : document.distinct) document.pointers.push_back(distinct.c_str());
    start_texts(t, document.pointers.data(), document.pointers.size(), max_tokens, max_rows, document.progress);
    return true;
}

bool finish_document(DocumentInProgress &document, std::string &out, std::string &error) {
    const std::vector<TextOutcome> &outcomes = document.progress.outcomes;
    set_last_error(document.progress.saved_error);
    for (const size_t index : document.unit_texts) {
        if (outcomes[index].text.empty()) {
            error = outcomes[index].error;
            return false;
        }
    }
    const std::string_view text(document.text);
    out.clear();
    size_t previous_end = 0;
    for (size_t u = 0; u < document.units.size(); ++u) {
        const SentenceSpan &unit = document.units[u];
        const std::string_view separator = text.substr(previous_end, unit.begin - previous_end);
        if (u == 0) {
            if (holds_line_break(separator)) out += separator;
        } else {
            out += joining_separator(separator, outcomes[document.unit_texts[u - 1]].text);
        }
        out += outcomes[document.unit_texts[u]].text;
        previous_end = unit.end;
    }
    const std::string_view tail = text.substr(previous_end);
    if (holds_line_break(tail)) out += tail;
    return true;
}

bool translate_document(const Translator &t, std::string text, const DecodeOptions &options, size_t max_rows,
                        std::string &out, std::string &error) {
    DocumentInProgress document;
    if (!start_document(t, std::move(text), options.max_tokens, max_rows, document, error, options.source_prefix)) {
        return false;
    }
    document.progress.num_beams = options.num_beams;
    document.progress.length_penalty = options.length_penalty;
    while (translate_next_batch(t, document.progress, nullptr)) {
    }
    return finish_document(document, out, error);
}

bool translate_document(const Translator &t, std::string text, int32_t max_tokens, size_t max_rows,
                        std::string &out, std::string &error) {
    DecodeOptions options;
    options.max_tokens = max_tokens;
    return translate_document(t, std::move(text), options, max_rows, out, error);
}

}  // namespace vesper

extern "C" {

VESPER_API char *vesper_translator_translate_document(VesperTranslator *translator, const char *text,
                                                      int32_t max_tokens) {
    VesperTranslateOptions options = vesper_translator_default_options();
    options.max_tokens = max_tokens;
    return vesper_translator_translate_document_with(translator, text, &options);
}

VESPER_API char *vesper_translator_translate_document_with(VesperTranslator *translator, const char *text,
                                                           const VesperTranslateOptions *options) {
    if (translator == nullptr || text == nullptr) {
        vesper::set_last_error("句柄或文本为空");
        return nullptr;
    }
    vesper::DecodeOptions decode;
    if (!vesper::read_translate_options(options, decode)) return nullptr;
    std::string result;
    try {
        std::string error;
        if (!vesper::translate_document(*translator, std::string(text), decode, vesper::kDocumentBatchTexts, result,
                                        error)) {
            vesper::set_last_error(error);
            return nullptr;
        }
    } catch (const std::bad_alloc &) {
        vesper::set_last_error("内存不足");
        return nullptr;
    } catch (const std::exception &e) {
        try {
            vesper::set_last_error(std::string("翻译异常: ") + e.what());
        } catch (...) {
            vesper::set_last_error("内存不足");
        }
        return nullptr;
    } catch (...) {
        vesper::set_last_error("翻译异常: unknown");
        return nullptr;
    }
    char *copy = static_cast<char *>(std::malloc(result.size() + 1));
    if (copy == nullptr) {
        vesper::set_last_error("内存不足");
        return nullptr;
    }
    std::memcpy(copy, result.c_str(), result.size() + 1);
    return copy;
}

}  // extern "C"
