#include "velk_terminal/startup/webviews.hpp"

#include "base/log.hpp"
#include "velk_terminal/core/placement.hpp"

namespace velk_terminal::webviews::manager {

base::Result<std::string> WebviewManager::create_webview(platform::shell::Window& parent,
                                                         std::optional<std::string> label, std::string url,
                                                         bool visible, double x, double y, double width,
                                                         double height) {
    // The lock is not held while the shell builds the webview: that waits for the
    // GUI thread, which may itself be looking a webview up.
    const std::string name = label ? std::move(*label) : next_label();
    auto webview = shell_.create_webview(parent, platform::shell::WebviewOptions{
                                                     .label = name,
                                                     .url = std::move(url),
                                                     .bounds = {x, y, width, height},
                                                     .visible = visible,
                                                     .user_agent = utils::window::webview_user_agent(),
                                                     .application = platform::shell::is_application_label(name),
                                                 });
    if (!webview) return std::unexpected(std::move(webview.error()));
    std::shared_ptr<platform::shell::Webview> replaced;  // dropped once the lock is released
    {
        const std::lock_guard lock(mutex_);
        replaced = std::exchange(webviews_[name], std::move(*webview));
    }
    base::log::info("velk_terminal::webviews", "Created webview: {} at ({}, {}) with size {}x{}, visible: {}", name, x,
                    y, width, height, visible);
    return name;
}

std::string WebviewManager::next_label() {
    const std::lock_guard lock(mutex_);
    return "view_" + std::to_string(++count_);
}

std::shared_ptr<platform::shell::Webview> WebviewManager::get_webview(const std::string& label) const {
    const std::lock_guard lock(mutex_);
    const auto found = webviews_.find(label);
    return found == webviews_.end() ? nullptr : found->second;
}

void bring_forward(platform::shell::Window& window, const WebviewManager& manager) {
    (void)window.show();
    (void)window.set_focus();
    if (const auto main = manager.get_webview("main")) {
        (void)main->show();
        (void)main->set_focus();
    }
}

}  // namespace velk_terminal::webviews::manager
