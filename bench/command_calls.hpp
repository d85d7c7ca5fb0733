#pragma once
// Commands called by name as the page calls them, for benchmarks that time a
// whole command: a router with its runtime and a shell whose "GUI thread" is
// the caller's, so a synchronous command adds no hop of its own.

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/oneshot.hpp"
#include "base/runtime.hpp"
#include "velk_terminal/core/router.hpp"
#include "velk_terminal/core/shell_host.hpp"

namespace velk_bench {

class InlineShell final : public velk_terminal::shell::ShellHost {
public:
    void run_on_main_thread(std::move_only_function<void()> task) override { task(); }
    bool has_window(std::string_view) override { return true; }
    void show_and_focus_window(std::string_view) override {}
    void show_and_focus_webview(std::string_view) override {}
    std::expected<void, velk_terminal::shell::MenuFailure> rebuild_menu(std::string_view) override { return {}; }
    base::Error relaunch() override { return {}; }
};

struct Commands {
    InlineShell shell;
    base::Runtime runtime{2};
    velk_terminal::router::Router router{runtime, shell};

    // The command's answer once it has settled.
    velk_terminal::router::Answer call(std::string command, nlohmann::json args = nlohmann::json::object()) {
        namespace routing = velk_terminal::router;
        auto [sender, receiver] = base::oneshot<routing::Answer>();
        routing::Call call{{"main", "velk://localhost/index.html"},
                          std::move(command),
                          std::move(args),
                          routing::Responder([sender = std::move(sender)](routing::Answer answer) mutable {
                              std::move(sender).send(std::move(answer));
                          })};
        if (!router(call)) return std::unexpected(routing::not_found_text(call.command));
        auto settled = receiver.wait();
        if (!settled) return std::unexpected(std::string("the command dropped its answer"));
        return std::move(*settled);
    }
};

}  // namespace velk_bench
