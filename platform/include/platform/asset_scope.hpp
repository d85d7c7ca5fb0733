#pragma once
// The local files the application's own pages may load by path, and the
// answers of the shell's "asset" scheme. A file enters the scope only at run
// time, when a command hands it to the page, and only under its exact
// canonical path: absolute, no link anywhere on it, no "." or ".." part, an
// existing regular file. Everything else, and an admitted file that has since
// turned into something else, is answered 404, with the same body as a file
// that was never there.
//
// Addresses are "asset://localhost/<the path, percent-encoded>" with an
// optional "?size=<side>": a JPEG fitted within that square, made by the
// caller's thumbnailer (a reader process: the application decodes no picture
// itself; a side or file it refuses is 404); without it the file comes as
// stored, whole or the one byte range asked. The served shell maps its
// per-run prefix onto the same form.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/error.hpp"
#include "platform/shell.hpp"

namespace platform::asset_scope {

inline constexpr std::string_view address_prefix = "asset://localhost/";

class Scope {
public:
    // True when `path` was admitted now or before.
    bool admit(const std::filesystem::path& path);
    bool admitted(const std::filesystem::path& path) const;

private:
    mutable std::mutex mutex_;
    std::unordered_set<std::string> paths_;
};

// Whether `path` may enter the scope: absolute, its own canonical form, a
// regular file.
bool admissible(const std::filesystem::path& path);

struct Asked {
    std::filesystem::path path;
    std::optional<std::uint32_t> size;
    bool operator==(const Asked&) const = default;
};

// The path and size an asset address names; none for anything else (another
// scheme or host, a bad escape, a NUL, a size that is not a number).
std::optional<Asked> parse_address(std::string_view uri);

// %XX escapes decoded; none for a bad escape or a NUL anywhere.
std::optional<std::string> percent_decoded(std::string_view text);

// The address of a path, as the page's bridge makes it.
std::string address_of(const std::filesystem::path& path, std::optional<std::uint32_t> size = std::nullopt);

// JPEG bytes of the file fitted within side x side.
using Thumbnailer = std::function<base::Result<std::string>(const std::filesystem::path& file, std::uint32_t side)>;

// The largest body one answer carries; a longer range, or a file this long
// asked without one, is answered in parts of this size (206).
inline constexpr std::uintmax_t max_answer_bytes = std::uintmax_t{8} << 20;

// The admitted file's bytes, whole or the one range asked ("bytes=a-b",
// "a-", "-n"; anything else is 416), at most `max_bytes` in one answer (206
// past it, also without a Range). 404 for a file outside the scope, or one
// that is no longer its admitted self. Blocking.
shell::StreamResponse served_file(const Scope& scope, const std::filesystem::path& path,
                                  const shell::StreamRequest& request, std::uintmax_t max_bytes = max_answer_bytes);

// Blocking (file reads, the thumbnailer): callers run it off the GUI thread.
shell::StreamResponse answer(const Scope& scope, const shell::StreamRequest& request, const Thumbnailer& thumbnails);

}  // namespace platform::asset_scope
