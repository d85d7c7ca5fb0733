#pragma once
// The enrichment stage: gives every file of this machine whose content is
// newer than its enrichment the tags its path and format decide (origin,
// kinds of format, "origin:camera" for a photo with a camera make), the name
// of the place a photo was taken, and a marker ("classified_at" = the
// content's indexed_at, under the current version tag) that keeps it out of
// the queue until its content changes. Passes come at start, on a timer and
// on request (requests queued during a pass fold into one).
//
// A file fails as a whole, tags included, so it keeps nothing of the attempt
// and no marker, and is taken again by the next pass; a pass takes each file
// once, going down the queue, so files that fail never hide the rest.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <variant>

#include "base/clock.hpp"
#include "korvex/enricher/classify.hpp"
#include "korvex/geocode.hpp"
#include "korvex/stage.hpp"

namespace korvex::enricher::service {

struct RunPass {};
inline std::optional<bool> pass_request_force(const RunPass&) { return false; }

using EnricherCmd = std::variant<RunPass>;

using EnrichEvent = stage::Event;

class EnricherHandle : public stage::Handle<EnricherCmd> {
public:
    EnricherHandle(base::Sender<EnricherCmd> commands, base::BroadcastSender<stage::Event> events, std::jthread service,
                   std::shared_ptr<const stage::Health> health = std::make_shared<stage::Health>())
        : Handle("enricher", std::move(commands), std::move(events), std::move(service), std::move(health)) {}
    base::Result<void> run_pass() { return send(RunPass{}); }
};

struct EnricherOptions {
    std::optional<std::filesystem::path> db_path{};  // none: the engine's own database
    std::uint64_t batch_size = 512;                  // files one selection asks for; at least 1
    std::uint32_t interval_secs = 300;               // at least 1
    // Where a photo was taken, looked up once per 0.01° cell of the process;
    // none: the built-in gazetteer.
    geocode::Lookup place_names{};
    // The kind catalogue's formats that settle a kind.
    classify::FormatKinds by_format{};
    const base::Clock* clock = &base::system_clock();
};

// Starts the service on a thread of its own and returns at once, before it
// has opened anything. A start that fails is reported and tried again.
EnricherHandle start_enricher_configured(EnricherOptions options);

}  // namespace korvex::enricher::service
