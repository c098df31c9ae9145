// The sentence splitter: where a text's sentences end, and where a sentence
// too long for the model may be cut.
#include "sentence_split.h"

#include <cstdint>
#include <unordered_set>

namespace vesper {

// The bytes of translate/sentence_abbreviations.txt, embedded by the build.
extern const unsigned char kSentenceAbbreviations[];
extern const size_t kSentenceAbbreviationsSize;

namespace {

constexpr uint32_t kInvalid = 0xFFFFFFFFu;

struct CodePoint {
    uint32_t value = kInvalid;  // kInvalid for a byte that starts no well-formed sequence
    size_t length = 1;
};

// The code point at pos (pos < text.size()); an ill-formed sequence is one
// byte of value kInvalid.
CodePoint decode_at(std::string_view text, size_t pos) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[pos + k]); };
    const unsigned char lead = byte(0);
    CodePoint c;
    if (lead < 0x80) {
        c.value = lead;
        return c;
    }
    size_t length = 0;
    uint32_t value = 0;
    uint32_t minimum = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1Fu;
        minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0Fu;
        minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07u;
        minimum = 0x10000;
    } else {
        return c;
    }
    if (pos + length > text.size()) return c;
    for (size_t k = 1; k < length; ++k) {
        const unsigned char next = byte(k);
        if ((next & 0xC0u) != 0x80u) return c;
        value = value << 6 | (next & 0x3Fu);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return c;
    c.value = value;
    c.length = length;
    return c;
}

// LF, CR, VT, FF, NEL and the line and paragraph separators: each ends a
// sentence, and a separator that holds one is kept in the translation.
bool is_line_break(uint32_t c) {
    return c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || c == 0x85 || c == 0x2028 || c == 0x2029;
}
// Unicode's White_Space.
bool is_space(uint32_t c) {
    return c == ' ' || c == '\t' || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
           c == 0x205F || c == 0x3000 || is_line_break(c);
}

bool is_latin_end(uint32_t c) { return c == '.' || c == '!' || c == '?' || c == 0x2026; }
// 。！？．｡
bool is_cjk_end(uint32_t c) { return c == 0x3002 || c == 0xFF01 || c == 0xFF1F || c == 0xFF0E || c == 0xFF61; }

bool is_closer(uint32_t c) {
    switch (c) {
        case '"': case '\'': case ')': case ']': case '}':
        case 0x201D: case 0x2019: case 0x00BB: case 0x203A:             // ” ’ » ›
        case 0x300D: case 0x300F: case 0xFF09: case 0x3011: case 0x300B:  // 」 』 ） 】 》
        case 0x3009: case 0xFF3D: case 0xFF63: case 0xFF02: case 0xFF07:  // 〉 ］ ｣ ＂ ＇
        case 0x201C: case 0x2018:  // “ ‘ close German quotes („…“ ‚…‘)
            return true;
        default:
            return false;
    }
}

bool is_opener(uint32_t c) {
    switch (c) {
        case '"': case '\'': case '(': case '[': case '{':
        case 0x201C: case 0x2018: case 0x201E: case 0x201A: case 0x00AB: case 0x2039:  // “ ‘ „ ‚ « ‹
        case 0x300C: case 0x300E: case 0xFF08: case 0x3010: case 0x300A: case 0x3008:  // 「 『 （ 【 《 〈
        case 0xFF3B: case 0xFF62:                                                      // ［ ｢
        case 0x00BF: case 0x00A1:                                                      // ¿ ¡
            return true;
        default:
            return false;
    }
}

bool is_digit(uint32_t c) { return (c >= '0' && c <= '9') || (c >= 0xFF10 && c <= 0xFF19); }

bool is_upper(uint32_t c) {
    if (c >= 'A' && c <= 'Z') return true;
    if (c >= 0xC0 && c <= 0xDE) return c != 0xD7;
    if (c >= 0x100 && c <= 0x137) return c % 2 == 0;
    if (c >= 0x139 && c <= 0x148) return c % 2 == 1;
    if (c >= 0x14A && c <= 0x177) return c % 2 == 0;
    if (c == 0x178 || c == 0x179 || c == 0x17B || c == 0x17D) return true;
    if (c == 0x386 || (c >= 0x388 && c <= 0x38F)) return c != 0x38B && c != 0x38D;
    if (c >= 0x391 && c <= 0x3AB) return c != 0x3A2;
    if (c >= 0x400 && c <= 0x42F) return true;
    if (c >= 0x1E00 && c <= 0x1EFF) return c % 2 == 0;
    return false;
}

bool is_lower(uint32_t c) {
    if (c >= 'a' && c <= 'z') return true;
    if (c >= 0xDF && c <= 0xFF) return c != 0xF7;
    if (c >= 0x100 && c <= 0x17F) return !is_upper(c);
    if (c >= 0x3AC && c <= 0x3CE) return true;
    if (c >= 0x430 && c <= 0x45F) return true;
    if (c >= 0x1E00 && c <= 0x1EFF) return c % 2 == 1;
    return false;
}

bool is_letter(uint32_t c) { return is_upper(c) || is_lower(c); }

// Letters of scripts without case: a sentence may start with any of them.
bool is_caseless_letter(uint32_t c) {
    return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
           (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x20000 && c <= 0x2FFFF);
}

bool starts_sentence(uint32_t c) {
    return is_upper(c) || is_digit(c) || is_caseless_letter(c) || is_opener(c);
}

// Past the closing quotes and brackets at pos, and the French closing
// guillemets that follow after a space (« Viens ici. »).
size_t skip_closers(std::string_view text, size_t pos) {
    while (pos < text.size()) {
        const CodePoint c = decode_at(text, pos);
        if (is_closer(c.value)) {
            pos += c.length;
            continue;
        }
        // A space, no-break space or narrow no-break space, then » or ›.
        if (c.value != ' ' && c.value != 0xA0 && c.value != 0x202F) break;
        const size_t next = pos + c.length;
        if (next >= text.size()) break;
        const CodePoint d = decode_at(text, next);
        if (d.value != 0xBB && d.value != 0x203A) break;
        pos = next + d.length;
    }
    return pos;
}

using WordSet = std::unordered_set<std::string_view>;

// The embedded lists, as views of its bytes: the abbreviations of every
// language, and the month names after which a day's ordinal ("3.") is no end.
struct SplitLists {
    WordSet abbreviations;
    WordSet months;
};

// Made once, on first use.
const SplitLists &split_lists() {
    static const SplitLists lists = [] {
        SplitLists made;
        const std::string_view file(reinterpret_cast<const char *>(kSentenceAbbreviations),
                                    kSentenceAbbreviationsSize);
        size_t line_start = 0;
        while (line_start < file.size()) {
            size_t line_end = file.find('\n', line_start);
            if (line_end == std::string_view::npos) line_end = file.size();
            const std::string_view line = file.substr(line_start, line_end - line_start);
            line_start = line_end + 1;
            const size_t tab = line.find('\t');
            if (line.empty() || line.front() == '#' || tab == std::string_view::npos) continue;
            const std::string_view kind = line.substr(0, tab);
            const bool months = kind.size() > 7 && kind.substr(kind.size() - 7) == ":months";
            WordSet &set = months ? made.months : made.abbreviations;
            size_t at = tab + 1;
            while (at < line.size()) {
                while (at < line.size() && (line[at] == ' ' || line[at] == '\r')) ++at;
                size_t end = at;
                while (end < line.size() && line[end] != ' ' && line[end] != '\r') ++end;
                if (end > at) set.insert(line.substr(at, end - at));
                at = end;
            }
        }
        return made;
    }();
    return lists;
}

// One letter and a period, repeated (J. / J.R.R. / e.g. / a.m.): one capital
// initial, or a run of two or more one-letter abbreviations.
bool is_initials(std::string_view token) {
    size_t pos = 0;
    size_t letters = 0;
    bool first_upper = false;
    while (pos < token.size()) {
        const CodePoint c = decode_at(token, pos);
        if (!is_letter(c.value)) return false;
        if (letters == 0) first_upper = is_upper(c.value);
        pos += c.length;
        if (pos >= token.size() || token[pos] != '.') return false;
        ++pos;
        ++letters;
    }
    return letters >= 2 || (letters == 1 && first_upper);
}

// A number and a period ("1.", "12."), of at most max_digits digits.
bool is_number_with_period(std::string_view token, size_t max_digits) {
    if (token.size() < 2 || token.size() > max_digits + 1 || token.back() != '.') return false;
    for (size_t k = 0; k + 1 < token.size(); ++k) {
        if (token[k] < '0' || token[k] > '9') return false;
    }
    return true;
}

// The word at pos, up to white space or a comma, period or other mark.
std::string_view word_at(std::string_view text, size_t pos) {
    size_t end = pos;
    while (end < text.size()) {
        const unsigned char b = static_cast<unsigned char>(text[end]);
        if (b == ',' || b == '.' || b == ';' || b == ':' || b == '!' || b == '?' || b == ')' ||
            is_space(decode_at(text, end).value)) {
            break;
        }
        ++end;
    }
    return text.substr(pos, end - pos);
}

// Whether a run of end marks [mark, run_end), with its closers up to after
// and white space or the text's end after them, ends the sentence begun at
// sentence_start.
bool ends_sentence(std::string_view text, size_t sentence_start, size_t mark, size_t run_end, size_t after) {
    size_t next = after;
    while (next < text.size()) {
        const CodePoint c = decode_at(text, next);
        if (is_line_break(c.value)) return true;
        if (!is_space(c.value)) break;
        next += c.length;
    }
    if (next >= text.size()) return true;
    if (!starts_sentence(decode_at(text, next).value)) return false;
    const SplitLists &lists = split_lists();
    if (run_end - mark != 1 || text[mark] != '.') return true;
    // A single period: is the word in front of it an abbreviation?
    size_t token_start = mark;
    while (token_start > sentence_start) {
        const unsigned char b = static_cast<unsigned char>(text[token_start - 1]);
        if (b == ' ' || b == '\t') break;
        // U+3000 ends in 0x80: the three bytes E3 80 80.
        if (b == 0x80 && token_start >= 3 && static_cast<unsigned char>(text[token_start - 3]) == 0xE3 &&
            static_cast<unsigned char>(text[token_start - 2]) == 0x80) {
            break;
        }
        --token_start;
    }
    const bool first_word = token_start == sentence_start;
    while (token_start < mark) {
        const CodePoint c = decode_at(text, token_start);
        if (!is_opener(c.value)) break;
        token_start += c.length;
    }
    const std::string_view token = text.substr(token_start, run_end - token_start);
    if (lists.abbreviations.count(token) != 0) return false;
    if (is_initials(token)) return false;
    // The number of a numbered list at the start of a sentence ("1. Open").
    if (first_word && is_number_with_period(token, 3)) return false;
    // A day's ordinal before a month's name ("am 3. Oktober", "am 3. Okt.").
    if (is_number_with_period(token, 2)) {
        const std::string_view word = word_at(text, next);
        const bool period = next + word.size() < text.size() && text[next + word.size()] == '.';
        if (lists.months.count(word) != 0 || (period && lists.months.count(text.substr(next, word.size() + 1)) != 0)) {
            return false;
        }
    }
    return true;
}

}  // namespace

size_t invalid_utf8_offset(std::string_view text) {
    size_t pos = 0;
    while (pos < text.size()) {
        const CodePoint c = decode_at(text, pos);
        if (c.value == kInvalid) return pos;
        pos += c.length;
    }
    return std::string_view::npos;
}

std::vector<SentenceSpan> split_sentences(std::string_view text) {
    std::vector<SentenceSpan> sentences;
    constexpr size_t kNone = std::string_view::npos;
    size_t start = kNone;  // the first byte of the sentence being read
    size_t content_end = 0;  // just past its last character that is not white space
    const auto close = [&](size_t end) {
        if (start != kNone) sentences.push_back(SentenceSpan{start, end});
        start = kNone;
    };
    size_t pos = 0;
    while (pos < text.size()) {
        const CodePoint c = decode_at(text, pos);
        if (is_line_break(c.value)) {
            close(content_end);
            pos += c.length;
            continue;
        }
        if (is_space(c.value)) {
            pos += c.length;
            continue;
        }
        if (start == kNone) start = pos;
        if (!is_latin_end(c.value) && !is_cjk_end(c.value)) {
            pos += c.length;
            content_end = pos;
            continue;
        }
        // A run of end marks, then the closers after it.
        bool cjk = false;
        size_t run_end = pos;
        while (run_end < text.size()) {
            const CodePoint d = decode_at(text, run_end);
            if (!is_latin_end(d.value) && !is_cjk_end(d.value)) break;
            cjk = cjk || is_cjk_end(d.value);
            run_end += d.length;
        }
        const size_t after = skip_closers(text, run_end);
        bool ends = false;
        if (cjk) {
            // A fullwidth full stop between digits is a decimal point (３．１４).
            const bool decimal = c.value == 0xFF0E && run_end == pos + c.length && pos > 0 && run_end < text.size() &&
                                 is_digit(decode_at(text, run_end).value) &&
                                 is_digit(decode_at(text, codepoint_boundary_before(text, pos - 1)).value);
            ends = !decimal;
        } else if (after == text.size() || is_space(decode_at(text, after).value)) {
            ends = ends_sentence(text, start, pos, run_end, after);
        }
        pos = after;
        content_end = after;
        if (ends) close(after);
    }
    close(content_end);
    return sentences;
}

bool holds_line_break(std::string_view separator) {
    size_t pos = 0;
    while (pos < separator.size()) {
        const CodePoint c = decode_at(separator, pos);
        if (is_line_break(c.value)) return true;
        pos += c.length;
    }
    return false;
}

size_t white_space_length(std::string_view text, size_t pos) {
    if (pos >= text.size()) return 0;
    const CodePoint c = decode_at(text, pos);
    return is_space(c.value) ? c.length : 0;
}

bool ends_with_cjk_end_mark(std::string_view text) {
    uint32_t last = kInvalid;
    size_t pos = 0;
    while (pos < text.size()) {
        const CodePoint c = decode_at(text, pos);
        if (!is_closer(c.value)) last = c.value;
        pos += c.length;
    }
    return is_cjk_end(last);
}

std::string_view joining_separator(std::string_view source_separator, std::string_view previous_translation) {
    if (holds_line_break(source_separator)) return source_separator;
    return ends_with_cjk_end_mark(previous_translation) ? std::string_view() : std::string_view(" ");
}

std::vector<size_t> sentence_cut_points(std::string_view sentence) {
    std::vector<size_t> ends;
    const auto add = [&ends](size_t end) {
        if (end > 0 && (ends.empty() || ends.back() != end)) ends.push_back(end);
    };
    size_t pos = 0;
    bool in_space = false;
    while (pos < sentence.size()) {
        const CodePoint c = decode_at(sentence, pos);
        if (is_space(c.value)) {
            if (!in_space) add(pos);
            in_space = true;
        } else {
            in_space = false;
        }
        pos += c.length;
        // , ; ， ； 、
        if (c.value == ',' || c.value == ';' || c.value == 0xFF0C || c.value == 0xFF1B || c.value == 0x3001) add(pos);
    }
    add(sentence.size());
    return ends;
}

size_t codepoint_boundary_before(std::string_view text, size_t offset) {
    if (offset >= text.size()) return text.size();
    size_t back = 0;
    while (offset > 0 && back < 3 && (static_cast<unsigned char>(text[offset]) & 0xC0u) == 0x80u) {
        --offset;
        ++back;
    }
    return offset;
}

}  // namespace vesper
