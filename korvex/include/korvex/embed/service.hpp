#pragma once
// The embedding service as the engine and the application reach it: pass
// requests in, progress and completion out.

#include <optional>
#include <variant>

#include "korvex/stage.hpp"

namespace korvex::embed::service {

struct RunPass {
    bool force = false;
};
inline std::optional<bool> pass_request_force(const RunPass& request) { return request.force; }

using EmbedCmd = std::variant<RunPass>;

using EmbedEvent = stage::Event;

class EmbedHandle : public stage::Handle<EmbedCmd> {
public:
    EmbedHandle(base::Sender<EmbedCmd> commands, base::BroadcastSender<stage::Event> events, std::jthread service)
        : Handle("embed", std::move(commands), std::move(events), std::move(service)) {}
    base::Result<void> run_pass(bool force) { return send(RunPass{force}); }
};

}  // namespace korvex::embed::service
