#pragma once
// The text rule: the one way text is cut into words, both when the full-text
// indexes are written and when a question becomes a full-text query.
//
// SQLite's unicode61 tokenizer splits words at spaces and punctuation only, so
// it cannot see the words of scripts written without spaces. Every character
// of such a script is therefore set apart by spaces, in the index and in the
// query alike, and a run of them is found as a phrase of one-character tokens.
// Changing fold, segment or the list of scripts changes the rule's version
// (the index rewrites its entries when the version it stored is older).
//
// Text is UTF-8; malformed bytes read as U+FFFD. Nothing here fails, and
// everything may run on any number of threads.

#include <string>
#include <string_view>
#include <vector>

namespace velk_text {

// Its Normalization Form KC when that is one character, else c: full-width
// letters become ASCII, half-width katakana full-width, ① becomes 1; ﬁ and ½
// stay. Case is kept.
char32_t fold(char32_t c);

// Every character folded, then replaced by its full lower-case mapping.
std::string fold_text(std::string_view text);

// Whether c (unfolded) is of a script written without spaces: Han, Hiragana,
// Katakana, Hangul, Thai, Lao, Khmer or Myanmar (the Script property, not
// Script_Extensions).
bool is_segmented(char32_t c);

// Whether the fold of c is a letter, number or mark outside those scripts.
bool is_word_char(char32_t c);

// The text folded, with every character of an unspaced script set apart by a
// space on each side. Nothing else changes, case included.
std::string segment(std::string_view text);

// The query's terms in order: the pieces between runs of white space, each
// folded with its double quotes dropped, kept when it holds a letter or number
// and is not (exactly) a term already kept. Quotes are dropped after folding,
// so a full-width quote mark goes too.
std::vector<std::string> terms(std::string_view query);

// One term as a quoted FTS5 phrase: segmented, its pieces joined by one space.
// Any double quote is doubled and NUL (which ends an FTS5 string) separates
// pieces, so the phrase is valid FTS5 whatever the term holds.
std::string phrase(std::string_view term);

// The phrases of the query's terms joined by " AND "; empty without terms.
// Never a prefix mark, NEAR, OR or parentheses.
std::string match_expr(std::string_view query);

}  // namespace velk_text
