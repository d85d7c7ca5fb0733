#pragma once
// The companion browser's line protocol. A command is one line
// "[BROWSER_CMD]" + compact JSON with sorted keys; an event is a stdout line
// "[BROWSER_EVENT]" + JSON. Every other stdout line is the browser's own log.
// Stateless: a bad line costs only that line.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "velk_terminal/browser/types.hpp"

namespace velk_terminal::browser::ipc_codec {

inline constexpr std::string_view command_prefix = "[BROWSER_CMD]";
inline constexpr std::string_view event_prefix = "[BROWSER_EVENT]";
inline constexpr std::uint32_t protocol_version = 1;
// How much of a bad line a report shows.
inline constexpr std::size_t preview_bytes = 200;

class IpcDecodeError {
public:
    enum class Kind { invalid_json, unsupported_version };

    static IpcDecodeError invalid_json(std::string reader_message);
    // The version as received; wider than the protocol's field so that a
    // huge number is reported as it came.
    static IpcDecodeError unsupported_version(std::uint64_t version);

    Kind kind() const { return kind_; }
    std::uint64_t version() const { return version_; }
    // "Invalid JSON: ..." or "Unsupported protocol version: N".
    std::string text() const;

private:
    IpcDecodeError(Kind kind, std::string reader_message, std::uint64_t version)
        : kind_(kind), reader_message_(std::move(reader_message)), version_(version) {}

    Kind kind_;
    std::string reader_message_;
    std::uint64_t version_;
};

// The whole line, "\n" included. Fails (invalid_input) only on a field that
// is not valid UTF-8, which JSON cannot carry.
base::Result<std::string> encode_command_line(const types::BrowserCommand& command);

// One stdout line without its line ending: nullopt when it is not an event
// line, else the event or why it could not be read.
std::expected<std::optional<types::BrowserEvent>, IpcDecodeError> decode_event_line(std::string_view line);

// The line whole when short, else its first preview_bytes bytes, cut back to
// a whole UTF-8 character, and "...".
std::string preview(std::string_view line, std::size_t max_bytes = preview_bytes);
// "{context}: {error} - preview: {excerpt}"
std::string decode_error_report(std::string_view context, std::string_view line, const IpcDecodeError& error);
// Writes that report to the log (which goes to stderr) at error level.
void log_decode_error(std::string_view context, std::string_view line, const IpcDecodeError& error);

}  // namespace velk_terminal::browser::ipc_codec
