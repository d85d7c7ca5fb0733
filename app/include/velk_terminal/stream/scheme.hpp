#pragma once
// The "stream:" scheme of the application's own webviews (never the tabs':
// the shell serves it to application labels only, and in served mode under
// its per-run prefix). "stream://hls/..." goes to the HLS proxy; every other
// address names a local file: the text after "images/" in the decoded path,
// else after "/videos/", else the whole path. A local file is served only
// when it was admitted to the asset scope, in ranges of at most chunk_bytes
// (206 past that, also without a Range), never read whole.

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/runtime.hpp"
#include "platform/asset_scope.hpp"
#include "platform/shell.hpp"
#include "velk_terminal/stream/hls.hpp"

namespace velk_terminal::stream::scheme {

inline constexpr std::uintmax_t chunk_bytes = hls::chunk_bytes;

// The file a local stream address names; none for another scheme, a bad
// escape, an encoded NUL, a path that is not UTF-8 or not absolute.
std::optional<std::filesystem::path> local_path(std::string_view uri);

// Blocking: file reads and upstream fetches.
platform::shell::StreamResponse handle_stream_request(const platform::asset_scope::Scope& scope, hls::Proxy& proxy,
                                                      const platform::shell::StreamRequest& request);

// Serves the scheme on the shell, each request answered on `pool`.
void install(platform::shell::Shell& shell, base::TaskPool& pool, const platform::asset_scope::Scope& scope,
             hls::Proxy& proxy);

// The process's proxy, keyed for this run.
hls::Proxy& proxy();

}  // namespace velk_terminal::stream::scheme
