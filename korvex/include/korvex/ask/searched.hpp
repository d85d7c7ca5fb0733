#pragma once
// What of a question the file search is asked with. A question carries words
// that only make it a question ("how much is my ...", "what does ... say
// about"); they stand in no file, so under the words arm's rule, where a word
// no file holds weighs the most, they would sink every file that holds the
// question's content. They are left out before the search; every other word,
// time words included, stays as typed.

#include <string>
#include <string_view>

namespace korvex::ask {

// The question without its asking words: English question words, helping
// verbs and the asker's pronouns, compared in ASCII lower case with the
// punctuation around them dropped ("how much is my monthly rent?" -> "monthly
// rent?"), and the Chinese question phrases ("我的月租是多少" -> "月租"). The
// remaining pieces are joined by one space. A question of asking words only
// is kept whole, so it still searches for something.
std::string searched_words(std::string_view question);

}  // namespace korvex::ask
