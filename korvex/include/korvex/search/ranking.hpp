#pragma once
// The ranking rule: how a search turns the evidence of its eight arms into one
// ranked list, and the constants the name and words arms read. It is the
// document search-ranking.json, compiled in and parsed once per process.
// Beside it, the RankingProfile one search service fuses under, and the small
// text operations the arms and the search store share.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace korvex::search::ranking {

// One weight per arm.
struct RankingWeights {
    double name = 0;
    double words = 0;
    double meaning = 0;
    double picture = 0;
    double kind = 0;
    double place = 0;
    double when = 0;
    double label = 0;
};

// Read by the words arm.
struct WordsRule {
    double not_near = 0;   // factor when two or more terms stand apart
    double not_early = 0;  // factor when no term stands in the text's head
    std::uint64_t early_chars = 0;
    std::uint64_t near_words = 0;
    std::uint64_t min_wildcard_chars = 0;  // fuzzy questions match longer terms as prefixes too
};

// The name arm's ladder.
struct NameLadder {
    double exact = 0;
    double prefix = 0;
    double inside = 0;
    double every_word = 0;
    double some_words_low = 0;
    double some_words_high = 0;
    double folder = 0;
};

struct Ranking {
    RankingWeights weights;
    double floor = 0;        // a fused score must lie strictly above it
    double maybe_ratio = 0;  // below this share of the first hit's score a hit is a maybe
    double other_language = 0;  // factor on evidence only the translated question found
    WordsRule words;
    NameLadder name;
    std::vector<std::string> stopwords;
};

// Parses a ranking document: every field once, in any order; other keys are
// skipped; the three counts are plain non-negative integers. Errors read
// "search-ranking.json is the ranking rule: " and the reader's complaint.
base::Result<Ranking> parse_ranking(std::string_view document);

// The process-wide rule, parsed from the compiled-in document on first use
// (one thread parses, others wait). A document that does not parse is a
// fault of the build: the process stops with the error.
const Ranking& RANKING();

// RANKING's other_language.
double other_language();

// The numbers one search service fuses under, shared read-only by its queries.
struct RankingProfile {
    std::optional<double> meaning_gate;  // cosine distances of the meaning model bge_m3_int8
    double meaning_strong = 0;
    std::optional<double> picture_gate;  // and of the image model clip_vit_b_32
    double picture_strong = 0;
    RankingWeights weights;
    double floor = 0;
    double maybe_ratio = 0;

    // The program's own gates with the rule's weights, floor and maybe ratio.
    static RankingProfile of(const Ranking& rule);
    static RankingProfile default_profile() { return of(RANKING()); }
};

// The term as one FTS5 phrase: unspaced-script characters set apart, pieces
// joined by one space, quoted. Quote marks inside are doubled, so a term
// holding one (a full-width quote folds to it) cannot break the expression.
std::string phrase_of(std::string_view term);

// A text's head as the words rule reads it for "early": folded, then cut to
// early_chars characters. The search store keeps its rows' heads so.
std::string early_head(std::string_view text);

// Whether the question names the stored place (both already lower-cased by
// the caller): a place with non-ASCII characters by plain containment; an
// ASCII one as a whole word, ASCII letters compared without case.
bool names_place(std::string_view text, std::string_view place);

}  // namespace korvex::search::ranking
