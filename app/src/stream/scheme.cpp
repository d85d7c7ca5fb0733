#include "velk_terminal/stream/scheme.hpp"

#include "base/utf8.hpp"

namespace velk_terminal::stream::scheme {
namespace {

namespace fs = std::filesystem;
using platform::shell::StreamResponse;

constexpr std::string_view scheme_prefix = "stream://";

// A refused range is answered by the file's size alone: a player reads
// nothing from it, so it carries no body and no content type.
StreamResponse bare_when_refused(StreamResponse answer) {
    if (answer.status != 416) return answer;
    const auto size = answer.header("Content-Range");
    return StreamResponse{416, {{"Content-Range", std::string(size.value_or("bytes */0"))}}, std::string()};
}

}  // namespace

std::optional<fs::path> local_path(std::string_view uri) {
    if (!uri.starts_with(scheme_prefix)) return std::nullopt;
    uri.remove_prefix(scheme_prefix.size());
    const auto slash = uri.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view path = uri.substr(slash);
    path = path.substr(0, path.find_first_of("?#"));
    auto decoded = platform::asset_scope::percent_decoded(path);
    if (!decoded || !base::is_valid_utf8(*decoded)) return std::nullopt;
    std::string_view file = *decoded;
    if (const auto images = file.find("images/"); images != std::string_view::npos)
        file.remove_prefix(images + 7);
    else if (const auto videos = file.find("/videos/"); videos != std::string_view::npos)
        file.remove_prefix(videos + 8);
    while (file.starts_with("//")) file.remove_prefix(1);  // "/%2Fhome/..." names /home/...
    if (!file.starts_with('/')) return std::nullopt;
    return fs::path(file);
}

StreamResponse handle_stream_request(const platform::asset_scope::Scope& scope, hls::Proxy& proxy,
                                     const platform::shell::StreamRequest& request) {
    if (request.uri.starts_with(hls::address_prefix)) return proxy.answer(request);
    const auto path = local_path(request.uri);
    // The same answer as a file outside the scope: nothing tells what exists.
    if (!path) return platform::asset_scope::served_file(scope, fs::path(), request, chunk_bytes);
    return bare_when_refused(platform::asset_scope::served_file(scope, *path, request, chunk_bytes));
}

void install(platform::shell::Shell& shell, base::TaskPool& pool, const platform::asset_scope::Scope& scope,
             hls::Proxy& proxy) {
    shell.set_stream_handler([&pool, &scope, &proxy](platform::shell::StreamRequest request,
                                                     platform::shell::StreamResponder respond) {
        pool.spawn([&scope, &proxy, request = std::move(request), respond = std::move(respond)]() mutable {
            respond(handle_stream_request(scope, proxy, request));
        });
    });
}

hls::Proxy& proxy() {
    static hls::Proxy process_proxy;
    return process_proxy;
}

}  // namespace velk_terminal::stream::scheme
