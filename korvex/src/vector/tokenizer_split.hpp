#pragma once
// Patterns and the pre-tokenizers built on them. A pattern cuts a text into
// spans that cover it, each matched or not, as the format's reference
// implementation does; a split behavior then decides which spans become
// words and which are dropped or merged into a neighbour.
//
// Regex patterns are Oniguruma's (UTF-8, its default syntax), as the format
// writes them. An empty match right where the previous match ended is
// skipped and the search moves on one character, which is how the reference
// implementation's Oniguruma binding steps past empty matches.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/decoded.hpp"
#include "vector/tokenizer_json.hpp"

struct re_pattern_buffer;

namespace korvex::vector::tokenizer {

struct Span {
    std::size_t begin;
    std::size_t end;
    bool matched;
};

// An error text from encoding, when one step could not finish.
using Failure = std::optional<std::string>;

class Regex {
public:
    static base::Decoded<Regex, std::string> compile(std::string_view pattern);

    // Appends the spans of text: its matches and the text between them.
    Failure find(std::string_view text, std::vector<Span>& out) const;

private:
    struct Free {
        void operator()(re_pattern_buffer* regex) const;
    };
    std::unique_ptr<re_pattern_buffer, Free> regex_;
};

// {"String": literal} or {"Regex": pattern}, as Replace and Split give them.
class Pattern {
public:
    static base::Decoded<Pattern, std::string> read(const Json& value, const std::string& where);

    // The spans covering text; an empty literal matches nothing.
    Failure find(std::string_view text, std::vector<Span>& out) const;

private:
    std::variant<std::string, Regex> pattern_;
};

enum class SplitBehavior { removed, isolated, merged_with_previous, merged_with_next, contiguous };

// The [begin, end) ranges a behavior keeps from covering spans, empty ones left out.
std::vector<std::pair<std::size_t, std::size_t>> kept_ranges(const std::vector<Span>& spans, SplitBehavior behavior);

// One word on its way to the model. at_start: it begins where the original
// text begins, which Metaspace's "first" scheme asks.
struct Word {
    std::string text;
    bool at_start = false;
};

class PreTokenizer {
public:
    virtual ~PreTokenizer() = default;
    virtual Failure pre_tokenize(std::vector<Word>& words) const = 0;
};

// A pre-tokenizer from its JSON; null (no pre-tokenizer) gives nullptr.
base::Decoded<std::unique_ptr<PreTokenizer>, std::string> read_pre_tokenizer(const Json& json, const std::string& where,
                                                                             int depth = 0);

}  // namespace korvex::vector::tokenizer
