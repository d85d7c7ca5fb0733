#pragma once
// The text recognition service as the engine and the application reach it: pass
// requests in, progress and completion out.

#include <optional>
#include <variant>

#include "korvex/stage.hpp"

namespace korvex::ocr::service {

struct RunPass {
    bool force = false;
};
inline std::optional<bool> pass_request_force(const RunPass& request) { return request.force; }

using OcrCmd = std::variant<RunPass>;

using OcrEvent = stage::Event;

class OcrHandle : public stage::Handle<OcrCmd> {
public:
    OcrHandle(base::Sender<OcrCmd> commands, base::BroadcastSender<stage::Event> events, std::jthread service)
        : Handle("ocr", std::move(commands), std::move(events), std::move(service)) {}
    base::Result<void> run_pass(bool force) { return send(RunPass{force}); }
};

}  // namespace korvex::ocr::service
