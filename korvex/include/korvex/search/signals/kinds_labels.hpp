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

class KindIntentSignal final : public Signal {
public:
    SignalKind kind() const override { return SignalKind::kind_intent; }
    // A file counts by its single best asked kind: confidence × strength.
    base::Result<std::vector<SignalHit>> retrieve(const QueryContext& context, SearchStore& store,
                                                  std::uint64_t limit) const override;
    // The catalogues ask for nothing without the question's text vector.
    bool reads_store(const QueryContext& context) const override { return !context.meaning_vector.empty(); }
};

class LabelSignal final : public Signal {
public:
    SignalKind kind() const override { return SignalKind::label; }
    base::Result<std::vector<SignalHit>> retrieve(const QueryContext& context, SearchStore& store,
                                                  std::uint64_t limit) const override;
    bool reads_store(const QueryContext& context) const override { return !context.meaning_vector.empty(); }
};

}  // namespace korvex::search::signals
