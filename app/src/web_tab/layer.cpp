#include "velk_terminal/web_tab/layer.hpp"

#include <algorithm>

namespace velk_terminal::web_tab::layer {

platform::shell::LogicalRect layer_rect(platform::shell::LogicalRect asked, bool folded) {
    double width = std::max(asked.width, 1.0);
    if (folded) width = std::min(width, folded_width);
    return {asked.x, asked.y, width, std::max(asked.height, 1.0)};
}

Layer::Layer(platform::shell::Shell& shell, std::function<std::shared_ptr<platform::shell::Window>()> main_window,
             std::string user_agent)
    : shell_(shell), main_window_(std::move(main_window)), user_agent_(std::move(user_agent)) {}

router::Answer Layer::show(platform::shell::LogicalRect asked, bool folded) {
    const auto rect = layer_rect(asked, folded);
    std::shared_ptr<platform::shell::Webview> view;
    {
        const std::lock_guard lock(mutex_);
        view = view_;
    }
    if (!view) {
        const auto window = main_window_ ? main_window_() : nullptr;
        if (!window) return std::unexpected(std::string("The main window is not there."));
        auto made = shell_.create_webview(*window, {.label = "layer",
                                                    .url = "velk://localhost/index.html",
                                                    .bounds = rect,
                                                    .visible = true,
                                                    .user_agent = user_agent_,
                                                    .application = true,
                                                    .transparent = true,
                                                    .init_script = std::string(layer_script)});
        if (!made) return router::answer_error(made.error());
        const std::lock_guard lock(mutex_);
        if (!view_) view_ = *made;
        view = view_;
    }
    if (auto placed = view->set_bounds(rect); !placed) return router::answer_error(placed.error());
    if (auto shown = view->show(); !shown) return router::answer_error(shown.error());
    raised_ = true;
    frosted_ = !folded;
    raise();
    return nullptr;
}

router::Answer Layer::hide() {
    std::shared_ptr<platform::shell::Webview> view;
    {
        const std::lock_guard lock(mutex_);
        view = view_;
    }
    if (!view) return nullptr;
    if (auto hidden = view->hide(); !hidden) return router::answer_error(hidden.error());
    raised_ = false;
    (void)view->raise(false);  // takes the pane away
    return nullptr;
}

void Layer::raise() const {
    std::shared_ptr<platform::shell::Webview> view;
    {
        const std::lock_guard lock(mutex_);
        view = view_;
    }
    if (view && raised_.load(std::memory_order_acquire)) (void)view->raise(frosted_.load(std::memory_order_acquire));
}

}  // namespace velk_terminal::web_tab::layer
