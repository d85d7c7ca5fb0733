#include "velk_terminal/commands/browser.hpp"

#include <optional>
#include <utility>

#include <fmt/core.h>

#include "base/log.hpp"

namespace velk_terminal::commands::browser {
namespace {

namespace types = velk_terminal::browser::types;
namespace command = velk_terminal::browser::types::command;
using router::Answer;
using router::Args;
using velk_terminal::browser::manager::BrowserManager;
using velk_terminal::browser::process::ProcessResult;

constexpr std::string_view log_target = "velk_terminal::commands::browser";

Answer null_or_error(const ProcessResult<void>& done) {
    if (!done) return std::unexpected(done.error().text());
    return nlohmann::ordered_json(nullptr);
}

std::string debug_flag(const std::optional<bool>& flag) { return flag ? fmt::format("Some({})", *flag) : "None"; }

class Commands {
public:
    explicit Commands(std::shared_ptr<BrowserManager> manager) : manager_(std::move(manager)) {}

    Answer new_tab(const Args& args) const {
        router::ArgReader read(args);
        auto url = read.optional<std::string>("url");
        if (read.failed()) return read.error();
        base::log::info(log_target, "Command: new_tab, url={}", types::debug_url(url));
        return open(types::extracting_browser(url.value_or(std::string(new_tab_page)), false, std::nullopt));
    }

    Answer open_browser(const Args& args) const {
        router::ArgReader read(args);
        auto url = read.optional<std::string>("url");
        auto headless = read.optional<bool>("headless");
        auto lang = read.optional<std::string>("lang");
        if (read.failed()) return read.error();
        base::log::info(log_target, "Command: open_browser, url={}, headless={}, lang={}", types::debug_url(url),
                        debug_flag(headless), types::debug_text(lang));
        std::optional<std::string> locale;
        if (lang) {
            locale = map_browser_language(*lang);
            base::log::info(log_target, "Language mapping: {} -> {}", *lang, *locale);
        }
        base::log::info(log_target, "Browser locale: {}", types::debug_text(locale));
        auto config = types::extracting_browser(std::move(url), headless.value_or(false), std::move(locale));
        base::log::info(log_target, "Browser config: {}", types::debug_text(config));
        return open(config);
    }

    Answer navigate(const Args& args) const {
        router::ArgReader read(args);
        auto id = read.required<std::string>("browserId");
        auto url = read.required<std::string>("url");
        if (read.failed()) return read.error();
        base::log::info(log_target, "Command: browser_navigate, id={}, url={}", id, types::host_for_log(url));
        return send(id, command::Navigate{id, std::move(url)});
    }

    Answer execute_js(const Args& args) const {
        router::ArgReader read(args);
        auto id = read.required<std::string>("browserId");
        auto script = read.required<std::string>("script");
        if (read.failed()) return read.error();
        // The script may carry what a person typed: its size is enough for the log.
        base::log::info(log_target, "Command: browser_execute_js, id={}, script=<{} bytes>", id, script.size());
        return send(id, command::ExecuteJs{id, std::move(script)});
    }

    Answer extract_content(const Args& args) const {
        router::ArgReader read(args);
        auto id = read.required<std::string>("browserId");
        if (read.failed()) return read.error();
        base::log::info(log_target, "Command: browser_extract_content, id={}", id);
        return send(id, command::ExtractContent{id});
    }

    Answer screenshot(const Args& args) const {
        router::ArgReader read(args);
        auto id = read.required<std::string>("browserId");
        if (read.failed()) return read.error();
        base::log::info(log_target, "Command: browser_screenshot, id={}", id);
        return send(id, command::Screenshot{id});
    }

    Answer browser_info(const Args& args) const {
        router::ArgReader read(args);
        auto id = read.required<std::string>("browserId");
        if (read.failed()) return read.error();
        const auto info = manager_->get_browser_info(id);
        if (!info) return std::unexpected(std::string("Browser not found"));
        return types::to_json(*info);
    }

    Answer list(const Args&) const {
        auto out = nlohmann::ordered_json::array();
        for (const auto& info : manager_->list_browsers()) out.push_back(types::to_json(info));
        return out;
    }

    Answer close(const Args& args) const {
        router::ArgReader read(args);
        auto id = read.required<std::string>("browserId");
        if (read.failed()) return read.error();
        base::log::info(log_target, "Command: close_browser, id={}", id);
        return null_or_error(manager_->close_browser(id));
    }

    Answer close_all(const Args&) const {
        base::log::info(log_target, "Command: close_all_browsers");
        return null_or_error(manager_->close_all());
    }

private:
    Answer open(const types::BrowserConfig& config) const {
        auto id = manager_->create_browser(config);
        if (!id) return std::unexpected(id.error().text());
        return nlohmann::ordered_json(std::move(*id));
    }

    Answer send(const std::string& id, const types::BrowserCommand& sent) const {
        return null_or_error(manager_->send_command(id, sent));
    }

    std::shared_ptr<BrowserManager> manager_;
};

constexpr router::ConstBinding<Commands> bindings[] = {
    {"new_tab", &Commands::new_tab},
    {"open_browser", &Commands::open_browser},
    {"browser_navigate", &Commands::navigate},
    {"browser_execute_js", &Commands::execute_js},
    {"browser_extract_content", &Commands::extract_content},
    {"browser_screenshot", &Commands::screenshot},
    {"get_browser_info", &Commands::browser_info},
    {"list_browsers", &Commands::list},
    {"close_browser", &Commands::close},
    {"close_all_browsers", &Commands::close_all},
};

}  // namespace

std::string map_browser_language(std::string lang) {
    if (lang == "en") return "en-US";
    if (lang == "zh") return "zh-CN";
    return lang;
}

base::Result<void> register_browser_commands(router::Router& router, Services services) {
    if (!services.manager)
        return base::fail(base::ErrorKind::invalid_input, "the browser commands need the browser manager");
    return router::handle_all(router, std::make_shared<const Commands>(std::move(services.manager)), bindings);
}

}  // namespace velk_terminal::commands::browser
