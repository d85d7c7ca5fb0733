#pragma once
// A gitignore-format matcher of our own: patterns are compiled once into
// component tokens and matched without backtracking blow-up, so a hostile
// name or a pattern full of "**" costs at most (pattern x path) steps.
//
// Rules follow the gitignore format: a pattern without an inner "/" matches
// the last component at any depth; "**/" at the start matches in any folder;
// "/**" at the end matches everything inside a folder but not the folder; a
// trailing "/" restricts a rule to folders; "*", "?" and "[...]" stay within
// one component; a leading "!" re-includes. The last matching rule decides.
// Only the path itself is matched, never its parents.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace korvex::scanner::ignore_rules {

enum class Verdict { none, ignored, included };

class Pattern {
public:
    // Fails on an empty pattern, an unclosed "[" or a trailing "\".
    static base::Result<Pattern> parse(std::string_view line, bool case_insensitive);

    bool negated() const { return negated_; }

    // The compiled form: per component, character tokens or "**".
    struct Range {
        char32_t low;
        char32_t high;
    };
    struct Token {
        enum class Kind : std::uint8_t { literal, any_one, any_run, klass };
        explicit Token(Kind k, char32_t c = 0) : kind(k), literal(c) {}
        Kind kind;
        char32_t literal = 0;
        bool negated_class = false;
        std::vector<Range> ranges;
    };
    // A path component's glob, or "**" (any number of components).
    struct Segment {
        bool globstar = false;
        std::vector<Token> tokens;
    };

private:
    friend class RuleSet;
    // Components already decoded into characters (a stray byte of invalid
    // UTF-8 stands for itself, above every code point).
    bool matches(const std::vector<std::u32string_view>& components, bool is_dir) const;

    std::vector<Segment> segments_;
    // The longest segment of literals alone, when the case counts: a path
    // without that very component cannot match, which most paths show at once.
    std::u32string required_;
    bool negated_ = false;
    bool dir_only_ = false;
    bool case_insensitive_ = false;
};

class RuleSet {
public:
    // Matches nothing.
    RuleSet() = default;
    RuleSet(std::filesystem::path root, std::vector<Pattern> patterns);

    // Paths under the root are matched relative to it; any other path is
    // matched as it stands, without its leading "/".
    Verdict matched(const std::filesystem::path& path, bool is_dir) const;
    bool ignores(const std::filesystem::path& path, bool is_dir) const {
        return matched(path, is_dir) == Verdict::ignored;
    }
    std::size_t size() const { return patterns_.size(); }

private:
    std::string root_;
    std::vector<Pattern> patterns_;
};

}  // namespace korvex::scanner::ignore_rules
