#pragma once
// The desktop's web tabs: one page view per tab over the part of the main
// window the interface keeps for pages, with only the active tab shown and the
// interface's layer above them all. The interface drives them by commands and
// hears of them by "web-changed" and "web-tabs", sent to "main" alone. Pages
// load only what `pages::goes` keeps here; "mailto:" and "tel:" go to the
// system when the person clicked them, nothing else does. New windows a page
// opens become tabs, or pop-up windows when the page gave them a size.

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "base/url.hpp"
#include "platform/shell.hpp"
#include "platform/shell_gtk.hpp"
#include "velk_terminal/core/router.hpp"
#include "velk_terminal/core/shared_vault.hpp"
#include "velk_terminal/web_tab/catcher.hpp"
#include "velk_terminal/web_tab/layer.hpp"
#include "velk_terminal/web_tab/mark.hpp"
#include "velk_terminal/web_tab/media.hpp"
#include "velk_terminal/web_tab/memory.hpp"
#include "velk_terminal/web_tab/read.hpp"
#include "velk_terminal/web_tab/tabs.hpp"

namespace velk_terminal::web_tab::manager {

using router::Answer;
using router::Args;

struct Services {
    platform::shell::Shell& shell;
    std::function<std::shared_ptr<platform::shell::Window>()> main_window;
    // The tabs file, the tabs' web data and the compiled content rules live here.
    std::filesystem::path data_folder;
    std::string user_agent;
    // Hands an address to the desktop's handler for it; not waited for.
    std::function<void(const std::string& url)> open_in_system;
    // Runs work on the runtime, off the GUI thread.
    std::function<void(std::function<void()>)> spawn;
    // Logins are filled from and kept in it; none answers that the vault is not available.
    std::shared_ptr<SharedVault> vault{};
    // Where the tracker's readings are remembered.
    memory::Services memory{};
    // Where a passage kept as a thought goes.
    mark::Thought thought{};
};

// "mailto:" and "tel:": the only addresses a tab hands to the system, and
// only on the person's click.
bool hands_to_system(const base::Url& url, bool user_gesture);

// The label of a tab's view: "web-" and its id.
std::string view_label(tabs::TabId id);

class Manager : public std::enable_shared_from_this<Manager> {
public:
    explicit Manager(Services services);

    Answer new_tab_command(const Args& args);
    Answer open(const Args& args);
    Answer load(const Args& args);
    Answer restore(const Args& args);
    Answer switch_tab(const Args& args);
    Answer close_tab(const Args& args);
    Answer list(const Args& args);
    Answer bounds(const Args& args);
    Answer show(const Args& args);
    Answer hide(const Args& args);
    Answer go(const Args& args);
    Answer layer_show(const Args& args);
    Answer layer_hide(const Args& args);
    Answer fill(const Args& args);
    Answer keep_login(const Args& args);
    Answer drop_login(const Args& args);
    Answer show_passage(const Args& args);
    Answer media(const Args& args);

    // A tab on this page address (up to "#") started or stopped playing.
    void set_playing(std::string_view page_url, bool playing);
    std::optional<tabs::TabId> tab_of(std::string_view page_url) const;
    std::shared_ptr<platform::shell::WebTab> active_view() const;

    // The new tab's id, or the error text; a tab that did not open is taken out again.
    std::expected<tabs::TabId, std::string> new_tab(const base::Url& url);

private:
    struct Changed {
        tabs::TabId tab;
        std::string url;
        std::optional<std::string> title;
        std::optional<bool> loading;
    };

    void place(const tabs::Bounds& area);
    void show_active();
    void tell_tabs();
    void told(const Changed& changed);
    platform::shell::PageAnswer decide(const platform::shell::PageRequest& request);
    void played(const read::Playing& report);
    mark::Services marks(tabs::TabId id);
    platform::shell::WebTabOptions tab_options(tabs::TabId id, const std::string& url,
                                               const platform::shell::LogicalRect& at);
    std::shared_ptr<platform::shell::WebTab> view_of(tabs::TabId id) const;

    Services services_;
    layer::Layer layer_;
    catcher::Catcher catcher_;
    media::NowPlaying now_playing_;
    mutable std::mutex mutex_;  // the list; never held across a view call, an event or a write
    tabs::Tabs tabs_;
    mutable std::mutex views_mutex_;
    std::map<tabs::TabId, std::shared_ptr<platform::shell::WebTab>> views_;
    std::atomic<std::uint32_t> popups_{0};
    base::BlockingPool recording_{4};  // the tracker's beats, each written on its own
};

// The eleven tab commands, the layer's two, the three of logins, the scroll
// to a passage and playing or pausing a tab.
base::Result<void> register_desktop_commands(router::Router& router, std::shared_ptr<Manager> manager);

// What the tabs trust besides the system's roots: nothing in this build. The
// browser test's own program puts a loopback proxy and its test certificate
// here, so its pages load under made-up host names.
std::optional<platform::shell::GtkShell::TabTrust> trust_for_tests();

// Services for this desktop: the data folder, xdg-open, the runtime, the
// reading memory's, and the thoughts outbox.
Services desktop_services(platform::shell::Shell& shell,
                          std::function<std::shared_ptr<platform::shell::Window>()> main_window,
                          base::TaskPool& runtime, std::shared_ptr<SharedVault> vault, memory::Services memory,
                          mark::Thought thought);

}  // namespace velk_terminal::web_tab::manager
