#pragma once
// Decides, for every call, whether the calling page is the application's own
// interface. Only the two application webviews ("main" and "layer") showing
// the app's own origin may call; in-app web tabs show remote pages and never
// reach a command. The shell puts its own plug-in calls (dialogs,
// notifications, relaunch) through the same guard.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "velk_terminal/core/router.hpp"

namespace velk_terminal::ipc_guard {

inline constexpr std::string_view refusal_text = "this page may not call Velk";

// The origins that serve the interface in this run.
struct AppOrigins {
    // The desktop shell's custom scheme, on host "localhost".
    std::string scheme{"velk"};
    // Served mode: exactly http://127.0.0.1:<port>.
    std::optional<std::uint16_t> served_port{};
    // A development server on http://localhost:<port> or http://127.0.0.1:<port>;
    // honoured only in debug builds.
    std::optional<std::uint16_t> dev_server_port{};
};

class OriginGuard {
public:
    explicit OriginGuard(AppOrigins origins) : origins_(std::move(origins)) {}

    // Judged on the label and the current URL alone. The URL's parts are
    // compared as a browser parses them, so "HTTP://127.0.0.1:1" is the same
    // origin as "http://127.0.0.1:1", while the custom scheme's host is kept
    // as written and must be exactly "localhost".
    bool admits(const router::Caller& caller) const;

    // A call from a page that is not the app's own is rejected and logged
    // here; true when that happened, so the caller stops.
    bool refuse_foreign(router::Call& call) const;

private:
    bool admits_url(std::string_view url) const;

    AppOrigins origins_;
};

// The guard in front of `inner`: a refused call is answered by the guard
// (true, so the shell adds no "not found"); an admitted one is `inner`'s.
router::CallHandler only_from_the_app(OriginGuard guard, router::CallHandler inner);

}  // namespace velk_terminal::ipc_guard
