#include "velk_terminal/browser/ipc_codec.hpp"

#include <array>
#include <limits>
#include <utility>

#include <fmt/core.h>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"

namespace velk_terminal::browser::ipc_codec {
namespace {

using nlohmann::json;
using namespace types;

constexpr std::string_view log_target = "velk_terminal::browser::ipc_codec";

template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};

json command_data(const BrowserCommand& command) {
    // nlohmann::json keeps members in a std::map: ascending byte order.
    return std::visit(Overloaded{
                          [](const command::CreateTab& c) { return json{{"tab_id", c.tab_id}, {"url", c.url}}; },
                          [](const command::Navigate& c) { return json{{"tab_id", c.tab_id}, {"url", c.url}}; },
                          [](const command::ExecuteJs& c) { return json{{"tab_id", c.tab_id}, {"script", c.script}}; },
                          [](const command::Shutdown&) { return json::object(); },
                          [](const auto& c) { return json{{"tab_id", c.tab_id}}; },
                      },
                      command);
}

enum class Presence { required, defaulted };

// Reads the members of one event's "data" object. The first refusal is kept
// and later reads answer defaults, so a variant is built in one expression
// and checked once.
class DataReader {
public:
    DataReader(const json& data, std::string_view tag) : data_(data), tag_(tag) {}

    const std::optional<std::string>& error() const { return error_; }

    std::string string(std::string_view key, Presence presence = Presence::required) {
        const json* value = member(key, presence);
        if (value == nullptr) return {};
        if (!value->is_string()) return refuse(key, "a string", *value), std::string();
        return value->get<std::string>();
    }

    std::optional<std::string> optional_string(std::string_view key) {
        const json* value = optional_member(key);
        if (value == nullptr) return std::nullopt;
        return string(key);
    }

    template <class Int>
    Int integer(std::string_view key, Presence presence = Presence::required) {
        const json* value = member(key, presence);
        if (value == nullptr) return 0;
        if (!value->is_number_integer()) return refuse(key, integer_name<Int>(), *value), Int{0};
        if (value->is_number_unsigned()) return fitted<Int>(key, value->get<std::uint64_t>(), *value);
        return fitted<Int>(key, value->get<std::int64_t>(), *value);
    }

    template <class Int>
    std::optional<Int> optional_integer(std::string_view key) {
        if (optional_member(key) == nullptr) return std::nullopt;
        return integer<Int>(key);
    }

    std::vector<std::string> strings(std::string_view key) {
        const json* value = member(key, Presence::defaulted);
        if (value == nullptr) return {};
        if (!value->is_array()) return refuse(key, "an array of strings", *value), std::vector<std::string>();
        std::vector<std::string> out;
        for (const auto& item : *value) {
            if (!item.is_string()) return refuse(key, "an array of strings", item), std::vector<std::string>();
            out.push_back(item.get<std::string>());
        }
        return out;
    }

    StringMap string_map(std::string_view key, Presence presence = Presence::required) {
        const json* value = member(key, presence);
        if (value == nullptr) return {};
        if (!value->is_object()) return refuse(key, "an object of strings", *value), StringMap();
        StringMap out;
        for (const auto& [name, item] : value->items()) {
            if (!item.is_string()) return refuse(key, "an object of strings", item), StringMap();
            out.emplace(name, item.get<std::string>());
        }
        return out;
    }

    // The one of two names a field is given under; both at once is refused.
    std::string_view either(std::string_view name, std::string_view alias) {
        const bool has_name = data_.contains(name);
        if (has_name && data_.contains(alias)) {
            fail(fmt::format("field `{}` given twice (also as `{}`) in `{}`", name, alias, tag_));
        }
        return has_name || !data_.contains(alias) ? name : alias;
    }

private:
    // 3.0 and 1e3 are not integers, and a number must fit the field's width.
    template <class Int, class Read>
    Int fitted(std::string_view key, Read read, const json& value) {
        if (!std::in_range<Int>(read)) return refuse(key, integer_name<Int>(), value), Int{0};
        return static_cast<Int>(read);
    }

    template <class Int>
    static std::string integer_name() {
        return fmt::format("{} {}-bit integer", std::is_signed_v<Int> ? "a signed" : "an unsigned",
                           std::numeric_limits<Int>::digits + (std::is_signed_v<Int> ? 1 : 0));
    }

    // A present member, or null when absent (a refusal when it is required).
    // A null value is no value here: only optional members may be null.
    const json* member(std::string_view key, Presence presence) {
        if (error_) return nullptr;
        const auto it = data_.find(key);
        if (it == data_.end()) {
            if (presence == Presence::required) fail(fmt::format("missing field `{}` in `{}`", key, tag_));
            return nullptr;
        }
        return &*it;
    }

    // An optional member: absent and null alike are none.
    const json* optional_member(std::string_view key) const {
        if (error_) return nullptr;
        const auto it = data_.find(key);
        return it == data_.end() || it->is_null() ? nullptr : &*it;
    }

    void refuse(std::string_view key, std::string_view expected, const json& got) {
        fail(fmt::format("invalid type: {}, expected {} for field `{}` in `{}`", got.type_name(), expected, key, tag_));
    }

    void fail(std::string message) {
        if (!error_) error_ = std::move(message);
    }

    const json& data_;
    std::string_view tag_;
    std::optional<std::string> error_;
};

using Builder = BrowserEvent (*)(DataReader&);

struct EventKind {
    std::string_view tag;
    Builder build;
};

constexpr std::array<EventKind, 12> events{{
    {"started", [](DataReader& r) -> BrowserEvent { return event::Started{r.integer<std::uint32_t>("pid")}; }},
    {"page_loaded",
     [](DataReader& r) -> BrowserEvent {
         return event::PageLoaded{r.string("url"), r.string("title"), r.integer<std::int64_t>("timestamp")};
     }},
    {"ad_blocked",
     [](DataReader& r) -> BrowserEvent {
         return event::AdBlocked{r.string("url"), r.integer<std::uint32_t>("count")};
     }},
    {"content_extracted",
     [](DataReader& r) -> BrowserEvent {
         return event::ContentExtracted{r.string("url"),
                                        r.string("title"),
                                        r.string("text", Presence::defaulted),
                                        r.string("html"),
                                        r.strings("images"),
                                        r.string_map("metadata", Presence::defaulted)};
     }},
    {"content_scraped",
     [](DataReader& r) -> BrowserEvent {
         return event::ContentScraped{r.string("title"), r.string("html"), r.integer<std::int64_t>("timestamp")};
     }},
    {"network_request",
     [](DataReader& r) -> BrowserEvent {
         return event::NetworkRequest{r.string("url"), r.string("method"), r.string_map("headers"),
                                      r.integer<std::int64_t>("timestamp")};
     }},
    {"resource_loaded",
     [](DataReader& r) -> BrowserEvent {
         return event::ResourceLoaded{r.string("url"), r.integer<std::uint16_t>("status_code"),
                                      r.optional_string("content_type"), r.integer<std::uint64_t>("size")};
     }},
    {"screenshot",
     [](DataReader& r) -> BrowserEvent {
         return event::Screenshot{r.string("url"), r.string("png_base64")};
     }},
    {"js_result",
     [](DataReader& r) -> BrowserEvent {
         return event::JsResult{r.string("result"), r.optional_string("error")};
     }},
    {"error",
     [](DataReader& r) -> BrowserEvent {
         const auto message_key = r.either("message", "error_text");
         const auto code_key = r.either("code", "error_code");
         return event::Error{r.string(message_key, Presence::defaulted), r.optional_integer<std::int32_t>(code_key),
                             r.optional_string("url")};
     }},
    {"stats_update",
     [](DataReader& r) -> BrowserEvent {
         return event::StatsUpdate{r.integer<std::uint32_t>("ads_blocked", Presence::defaulted),
                                   r.integer<std::uint32_t>("trackers_blocked", Presence::defaulted)};
     }},
    {"exited", [](DataReader& r) -> BrowserEvent { return event::Exited{r.integer<std::int32_t>("code")}; }},
}};

std::unexpected<IpcDecodeError> invalid(std::string message) {
    return std::unexpected(IpcDecodeError::invalid_json(std::move(message)));
}

std::string known_tags() {
    std::string out;
    for (const auto& kind : events) out += fmt::format("{}`{}`", out.empty() ? "" : ", ", kind.tag);
    return out;
}

std::expected<BrowserEvent, IpcDecodeError> read_event(const json& tag, const json& data) {
    if (!tag.is_string()) return invalid(fmt::format("invalid type: {}, expected a variant tag", tag.type_name()));
    const auto& name = tag.get_ref<const std::string&>();
    for (const auto& kind : events) {
        if (kind.tag != name) continue;
        if (!data.is_object())
            return invalid(fmt::format("invalid type: {}, expected the object `data` of `{}`", data.type_name(), name));
        DataReader reader(data, kind.tag);
        auto event = kind.build(reader);
        if (reader.error()) return invalid(*reader.error());
        return event;
    }
    return invalid(fmt::format("unknown variant `{}`, expected one of {}", name, known_tags()));
}

// A version that is a non-negative JSON integer other than 1 refuses the
// line whatever else it holds; any other form of "version" passes.
std::optional<std::uint64_t> unsupported_version(const json& value) {
    if (!value.is_object()) return std::nullopt;
    const auto it = value.find("version");
    // The reader stores every non-negative integer, and only those, as unsigned.
    if (it == value.end() || !it->is_number_unsigned()) return std::nullopt;
    const auto version = it->get<std::uint64_t>();
    return version == protocol_version ? std::nullopt : std::optional(version);
}

std::expected<BrowserEvent, IpcDecodeError> read_envelope(const json& value) {
    if (value.is_object()) {
        const auto tag = value.find("type");
        if (tag == value.end()) return invalid("missing field `type`");
        const auto data = value.find("data");
        if (data == value.end()) return invalid("missing field `data`");
        return read_event(*tag, *data);
    }
    if (value.is_array()) {
        if (value.size() != 2)
            return invalid(fmt::format("invalid length {}, expected an array of a tag and its data", value.size()));
        return read_event(value[0], value[1]);
    }
    return invalid(fmt::format("invalid type: {}, expected an event object", value.type_name()));
}

std::string reader_message(const base::Error& error) {
    constexpr std::string_view base_prefix = "invalid JSON: ";
    std::string_view message = error.message;
    if (message.starts_with(base_prefix)) message.remove_prefix(base_prefix.size());
    return std::string(message);
}

}  // namespace

IpcDecodeError IpcDecodeError::invalid_json(std::string reader_message) {
    return IpcDecodeError(Kind::invalid_json, std::move(reader_message), 0);
}

IpcDecodeError IpcDecodeError::unsupported_version(std::uint64_t version) {
    return IpcDecodeError(Kind::unsupported_version, {}, version);
}

std::string IpcDecodeError::text() const {
    if (kind_ == Kind::unsupported_version) return fmt::format("Unsupported protocol version: {}", version_);
    return "Invalid JSON: " + reader_message_;
}

base::Result<std::string> encode_command_line(const BrowserCommand& command) {
    const json envelope{{"data", command_data(command)}, {"type", tag(command)}, {"version", protocol_version}};
    try {
        return fmt::format("{}{}\n", command_prefix, envelope.dump());
    } catch (const json::exception& error) {
        // Only a field that is not UTF-8 gets here.
        return base::fail(base::ErrorKind::invalid_input,
                          fmt::format("cannot write the {} command: {}", tag(command), error.what()));
    }
}

std::expected<std::optional<BrowserEvent>, IpcDecodeError> decode_event_line(std::string_view line) {
    if (!line.starts_with(event_prefix)) return std::nullopt;
    auto value = base::parse_json(line.substr(event_prefix.size()));
    if (!value) return invalid(reader_message(value.error()));
    if (const auto version = unsupported_version(*value))
        return std::unexpected(IpcDecodeError::unsupported_version(*version));
    if (value->is_object()) value->erase("version");
    auto event = read_envelope(*value);
    if (!event) return std::unexpected(std::move(event.error()));
    return std::optional(std::move(*event));
}

std::string preview(std::string_view line, std::size_t max_bytes) {
    if (line.size() <= max_bytes) return std::string(line);
    std::size_t end = 0;
    while (end < max_bytes) {
        const auto step = base::next_utf8(line, end);
        if (end + step.length > max_bytes) break;
        end += step.length;
    }
    return fmt::format("{}...", line.substr(0, end));
}

std::string decode_error_report(std::string_view context, std::string_view line, const IpcDecodeError& error) {
    return fmt::format("{}: {} - preview: {}", context, error.text(), preview(line));
}

void log_decode_error(std::string_view context, std::string_view line, const IpcDecodeError& error) {
    base::log::error(log_target, "{}", decode_error_report(context, line, error));
}

}  // namespace velk_terminal::browser::ipc_codec
