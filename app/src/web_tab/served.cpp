#include "velk_terminal/web_tab/served.hpp"

#include <string>
#include <utility>

#include "velk_terminal/web_tab/fill.hpp"
#include "velk_terminal/web_tab/tabs.hpp"

namespace velk_terminal::web_tab::served {

base::Result<void> register_served_commands(router::Router& router) {
    using router::Answer;
    using router::Args;
    const auto refused = [](const Args&) -> Answer { return std::unexpected(std::string(desktop_only)); };
    const auto nothing = [](const Args&) -> Answer { return nullptr; };
    const auto no = [](const Args&) -> Answer { return false; };
    const std::pair<std::string_view, router::Handler> handlers[] = {
        {"web_tabs", [](const Args&) -> Answer { return tabs::TabsView{}.to_json(); }},
        {"web_restore", no},
        {"web_show", no},
        {"web_hide", nothing},
        {"web_bounds", nothing},
        {"web_close_tab", nothing},
        {"layer_show", nothing},
        {"layer_hide", nothing},
        {"web_new_tab", refused},
        {"web_open", refused},
        {"web_load", refused},
        {"web_switch", refused},
        {"web_go", refused},
        {"web_keep", refused},
        {"web_read", refused},
        {"web_show_passage", refused},
        {"web_media", refused},
        {"web_fill", [](const Args&) -> Answer { return std::unexpected(std::string(fill::no_page)); }},
        {"web_keep_login", [](const Args&) -> Answer { return nlohmann::ordered_json{{"state", "gone"}}; }},
        {"web_drop_login", nothing},
    };
    for (const auto& [name, handler] : handlers) {
        if (auto installed = router.handle(name, handler); !installed) return installed;
    }
    return {};
}

}  // namespace velk_terminal::web_tab::served
