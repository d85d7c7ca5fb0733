#include "ovro/stream/extractors/youtube.hpp"

#include <cctype>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/ascii.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "ovro/stream/extractors/fields.hpp"
#include "ovro/stream/extractors/web.hpp"
#include "velk_text/chars.hpp"

namespace ovro::stream::extractors::youtube {

namespace {

using fields::at;
using fields::member;
using fields::text;

constexpr std::string_view marker = "ytInitialPlayerResponse = ";

// application/x-www-form-urlencoded decoding of one name or value.
std::string form_decoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && base::hex_value(text[i + 1]) >= 0 &&
                   base::hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(base::hex_value(text[i + 1]) * 16 + base::hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The first query parameter of that name, form-decoded.
std::optional<std::string> query_value(const base::Url& url, std::string_view name) {
    const std::string query = url.search();
    if (query.empty()) return std::nullopt;
    std::string_view rest = std::string_view(query).substr(1);
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
        if (pair.empty()) continue;
        const auto eq = pair.find('=');
        if (form_decoded(pair.substr(0, eq)) != name) continue;
        return eq == std::string_view::npos ? std::string() : form_decoded(pair.substr(eq + 1));
    }
    return std::nullopt;
}

std::optional<std::string> codec_text(std::string_view params, FormatSource source) {
    if (source == FormatSource::watch_page) {
        static const re2::RE2 codecs(R"re(codecs="([^"]+)")re");
        std::string found;
        if (!re2::RE2::PartialMatch(params, codecs, &found)) return std::nullopt;
        return found;
    }
    const auto first = params.find('"');
    const auto last = params.rfind('"');
    if (first == std::string_view::npos || last <= first + 1) return std::nullopt;
    return std::string(params.substr(first + 1, last - first - 1));
}

void put_codecs(MediaFormat& format, const std::string& codecs) {
    switch (format.kind) {
        case MediaKind::audio_only: format.audio_codec = codecs; return;
        case MediaKind::video_only: format.video_codec = codecs; return;
        default: break;
    }
    const auto comma = codecs.find(',');
    if (comma == std::string::npos) {
        format.video_codec = codecs;
        return;
    }
    const std::string_view rest = std::string_view(codecs).substr(comma + 1);
    format.video_codec = velk_text::trim_space(std::string_view(codecs).substr(0, comma));
    format.audio_codec = velk_text::trim_space(rest.substr(0, rest.find(',')));
}

std::vector<MediaFormat> formats_of(const nlohmann::json& streaming, bool is_live, FormatSource source) {
    std::vector<MediaFormat> formats;
    if (auto hls = text(streaming, "hlsManifestUrl")) {
        formats.push_back({.url = *hls,
                           .kind = MediaKind::muxed,
                           .mime = "application/vnd.apple.mpegurl",
                           .container = "hls",
                           .quality = "hls_master",
                           .is_live = is_live});
    }
    const auto add_all = [&](const char* key, auto kind_of) {
        const nlohmann::json& list = at(streaming, key);
        if (!list.is_array()) return;
        for (const auto& object : list) {
            if (auto format = read_format(object, kind_of(object), source)) formats.push_back(std::move(*format));
        }
    };
    add_all("formats", [](const nlohmann::json&) { return MediaKind::muxed; });
    add_all("adaptiveFormats", [](const nlohmann::json& object) {
        const std::string mime = text(object, "mimeType").value_or("");
        return mime.size() >= 6 && mime.starts_with("audio/") ? MediaKind::audio_only : MediaKind::video_only;
    });
    return formats;
}

std::string percent_encoded(std::string_view text) {
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
            out += c;
        } else {
            out += fmt::format("%{:02X}", byte);
        }
    }
    return out;
}

std::string reason_or(const nlohmann::json& playability, const char* fallback) {
    return text(playability, "reason").value_or(fallback);
}

}  // namespace

std::optional<std::string> parse_video_id(const base::Url& url) {
    const std::string host = url.hostname();
    if (host.empty()) return std::nullopt;
    if (host == short_link_domain) {
        std::string_view path = url.pathname();
        while (path.starts_with('/')) path.remove_prefix(1);
        if (path.empty()) return std::nullopt;
        return std::string(path);
    }
    if (!host.ends_with(main_domain)) return std::nullopt;
    if (auto v = query_value(url, "v")) return v;
    const std::string_view path = url.pathname();
    for (const std::string_view prefix : {"/shorts/", "/embed/", "/live/", "/v/"}) {
        if (!path.starts_with(prefix)) continue;
        const std::string_view rest = path.substr(prefix.size());
        const std::string_view segment = rest.substr(0, rest.find('/'));
        if (!segment.empty()) return std::string(segment);
    }
    return std::nullopt;
}

std::optional<nlohmann::json> extract_player_response(std::string_view page) {
    const auto at = page.find(marker);
    if (at == std::string_view::npos) return std::nullopt;
    const std::size_t start = at + marker.size();
    if (start >= page.size() || page[start] != '{') return std::nullopt;
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = start; i < page.size(); ++i) {
        const char c = page[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{') {
            ++depth;
        } else if (c == '}' && --depth == 0) {
            auto parsed = base::parse_json(page.substr(start, i + 1 - start));
            if (!parsed) return std::nullopt;
            return std::move(*parsed);
        }
    }
    return std::nullopt;
}

std::optional<MediaFormat> read_format(const nlohmann::json& object, MediaKind kind, FormatSource source) {
    if (member(object, "signatureCipher") != nullptr || member(object, "cipher") != nullptr) return std::nullopt;
    auto url = text(object, "url");
    if (!url) return std::nullopt;
    MediaFormat format{.url = std::move(*url), .kind = kind};
    const std::string mime_type = text(object, "mimeType").value_or("");
    const auto semicolon = mime_type.find(';');
    format.mime = velk_text::trim_space(std::string_view(mime_type).substr(0, semicolon));
    if (semicolon != std::string::npos) {
        if (auto codecs = codec_text(std::string_view(mime_type).substr(semicolon + 1), source)) {
            put_codecs(format, *codecs);
        }
    }
    format.container = format.mime.find("mp4") != std::string::npos    ? "mp4"
                       : format.mime.find("webm") != std::string::npos ? "webm"
                                                                       : "unknown";
    format.width = fields::whole_u32(object, "width");
    format.height = fields::whole_u32(object, "height");
    format.bitrate = fields::whole(object, "bitrate");
    if (!format.bitrate && source == FormatSource::player_endpoint) {
        format.bitrate = fields::whole(object, "averageBitrate");
    }
    if (auto length = text(object, "contentLength")) format.size_bytes = fields::parse_decimal<std::uint64_t>(*length);
    format.quality = text(object, "qualityLabel");
    if (!format.quality) format.quality = text(object, "quality");
    return format;
}

VideoInfo build_answer(const nlohmann::json& player, const std::string& video_id, FormatSource source) {
    const nlohmann::json& details = at(player, "videoDetails");
    VideoInfo info{.id = video_id, .source = "youtube", .title = text(details, "title").value_or("(untitled)")};
    info.author = text(details, "author");
    if (auto length = text(details, "lengthSeconds")) info.duration_s = fields::parse_decimal<std::uint32_t>(*length);
    info.is_live = fields::is_true(details, "isLiveContent") || fields::is_true(details, "isLive");
    const nlohmann::json& thumbnails = at(at(details, "thumbnail"), "thumbnails");
    if (thumbnails.is_array() && !thumbnails.empty()) info.thumbnail_url = text(thumbnails.back(), "url");
    info.source_url = watch_url(video_id);
    info.formats = formats_of(at(player, "streamingData"), info.is_live, source);
    sort_formats(info.formats);
    return info;
}

std::string watch_url(std::string_view video_id) {
    return fmt::format("https://{}/watch?v={}", web_host, percent_encoded(video_id));
}

Result<VideoInfo> extract_via_html(const Reach& reach, const std::string& video_id) {
    auto reply = web::exchange(reach, {.url = watch_url(video_id) + "&bpctr=9999999999&has_verified=1",
                                       .headers = {{"User-Agent", page_user_agent},
                                                   {"Accept-Language", "en-US,en;q=0.9"}}});
    if (!reply) return std::unexpected(std::move(reply.error()));
    const auto player = extract_player_response(web::text_of(*reply));
    if (!player) return std::unexpected(Error::parse("ytInitialPlayerResponse not found in page"));
    const nlohmann::json& playability = at(*player, "playabilityStatus");
    if (auto status = text(playability, "status"); status && *status != "OK") {
        return std::unexpected(Error::extractor(
            fmt::format("youtube playability: {} — {}", *status, reason_or(playability, "unplayable"))));
    }
    VideoInfo info = build_answer(*player, video_id, FormatSource::watch_page);
    if (info.formats.empty()) {
        return std::unexpected(Error::extractor("no formats with direct url; all are signature-cipher protected (deferred)"));
    }
    return info;
}

bool YoutubeExtractor::supports(const base::Url& url) const {
    const std::string host = url.hostname();
    return !host.empty() && (host.ends_with(main_domain) || host == short_link_domain);
}

Result<VideoInfo> YoutubeExtractor::extract(const base::Url& url, std::string_view) const {
    const auto video_id = parse_video_id(url);
    if (!video_id) return std::unexpected(Error::parse("could not extract YouTube video id"));
    auto answer = innertube::extract(profiles_, reach_, *video_id);
    if (answer) return answer;
    base::log::debug(log_target, "innertube failed ({}), falling back to html scrape", answer.error().text());
    return extract_via_html(reach_, *video_id);
}

}  // namespace ovro::stream::extractors::youtube
