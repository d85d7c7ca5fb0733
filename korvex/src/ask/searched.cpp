#include "korvex/ask/searched.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "base/ascii.hpp"
#include "velk_text/chars.hpp"
#include "velk_text/rule.hpp"

namespace korvex::ask {
namespace {

constexpr auto asking_words = std::to_array<std::string_view>({
    "are",         "is",     "was",  "were",  "about", "am",     "can",   "could", "did",  "do",    "does", "had",
    "has",         "have",   "how",  "i",     "many",  "me",     "might", "mine",  "much", "must",  "my",   "our",
    "ours",        "please", "say",  "says",  "shall", "should", "tell",  "there", "us",   "we",    "what", "what's",
    "what\u2019s", "whats",  "when", "where", "which", "who",    "whom",  "whose", "why",  "would", "you",  "your",
});

// Longest first, so that a phrase is not left half cut by a shorter one inside it.
constexpr auto asking_phrases = std::to_array<std::string_view>({
    "为什么",
    "是多少",
    "是什么",
    "怎么样",
    "告诉我",
    "我们的",
    "请问",
    "多少",
    "什么",
    "怎么",
    "哪里",
    "哪儿",
    "哪些",
    "哪个",
    "我的",
    "吗",
    "呢",
    "呀",
});

bool is_edge_mark(char32_t c) { return !velk_text::is_word_char(c) && !velk_text::is_segmented(c); }

// The word as compared: its marks at either end dropped, ASCII lower-cased.
std::string bare(std::string_view piece) {
    std::u32string chars = velk_text::to_chars(piece);
    const auto first = std::ranges::find_if_not(chars, is_edge_mark);
    const auto last = std::find_if_not(chars.rbegin(), chars.rend(), is_edge_mark).base();
    if (first >= last) return {};
    // A mark inside a word stays: "what's" is compared whole.
    return base::ascii_lower(velk_text::to_utf8(std::u32string_view(&*first, static_cast<std::size_t>(last - first))));
}

// The piece with every Chinese asking phrase cut out, cut where it stood.
std::vector<std::string> without_phrases(const std::string& piece) {
    std::string text = piece;
    for (const auto phrase : asking_phrases) {
        for (auto at = text.find(phrase); at != std::string::npos; at = text.find(phrase, at))
            text.replace(at, phrase.size(), " ");
    }
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = std::min(text.find(' ', start), text.size());
        if (end > start) parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// The pieces of the text between runs of white space.
std::vector<std::string> pieces_of(std::string_view text) {
    std::vector<std::string> pieces;
    std::u32string piece;
    for (const char32_t c : velk_text::to_chars(text)) {
        if (!velk_text::is_space(c)) {
            piece += c;
            continue;
        }
        if (!piece.empty()) pieces.push_back(velk_text::to_utf8(piece));
        piece.clear();
    }
    if (!piece.empty()) pieces.push_back(velk_text::to_utf8(piece));
    return pieces;
}

}  // namespace

std::string searched_words(std::string_view question) {
    std::string kept;
    for (const auto& piece : pieces_of(question)) {
        if (std::ranges::find(asking_words, bare(piece)) != asking_words.end()) continue;
        for (const auto& part : without_phrases(piece)) {
            if (bare(part).empty()) continue;
            if (!kept.empty()) kept += ' ';
            kept += part;
        }
    }
    return kept.empty() ? velk_text::trim_space(question) : kept;
}

}  // namespace korvex::ask
