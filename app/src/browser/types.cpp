#include "velk_terminal/browser/types.hpp"

#include "base/encoding.hpp"

#include <fmt/core.h>

#include "base/url.hpp"

namespace velk_terminal::browser::types {
namespace {

template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};

using base::debug_quoted;

std::string some_or_none(const std::optional<std::string>& value, std::string (*form)(std::string_view)) {
    return value ? fmt::format("Some({})", form(*value)) : "None";
}

std::string quoted_host(std::string_view url) { return debug_quoted(host_for_log(url)); }

template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

std::string tab_only(std::string_view name, const std::string& tab_id) {
    return fmt::format("{} {{ tab_id: {} }}", name, debug_quoted(tab_id));
}

}  // namespace

std::string_view tag(const BrowserCommand& command) {
    return std::visit(Overloaded{
                          [](const command::CreateTab&) { return "create_tab"; },
                          [](const command::Navigate&) { return "navigate"; },
                          [](const command::CloseTab&) { return "close_tab"; },
                          [](const command::ExecuteJs&) { return "execute_js"; },
                          [](const command::ExtractContent&) { return "extract_content"; },
                          [](const command::Screenshot&) { return "screenshot"; },
                          [](const command::Reload&) { return "reload"; },
                          [](const command::GoBack&) { return "go_back"; },
                          [](const command::GoForward&) { return "go_forward"; },
                          [](const command::Shutdown&) { return "shutdown"; },
                      },
                      command);
}

std::string_view to_string(BrowserStatus status) {
    switch (status) {
        case BrowserStatus::idle: return "Idle";
        case BrowserStatus::starting: return "Starting";
        case BrowserStatus::running: return "Running";
        case BrowserStatus::shutting_down: return "ShuttingDown";
        case BrowserStatus::terminated: return "Terminated";
    }
    return "Idle";
}

nlohmann::ordered_json to_json(const BrowserConfig& config) {
    nlohmann::ordered_json out;
    out["url"] = or_null(config.url);
    out["headless"] = config.headless;
    out["width"] = config.width;
    out["height"] = config.height;
    out["devtools"] = config.devtools;
    out["user_agent"] = or_null(config.user_agent);
    out["proxy"] = or_null(config.proxy);
    out["auto_extract"] = config.auto_extract;
    out["lang"] = or_null(config.lang);
    return out;
}

nlohmann::ordered_json to_json(const BrowserInfo& info) {
    nlohmann::ordered_json out;
    out["id"] = info.id;
    out["pid"] = or_null(info.pid);
    out["status"] = to_string(info.status);
    out["config"] = to_json(info.config);
    out["current_url"] = or_null(info.current_url);
    out["started_at"] = or_null(info.started_at);
    return out;
}

std::string host_for_log(std::string_view url) {
    const auto parsed = base::Url::parse(url);
    if (!parsed) return "(not a URL)";
    if (const auto host = parsed->hostname(); !host.empty()) return host;
    return parsed->protocol();
}

std::string debug_text(const std::optional<std::string>& value) { return some_or_none(value, debug_quoted); }

std::string debug_url(const std::optional<std::string>& url) { return some_or_none(url, quoted_host); }

std::string debug_text(const BrowserCommand& command) {
    return std::visit(
        Overloaded{
            [](const command::CreateTab& c) {
                return fmt::format("CreateTab {{ tab_id: {}, url: {} }}", debug_quoted(c.tab_id), quoted_host(c.url));
            },
            [](const command::Navigate& c) {
                return fmt::format("Navigate {{ tab_id: {}, url: {} }}", debug_quoted(c.tab_id), quoted_host(c.url));
            },
            [](const command::CloseTab& c) { return tab_only("CloseTab", c.tab_id); },
            [](const command::ExecuteJs& c) {
                return fmt::format("ExecuteJs {{ tab_id: {}, script: <{} bytes> }}", debug_quoted(c.tab_id),
                                   c.script.size());
            },
            [](const command::ExtractContent& c) { return tab_only("ExtractContent", c.tab_id); },
            [](const command::Screenshot& c) { return tab_only("Screenshot", c.tab_id); },
            [](const command::Reload& c) { return tab_only("Reload", c.tab_id); },
            [](const command::GoBack& c) { return tab_only("GoBack", c.tab_id); },
            [](const command::GoForward& c) { return tab_only("GoForward", c.tab_id); },
            [](const command::Shutdown&) { return std::string("Shutdown"); },
        },
        command);
}

std::string debug_text(const BrowserConfig& config) {
    return fmt::format(
        "BrowserConfig {{ url: {}, headless: {}, width: {}, height: {}, devtools: {}, user_agent: {}, proxy: {}, "
        "auto_extract: {}, lang: {} }}",
        debug_url(config.url), config.headless, config.width, config.height, config.devtools,
        debug_text(config.user_agent), debug_url(config.proxy), config.auto_extract, debug_text(config.lang));
}

BrowserConfig extracting_browser(std::optional<std::string> url, bool headless, std::optional<std::string> lang) {
    return {.url = std::move(url),
            .headless = headless,
            .width = 1280,
            .height = 800,
            .devtools = false,
            .user_agent = std::nullopt,
            .proxy = std::nullopt,
            .auto_extract = true,
            .lang = std::move(lang)};
}

}  // namespace velk_terminal::browser::types
