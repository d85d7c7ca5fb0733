#include "velk_text/snippet.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include <re2/re2.h>
#include <unicode/utf8.h>

#include "velk_text/chars.hpp"
#include "velk_text/rule.hpp"

namespace velk_text {
namespace {

struct Span {
    std::size_t begin;
    std::size_t end;
};

// What a character is compared by: the lower-case mapping of its fold, at
// most three characters (zero-padded), kept by value so that the 60,000
// characters of a head cost no allocations.
struct CharKey {
    std::array<char32_t, 3> chars{};
    bool operator==(const CharKey&) const = default;
};

struct CharKeyHash {
    std::size_t operator()(const CharKey& key) const noexcept {
        return std::hash<std::u32string_view>{}(std::u32string_view(key.chars.data(), key.chars.size()));
    }
};

CharKey key_of(char32_t c) {
    CharKey key;
    if (c < 0x80) {
        key.chars[0] = c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
        return key;
    }
    const std::u32string mapped = lower(fold(c));
    std::copy_n(mapped.begin(), std::min(mapped.size(), key.chars.size()), key.chars.begin());
    return key;
}

// The text with runs of white space as one space and the ends trimmed,
// decoded and keyed only as far as the scan reads: the first hit fixes the window, so a
// search's snippets mostly read a little of each text, not its whole head.
class Collapsed {
  public:
    explicit Collapsed(std::string_view text) : text_(text) {}

    // Whether character i exists, reading up to it.
    bool has(std::size_t i) {
        while (chars_.size() <= i && read_one()) {
        }
        return i < chars_.size();
    }
    std::size_t length() {
        while (read_one()) {
        }
        return chars_.size();
    }
    std::u32string_view chars() const { return chars_; }
    const CharKey& key(std::size_t i) const { return keys_[i]; }

    // Whether a read found the text's end: what was answered may then depend
    // on how the text goes on.
    bool ended() const { return ended_; }

private:
    // Appends the next kept character (and a space a run of them stood for).
    bool read_one() {
        while (at_ < text_.size()) {
            const char32_t c = next_char(text_, at_);
            if (is_space(c)) {
                pending_space_ = !chars_.empty();
                continue;
            }
            if (pending_space_) push(U' ');
            pending_space_ = false;
            push(c);
            return true;
        }
        ended_ = true;
        return false;
    }
    void push(char32_t c) {
        chars_.push_back(c);
        keys_.push_back(key_of(c));
    }

    std::string_view text_;
    std::size_t at_ = 0;
    bool pending_space_ = false;
    bool ended_ = false;
    std::u32string chars_;
    std::vector<CharKey> keys_;
};

// The query's terms, longest first (stable), as character keys, with an
// index from a term's first key to the terms that start with it.
class TermSet {
  public:
    explicit TermSet(std::string_view query) {
        for (const std::string& term : terms(query)) {
            std::vector<CharKey> keys;
            const std::u32string chars = to_chars(term);
            for (char32_t c : chars) keys.push_back(key_of(c));
            terms_.push_back({std::move(keys), is_word_char(chars.front()), is_word_char(chars.back())});
        }
        std::stable_sort(terms_.begin(), terms_.end(),
                         [](const Term& a, const Term& b) { return a.keys.size() > b.keys.size(); });
        for (std::size_t i = 0; i < terms_.size(); ++i) {
            by_first_key_[terms_[i].keys.front()].push_back(i);
            first_chars_ |= bloom_bit(terms_[i].keys.front());
        }
    }

    // The length of the longest term accepted at q, or 0. Word edges are
    // looked up only where a term's characters match.
    // `text` has character q.
    std::size_t accepted_at(Collapsed& text, std::size_t q, bool prefix) const {
        if ((first_chars_ & bloom_bit(text.key(q))) == 0) return 0;
        const auto found = by_first_key_.find(text.key(q));
        if (found == by_first_key_.end()) return 0;
        for (std::size_t index : found->second) {
            const Term& term = terms_[index];
            const std::size_t r = term.keys.size();
            if (!text.has(q + r - 1)) continue;
            bool equal = true;
            for (std::size_t k = 0; k < r && equal; ++k) equal = term.keys[k] == text.key(q + k);
            if (!equal) continue;
            if (term.starts_with_word_char && q > 0 && is_word_char(text.chars()[q - 1])) continue;
            if (!prefix && term.ends_with_word_char && text.has(q + r) && is_word_char(text.chars()[q + r])) continue;
            return r;
        }
        return 0;
    }

  private:
    struct Term {
        std::vector<CharKey> keys;
        bool starts_with_word_char;
        bool ends_with_word_char;
    };
    std::vector<Term> terms_;
    std::unordered_map<CharKey, std::vector<std::size_t>, CharKeyHash> by_first_key_;
    // Most positions start no term: a one-word filter spares them the hash.
    std::uint64_t first_chars_ = 0;

    static std::uint64_t bloom_bit(const CharKey& key) { return std::uint64_t{1} << (key.chars[0] % 64); }
};

std::size_t saturating_sub(std::size_t a, std::size_t b) { return a > b ? a - b : 0; }
std::size_t saturating_add(std::size_t a, std::size_t b) { return b > SIZE_MAX - a ? SIZE_MAX : a + b; }

// Whether the eight bytes at `at` are ASCII.
bool ascii_word_at(const std::uint8_t* bytes, std::int64_t at) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes + at, 8);
    return (word & 0x8080808080808080ULL) == 0;
}

// Byte offset of the character `count` characters after `from` (or the end).
// Eight ASCII bytes are eight characters: mostly ASCII, a head of 60,000
// characters is walked a word at a time.
std::size_t forward_chars(std::string_view text, std::size_t from, std::size_t count) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    auto i = static_cast<std::int64_t>(from);
    const auto length = static_cast<std::int64_t>(text.size());
    while (count > 0 && i < length) {
        if (count >= 8 && i + 8 <= length && ascii_word_at(bytes, i)) {
            i += 8;
            count -= 8;
            continue;
        }
        U8_FWD_1(bytes, i, length);
        --count;
    }
    return static_cast<std::size_t>(i);
}

// Byte offset of the character `count` characters before `from` (or 0).
std::size_t back_chars(std::string_view text, std::size_t from, std::size_t count) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    auto i = static_cast<std::int64_t>(from);
    for (; count > 0 && i > 0; --count) U8_BACK_1(bytes, 0, i);
    return static_cast<std::size_t>(i);
}

// The first raw, case-insensitive occurrence of any term in `text`, as a byte
// offset; none without terms or when the alternation cannot be built.
std::optional<std::size_t> first_raw_occurrence(std::string_view text, std::string_view query) {
    std::string pattern;
    for (const std::string& term : terms(query)) {
        if (!pattern.empty()) pattern.push_back('|');
        pattern += RE2::QuoteMeta(term);
    }
    if (pattern.empty()) return std::nullopt;
    RE2::Options options;
    options.set_case_sensitive(false);
    options.set_log_errors(false);
    const RE2 alternation(pattern, options);
    if (!alternation.ok()) return std::nullopt;
    re2::StringPiece match;
    if (!alternation.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, &match, 1)) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(match.data() - text.data());
}

bool holds(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// line_of over `collapsed`, read only as far as the window needs; `found`
// tells whether a term was.
std::string line_in(Collapsed& collapsed, std::string_view query, const SnippetStyle& style, bool& found) {
    // Hits never overlap; once the first fixes the window, later ones matter
    // only up to its end. The text is read no further than the window needs.
    const TermSet term_set(query);
    std::vector<Span> hits;
    std::size_t start = 0;
    std::size_t end = std::numeric_limits<std::size_t>::max();
    for (std::size_t q = 0; collapsed.has(q) && (hits.empty() || q < end);) {
        const std::size_t r = term_set.accepted_at(collapsed, q, style.prefix);
        if (r == 0) {
            ++q;
            continue;
        }
        if (hits.empty()) {
            start = saturating_sub(q, style.lead);
            // Near the end the window starts earlier, so it stays full.
            if (!collapsed.has(saturating_add(start, style.width - 1))) {
                start = std::min(start, saturating_sub(collapsed.length(), style.width));
            }
            collapsed.has(saturating_add(start, style.width));  // the window, and whether text follows it
            end = std::min(start + style.width, collapsed.chars().size());
        }
        hits.push_back({q, q + r});
        q += r;
    }
    if (hits.empty()) {
        collapsed.has(style.width);
        end = std::min(style.width, collapsed.chars().size());
    }
    found = !hits.empty();
    const std::u32string_view chars = collapsed.chars();
    const std::size_t length = chars.size();

    std::string out;
    if (start > 0) out += style.ellipsis;
    std::size_t at = start;
    for (const Span& hit : hits) {
        if (hit.begin < start || hit.end > end) continue;
        out += to_utf8(chars.substr(at, hit.begin - at));
        out += style.open;
        out += to_utf8(chars.substr(hit.begin, hit.end - hit.begin));
        out += style.close;
        at = hit.end;
    }
    out += to_utf8(chars.substr(at, end - at));
    if (start + style.width < length) out += style.ellipsis;
    return out;
}

// Eight bytes at a time: a search reads heads of some 60,000 bytes.
bool is_ascii(std::string_view text) {
    std::uint64_t high = 0;
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, text.data() + i, 8);
        high |= word;
    }
    for (; i < text.size(); ++i) high |= static_cast<unsigned char>(text[i]);
    return (high & 0x8080808080808080ULL) == 0;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// A text's characters, a byte each, as the terms' ASCII keys are looked for
// in them: an ASCII character lowered, another whose key is one ASCII
// character as that character, any other as a byte no key holds. For a text
// that is not ASCII (an ASCII one is its bytes lowered): it costs a key for
// each character outside ASCII it holds, where the character scan would key
// every character it reads, and is made only as far as a search reads.
class KeyBytes {
public:
    explicit KeyBytes(std::string_view text) : text_(text) {}

    const std::string& bytes() const { return bytes_; }
    bool ended() const { return at_ >= text_.size(); }
    // Keys up to `count` more characters.
    void extend(std::size_t count) {
        for (; count > 0 && at_ < text_.size(); --count) {
            const char32_t c = next_char(text_, at_);
            if (c < 0x80) {
                bytes_.push_back(ascii_lower(static_cast<char>(c)));
                continue;
            }
            auto [held, added] = keyed_.try_emplace(c, other_char);
            if (added) {
                const CharKey key = key_of(c);
                if (key.chars[0] < 0x80 && key.chars[1] == 0) {
                    held->second = static_cast<char>(key.chars[0]);
                } else if (is_space(c)) {
                    held->second = other_space;
                }
            }
            bytes_.push_back(held->second);
        }
    }
    // Where character i starts in the text, decoded as the scan decodes it.
    std::size_t start_of(std::size_t i) const {
        std::size_t at = 0;
        for (std::size_t k = 0; k < i && at < text_.size(); ++k) next_char(text_, at);
        return at;
    }
    // For a character keyed already.
    bool space_at(std::size_t i) const {
        const auto byte = static_cast<unsigned char>(bytes_[i]);
        return byte == static_cast<unsigned char>(other_space) || (byte < 0x80 && is_space(byte));
    }

private:
    static constexpr char other_char = '\x80';
    static constexpr char other_space = '\x81';
    std::string_view text_;
    std::size_t at_ = 0;
    std::string bytes_;
    std::unordered_map<char32_t, char> keyed_;  // a text repeats few characters outside ASCII
};

// The query's terms as the bytes of their keys, for a search by bytes: a
// term whose keys are not single ASCII characters stands as none. None when
// the bytes cannot tell: a term with white space, which the text may hold as
// another run.
std::optional<std::vector<std::optional<std::string>>> term_bytes(std::string_view query) {
    std::vector<std::optional<std::string>> all;
    for (const std::string& term : terms(query)) {
        std::string keys;
        bool ascii_keys = true;
        for (char32_t c : to_chars(term)) {
            const CharKey key = key_of(c);
            if (key.chars[0] >= 0x80 || key.chars[1] != 0) {
                ascii_keys = false;
                break;
            }
            keys.push_back(static_cast<char>(key.chars[0]));
        }
        if (ascii_keys &&
            std::any_of(keys.begin(), keys.end(), [](char c) { return is_space(static_cast<unsigned char>(c)); })) {
            return std::nullopt;
        }
        all.push_back(ascii_keys ? std::optional(std::move(keys)) : std::nullopt);
    }
    return all;
}

// Bytes keyed or lowered at a time while a term is looked for: the first
// hit mostly stands early, so most of a long head is never read.
constexpr std::size_t search_piece = 4096;

// The first character where a term's keys stand in the key bytes of a text
// that is not ASCII (whole word or not): no hit starts before it; npos when
// none does. None when a term's keys are not single ASCII characters: the
// bytes cannot tell.
std::optional<std::size_t> first_term_bytes(KeyBytes& text, std::span<const std::optional<std::string>> terms) {
    std::size_t longest = 0;
    for (const auto& keys : terms) {
        if (!keys) return std::nullopt;
        longest = std::max(longest, keys->size());
    }
    if (longest == 0) return std::string::npos;
    // Every term starting before `searched` was looked for.
    for (std::size_t searched = 0;;) {
        text.extend(search_piece);
        const std::string& bytes = text.bytes();
        // Past this a longer term may stand that is not keyed whole yet.
        const std::size_t whole_before = text.ended() ? bytes.size() : saturating_sub(bytes.size(), longest - 1);
        std::size_t first = std::string::npos;
        for (const auto& keys : terms) {
            if (!keys->empty()) first = std::min(first, bytes.find(*keys, searched));
        }
        if (first < whole_before) return first;
        if (text.ended()) return std::string::npos;
        searched = whole_before;
    }
}

// first_term_bytes for an ASCII text, lowered a piece at a time; a term
// whose keys are not ASCII cannot stand in it.
std::size_t first_ascii_term(std::string_view text, std::span<const std::optional<std::string>> terms) {
    constexpr std::size_t piece = search_piece;
    std::size_t longest = 0;
    for (const auto& keys : terms) longest = std::max(longest, keys ? keys->size() : 0);
    if (longest == 0) return std::string::npos;
    std::string lowered;
    for (std::size_t from = 0; from < text.size(); from += piece) {
        // A term starting in this piece is whole in it and the bytes after.
        const std::string_view read = text.substr(from, piece + longest - 1);
        lowered.resize(read.size());
        std::transform(read.begin(), read.end(), lowered.begin(), ascii_lower);
        std::size_t first = std::string::npos;
        for (const auto& keys : terms) {
            if (keys && !keys->empty()) first = std::min(first, lowered.find(*keys));
        }
        // One starting past the piece is the next piece's, where an earlier one may stand.
        if (first < piece) return from + first;
    }
    return std::string::npos;
}

// A character before `at` other than white space, with at least `chars`
// such characters from it to `at`; 0 when there is none.
template <class SpaceAt>
std::size_t back_past(std::size_t at, std::size_t chars, SpaceAt&& space_at) {
    std::size_t seen = 0;
    for (std::size_t i = at; i > 0; --i) {
        if (space_at(i - 1)) continue;
        if (++seen >= chars) return i - 1;
    }
    return 0;
}

// The line of a text without hits: its first `width` characters collapsed,
// read no further than the character after them.
std::string start_line(std::string_view text, const SnippetStyle& style) {
    std::size_t kept = 0;
    bool pending_space = false;
    std::size_t end = 0;
    while (end < text.size() && kept <= style.width) {
        if (is_space(next_char(text, end))) {
            pending_space = kept > 0;
            continue;
        }
        kept += pending_space ? 2 : 1;
        pending_space = false;
    }
    return line_of(text.substr(0, end), "", style);
}

// line_of, with a long text read by characters only from shortly before the
// first place a term's keys stand as bytes. From a character other than
// white space, the rest collapses as it does within the whole text; backed
// past the width and the lead, the window and both ellipses stay the same.
std::string first_line(std::string_view text, std::string_view query, const SnippetStyle& style) {
    if (text.size() <= style.width * 4) return line_of(text, query, style);
    const auto terms = term_bytes(query);
    if (!terms) return line_of(text, query, style);
    const std::size_t back = saturating_add(std::max(style.lead, style.width), 2);
    std::size_t from = 0;
    // An ASCII text is its own key bytes, but lowered.
    if (is_ascii(text)) {
        const std::size_t first = first_ascii_term(text, *terms);
        if (first == std::string::npos) return start_line(text, style);
        from = back_past(first, back, [&](std::size_t i) { return is_space(static_cast<unsigned char>(text[i])); });
    } else {
        KeyBytes keys(text);
        const std::optional<std::size_t> found = first_term_bytes(keys, *terms);
        if (!found) return line_of(text, query, style);
        if (*found == std::string::npos) return start_line(text, style);
        from = back_past(*found, back, [&](std::size_t i) { return keys.space_at(i); });
        from = from == 0 ? 0 : keys.start_of(from);
    }
    if (from == 0) return line_of(text, query, style);
    Collapsed rest(text.substr(from));
    bool hit = false;
    std::string line = line_in(rest, query, style, hit);
    // Bytes that never stand as a term: the line is the text's start.
    return hit ? line : start_line(text, style);
}

}  // namespace

std::string line_of(std::string_view text, std::string_view query, const SnippetStyle& style) {
    Collapsed collapsed(text);
    bool hit = false;
    return line_in(collapsed, query, style, hit);
}

std::optional<std::string> line_of_head(std::string_view head, std::string_view query, const SnippetStyle& style) {
    Collapsed collapsed(head);
    bool hit = false;
    std::string line = line_in(collapsed, query, style, hit);
    if (collapsed.ended()) return std::nullopt;
    return line;
}

std::string snippet(std::string_view text, std::string_view query, const SnippetStyle& style) {
    // No more bytes than the head has characters: the whole text is the head.
    if (text.size() <= snippet_head_chars) return first_line(text, query, style);
    const std::size_t head_end = forward_chars(text, 0, snippet_head_chars);
    if (head_end == text.size()) return first_line(text, query, style);

    std::string head_line = first_line(text.substr(0, head_end), query, style);
    if (holds(head_line, style.open)) return head_line;

    const std::string_view rest = text.substr(head_end);
    const std::optional<std::size_t> m = first_raw_occurrence(rest, query);
    if (!m) return head_line;
    const std::size_t window_begin = back_chars(rest, *m, saturating_add(style.lead, 1));
    const std::size_t window_end = forward_chars(rest, *m, saturating_add(style.width, snippet_tail_slack));
    std::string deeper = line_of(rest.substr(window_begin, window_end - window_begin), query, style);
    if (!holds(deeper, style.open)) return head_line;
    if (deeper.starts_with(style.ellipsis)) return deeper;
    return style.ellipsis + deeper;
}

}  // namespace velk_text
