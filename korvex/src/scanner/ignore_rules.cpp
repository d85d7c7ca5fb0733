#include "korvex/scanner/ignore_rules.hpp"

#include <algorithm>
#include <utility>

#include "base/utf8.hpp"

namespace korvex::scanner::ignore_rules {
namespace {

// A byte that is not part of valid UTF-8 is kept as itself, shifted past
// every code point so it can only ever equal the same stray byte.
constexpr char32_t stray_byte = 0x110000;

char32_t decode_at(std::string_view s, std::size_t i, std::size_t length) {
    const auto byte = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
    switch (length) {
        case 1: return byte(0);
        case 2: return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
        case 3: return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
        default:
            return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
    }
}

void decode_into(std::string_view s, std::u32string& out) {
    for (std::size_t i = 0; i < s.size();) {
        // Most names are ASCII: a byte below 0x80 is its own character.
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            out.push_back(static_cast<char32_t>(s[i++]));
            continue;
        }
        const base::Utf8Step step = base::next_utf8(s, i);
        if (step.valid) {
            out.push_back(decode_at(s, i, step.length));
            i += step.length;
        } else {
            out.push_back(stray_byte + static_cast<unsigned char>(s[i]));
            ++i;
        }
    }
}

char32_t fold(char32_t c) { return (c >= U'A' && c <= U'Z') ? c + 32 : c; }
char32_t other_case(char32_t c) {
    if (c >= U'A' && c <= U'Z') return c + 32;
    if (c >= U'a' && c <= U'z') return c - 32;
    return c;
}

// A path's components decoded into one buffer, so that a match allocates
// twice, not once per component. `chars` is reserved to the text's length
// first, which decoding never exceeds, so it never moves and the views made
// as it fills stay valid.
struct Components {
    std::u32string chars;
    std::vector<std::u32string_view> parts;
};

void split(std::string_view text, Components& out) {
    out.chars.reserve(text.size());
    out.parts.reserve(static_cast<std::size_t>(std::ranges::count(text, '/')) + 1);
    while (!text.empty()) {
        const std::size_t slash = text.find('/');
        const std::string_view part = text.substr(0, slash);
        if (!part.empty()) {
            const std::size_t start = out.chars.size();
            decode_into(part, out.chars);
            out.parts.emplace_back(out.chars.data() + start, out.chars.size() - start);
        }
        if (slash == std::string_view::npos) break;
        text.remove_prefix(slash + 1);
    }
}

std::unexpected<base::Error> bad(std::string message) {
    return base::fail(base::ErrorKind::invalid_input, std::move(message));
}

}  // namespace

using Token = Pattern::Token;
using Segment = Pattern::Segment;

namespace {

// Parses "[...]" starting after the "["; `i` ends just past the "]".
base::Result<Token> parse_class(std::u32string_view text, std::size_t& i, bool case_insensitive) {
    Token token(Token::Kind::klass);
    if (i < text.size() && (text[i] == U'!' || text[i] == U'^')) {
        token.negated_class = true;
        ++i;
    }
    bool first = true;
    while (i < text.size()) {
        char32_t low = text[i];
        if (low == U']' && !first) {
            ++i;
            return token;
        }
        first = false;
        if (low == U'\\' && ++i < text.size()) low = text[i];
        ++i;
        char32_t high = low;
        if (i + 1 < text.size() && text[i] == U'-' && text[i + 1] != U']') {
            high = text[i + 1];
            i += 2;
            if (high < low) return bad("invalid range in character class");
        }
        token.ranges.push_back({low, high});
        if (case_insensitive) token.ranges.push_back({other_case(low), other_case(high)});
    }
    return bad("unclosed character class");
}

base::Result<Segment> parse_segment(std::u32string_view text, bool case_insensitive) {
    if (text == U"**") return Segment{true, {}};
    Segment segment;
    for (std::size_t i = 0; i < text.size();) {
        const char32_t c = text[i++];
        if (c == U'*') {
            if (segment.tokens.empty() || segment.tokens.back().kind != Token::Kind::any_run)
                segment.tokens.push_back(Token(Token::Kind::any_run));
        } else if (c == U'?') {
            segment.tokens.push_back(Token(Token::Kind::any_one));
        } else if (c == U'[') {
            auto klass = parse_class(text, i, case_insensitive);
            if (!klass) return base::failed(klass);
            segment.tokens.push_back(std::move(*klass));
        } else {
            char32_t literal = c;
            if (c == U'\\') {
                if (i == text.size()) return bad("trailing backslash");
                literal = text[i++];
            }
            segment.tokens.push_back(Token(Token::Kind::literal, case_insensitive ? fold(literal) : literal));
        }
    }
    return segment;
}

bool class_holds(const Token& token, char32_t c) {
    bool inside = false;
    for (const auto& range : token.ranges) inside = inside || (c >= range.low && c <= range.high);
    return inside != token.negated_class;
}

bool token_matches(const Token& token, char32_t c, bool case_insensitive) {
    switch (token.kind) {
        case Token::Kind::literal: return token.literal == (case_insensitive ? fold(c) : c);
        case Token::Kind::klass: return class_holds(token, c);
        default: return true;
    }
}

// Star matching with one resume point: a later star supersedes an earlier
// one, which keeps the cost at (items x pattern) however many stars there are.
template <class Items, class Globs, class IsRun, class Fits>
bool star_match(const Items& items, const Globs& globs, IsRun is_run, Fits fits) {
    constexpr std::size_t none = static_cast<std::size_t>(-1);
    std::size_t p = 0;
    std::size_t n = 0;
    std::size_t star = none;
    std::size_t resume = 0;
    while (n < items.size()) {
        if (p < globs.size() && is_run(globs[p])) {
            star = p++;
            resume = n;
        } else if (p < globs.size() && fits(globs[p], items[n])) {
            ++p;
            ++n;
        } else if (star != none) {
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (p < globs.size() && is_run(globs[p])) ++p;
    return p == globs.size();
}

bool segment_matches(const Segment& segment, std::u32string_view name, bool case_insensitive) {
    // A glob that does not end in "*" matches only with its last token on the name's last character: most rules
    // ("*.pdf") fail there at once, without the star trying every start.
    if (!segment.tokens.empty() && segment.tokens.back().kind != Token::Kind::any_run &&
        (name.empty() || !token_matches(segment.tokens.back(), name.back(), case_insensitive)))
        return false;
    return star_match(
        name, segment.tokens, [](const Token& t) { return t.kind == Token::Kind::any_run; },
        [&](const Token& t, char32_t c) { return token_matches(t, c, case_insensitive); });
}

}  // namespace

base::Result<Pattern> Pattern::parse(std::string_view line, bool case_insensitive) {
    Pattern pattern;
    pattern.case_insensitive_ = case_insensitive;
    if (line.starts_with('!')) {
        pattern.negated_ = true;
        line.remove_prefix(1);
    }
    if (line.ends_with('/')) {
        pattern.dir_only_ = true;
        line.remove_suffix(1);
    }
    // An inner "/" ties the pattern to the root; otherwise it names the last
    // component at any depth.
    const bool anchored = line.find('/') != std::string_view::npos;
    Components parts;
    split(line, parts);
    if (parts.parts.empty()) return bad("empty pattern");
    if (!anchored) pattern.segments_.push_back(Segment{true, {}});
    for (const auto part : parts.parts) {
        auto segment = parse_segment(part, case_insensitive);
        if (!segment) return base::failed(segment);
        if (segment->globstar && !pattern.segments_.empty() && pattern.segments_.back().globstar) continue;
        pattern.segments_.push_back(std::move(*segment));
    }
    if (!case_insensitive) {
        for (const auto& segment : pattern.segments_) {
            if (segment.globstar || segment.tokens.size() <= pattern.required_.size() ||
                !std::ranges::all_of(segment.tokens, [](const Token& t) { return t.kind == Token::Kind::literal; }))
                continue;
            pattern.required_.clear();
            for (const auto& token : segment.tokens) pattern.required_.push_back(token.literal);
        }
    }
    // "/**" at the end needs at least one component below the folder.
    if (pattern.segments_.back().globstar) {
        pattern.segments_.insert(pattern.segments_.end() - 1, Segment{false, {Token(Token::Kind::any_run)}});
    }
    return pattern;
}

bool Pattern::matches(const std::vector<std::u32string_view>& components, bool is_dir) const {
    if (dir_only_ && !is_dir) return false;
    // A pattern that does not end in "**" ends on the path's last component:
    // most rules fail there at once, without trying every component.
    if (!components.empty() && !segments_.back().globstar &&
        !segment_matches(segments_.back(), components.back(), case_insensitive_))
        return false;
    if (!required_.empty() && std::ranges::find(components, std::u32string_view(required_)) == components.end())
        return false;
    return star_match(
        components, segments_, [](const Segment& s) { return s.globstar; },
        [&](const Segment& s, std::u32string_view name) { return segment_matches(s, name, case_insensitive_); });
}

RuleSet::RuleSet(std::filesystem::path root, std::vector<Pattern> patterns)
    : root_(root.lexically_normal().native()), patterns_(std::move(patterns)) {
    while (root_.ends_with('/')) root_.pop_back();
}

Verdict RuleSet::matched(const std::filesystem::path& path, bool is_dir) const {
    if (patterns_.empty()) return Verdict::none;
    std::string_view text = path.native();
    if (text == root_) return Verdict::none;
    if (text.starts_with(root_) && text.size() > root_.size() && text[root_.size()] == '/')
        text.remove_prefix(root_.size());
    // Each thread splits into buffers of its own, kept from one path to the
    // next: the walk's threads match every file, and their allocations
    // queued on the heap's locks.
    thread_local Components components;
    components.chars.clear();
    components.parts.clear();
    split(text, components);
    if (components.parts.empty()) return Verdict::none;
    for (auto rule = patterns_.rbegin(); rule != patterns_.rend(); ++rule) {
        if (rule->matches(components.parts, is_dir)) return rule->negated() ? Verdict::included : Verdict::ignored;
    }
    return Verdict::none;
}

}  // namespace korvex::scanner::ignore_rules
