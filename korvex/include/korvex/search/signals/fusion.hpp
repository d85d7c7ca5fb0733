#pragma once
// Evidence fusion: the arms' lists become one ranked list of hits, one per
// file, scored by each arm's evidence times its weight; hits not above the
// floor are refused, except a file whose text the words arm found holding
// every term of the question, which stays as a maybe; weak ones are marked
// maybe. Before it, a question also
// searched in its other language has each pair of lists merged so that every
// file counts once, by its stronger evidence.

#include <cstdint>
#include <vector>

#include "korvex/search/ranking.hpp"
#include "korvex/search/signals/arms.hpp"
#include "korvex/search/records.hpp"

namespace korvex::search::signals {

using ranking::RankingProfile;

// One arm's answer for one question.
struct SignalOutput {
    SignalKind kind = SignalKind::filename_path;
    std::vector<SignalHit> hits;
};

// The hit's evidence in 0..1 for an arm of `kind` (the meaning and picture
// arms read their distance through the profile's gate). Not-a-number counts 0.
double evidence_of(SignalKind kind, const SignalHit& hit, const RankingProfile& profile);

// Never fails; a limit of 0 answers nothing. For a question of two or more
// terms (`question_terms`, stopwords left out), files holding every term, in
// their text (the words arm's every_term) or in their name (the name arm's
// every_word or better), rank before the files holding fewer; the score orders
// each group.
std::vector<SearchHit> fuse_signals(const std::vector<SignalOutput>& outputs, const RankingProfile& profile,
                                    std::uint64_t limit, std::size_t question_terms = 0);

// The primary list with the other language's hits, each weakened by `factor`:
// every file once, with the greater evidence (the earlier on a tie), in order
// of first appearance. A translation's hits never hold every term of the
// question.
SignalOutput either_language(SignalOutput primary, std::vector<SignalHit> other, const RankingProfile& profile,
                             double factor);

}  // namespace korvex::search::signals
