#pragma once
// The enrichment service as the engine and the application reach it: pass
// requests in, progress and completion out.

#include <optional>
#include <variant>

#include "korvex/stage.hpp"

namespace korvex::enricher::service {

struct RunPass {};
inline std::optional<bool> pass_request_force(const RunPass&) { return false; }

using EnricherCmd = std::variant<RunPass>;

using EnrichEvent = stage::Event;

class EnricherHandle : public stage::Handle<EnricherCmd> {
public:
    EnricherHandle(base::Sender<EnricherCmd> commands, base::BroadcastSender<stage::Event> events, std::jthread service)
        : Handle("enricher", std::move(commands), std::move(events), std::move(service)) {}
    base::Result<void> run_pass() { return send(RunPass{}); }
};

}  // namespace korvex::enricher::service
