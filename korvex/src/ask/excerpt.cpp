#include "korvex/ask/excerpt.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "velk_text/chars.hpp"
#include "velk_text/rule.hpp"

namespace korvex::ask {
namespace {

// How far a passage's end may move out to reach a word edge before it moves in.
constexpr std::size_t edge_slack_chars = 40;

struct Span {
    std::size_t begin;
    std::size_t end;
};

// What a character is compared by: the first character of its folded lower case.
char32_t key_of(char32_t c) {
    const std::u32string lowered = velk_text::lower(velk_text::fold(c));
    return lowered.empty() ? c : lowered.front();
}

// The text with runs of white space as one space, the ends trimmed, and the
// key of every character beside it.
struct Collapsed {
    std::u32string chars;
    std::u32string keys;

    explicit Collapsed(std::string_view text) {
        bool gap = false;
        for (const char32_t c : velk_text::to_chars(text)) {
            if (velk_text::is_space(c)) {
                gap = !chars.empty();
                continue;
            }
            if (gap) push(U' ');
            gap = false;
            push(c);
        }
    }
    void push(char32_t c) {
        chars.push_back(c);
        keys.push_back(key_of(c));
    }

    // Whether a passage may begin or end before character i.
    bool is_edge(std::size_t i) const {
        if (i == 0 || i >= chars.size()) return true;
        const char32_t before = chars[i - 1];
        const char32_t after = chars[i];
        return before == U' ' || after == U' ' || velk_text::is_segmented(before) || velk_text::is_segmented(after);
    }

    // The first place the word stands, through the end of the text's word there.
    std::optional<Span> find(const std::u32string& word) const {
        const bool anywhere = velk_text::is_segmented(word.front());
        for (std::size_t at = keys.find(word); at != std::u32string::npos; at = keys.find(word, at + 1)) {
            if (!anywhere && at > 0 && velk_text::is_word_char(chars[at - 1])) continue;
            std::size_t end = at + word.size();
            if (velk_text::is_word_char(word.back()))
                while (end < chars.size() && velk_text::is_word_char(chars[end])) ++end;
            return Span{at, end};
        }
        return std::nullopt;
    }

    // `from` moved out to a word edge, within the slack, else in towards `limit`.
    std::size_t begin_at_edge(std::size_t from, std::size_t limit) const {
        for (std::size_t at = from, moved = 0; moved <= edge_slack_chars; --at, ++moved) {
            if (is_edge(at)) return at;
            if (at == 0) break;
        }
        std::size_t at = from;
        while (at < limit && !is_edge(at)) ++at;
        return at;
    }
    std::size_t end_at_edge(std::size_t from, std::size_t limit) const {
        for (std::size_t at = from, moved = 0; moved <= edge_slack_chars && at <= chars.size(); ++at, ++moved)
            if (is_edge(at)) return at;
        std::size_t at = from;
        while (at > limit && !is_edge(at)) --at;
        return at;
    }

    // The first characters, back to the last word edge among them; one word
    // longer than all of them is cut, as nothing else can be given of it.
    Span opening() const {
        const std::size_t to = std::min(chars.size(), 2 * excerpt_context_chars);
        std::size_t end = to;
        while (end > 0 && !is_edge(end)) --end;
        while (end > 0 && chars[end - 1] == U' ') --end;
        return {0, end > 0 ? end : to};
    }

    // The span around `word`, its ends at word edges and off white space.
    Span around(Span word) const {
        const std::size_t from = word.begin > excerpt_context_chars ? word.begin - excerpt_context_chars : 0;
        const std::size_t to = std::min(chars.size(), word.end + excerpt_context_chars);
        Span span{begin_at_edge(from, word.begin), end_at_edge(to, word.end)};
        while (span.begin < span.end && chars[span.begin] == U' ') ++span.begin;
        while (span.end > span.begin && chars[span.end - 1] == U' ') --span.end;
        return span;
    }
};

// The word as keys, without the marks a question leaves around it ("rent?").
std::u32string word_keys(std::string_view word) {
    const auto is_mark = [](char32_t c) { return !velk_text::is_word_char(c) && !velk_text::is_segmented(c); };
    std::u32string chars = velk_text::to_chars(word);
    const auto first = std::ranges::find_if_not(chars, is_mark);
    const auto last = std::find_if_not(chars.rbegin(), chars.rend(), is_mark).base();
    std::u32string keys;
    for (auto c = first; c < last; ++c) keys.push_back(key_of(*c));
    return keys;
}

std::vector<Span> merged(std::vector<Span> spans) {
    std::ranges::sort(spans, {}, &Span::begin);
    std::vector<Span> out;
    for (const Span& span : spans) {
        if (!out.empty() && span.begin <= out.back().end + 1) {
            out.back().end = std::max(out.back().end, span.end);
            continue;
        }
        out.push_back(span);
    }
    return out;
}

}  // namespace

std::string excerpt(std::string_view text, std::span<const std::string> words, std::size_t most_chars) {
    const Collapsed collapsed(text);
    if (collapsed.chars.empty()) return {};
    std::vector<Span> spans;
    std::size_t given = 0;
    for (const auto& word : words) {
        if (given >= most_chars) break;
        const std::u32string keys = word_keys(word);
        if (keys.empty()) continue;
        const auto found = collapsed.find(keys);
        if (!found) continue;
        spans.push_back(collapsed.around(*found));
        given += spans.back().end - spans.back().begin;
    }
    if (spans.empty()) spans.push_back(collapsed.opening());
    std::string out;
    for (const Span& span : merged(std::move(spans))) {
        if (!out.empty()) out += " ... ";
        out += velk_text::to_utf8(std::u32string_view(collapsed.chars).substr(span.begin, span.end - span.begin));
    }
    return out;
}

}  // namespace korvex::ask
