#pragma once
// The two arms that find files by vector distance rather than by words: the
// meaning arm (the question's text vector against stored passages and
// whole-file text vectors) and the picture arm (its picture-query vector
// against stored image vectors). Both answer cosine distances and leave the
// evidence to the fusion, which reads a distance through the model's gate.

#include <cstdint>
#include <vector>

#include "korvex/search/signals/arms.hpp"

namespace korvex::search::signals {

class ContentSemanticSignal final : public Signal {
public:
    SignalKind kind() const override { return SignalKind::content_semantic; }
    // Each file once, at its nearest passage or whole-file vector; the
    // passage's span stays when the passage was at least as near.
    base::Result<std::vector<SignalHit>> retrieve(const QueryContext& context, SearchStore& store,
                                                  std::uint64_t limit) const override;
    bool reads_store(const QueryContext& context) const override { return !context.meaning_vector.empty(); }
};

class ClipImageSignal final : public Signal {
public:
    SignalKind kind() const override { return SignalKind::clip_image; }
    base::Result<std::vector<SignalHit>> retrieve(const QueryContext& context, SearchStore& store,
                                                  std::uint64_t limit) const override;
    bool reads_store(const QueryContext& context) const override { return !context.picture_vector.empty(); }
};

}  // namespace korvex::search::signals
