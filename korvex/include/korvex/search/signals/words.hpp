#pragma once
// The words arm: files whose stored text holds the question's words, found
// through the full-text index and graded by how much of the question each
// holds (every term weighed by its rarity), whether the terms stand near each
// other, and whether one stands early in the text. The files holding every
// term are read before the files holding some, so files repeating one common
// term never push them out of the arm's list; such a hit says so
// (SignalHit::every_term).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvex/search/signals/arms.hpp"

namespace korvex::search::signals {

// One FTS5 expression for the question: a phrase per term that is not a
// stopword, joined by " OR "; with `fuzzy`, a spaced-script term whose last
// token (the one a prefix mark applies to) has at least min_wildcard_chars
// characters also matches as a prefix. Empty without terms.
std::string build_fts_query(std::string_view text, bool fuzzy);
// The same phrases, each term's joined by " AND ": the rows holding every
// term, as the arm reads them first.
std::string build_fts_and_query(std::string_view text, bool fuzzy);

// The question's terms, lower-cased, stopwords removed, in order.
std::vector<std::string> query_terms(std::string_view text);

// Rarity of a term found in `matching` of `total` indexed rows (negatives count 0).
double idf(std::int64_t total, std::int64_t matching);

// NEAR of the phrases within near_words words; empty for fewer than two.
std::string near_query(std::span<const std::string> phrases);

struct TermWeight {
    std::string term;  // a query term
    double idf = 0;
};

// One file's evidence: the share of the question's rarity it holds (`held`
// has a flag per term; null when the file holds none), times not_near unless
// near (or a single term), times not_early unless a term stands in the folded
// head of its text.
double words_evidence(std::span<const TermWeight> weights, const std::vector<bool>* held, bool near,
                      std::string_view text_prefix);
// The same of a head already as ranking::early_head makes it.
double evidence_of_head(std::span<const TermWeight> weights, const std::vector<bool>* held, bool near,
                        std::string_view head);

class ContentFtsSignal final : public Signal {
public:
    SignalKind kind() const override { return SignalKind::content_fts; }
    base::Result<std::vector<SignalHit>> retrieve(const QueryContext& context, SearchStore& store,
                                                  std::uint64_t limit) const override;
};

}  // namespace korvex::search::signals
