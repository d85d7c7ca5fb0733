/*
 * Holds the added tokens and cuts a text into segments around them. add appends entries, and
 * by_content_ maps each content to its index there, not to its id. refresh turns the entries into
 * two tries, one for raw and one for normalized tokens, and split walks a text over one of them.
 * split finds only what the last refresh built, so refresh has to follow add.
 */
#include "vector/tokenizer_added.hpp"

#include <algorithm>

#include "vector/tokenizer_unicode.hpp"

namespace korvex::vector::tokenizer {

namespace {

// Steps back over UTF-8 continuation bytes (10xxxxxx) to the first byte of the character that ends
// at `at`: for "é" (0xC3 0xA9) and at 2, start goes from 1 to 0.
bool letter_or_digit_before(std::string_view text, std::size_t at) {
    if (at == 0) return false;
    std::size_t start = at - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) --start;
    return is_alphanumeric(char_at(text, start).value);
}

bool letter_or_digit_at(std::string_view text, std::size_t at) {
    return at < text.size() && is_alphanumeric(char_at(text, at).value);
}

// Where the run of whitespace that ends at `at` begins.
std::size_t whitespace_start_before(std::string_view text, std::size_t at) {
    while (at > 0) {
        std::size_t start = at - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) --start;
        if (!is_whitespace(char_at(text, start).value)) break;
        at = start;
    }
    return at;
}

std::size_t whitespace_end_after(std::string_view text, std::size_t at) {
    while (at < text.size()) {
        const Char c = char_at(text, at);
        if (!is_whitespace(c.value)) break;
        at += c.length;
    }
    return at;
}

}  // namespace

std::optional<std::uint32_t> AddedVocabulary::id_of(std::string_view content) const {
    const auto it = by_content_.find(content);
    if (it == by_content_.end()) return std::nullopt;
    return entries_[it->second].token.id;
}

void AddedVocabulary::add(const AddedToken& token, std::uint32_t id) {
    if (token.content.empty()) return;
    if (const auto it = by_content_.find(token.content); it != by_content_.end()) {
        // The id passed in is dropped here: the first id stays, and special can only turn on.
        entries_[it->second].added.special = entries_[it->second].added.special || token.special;
        return;
    }
    // Done before push_back, so that size() is the index the new entry gets.
    by_content_.emplace(token.content, static_cast<std::uint32_t>(entries_.size()));
    entries_.push_back({token, {token.content, id}});
    id_end_ = std::max(id_end_, id + 1);
}

void AddedVocabulary::refresh(const Normalizer* normalizer) {
    std::vector<std::pair<std::string, std::uint32_t>> raw;
    std::vector<std::pair<std::string, std::uint32_t>> normalized;
    for (std::uint32_t i = 0; i < entries_.size(); ++i) {
        const AddedToken& added = entries_[i].added;
        if (!added.normalized) {
            raw.emplace_back(added.content, i);
            continue;
        }
        std::string content = added.content;
        // normalize works on content in place, so a failure puts the original back.
        if (normalizer != nullptr && normalizer->normalize(content)) content = added.content;
        normalized.emplace_back(std::move(content), i);
    }
    // The trie keeps the last of equal keys; the first token added should win.
    std::reverse(raw.begin(), raw.end());
    std::reverse(normalized.begin(), normalized.end());
    raw_ = ByteTrie(std::move(raw));
    normalized_ = ByteTrie(std::move(normalized));
}

void AddedVocabulary::split(std::string_view text, bool normalized, std::vector<Segment>& out) const {
    const ByteTrie& trie = normalized ? normalized_ : raw_;
    std::size_t kept_until = 0;  // text before this is in out already
    for (std::size_t at = 0; !trie.empty() && at < text.size();) {
        std::size_t length = 0;
        std::uint32_t entry = 0;
        // Each call overwrites the last, so the final match reported is kept; longest first relies
        // on prefixes reporting lengths in growing order.
        trie.prefixes(text.substr(at), [&](std::size_t found, std::uint32_t value) {
            length = found;
            entry = value;
        });
        if (length == 0) {
            ++at;
            continue;
        }
        const AddedToken& added = entries_[entry].added;
        std::size_t begin = at;
        std::size_t end = at + length;
        at = end;
        // at is already past the match, so a rejected one is skipped whole and stays with the
        // plain text around it: a single_word token "cat" is not cut out of "cats".
        if (added.single_word && (letter_or_digit_before(text, begin) || letter_or_digit_at(text, end))) continue;
        // Spaces an earlier token took are not taken twice.
        if (added.lstrip) begin = std::max(whitespace_start_before(text, begin), kept_until);
        if (added.rstrip) end = whitespace_end_after(text, end);
        if (kept_until < begin) out.push_back({kept_until, begin, std::nullopt});
        out.push_back({begin, end, entry});
        kept_until = end;
        at = end;
    }
    // An empty text still gives one segment, {0, 0}; a text that ends in a token gets no empty
    // tail.
    if (kept_until < text.size() || text.empty()) out.push_back({kept_until, text.size(), std::nullopt});
}

}  // namespace korvex::vector::tokenizer
