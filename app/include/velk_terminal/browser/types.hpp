#pragma once
// What the application and the companion Velk Browser say to each other, and
// how the application describes a companion browser to its own interface.
// Commands go to the browser's stdin, events come back on its stdout.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace velk_terminal::browser::types {

namespace command {

struct CreateTab {
    std::string tab_id;
    std::string url;
    bool operator==(const CreateTab&) const = default;
};
struct Navigate {
    std::string tab_id;
    std::string url;
    bool operator==(const Navigate&) const = default;
};
struct CloseTab {
    std::string tab_id;
    bool operator==(const CloseTab&) const = default;
};
struct ExecuteJs {
    std::string tab_id;
    std::string script;
    bool operator==(const ExecuteJs&) const = default;
};
struct ExtractContent {
    std::string tab_id;
    bool operator==(const ExtractContent&) const = default;
};
struct Screenshot {
    std::string tab_id;
    bool operator==(const Screenshot&) const = default;
};
struct Reload {
    std::string tab_id;
    bool operator==(const Reload&) const = default;
};
struct GoBack {
    std::string tab_id;
    bool operator==(const GoBack&) const = default;
};
struct GoForward {
    std::string tab_id;
    bool operator==(const GoForward&) const = default;
};
struct Shutdown {
    bool operator==(const Shutdown&) const = default;
};

}  // namespace command

using BrowserCommand = std::variant<command::CreateTab, command::Navigate, command::CloseTab, command::ExecuteJs,
                                    command::ExtractContent, command::Screenshot, command::Reload, command::GoBack,
                                    command::GoForward, command::Shutdown>;

using StringMap = std::unordered_map<std::string, std::string>;

namespace event {

struct Started {
    std::uint32_t pid = 0;
    bool operator==(const Started&) const = default;
};
struct PageLoaded {
    std::string url;
    std::string title;
    std::int64_t timestamp = 0;
    bool operator==(const PageLoaded&) const = default;
};
struct AdBlocked {
    std::string url;
    std::uint32_t count = 0;
    bool operator==(const AdBlocked&) const = default;
};
struct ContentExtracted {
    std::string url;
    std::string title;
    std::string text;
    std::string html;
    std::vector<std::string> images;
    StringMap metadata;
    bool operator==(const ContentExtracted&) const = default;
};
struct ContentScraped {
    std::string title;
    std::string html;
    std::int64_t timestamp = 0;
    bool operator==(const ContentScraped&) const = default;
};
struct NetworkRequest {
    std::string url;
    std::string method;
    StringMap headers;
    std::int64_t timestamp = 0;
    bool operator==(const NetworkRequest&) const = default;
};
struct ResourceLoaded {
    std::string url;
    std::uint16_t status_code = 0;
    std::optional<std::string> content_type;
    std::uint64_t size = 0;
    bool operator==(const ResourceLoaded&) const = default;
};
struct Screenshot {
    std::string url;
    std::string png_base64;
    bool operator==(const Screenshot&) const = default;
};
struct JsResult {
    std::string result;
    std::optional<std::string> error;
    bool operator==(const JsResult&) const = default;
};
struct Error {
    std::string message;
    std::optional<std::int32_t> code;
    std::optional<std::string> url;
    bool operator==(const Error&) const = default;
};
struct StatsUpdate {
    std::uint32_t ads_blocked = 0;
    std::uint32_t trackers_blocked = 0;
    bool operator==(const StatsUpdate&) const = default;
};
struct Exited {
    std::int32_t code = 0;
    bool operator==(const Exited&) const = default;
};

}  // namespace event

using BrowserEvent = std::variant<event::Started, event::PageLoaded, event::AdBlocked, event::ContentExtracted,
                                  event::ContentScraped, event::NetworkRequest, event::ResourceLoaded,
                                  event::Screenshot, event::JsResult, event::Error, event::StatsUpdate,
                                  event::Exited>;

// Launch settings of one companion browser. No defaults of its own: the
// manager fills every field.
struct BrowserConfig {
    std::optional<std::string> url;
    bool headless = false;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool devtools = false;
    std::optional<std::string> user_agent;
    std::optional<std::string> proxy;
    bool auto_extract = false;
    std::optional<std::string> lang;
    bool operator==(const BrowserConfig&) const = default;
};

// A 1280 x 800 browser that extracts what it shows, without developer tools,
// its own user agent or a proxy: what the manager, the interface and the menu open.
BrowserConfig extracting_browser(std::optional<std::string> url, bool headless, std::optional<std::string> lang);

enum class BrowserStatus { idle, starting, running, shutting_down, terminated };

struct BrowserInfo {
    std::string id;
    std::optional<std::uint32_t> pid;
    BrowserStatus status = BrowserStatus::idle;
    BrowserConfig config;
    std::optional<std::string> current_url;
    std::optional<std::int64_t> started_at;
    bool operator==(const BrowserInfo&) const = default;
};

// The wire tag of a command: "create_tab", ..., "shutdown".
std::string_view tag(const BrowserCommand& command);

// What the interface reads, members in declaration order, none as null.
std::string_view to_string(BrowserStatus status);
nlohmann::ordered_json to_json(const BrowserConfig& config);
nlohmann::ordered_json to_json(const BrowserInfo& info);

// Readable forms for log lines, Rust-debug style: `None`, `Some("x")`,
// `Navigate { tab_id: "t", url: ... }`. Addresses show only their host and
// scripts only their size, so no token or typed value reaches the log.
std::string host_for_log(std::string_view url);
std::string debug_text(const std::optional<std::string>& value);
std::string debug_url(const std::optional<std::string>& url);
std::string debug_text(const BrowserCommand& command);
std::string debug_text(const BrowserConfig& config);

}  // namespace velk_terminal::browser::types
