// Cutting a text into sentences, and the pieces of a sentence too long for
// the model. Internal to libvesper_translate.
//
// A text is its sentences and the separators around them: the bytes before
// the first sentence, between two sentences and after the last are white
// space only (Unicode's White_Space), possibly none. A sentence never begins
// or ends with white space and never holds a line break (LF, CR, VT, FF, NEL,
// U+2028, U+2029).
#ifndef VESPER_TRANSLATE_SENTENCE_SPLIT_H
#define VESPER_TRANSLATE_SENTENCE_SPLIT_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vesper {

// The bytes [begin, end) of one sentence of a text.
struct SentenceSpan {
    size_t begin = 0;
    size_t end = 0;
};

// The offset of the first byte that does not belong to a well-formed UTF-8
// sequence (overlong forms, surrogates and code points above U+10FFFF are
// not well-formed), or std::string_view::npos for a valid text.
size_t invalid_utf8_offset(std::string_view text);

// The sentences of a text, in order. Latin, Cyrillic and Greek sentences end
// at . ! ? or … (or a run of them), and the closing quotes and brackets after
// it, when white space follows and the next word starts with an uppercase
// letter, a digit, a caseless letter (CJK, kana, Hangul), an opening quote or
// bracket or ¿ ¡, or the text ends; never after an abbreviation of
// sentence_abbreviations.txt, a single capital initial or a run of one-letter
// initials (J. R. R., e.g.), the number of a numbered list at the start of
// a sentence, or a day's ordinal before a month's name of the list (am 3.
// Oktober). 。！？．｡ and the closers after them end a sentence with no space
// needed. A line break always ends one. Any byte sequence is taken (an
// invalid sequence counts as a character of its own); nothing is allocated
// but the result.
std::vector<SentenceSpan> split_sentences(std::string_view text);

// True for the bytes of a separator that holds a line break (LF, CR, VT, FF,
// NEL, U+2028 or U+2029).
bool holds_line_break(std::string_view separator);

// The length of the white-space code point at pos (Unicode's White_Space),
// 0 when another character or nothing is there.
size_t white_space_length(std::string_view text, size_t pos);

// True when a translated sentence ends with a CJK or fullwidth end mark
// (。！？．｡), possibly followed by closing quotes or brackets: the next
// sentence then follows with no space.
bool ends_with_cjk_end_mark(std::string_view text);

// The separator put in the translation between two translated sentences for
// the source separator between them: the source's own bytes when it holds a
// line break, otherwise one space, or nothing after a translation that ends
// with a CJK or fullwidth end mark.
std::string_view joining_separator(std::string_view source_separator, std::string_view previous_translation);

// The places of a sentence where it may be cut when it is too long for the
// model, as the ends of its pieces: after each comma or semicolon (, ; ， ；
// 、) and before each run of white space. [0, ends[0]) is the first piece,
// [ends[k-1], ends[k]) the next (with the white space at its front), and the
// last end is the sentence's length.
std::vector<size_t> sentence_cut_points(std::string_view sentence);

// The offset of the code point boundary at or before offset.
size_t codepoint_boundary_before(std::string_view text, size_t offset);

}  // namespace vesper

#endif
