#pragma once
// The pattern dialect of the paper readers (receipts, identity papers), run
// over text from the person's files. Unicode-aware: \d is any decimal digit
// (\p{Nd}), \s any White_Space character, \b a Unicode word boundary, and (?i)
// folds case, in classes and in (?i:...) groups too. Alternation is
// leftmost-first, ^ and $ hold only at the ends of the subject, and `.` is
// anything but a line feed.
//
// A pattern with \b, \B, \w, \W or look-around runs on PCRE2 (JIT, with a
// match limit: a search that reaches it finds nothing); every other pattern
// runs on RE2, linear in the subject. Patterns are fixed text, so one that
// does not compile stops the process. A compiled pattern may be matched from
// any number of threads at once.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvex::enricher::patterns {

// One match: groups[0] is the whole match, groups[i] capture group i, absent
// when that group was left out of the match. The views point into the subject.
struct Match {
    std::vector<std::optional<std::string_view>> groups;

    // Absent past the last group as well.
    std::optional<std::string_view> group(std::size_t index) const;
    // The group read as an unsigned decimal in ASCII digits; 0 when it is
    // absent or does not read (digits of other scripts match \d but read as 0).
    unsigned number(std::size_t index) const;
};

class Pattern {
public:
    explicit Pattern(std::string_view source);
    ~Pattern();
    Pattern(Pattern&&) noexcept;
    Pattern& operator=(Pattern&&) noexcept;

    // The leftmost match anywhere in `subject`.
    std::optional<Match> first_match(std::string_view subject) const;
    // Whether there is a match anywhere, without collecting groups.
    bool found_in(std::string_view subject) const;

    std::string_view source() const;

private:
    struct Compiled;
    std::unique_ptr<const Compiled> compiled_;
};

// A reader's pattern list, in its order.
std::vector<Pattern> compile_all(std::span<const std::string_view> sources);

// A reader's fixed list, compiled on first use: a function-local static is
// made once even when the first readings race.
template <const auto& sources>
std::span<const Pattern> compiled() {
    static const std::vector<Pattern> list = compile_all(sources);
    return list;
}

// The first pattern of `list` with a match in `subject`, and that match.
struct ListMatch {
    std::size_t pattern;
    Match match;
};
std::optional<ListMatch> first_in(std::span<const Pattern> list, std::string_view subject);

}  // namespace korvex::enricher::patterns
