// The sentence splitter against the hand-written table of
// tests/fixtures/sentences/split_cases.tsv, and its helpers on small cases.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "sentence_split.h"

namespace {

// Both marks are three UTF-8 bytes long, which without_marks relies on when it steps over one.
// They carry the expected answer inside the text: stripping them gives the input, and putting them
// back around the spans must give the same string.
constexpr char kOpen[] = "\xE2\x9F\xA6";   // ⟦
constexpr char kClose[] = "\xE2\x9F\xA7";  // ⟧

// The line counts from 1 and is used only to point a failure message at its row of the table.
struct SplitCase {
    int line = 0;
    std::string language;
    std::string marked;  // the text with each sentence inside ⟦ ⟧
};

// A table row is one physical line split at tabs, so line ends and tabs inside a text are written
// as escapes. A backslash before any other character stands for that character, so two backslashes
// give one.
std::string unescape(const std::string &field) {
    std::string out;
    for (size_t k = 0; k < field.size(); ++k) {
        // A backslash that ends the field has nothing to escape and is kept as it is.
        if (field[k] != '\\' || k + 1 == field.size()) {
            out += field[k];
            continue;
        }
        const char next = field[++k];
        out += next == 'n' ? '\n' : next == 'r' ? '\r' : next == 't' ? '\t' : next;
    }
    return out;
}

// The number advances on blank and # lines too, so it matches what an editor shows. A table that
// cannot be opened gives an empty list, which the minimum size in HandWrittenCases turns into a
// failure.
std::vector<SplitCase> read_cases() {
    std::ifstream in(VESPER_SENTENCE_CASES, std::ios::binary);
    std::vector<SplitCase> cases;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        SplitCase c;
        c.line = number;
        std::string marked;
        std::getline(fields, c.language, '\t');
        std::getline(fields, marked, '\t');
        // Unescaping comes after the split at tabs, so an escaped tab cannot end the column early.
        // Columns after the second are ignored.
        c.marked = unescape(marked);
        cases.push_back(c);
    }
    return cases;
}

std::string without_marks(const std::string &marked) {
    std::string text;
    for (size_t k = 0; k < marked.size();) {
        // Near the end of the text compare looks at fewer than three bytes, which cannot equal a
        // mark, so the tail is copied byte by byte.
        if (marked.compare(k, 3, kOpen) == 0 || marked.compare(k, 3, kClose) == 0) {
            k += 3;
        } else {
            text += marked[k++];
        }
    }
    return text;
}

// The inverse of without_marks: "A. B." with the spans 0-2 and 3-5 becomes ⟦A.⟧ ⟦B.⟧. Text between
// spans is copied outside the marks, so a span that is one space too wide shows up as a
// difference.
std::string with_marks(const std::string &text, const std::vector<vesper::SentenceSpan> &sentences) {
    std::string marked;
    size_t at = 0;
    for (const vesper::SentenceSpan &s : sentences) {
        marked += text.substr(at, s.begin - at);
        marked += kOpen;
        marked += text.substr(s.begin, s.end - s.begin);
        marked += kClose;
        at = s.end;
    }
    return marked + text.substr(at);
}

TEST(SentenceSplit, HandWrittenCases) {
    const std::vector<SplitCase> cases = read_cases();
    ASSERT_GE(cases.size(), 150u) << VESPER_SENTENCE_CASES;
    std::map<std::string, int> per_language;
    for (const SplitCase &c : cases) {
        ++per_language[c.language];
        const std::string text = without_marks(c.marked);
        EXPECT_EQ(with_marks(text, vesper::split_sentences(text)), c.marked)
            << "split_cases.tsv line " << c.line << " (" << c.language << ")";
    }
    // The operator[] gives 0 for a language without rows, so a missing language fails here by
    // name.
    for (const char *language : {"en", "de", "fr", "es", "ru", "zh", "ja"}) {
        EXPECT_GE(per_language[language], 8) << language;
    }
}

// Checks properties that hold for any text, whatever the table expects. A gap may hold only space,
// tab, CR, LF and U+3000, so a row whose sentences are parted by other white space would fail
// here.
TEST(SentenceSplit, SpansAreOrderedAndFreeOfWhiteSpace) {
    for (const SplitCase &c : read_cases()) {
        const std::string text = without_marks(c.marked);
        size_t at = 0;
        for (const vesper::SentenceSpan &s : vesper::split_sentences(text)) {
            // An assertion that stops the test, because the subtraction below is unsigned and
            // would wrap if a span began before the previous one ended.
            ASSERT_LE(at, s.begin) << c.line;
            ASSERT_LT(s.begin, s.end) << c.line;
            std::string gap = text.substr(at, s.begin - at);
            // U+3000 is removed as a whole first: find_first_not_of works on single bytes, and
            // listing its three bytes there would also accept them as parts of other characters.
            for (size_t ideographic = gap.find("\xE3\x80\x80"); ideographic != std::string::npos;
                 ideographic = gap.find("\xE3\x80\x80")) {
                gap.erase(ideographic, 3);
            }
            EXPECT_EQ(gap.find_first_not_of(" \t\r\n"), std::string::npos) << c.line;
            at = s.end;
        }
    }
}

TEST(SentenceSplit, TextsWithoutSentences) {
    for (const std::string text : {"", " ", "\n\n", " \t\r\n \xE3\x80\x80 "}) {
        EXPECT_TRUE(vesper::split_sentences(text).empty()) << text;
    }
}

// Unicode's White_Space separates sentences as a space does, and its line
// breaks (VT, FF, NEL, U+2028, U+2029) end one as LF does.
TEST(SentenceSplit, UnicodeWhiteSpaceAndLineBreaks) {
    // A line break ends a sentence even without an end mark, as U+2028 does here, while the
    // no-break space after "3." leaves the German date in one sentence.
    const struct {
        std::string text;
        std::vector<std::string> sentences;
    } cases[] = {
        {"Four thousand.\xC2\xA0Nine hundred.\xE2\x80\xA9Seven.\x0BTwo.\xC2\x85One.",
         {"Four thousand.", "Nine hundred.", "Seven.", "Two.", "One."}},
        {"four thousand\xE2\x80\xA8nine hundred", {"four thousand", "nine hundred"}},
        {"a\x0C b", {"a", "b"}},
        {"\xE2\x80\x83 Ende.\xE2\x80\xAF Neu.\xE2\x81\x9F", {"Ende.", "Neu."}},  // U+2003, U+202F, U+205F
        {"am 3.\xC2\xA0Oktober kam er.", {"am 3.\xC2\xA0Oktober kam er."}},
    };
    for (const auto &c : cases) {
        std::vector<std::string> got;
        for (const vesper::SentenceSpan &span : vesper::split_sentences(c.text)) {
            got.push_back(c.text.substr(span.begin, span.end - span.begin));
        }
        EXPECT_EQ(got, c.sentences) << c.text;
    }
    EXPECT_TRUE(vesper::holds_line_break("\xC2\xA0\xE2\x80\xA8"));
    EXPECT_FALSE(vesper::holds_line_break("\xC2\xA0 \t"));
}

// C3 announces two bytes and E2 three, but neither gets them here. The cut-off pair after the line
// feed still forms a third sentence, bytes 10 to 12.
TEST(SentenceSplit, InvalidBytesAreCharactersOfTheirOwn) {
    const std::string text = "Ab\xFF. Cd\xC3.\n\xE2\x82";
    const std::vector<vesper::SentenceSpan> sentences = vesper::split_sentences(text);
    ASSERT_EQ(sentences.size(), 3u);
    EXPECT_EQ(text.substr(sentences[2].begin, sentences[2].end - sentences[2].begin), "\xE2\x82");
}

// The offset is where the malformed sequence starts, not the byte that breaks it: E4 B8 z after
// "ab" gives 2, not 4. Valid text gives npos.
TEST(SentenceSplit, InvalidUtf8Offset) {
    const struct {
        std::string text;
        size_t offset;
    } cases[] = {
        {"plain", std::string::npos},
        {"\xC3\xA9t\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80", std::string::npos},
        {"ab\xFF", 2},
        {"\x80", 0},
        {"a\xC3", 1},              // cut short
        {"a\xC0\x80", 1},          // overlong NUL
        {"a\xE0\x80\x80", 1},      // overlong
        {"a\xED\xA0\x80", 1},      // a surrogate
        {"a\xF4\x90\x80\x80", 1},  // above U+10FFFF
        {"ab\xE4\xB8z", 2},
    };
    for (const auto &c : cases) EXPECT_EQ(vesper::invalid_utf8_offset(c.text), c.offset) << c.text;
}

// A separator with a line break comes back unchanged, whatever precedes it. Otherwise it shrinks
// to one space, or to nothing after a Chinese end mark, even when a closing bracket follows that
// mark. An empty separator also becomes a space after "Hello.".
TEST(SentenceSplit, JoiningSeparator) {
    const struct {
        const char *separator;
        const char *previous;
        const char *joined;
    } cases[] = {
        {" ", "Hallo.", " "},
        {"    ", "Hallo.", " "},
        {"", "Hello.", " "},
        {"\t ", "Hello.", " "},
        {" ", "\xE4\xBD\xA0\xE5\xA5\xBD\xE3\x80\x82", ""},                // 你好。
        {"", "\xE4\xBD\xA0\xE5\xA5\xBD\xEF\xBC\x81\xE3\x80\x8D", ""},     // 你好！」
        {" ", "\xE4\xBD\xA0\xE5\xA5\xBD", " "},                           // 你好, no end mark
        {"\n", "Hallo.", "\n"},
        {" \n\n  ", "\xE4\xBD\xA0\xE5\xA5\xBD\xE3\x80\x82", " \n\n  "},
        {"\r\n", "x", "\r\n"},
        // Unicode's other line breaks are kept; its other white space is a space.
        {"\xE2\x80\xA8", "Hallo.", "\xE2\x80\xA8"},  // U+2028
        {"\xE2\x80\xA9", "Hallo.", "\xE2\x80\xA9"},  // U+2029
        {"\xC2\x85", "Hallo.", "\xC2\x85"},          // NEL
        {"\x0B", "Hallo.", "\x0B"},
        {"\x0C", "Hallo.", "\x0C"},
        {"\xC2\xA0", "Hallo.", " "},                   // NBSP
        {"\xE2\x80\xAF\xE2\x80\x83", "Hallo.", " "},  // U+202F, U+2003
    };
    for (const auto &c : cases) {
        EXPECT_EQ(vesper::joining_separator(c.separator, c.previous), c.joined) << c.separator << c.previous;
    }
}

// Cut points are byte offsets, the last being the sentence's length. A cut falls before white
// space, once per run, and directly after a comma or semicolon: "a, b; c" gives 2, 5 and 7. The
// Chinese characters take three bytes each, hence 6, 12 and 15.
TEST(SentenceSplit, CutPoints) {
    const struct {
        std::string sentence;
        std::vector<size_t> ends;
    } cases[] = {
        {"one", {3}},
        {"one two  three", {3, 7, 14}},
        {"a, b; c", {2, 5, 7}},
        {"a,b", {2, 3}},
        {"\xE4\xB8\x80\xEF\xBC\x8C\xE4\xBA\x8C\xE3\x80\x81\xE4\xB8\x89", {6, 12, 15}},  // 一，二、三
    };
    for (const auto &c : cases) EXPECT_EQ(vesper::sentence_cut_points(c.sentence), c.ends) << c.sentence;
}

}  // namespace
