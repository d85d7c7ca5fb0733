#include "platform/assets.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "base/log.hpp"
#include "platform/brotli.hpp"

namespace platform {
namespace {

constexpr std::string_view log_target = "platform::assets";

const EmbeddedFile* exact(std::span<const EmbeddedFile> files, std::string_view path) {
    const auto found = std::ranges::find(files, path, &EmbeddedFile::path);
    return found == files.end() ? nullptr : &*found;
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Frame origins of the two video services' embedded players.
constexpr std::string_view frame_sources =
    "https://player.bilibili.com https://live.bilibili.com https://www.youtube-nocookie.com";

}  // namespace

const EmbeddedFile* find_file(std::span<const EmbeddedFile> files, std::string_view request_path) {
    const EmbeddedFile* page = exact(files, page_path);
    if (request_path.empty() || request_path == "/" || request_path.size() > max_request_path) return page;
    const std::string path(request_path);
    for (const std::string& candidate : {path, path + ".html", path + "/index.html"}) {
        if (const EmbeddedFile* file = exact(files, candidate)) return file;
    }
    return page;
}

std::string_view target_path(std::string_view target) {
    return target.substr(0, target.find_first_of("?#"));
}

std::string_view content_type_for(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> types{{
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".json", "application/json"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".wasm", "application/wasm"},
        {".txt", "text/plain; charset=utf-8"},
    }};
    for (const auto& [extension, type] : types) {
        if (ends_with(path, extension)) return type;
    }
    return "application/octet-stream";
}

std::string release_content_security_policy(std::span<const std::string_view> script_hashes,
                                            std::string_view connect_source) {
    std::string script_src = "script-src 'self'";
    for (const std::string_view hash : script_hashes) {
        script_src += ' ';
        script_src += hash;
    }
    std::string connect_src = "connect-src ipc: http://ipc.localhost";
    if (!connect_source.empty()) {
        connect_src += ' ';
        connect_src += connect_source;
    }
    return "default-src 'self'; img-src 'self' data: https: asset: http://asset.localhost; " + connect_src +
           "; media-src 'self' stream: http://stream.localhost https: asset: http://asset.localhost; "
           "frame-src " + std::string(frame_sources) + "; " + script_src;
}

AssetServer::AssetServer(AssetSet assets, std::string_view connect_source)
    : assets_(assets), policy_(release_content_security_policy(assets.script_hashes, connect_source)) {}

std::shared_ptr<const ServedFile> AssetServer::serve(std::string_view request_target) const {
    const EmbeddedFile* file = find_file(assets_.files, target_path(request_target));
    if (file == nullptr) return nullptr;

    const std::lock_guard lock(mutex_);
    if (const auto cached = cache_.find(file->path); cached != cache_.end()) return cached->second;

    auto plain = brotli::decompress(file->stored, file->plain_size);
    if (!plain) {
        base::log::error(log_target, "embedded file {} is damaged: {}", file->path, plain.error().message);
        return nullptr;
    }
    auto served = std::make_shared<const ServedFile>(ServedFile{
        .path = file->path,
        .content_type = content_type_for(file->path),
        .body = std::make_shared<const std::string>(std::move(*plain)),
        .is_page = file->path == page_path,
    });
    cache_.emplace(file->path, served);
    return served;
}

}  // namespace platform
