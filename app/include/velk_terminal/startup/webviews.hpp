#pragma once
// The registry of child webviews: the setup step creates the interface webview
// through it, and the shell finds webviews again by label.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "platform/shell.hpp"

namespace velk_terminal::webviews::manager {

class WebviewManager {
public:
    explicit WebviewManager(platform::shell::Shell& shell) : shell_(shell) {}

    // Label: the given one, else "view_<n>" with n counting from 1. A webview
    // already registered under the label is replaced and dropped. Only "main"
    // and "layer" are application webviews (calls and events).
    base::Result<std::string> create_webview(platform::shell::Window& parent, std::optional<std::string> label,
                                             std::string url, bool visible, double x, double y, double width,
                                             double height);

    std::shared_ptr<platform::shell::Webview> get_webview(const std::string& label) const;

private:
    std::string next_label();

    platform::shell::Shell& shell_;
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<platform::shell::Webview>> webviews_;
    std::uint16_t count_ = 0;
};

// The late step of opening: show and focus the window, then the "main" webview.
// Failures are ignored.
void bring_forward(platform::shell::Window& window, const WebviewManager& manager);

}  // namespace velk_terminal::webviews::manager
