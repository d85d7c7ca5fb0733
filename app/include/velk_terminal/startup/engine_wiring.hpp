#pragma once
// The content engine's side of the start: both databases, the engine and the
// application state over it, its events carried to the interface, its stop,
// and the command areas over its catalogue (file search, data sources, the
// box, the dashboard, home, photos).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "korvex/engine/engine.hpp"
#include "korvex/extractor/reader_pool.hpp"
#include "platform/desktop_shell.hpp"
#include "velk_terminal/core/app_state.hpp"
#include "velk_terminal/browser/manager.hpp"
#include "velk_terminal/core/network.hpp"
#include "velk_terminal/core/router.hpp"
#include "velk_terminal/core/shared_vault.hpp"

namespace velk_terminal::startup {

// The engine, the application state over it, the browsers and the vault:
// what the commands and the shell's handlers work on.
struct Core {
    korvex::engine::Engine engine;
    std::shared_ptr<AppState> state{};
    std::shared_ptr<browser::manager::BrowserManager> browsers{};
    std::optional<std::string> vault_error{};
    std::shared_ptr<SharedVault> vault{};
    // Stopped first: it writes through the team's state above.
    std::jthread team_refresh{};
    std::shared_ptr<network::SharedPeerState> peers = std::make_shared<network::SharedPeerState>();
};

// Both databases, then this machine's identity, which lives in velk.db.
void open_databases();
// What the engine finds at its start: helper programs, thread pools, the
// installed extension and the shipped models, whose copy it answers.
std::jthread prepare_engine();
// The team file in force, the engine, the state over it, the browsers, the
// vault and the team file's refresh, in that order.
Core start_core();
// Before the process ends by a quit or a relaunch. A quit is no death: the
// readings under way are let go and the reading journal emptied, so the next
// start fails none of them. With the engine's writers stopped, the stop is
// recorded as clean and the write-ahead logs go into the databases.
void wind_down(const Core& core);
// The stages' progress as window events, and each finished pass as a wake-up
// of the fleet loop, which may republish this device's catalogue.
std::vector<std::jthread> start_bridges(platform::shell::Shell& shell, const Core& core);
// One reader process, started at the first picture that needs a preview and kept after.
std::function<korvex::extractor::reader_pool::ReaderPool*()> lazy_readers();

struct CommandContext;
base::Result<void> file_search_area(router::Router& routes, const CommandContext& c);
base::Result<void> data_source_area(router::Router& routes, const CommandContext& c);
base::Result<void> box_area(router::Router& routes, const CommandContext& c);
base::Result<void> dashboard_area(router::Router& routes, const CommandContext& c);
// Home: the day's feed, what arrived since the last visit, what to resume.
base::Result<void> home_area(router::Router& routes, const CommandContext& c);
base::Result<void> photos_area(router::Router& routes, const CommandContext& c);

}  // namespace velk_terminal::startup
