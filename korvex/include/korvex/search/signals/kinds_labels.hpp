#pragma once
// The two arms that find files by what they are rather than what they say:
// the kind arm (document kinds such as passports and receipts, tagged per
// file) and the label arm (image labels that classification gave photos).
// The catalogues decide from the question's text vector which entries it
// asks for and how strongly; the arms look up the files tagged with them.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "korvex/search/signals/arms.hpp"

namespace korvex::search::signals {

// A photo's grade for the asked labels: the sum of its confidence for each
// (0 when it lacks it) times the label's strength, over the larger of the
// strengths' sum and 1, so weak questions are not scaled up.
double photo_evidence(const store::Asked& asked, const std::unordered_map<std::string, double>& labels);

class KindIntentSignal final : public Signal {
public:
    SignalKind kind() const override { return SignalKind::kind_intent; }
    // A file counts by its single best asked kind: confidence × strength.
    base::Result<std::vector<SignalHit>> retrieve(const QueryContext& context, SearchStore& store,
                                                  std::uint64_t limit) const override;
};

class LabelSignal final : public Signal {
public:
    SignalKind kind() const override { return SignalKind::label; }
    base::Result<std::vector<SignalHit>> retrieve(const QueryContext& context, SearchStore& store,
                                                  std::uint64_t limit) const override;
};

}  // namespace korvex::search::signals
