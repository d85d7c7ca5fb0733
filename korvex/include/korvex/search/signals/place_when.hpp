#pragma once
// The two arms that find files by where and when they belong: the place arm
// (the city, state or country enrichment stored for a file, named in the
// question) and the when arm (files of the days the question names). Both
// leave the matching to the store and give full evidence by their rows.

#include <cstdint>
#include <vector>

#include "korvex/search/signals/arms.hpp"

namespace korvex::search::signals {

class PlaceSignal final : public Signal {
public:
    SignalKind kind() const override { return SignalKind::place; }
    base::Result<std::vector<SignalHit>> retrieve(const QueryContext& context, SearchStore& store,
                                                  std::uint64_t limit) const override;
};

// The day's files already looked up in the context are taken whole, without
// a read and whatever the limit.
class WhenSignal final : public Signal {
public:
    SignalKind kind() const override { return SignalKind::when; }
    base::Result<std::vector<SignalHit>> retrieve(const QueryContext& context, SearchStore& store,
                                                  std::uint64_t limit) const override;
    bool reads_store(const QueryContext& context) const override {
        return !context.windows.empty() && !context.day_files;
    }
};

}  // namespace korvex::search::signals
