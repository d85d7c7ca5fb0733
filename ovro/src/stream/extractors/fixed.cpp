#include "ovro/stream/extractors/fixed.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace ovro::stream::extractors {

namespace {

constexpr std::string_view soundcloud_domain = "soundcloud.com";
constexpr std::string_view imgur_domain = "imgur.com";
constexpr std::string_view pinterest_domain = "pinterest.com";

bool host_has(const base::Url& url, std::string_view domain) { return url.hostname().find(domain) != std::string::npos; }

bool path_ends_with_any(const base::Url& url, std::initializer_list<std::string_view> endings) {
    return std::ranges::any_of(endings, [&](std::string_view end) { return url.pathname().ends_with(end); });
}

std::string file_name_of(const base::Url& url) {
    const std::string& path = url.pathname();
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string extension_of(const std::string& file_name) {
    const auto dot = file_name.rfind('.');
    return dot == std::string::npos ? file_name : file_name.substr(dot + 1);
}

// The answer for a link that is itself the media: one format at the address.
VideoInfo direct_answer(const base::Url& url, const char* source, MediaFormat format) {
    const std::string name = file_name_of(url);
    format.url = url.href();
    format.quality = "original";
    return VideoInfo{.id = name, .source = source, .title = name, .source_url = url.href(), .formats = {std::move(format)}};
}

Error no_stream_for(std::string_view what, const base::Url& url) {
    return Error::extractor(fmt::format("this build has no stream for {} ({})", what, url.hostname()));
}

bool is_gallery_site(const base::Url& url) {
    return host_has(url, imgur_domain) || host_has(url, pinterest_domain) ||
           url.pathname().find("/gallery/") != std::string::npos;
}

}  // namespace

bool AudioExtractor::supports(const base::Url& url) const {
    return host_has(url, soundcloud_domain) || path_ends_with_any(url, {".mp3", ".wav", ".flac"});
}

Result<VideoInfo> AudioExtractor::extract(const base::Url& url, std::string_view) const {
    if (host_has(url, soundcloud_domain)) return std::unexpected(no_stream_for("SoundCloud tracks", url));
    const std::string extension = extension_of(file_name_of(url));
    MediaFormat format{.kind = MediaKind::audio_only, .audio_codec = extension};
    if (extension == "wav") {
        format.mime = "audio/wav";
        format.container = "wav";
    } else if (extension == "flac") {
        format.mime = "audio/flac";
        format.container = "flac";
    } else {
        format.mime = "audio/mpeg";
        format.container = "mp3";
    }
    return direct_answer(url, "direct_audio", std::move(format));
}

bool GalleryExtractor::supports(const base::Url& url) const {
    return is_gallery_site(url) || path_ends_with_any(url, {".jpg", ".jpeg", ".png", ".webp", ".gif"});
}

Result<VideoInfo> GalleryExtractor::extract(const base::Url& url, std::string_view) const {
    if (is_gallery_site(url)) return std::unexpected(no_stream_for("gallery pages", url));
    const std::string extension = extension_of(file_name_of(url));
    const std::string mime = extension == "png"    ? "image/png"
                             : extension == "gif"  ? "image/gif"
                             : extension == "webp" ? "image/webp"
                                                   : "image/jpeg";
    VideoInfo info = direct_answer(url, "direct_image",
                                   MediaFormat{.kind = MediaKind::image_stream, .mime = mime, .container = extension});
    info.thumbnail_url = url.href();
    return info;
}

bool BookExtractor::supports(const base::Url& url) const { return path_ends_with_any(url, {".epub", ".pdf"}); }

Result<VideoInfo> BookExtractor::extract(const base::Url& url, std::string_view) const {
    return std::unexpected(no_stream_for("books", url));
}

bool LiveEventExtractor::supports(const base::Url& url) const {
    const std::string& scheme = url.scheme();
    return scheme == "ws" || scheme == "wss" || scheme == "sse" || url.pathname().find(".sse") != std::string::npos;
}

Result<VideoInfo> LiveEventExtractor::extract(const base::Url& url, std::string_view) const {
    return std::unexpected(no_stream_for("live events", url));
}

}  // namespace ovro::stream::extractors
