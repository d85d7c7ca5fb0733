#pragma once
// The layer: a second, transparent view of the interface above the web tabs,
// where the interface draws what must lie over a page. Folded it is a strip
// at most 6 points wide; unfolded a translucent pane lies behind it. Made on
// the first show and kept for the run; hiding only hides it.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/shell.hpp"
#include "velk_terminal/core/router.hpp"

namespace velk_terminal::web_tab::layer {

inline constexpr std::string_view layer_script = "window.__VELK_LAYER__ = true;";
inline constexpr double folded_width = 6.0;

// The layer's rectangle: at least 1 by 1, and folded at most 6 wide.
platform::shell::LogicalRect layer_rect(platform::shell::LogicalRect asked, bool folded);

class Layer {
public:
    Layer(platform::shell::Shell& shell, std::function<std::shared_ptr<platform::shell::Window>()> main_window,
          std::string user_agent);

    router::Answer show(platform::shell::LogicalRect asked, bool folded);
    router::Answer hide();
    // Back on top of every tab, with its pane when unfolded; nothing while hidden.
    void raise() const;

private:
    platform::shell::Shell& shell_;
    std::function<std::shared_ptr<platform::shell::Window>()> main_window_;
    std::string user_agent_;
    mutable std::mutex mutex_;
    std::shared_ptr<platform::shell::Webview> view_;
    std::atomic<bool> raised_{false};
    std::atomic<bool> frosted_{false};
};

}  // namespace velk_terminal::web_tab::layer
