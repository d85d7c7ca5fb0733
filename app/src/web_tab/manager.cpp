#include "velk_terminal/web_tab/manager.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "base/process.hpp"
#include "velk_terminal/core/paths.hpp"
#include "velk_terminal/core/placement.hpp"
#include "velk_terminal/core/constants.hpp"
#include "velk_terminal/web_tab/blocking.hpp"
#include "velk_terminal/web_tab/fill.hpp"
#include "velk_terminal/web_tab/mark.hpp"
#include "velk_terminal/web_tab/pages.hpp"

namespace velk_terminal::web_tab::manager {
namespace {

using platform::shell::LogicalRect;
using platform::shell::PageAnswer;
using platform::shell::PageRequest;
using Verdict = PageAnswer::Verdict;

constexpr std::string_view log_target = "velk_terminal::web_tab";
const std::string no_such_tab = "No such tab.";
const std::string no_main_window = "The main window is not there.";

// Views are never given a size below one point.
LogicalRect at_least_one(const LogicalRect& area) {
    return {area.x, area.y, std::max(area.width, 1.0), std::max(area.height, 1.0)};
}

std::expected<LogicalRect, std::string> area_of(const Args& args) {
    LogicalRect area;
    for (const auto& [key, field] : {std::pair{"x", &LogicalRect::x}, std::pair{"y", &LogicalRect::y},
                                     std::pair{"width", &LogicalRect::width}, std::pair{"height", &LogicalRect::height}}) {
        auto value = args.required<double>(key);
        if (!value) return std::unexpected(std::move(value.error()));
        area.*field = *value;
    }
    return area;
}

Answer error_text(const base::Error& error) { return std::unexpected(error.message); }

}  // namespace

bool hands_to_system(const base::Url& url, bool user_gesture) {
    return user_gesture && (url.scheme() == "mailto" || url.scheme() == "tel");
}

std::string view_label(tabs::TabId id) { return "web-" + std::to_string(id); }

Manager::Manager(Services services)
    : services_(std::move(services)),
      layer_(services_.shell, services_.main_window, services_.user_agent),
      catcher_(base::system_clock(), [&shell = services_.shell](const catcher::Seen& seen) {
          (void)shell.emit("web-login-seen", seen.to_json(), "main");
      }),
      now_playing_(
          [&shell = services_.shell](std::string_view event, const nlohmann::ordered_json& payload) {
              (void)shell.emit(event, payload, "main");
          },
          [](std::function<void(media::Key)> pressed) {
              return platform::media_keys::Player::start(std::move(pressed));
          }) {}

void Manager::place(const tabs::Bounds& area) {
    const std::lock_guard lock(mutex_);
    tabs_.bounds = area;
    tabs_.shown = true;
}

std::shared_ptr<platform::shell::WebTab> Manager::view_of(tabs::TabId id) const {
    const std::lock_guard lock(views_mutex_);
    const auto found = views_.find(id);
    return found == views_.end() ? nullptr : found->second;
}

std::shared_ptr<platform::shell::WebTab> Manager::active_view() const {
    std::optional<tabs::TabId> active;
    {
        const std::lock_guard lock(mutex_);
        active = tabs_.active();
    }
    return active ? view_of(*active) : nullptr;
}

void Manager::show_active() {
    std::vector<std::pair<tabs::TabId, bool>> list;  // id, blank
    std::optional<tabs::Bounds> area;
    std::optional<tabs::TabId> active;
    bool shown = false;
    {
        const std::lock_guard lock(mutex_);
        for (const auto& tab : tabs_.list()) list.emplace_back(tab.id, tabs::is_blank(tab.url));
        area = tabs_.bounds;
        active = tabs_.active();
        shown = tabs_.shown;
    }
    for (const auto& [id, blank] : list) {
        const auto view = view_of(id);
        if (!view) continue;
        if (shown && active == id && !blank) {
            if (area) (void)view->set_bounds(at_least_one(*area));
            (void)view->show();
        } else {
            (void)view->hide();
        }
    }
    layer_.raise();
}

void Manager::tell_tabs() {
    tabs::TabsView view;
    tabs::Saved saved;
    {
        const std::lock_guard lock(mutex_);
        view = tabs_.view();
        saved = tabs_.saved();
    }
    (void)services_.shell.emit("web-tabs", view.to_json(), "main");
    if (auto written = tabs::write_saved(services_.data_folder / "web-tabs.json", saved); !written)
        base::log::warn(log_target, "[web] the tabs were not saved: {}", written.error().message);
}

void Manager::told(const Changed& changed) {
    tabs::TabsView view;
    {
        const std::lock_guard lock(mutex_);
        tabs_.update(changed.tab, changed.url.empty() ? std::nullopt : std::optional(changed.url), changed.title,
                     changed.loading);
        view = tabs_.view();
    }
    platform::shell::Json payload;
    payload["tab"] = changed.tab;
    payload["url"] = changed.url;
    payload["title"] = changed.title ? platform::shell::Json(*changed.title) : platform::shell::Json(nullptr);
    payload["loading"] = changed.loading ? platform::shell::Json(*changed.loading) : platform::shell::Json(nullptr);
    (void)services_.shell.emit("web-changed", payload, "main");
    (void)services_.shell.emit("web-tabs", view.to_json(), "main");
}

PageAnswer Manager::decide(const PageRequest& request) {
    const auto url = base::Url::parse(request.url);
    if (!url) return {};
    switch (pages::goes(*url)) {
        case pages::Goes::nowhere: return {};
        case pages::Goes::system:
            if (hands_to_system(*url, request.user_gesture)) services_.open_in_system(url->href());
            else base::log::warn(log_target, "[web] a page was kept from opening a {}: address", url->scheme());
            return {};
        case pages::Goes::here: break;
    }
    if (!request.new_window) return {.verdict = Verdict::load};
    if (request.window) {
        const std::string host = url->hostname();
        return {.verdict = Verdict::popup,
                .popup_label = "web-popup-" + std::to_string(++popups_),
                .popup_title = host.empty() ? "Velk" : host};
    }
    // Built off the GUI thread, which is answering the engine now.
    services_.spawn([weak = weak_from_this(), url = *url] {
        const auto self = weak.lock();
        if (!self) return;
        if (auto made = self->new_tab(url); !made)
            base::log::warn(log_target, "[web] a new tab did not open: {}", made.error());
    });
    return {};
}

platform::shell::WebTabOptions Manager::tab_options(tabs::TabId id, const std::string& url, const LogicalRect& at) {
    const auto rules = blocking::content_rules();
    const std::weak_ptr<Manager> weak = weak_from_this();
    platform::shell::WebTabEvents events{
        .decide = [weak](const PageRequest& request) {
            const auto self = weak.lock();
            return self ? self->decide(request) : PageAnswer{};
        },
        .title_changed = [weak, id](const std::string& title) {
            const auto self = weak.lock();
            if (!self) return;
            const auto view = self->view_of(id);
            self->told({.tab = id, .url = view ? view->url() : std::string(), .title = title, .loading = {}});
        },
        .load_changed = [weak, id](bool finished, const std::string& loaded) {
            const auto self = weak.lock();
            if (!self) return;
            self->told({.tab = id, .url = loaded, .title = {}, .loading = !finished});
            if (finished)
                self->recording_.spawn([services = self->marks(id), loaded] {
                    mark::draw_again(services.store, loaded, services.run_in_world);
                });
        },
        .filter_failed = [](const std::string& error) {
            base::log::warn(log_target, "[web] the content rules did not compile: {}", error);
        },
    };
    return {.label = view_label(id),
            .url = url,
            .bounds = at,
            .visible = false,
            .user_agent = services_.user_agent,
            .data_folder = services_.data_folder / "web-data",
            .scripts = {{.world = {},
                         .source = std::string(blocking::video_ad_script()),
                         .at_document_start = true,
                         .all_frames = true},
                        {.world = std::string(fill::world),
                         .source = std::string(catcher::page_script()),
                         .at_document_start = false,
                         .all_frames = false},
                        {.world = std::string(mark::world),
                         .source = std::string(mark::page_script()),
                         .at_document_start = false,
                         .all_frames = false},
                        {.world = std::string(read::world),
                         .source = std::string(read::page_script()),
                         .at_document_start = false,
                         .all_frames = false}},
            .handlers = {{.world = std::string(fill::world),
                          .name = std::string(catcher::handler_name),
                          .on_message =
                              [weak](const platform::shell::Json& message) {
                                  if (const auto self = weak.lock()) (void)self->catcher_.hold(message);
                              }},
                         {.world = std::string(read::world),
                          .name = std::string(read::handler_name),
                          .on_message =
                              [weak](const platform::shell::Json& message) {
                                  const auto self = weak.lock();
                                  if (!self) return;
                                  const auto& memory = self->services_.memory;
                                  read::heard({.blocking = self->recording_,
                                               .open_rw = memory.open_rw,
                                               .pages_dir = memory.pages_dir,
                                               .now_s = memory.now_s,
                                               .played = [&self](const read::Playing& report) {
                                                   self->played(report);
                                               }},
                                              message);
                              }},
                         {.world = std::string(mark::world),
                          .name = std::string(mark::handler_name),
                          .on_message =
                              [weak, id](const platform::shell::Json& message) {
                                  if (const auto self = weak.lock()) mark::heard(self->marks(id), message);
                              }}},
            .filter = platform::shell::ContentFilter{services_.data_folder / "web-filters",
                                                     blocking::rule_list_id(rules), rules},
            .events = std::move(events)};
}

std::expected<tabs::TabId, std::string> Manager::new_tab(const base::Url& url) {
    tabs::TabId id = 0;
    std::optional<tabs::TabId> before;
    LogicalRect at{0, 0, 1, 1};
    {
        const std::lock_guard lock(mutex_);
        before = tabs_.active();
        id = tabs_.add(url.href());
        if (tabs_.bounds) at = at_least_one(*tabs_.bounds);
    }
    // A tab that did not open leaves no entry behind: it would come back at every restore.
    const auto take_back = [&] {
        const std::lock_guard lock(mutex_);
        tabs_.close(id);
        if (before) tabs_.switch_to(*before);
    };
    const auto window = services_.main_window ? services_.main_window() : nullptr;
    if (!window) {
        take_back();
        return std::unexpected(no_main_window);
    }
    auto view = services_.shell.create_web_tab(*window, tab_options(id, url.href(), at));
    if (!view) {
        take_back();
        return std::unexpected(view.error().message);
    }
    {
        const std::lock_guard lock(views_mutex_);
        views_[id] = std::move(*view);
    }
    show_active();
    tell_tabs();
    return id;
}

Answer Manager::new_tab_command(const Args& args) {
    auto text = args.optional<std::string>("url");
    if (!text) return std::unexpected(std::move(text.error()));
    const auto url = pages::web_page(text->value_or("about:blank"));
    if (!url) return std::unexpected(url.error());
    const auto area = area_of(args);
    if (!area) return std::unexpected(area.error());
    place(*area);
    auto id = new_tab(*url);
    if (!id) return std::unexpected(std::move(id.error()));
    return *id;
}

Answer Manager::open(const Args& args) {
    auto text = args.required<std::string>("url");
    if (!text) return std::unexpected(std::move(text.error()));
    const auto area = area_of(args);
    if (!area) return std::unexpected(area.error());
    const auto url = pages::web_page(*text);
    if (!url) return std::unexpected(url.error());
    place(*area);
    const auto view = active_view();
    if (!view) {
        auto id = new_tab(*url);
        if (!id) return std::unexpected(std::move(id.error()));
        return nullptr;
    }
    {
        const std::lock_guard lock(mutex_);
        if (const auto active = tabs_.active()) tabs_.update(*active, url->href(), std::nullopt, true);
    }
    show_active();
    tell_tabs();
    if (auto loaded = view->load(url->href()); !loaded) return error_text(loaded.error());
    return nullptr;
}

Answer Manager::load(const Args& args) {
    auto id = args.required<tabs::TabId>("id");
    if (!id) return std::unexpected(std::move(id.error()));
    auto text = args.required<std::string>("url");
    if (!text) return std::unexpected(std::move(text.error()));
    const auto url = pages::web_page(*text);
    if (!url) return std::unexpected(url.error());
    const auto view = view_of(*id);
    if (!view) return std::unexpected(no_such_tab);
    {
        const std::lock_guard lock(mutex_);
        tabs_.update(*id, url->href(), std::nullopt, true);
    }
    if (auto loaded = view->load(url->href()); !loaded) return error_text(loaded.error());
    tell_tabs();
    return nullptr;
}

Answer Manager::restore(const Args& args) {
    const auto area = area_of(args);
    if (!area) return std::unexpected(area.error());
    {
        const std::lock_guard lock(mutex_);
        if (!tabs_.list().empty()) return false;
    }
    const auto saved = tabs::read_saved(services_.data_folder / "web-tabs.json").to_restore();
    if (saved.urls.empty()) return false;
    place(*area);
    std::vector<tabs::TabId> opened;
    for (const auto& text : saved.urls) {
        const auto url = pages::web_page(text);
        if (!url) return std::unexpected(url.error());
        auto id = new_tab(*url);
        if (!id) return std::unexpected(std::move(id.error()));
        opened.push_back(*id);
    }
    if (saved.active < opened.size()) {
        {
            const std::lock_guard lock(mutex_);
            tabs_.switch_to(opened[saved.active]);
        }
        show_active();
        tell_tabs();
    }
    return true;
}

Answer Manager::switch_tab(const Args& args) {
    auto id = args.required<tabs::TabId>("id");
    if (!id) return std::unexpected(std::move(id.error()));
    {
        const std::lock_guard lock(mutex_);
        if (!tabs_.switch_to(*id)) return std::unexpected(no_such_tab);
    }
    show_active();
    tell_tabs();
    return nullptr;
}

Answer Manager::close_tab(const Args& args) {
    auto id = args.required<tabs::TabId>("id");
    if (!id) return std::unexpected(std::move(id.error()));
    {
        const std::lock_guard lock(mutex_);
        if (!tabs_.close(*id)) return nullptr;
    }
    std::shared_ptr<platform::shell::WebTab> closed;  // dropped here, outside the lock: that removes the view
    {
        const std::lock_guard lock(views_mutex_);
        if (const auto found = views_.find(*id); found != views_.end()) {
            closed = std::move(found->second);
            views_.erase(found);
        }
    }
    closed.reset();
    now_playing_.closed(*id);
    show_active();
    tell_tabs();
    return nullptr;
}

Answer Manager::list(const Args&) {
    const std::lock_guard lock(mutex_);
    return tabs_.view().to_json();
}

Answer Manager::bounds(const Args& args) {
    const auto area = area_of(args);
    if (!area) return std::unexpected(area.error());
    place(*area);
    if (const auto view = active_view()) {
        if (auto placed = view->set_bounds(at_least_one(*area)); !placed) return error_text(placed.error());
    }
    return nullptr;
}

Answer Manager::show(const Args& args) {
    const auto area = area_of(args);
    if (!area) return std::unexpected(area.error());
    place(*area);
    show_active();
    return active_view() != nullptr;
}

Answer Manager::hide(const Args&) {
    {
        const std::lock_guard lock(mutex_);
        tabs_.shown = false;
    }
    show_active();
    return nullptr;
}

Answer Manager::go(const Args& args) {
    auto to = args.required<std::string>("to");
    if (!to) return std::unexpected(std::move(to.error()));
    const auto view = active_view();
    if (!view) return std::unexpected(std::string("No page is open."));
    using platform::shell::HistoryMove;
    static constexpr std::pair<std::string_view, HistoryMove> ways[] = {
        {"back", HistoryMove::back}, {"forward", HistoryMove::forward},
        {"stop", HistoryMove::stop}, {"reload", HistoryMove::reload}};
    const auto way = std::ranges::find(ways, *to, &std::pair<std::string_view, HistoryMove>::first);
    if (way == std::end(ways)) return std::unexpected("Not a way to go: " + *to);
    if (auto moved = view->go(way->second); !moved) return error_text(moved.error());
    return nullptr;
}

Answer Manager::layer_show(const Args& args) {
    const auto area = area_of(args);
    if (!area) return std::unexpected(area.error());
    auto folded = args.required<bool>("folded");
    if (!folded) return std::unexpected(std::move(folded.error()));
    return layer_.show(*area, *folded);
}

Answer Manager::layer_hide(const Args&) { return layer_.hide(); }

Answer Manager::fill(const Args& args) {
    return fill::web_fill({.active_view = [this] { return active_view(); },
                           .vault = services_.vault,
                           .step_up_secs = constants::step_up_secs},
                          args);
}

Answer Manager::keep_login(const Args&) { return catcher_.keep(services_.vault.get()); }

Answer Manager::drop_login(const Args&) {
    catcher_.drop();
    return nullptr;
}

void Manager::set_playing(std::string_view page_url, bool playing) {
    bool changed = false;
    std::optional<std::pair<tabs::TabId, std::string>> shown;  // the tab and its title
    {
        const std::lock_guard lock(mutex_);
        changed = tabs_.playing(page_url, playing);
        if (const auto id = tabs_.tab_of(page_url)) {
            for (const auto& tab : tabs_.list())
                if (tab.id == *id) shown.emplace(tab.id, tab.title);
        }
    }
    if (changed) tell_tabs();
    if (shown) now_playing_.played(shown->first, playing, std::move(shown->second));
}

Answer Manager::media(const Args& args) {
    router::ArgReader read(args);
    const auto id = read.required<tabs::TabId>("id");
    const bool play = read.required<bool>("play");
    if (read.failed()) return read.error();
    const auto view = view_of(id);
    if (!view) return std::unexpected(no_such_tab);
    view->evaluate(std::string(play ? media::play_script() : media::pause_script()), std::string(read::world),
                   [](auto) {});
    return nullptr;
}

mark::Services Manager::marks(tabs::TabId id) {
    return {.blocking = recording_,
            .store = services_.memory,
            .emit = [&shell = services_.shell](
                        std::string_view event,
                        const nlohmann::ordered_json& payload) { (void)shell.emit(event, payload, "main"); },
            .thought = services_.thought,
            .run_in_world =
                [weak = weak_from_this(), id](std::string script) {
                    const auto self = weak.lock();
                    const auto view = self ? self->view_of(id) : nullptr;
                    if (view) view->evaluate(std::move(script), std::string(mark::world), [](auto) {});
                }};
}

Answer Manager::show_passage(const Args& args) {
    auto quote_json = args.required<nlohmann::json>("quote");
    if (!quote_json) return std::unexpected(std::move(quote_json.error()));
    auto quote = korvex::browsing::quote_from_json(*quote_json);
    if (!quote) return error_text(quote.error());
    const auto view = active_view();
    if (!view) return std::unexpected(std::string("No page is open."));
    view->evaluate(mark::show_script(*quote), std::string(mark::world), [](auto) {});
    return nullptr;
}

void Manager::played(const read::Playing& report) {
    set_playing(report.url, report.playing);
    if (!report.ended) return;
    if (const auto tab = tab_of(report.url))
        (void)services_.shell.emit("web-media-ended", platform::shell::Json{{"tab", *tab}}, "main");
}

std::optional<tabs::TabId> Manager::tab_of(std::string_view page_url) const {
    const std::lock_guard lock(mutex_);
    return tabs_.tab_of(page_url);
}

base::Result<void> register_desktop_commands(router::Router& router, std::shared_ptr<Manager> manager) {
    static constexpr std::pair<std::string_view, Answer (Manager::*)(const Args&)> bindings[] = {
        {"web_new_tab", &Manager::new_tab_command},
        {"web_open", &Manager::open},
        {"web_load", &Manager::load},
        {"web_restore", &Manager::restore},
        {"web_switch", &Manager::switch_tab},
        {"web_close_tab", &Manager::close_tab},
        {"web_tabs", &Manager::list},
        {"web_bounds", &Manager::bounds},
        {"web_show", &Manager::show},
        {"web_hide", &Manager::hide},
        {"web_go", &Manager::go},
        {"layer_show", &Manager::layer_show},
        {"layer_hide", &Manager::layer_hide},
        {"web_fill", &Manager::fill},
        {"web_keep_login", &Manager::keep_login},
        {"web_drop_login", &Manager::drop_login},
        {"web_show_passage", &Manager::show_passage},
        {"web_media", &Manager::media},
    };
    return router::handle_all(router, std::move(manager), bindings);
}

// Weak, so the browser test's program puts its own in place at link time.
[[gnu::weak]] std::optional<platform::shell::GtkShell::TabTrust> trust_for_tests() { return std::nullopt; }

Services desktop_services(platform::shell::Shell& shell,
                          std::function<std::shared_ptr<platform::shell::Window>()> main_window,
                          base::TaskPool& runtime, std::shared_ptr<SharedVault> vault, memory::Services memory,
                          mark::Thought thought) {
    return {.shell = shell,
            .main_window = std::move(main_window),
            .data_folder = paths::data_root(),
            .user_agent = utils::window::webview_user_agent(),
            .open_in_system =
                [](const std::string& url) {
                    if (auto started = base::process::spawn_reaped("/usr/bin/xdg-open", {url}); !started)
                        base::log::warn(log_target, "[web] the address was not handed on: {}",
                                        started.error().message);
                },
            .spawn = [&runtime](std::function<void()> work) { runtime.spawn(std::move(work)); },
            .vault = std::move(vault),
            .memory = std::move(memory),
            .thought = std::move(thought)};
}

}  // namespace velk_terminal::web_tab::manager
