#pragma once
// The embedding service: keeps the engine database's vectors in step with
// the files. Each pass embeds file texts (one meaning vector each), their
// passages (up to 24 each), the kind and label names and runs the kind
// matcher, then pictures (one picture vector each), taking work in batches
// from the file store's queues. Passes come at start, on a timer and on
// request (requests queued during a pass fold into one). A file that fails
// waits 2 to 64 passes before it is tried again.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <variant>

#include "base/clock.hpp"
#include "korvex/stage.hpp"
#include "korvex/vector/service.hpp"

namespace korvex::embed::service {

struct RunPass {
    bool force = false;
};
inline std::optional<bool> pass_request_force(const RunPass& request) { return request.force; }

using EmbedCmd = std::variant<RunPass>;

using EmbedEvent = stage::Event;

class EmbedHandle : public stage::Handle<EmbedCmd> {
public:
    EmbedHandle(base::Sender<EmbedCmd> commands, base::BroadcastSender<stage::Event> events, std::jthread service,
                std::shared_ptr<const stage::Health> health = std::make_shared<stage::Health>())
        : Handle("embed", std::move(commands), std::move(events), std::move(service), std::move(health)) {}
    base::Result<void> run_pass(bool force) { return send(RunPass{force}); }
};

inline constexpr std::size_t text_dimensions = 1024;
inline constexpr std::size_t image_dimensions = 512;
// Texts embedded per kind and label name step, so a changed catalogue
// never holds file texts up for long.
inline constexpr std::size_t names_per_step = 256;

struct EmbedOptions {
    std::optional<std::filesystem::path> db_path{};  // none: the engine's own database
    // After each batch of texts and passages, past this the kind step gets its turn.
    std::chrono::milliseconds pass_budget = std::chrono::seconds(20);
    std::uint64_t batch_limit = 128;  // at least 1
    std::uint32_t timer_secs = 300;   // at least 1; the application sets 60
    const base::Clock* clock = &base::system_clock();
};

// Starts the service on a thread of its own and returns at once.
EmbedHandle start_embed_configured(EmbedOptions options, vector::service::VectorService vectors);

}  // namespace korvex::embed::service
