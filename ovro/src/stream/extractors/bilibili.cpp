#include "ovro/stream/extractors/bilibili.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <re2/re2.h>

#include "base/encoding.hpp"
#include "base/time.hpp"
#include "ovro/stream/extractors/fields.hpp"
#include "ovro/stream/extractors/web.hpp"

namespace ovro::stream::extractors::bilibili {

namespace {

using fields::at;

constexpr std::array<std::size_t, 64> mixin_table = {
    46, 47, 18, 2,  53, 8,  23, 32, 15, 50, 10, 31, 58, 3,  45, 35, 27, 43, 5,  49, 33, 9,
    42, 19, 29, 28, 14, 39, 12, 38, 41, 13, 37, 48, 7,  16, 24, 55, 40, 61, 26, 17, 0,  1,
    60, 51, 30, 4,  22, 25, 54, 21, 56, 59, 6,  63, 57, 62, 11, 36, 20, 34, 44, 52};
constexpr std::size_t mixin_key_bytes = 32;

std::string md5_hex(std::string_view bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_md5(), nullptr);
    return base::to_hex(std::span<const std::uint8_t>(digest.data(), size));
}

bool kept_in_signature(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == '~';
}

void sort_by_name(Params& params) {
    std::ranges::stable_sort(params, [](const auto& a, const auto& b) { return a.first < b.first; });
}

std::string joined(const Params& params, bool filtered) {
    std::string out;
    for (const auto& [name, value] : params) {
        if (!out.empty()) out += '&';
        out += name;
        out += '=';
        if (filtered) {
            std::ranges::copy_if(value, std::back_inserter(out), kept_in_signature);
        } else {
            out += value;
        }
    }
    return out;
}

bool code_is_zero(const nlohmann::json& answer) {
    const auto* code = fields::member(answer, "code");
    return code != nullptr && code->is_number_integer() && code->get<std::int64_t>() == 0;
}

Error api_failure(const char* what, const nlohmann::json& answer) {
    return Error::extractor(fmt::format("bilibili {} api: {}", what, fields::text(answer, "message").value_or("unknown error")));
}

// One API request: the site's Referer and the desktop user agent.
Result<nlohmann::json> api_get(const Reach& reach, const std::string& path_and_query) {
    auto reply = web::exchange(reach, {.url = fmt::format("https://{}{}", api_host, path_and_query),
                                       .headers = {{"User-Agent", desktop_user_agent}, {"Referer", site_origin}},
                                       .follow_redirects = true});
    if (!reply) return std::unexpected(std::move(reply.error()));
    return web::json_of(*reply);
}

bool printable_header(std::string_view value) {
    return std::ranges::all_of(value, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte >= 32 && byte <= 126) || c == '\t';
    });
}

Result<std::string> parse_bvid(const Reach& reach, const base::Url& url) {
    const std::string href = url.href();
    if (auto found = find_bvid(href)) return *found;
    if (url.hostname() != short_link_domain) return std::unexpected(Error::parse("could not find BV id in url"));
    auto reply = web::exchange(reach, {.url = href, .headers = {{"User-Agent", desktop_user_agent}}});
    if (!reply) return std::unexpected(std::move(reply.error()));
    const auto location = reply->response.header("location");
    if (location && !printable_header(*location)) {
        return std::unexpected(Error::parse("Location header: failed to convert header to a str"));
    }
    if (location) {
        if (auto found = find_bvid(*location)) return *found;
    }
    return std::unexpected(Error::parse("could not find BV id in url"));
}

struct View {
    std::string title;
    std::optional<std::string> author;
    std::optional<std::uint32_t> duration_s;
    std::optional<std::string> thumbnail_url;
    std::uint64_t cid = 0;
};

Result<View> view_of(const Reach& reach, const std::string& bvid) {
    auto answer = api_get(reach, "/x/web-interface/view?bvid=" + bvid);
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (!code_is_zero(*answer)) return std::unexpected(api_failure("view", *answer));
    const nlohmann::json& data = at(*answer, "data");
    View view;
    auto title = fields::text(data, "title");
    if (!title) return std::unexpected(Error::parse("missing title"));
    view.title = std::move(*title);
    view.author = fields::text(at(data, "owner"), "name");
    view.duration_s = fields::whole_u32(data, "duration");
    view.thumbnail_url = fields::text(data, "pic");
    const auto cid = fields::whole(data, "cid");
    if (!cid) return std::unexpected(Error::parse("missing cid"));
    view.cid = *cid;
    return view;
}

Result<std::string> get_mixin_key(const Reach& reach) {
    auto answer = api_get(reach, "/x/web-interface/nav");
    if (!answer) return std::unexpected(std::move(answer.error()));
    const nlohmann::json& wbi = at(at(*answer, "data"), "wbi_img");
    const auto img = fields::text(wbi, "img_url");
    if (!img) return std::unexpected(Error::parse("bilibili nav: missing wbi_img.img_url"));
    const auto sub = fields::text(wbi, "sub_url");
    if (!sub) return std::unexpected(Error::parse("bilibili nav: missing wbi_img.sub_url"));
    return derive_mixin_key(wbi_key_part(*img) + wbi_key_part(*sub));
}

std::int64_t now_seconds(const Reach& reach) { return reach.unix_now ? reach.unix_now() : base::unix_seconds(); }

Result<nlohmann::json> play_answer(const Reach& reach, Params params, const std::string& mixin_key) {
    const std::string query = wbi_sign(params, mixin_key, now_seconds(reach));
    return api_get(reach, "/x/player/wbi/playurl?" + query);
}

std::optional<std::string> dash_url(const nlohmann::json& entry) {
    if (auto url = fields::text(entry, "baseUrl")) return url;
    return fields::text(entry, "base_url");
}

MediaFormat site_format(std::string url, MediaKind kind) {
    return {.url = std::move(url),
            .kind = kind,
            .headers = {{"Referer", site_origin}, {"User-Agent", desktop_user_agent}},
            .needs_proxy = true};
}

void add_dash(std::vector<MediaFormat>& formats, const nlohmann::json& entries, MediaKind kind) {
    if (!entries.is_array()) return;
    for (const auto& entry : entries) {
        auto url = dash_url(entry);
        if (!url) continue;
        MediaFormat format = site_format(std::move(*url), kind);
        const bool video = kind == MediaKind::video_only;
        format.mime = fields::text(entry, "mimeType").value_or(video ? "video/mp4" : "audio/mp4");
        format.container = "dash";
        format.bitrate = fields::whole(entry, "bandwidth");
        if (video) {
            format.video_codec = fields::text(entry, "codecs");
            format.width = fields::whole_u32(entry, "width");
            format.height = fields::whole_u32(entry, "height");
            if (format.height) format.quality = fmt::format("{}p", *format.height);
        } else {
            format.audio_codec = fields::text(entry, "codecs");
            if (format.bitrate) format.quality = fmt::format("audio_{}k", *format.bitrate / 1000);
        }
        formats.push_back(std::move(format));
    }
}

void add_progressive(std::vector<MediaFormat>& formats, const nlohmann::json& entries,
                     std::optional<std::uint64_t> quality) {
    if (!entries.is_array()) return;
    for (const auto& entry : entries) {
        auto url = fields::text(entry, "url");
        if (!url) continue;
        const bool flv = url->find("flv") != std::string::npos;
        MediaFormat format = site_format(std::move(*url), MediaKind::muxed);
        format.mime = flv ? "video/x-flv" : "video/mp4";
        format.container = flv ? "flv" : "mp4";
        format.size_bytes = fields::whole(entry, "size");
        if (quality) format.quality = fmt::format("q{}", *quality);
        formats.push_back(std::move(format));
    }
}

int site_rank(MediaKind kind) {
    switch (kind) {
        case MediaKind::muxed: return 0;
        case MediaKind::video_only: return 1;
        case MediaKind::audio_only: return 2;
        default: return 3;
    }
}

void rank(std::vector<MediaFormat>& formats) {
    std::ranges::stable_sort(formats, [](const MediaFormat& a, const MediaFormat& b) {
        if (site_rank(a.kind) != site_rank(b.kind)) return site_rank(a.kind) < site_rank(b.kind);
        return a.height.value_or(0) > b.height.value_or(0);
    });
}

}  // namespace

std::optional<std::string> find_bvid(std::string_view text) {
    static const re2::RE2 bvid("(BV[0-9A-Za-z]{10})");
    std::string found;
    if (!re2::RE2::PartialMatch(text, bvid, &found)) return std::nullopt;
    return found;
}

std::string wbi_key_part(std::string_view key_url) {
    const auto slash = key_url.rfind('/');
    const std::string_view piece = slash == std::string_view::npos ? key_url : key_url.substr(slash + 1);
    return std::string(piece.substr(0, piece.find('.')));
}

std::string derive_mixin_key(std::string_view joined_parts) {
    std::string key;
    for (const std::size_t index : mixin_table) {
        if (key.size() == mixin_key_bytes) break;
        if (index < joined_parts.size()) key += joined_parts[index];
    }
    return key;
}

std::string wbi_sign(Params& params, std::string_view mixin_key, std::int64_t unix_seconds) {
    params.emplace_back("wts", std::to_string(std::max<std::int64_t>(unix_seconds, 0)));
    sort_by_name(params);
    const std::string to_sign = joined(params, true);
    params.emplace_back("w_rid", md5_hex(fmt::format("{}{}{}", to_sign, wbi_sign_joiner, mixin_key)));
    sort_by_name(params);
    return joined(params, false);
}

bool BilibiliExtractor::supports(const base::Url& url) const {
    const std::string host = url.hostname();
    return !host.empty() && (host.ends_with(main_domain) || host == short_link_domain);
}

Result<VideoInfo> BilibiliExtractor::extract(const base::Url& url, std::string_view) const {
    auto bvid = parse_bvid(reach_, url);
    if (!bvid) return std::unexpected(std::move(bvid.error()));
    auto view = view_of(reach_, *bvid);
    if (!view) return std::unexpected(std::move(view.error()));
    auto mixin_key = get_mixin_key(reach_);
    if (!mixin_key) return std::unexpected(std::move(mixin_key.error()));
    const std::string cid = std::to_string(view->cid);
    auto first = play_answer(reach_, {{"bvid", *bvid}, {"cid", cid}, {"fnval", "4048"}, {"fourk", "1"}}, *mixin_key);
    if (!first) return std::unexpected(std::move(first.error()));
    if (!code_is_zero(*first)) return std::unexpected(api_failure("playurl", *first));
    // The progressive fallback: a failure here only means none from it.
    const auto second = play_answer(reach_, {{"bvid", *bvid}, {"cid", cid}, {"fnval", "1"}, {"qn", "64"}}, *mixin_key);

    const nlohmann::json& data = at(*first, "data");
    std::vector<MediaFormat> formats;
    add_dash(formats, at(at(data, "dash"), "video"), MediaKind::video_only);
    add_dash(formats, at(at(data, "dash"), "audio"), MediaKind::audio_only);
    const nlohmann::json* second_durl = second ? fields::member(at(*second, "data"), "durl") : nullptr;
    add_progressive(formats, second_durl != nullptr ? *second_durl : at(data, "durl"), fields::whole(data, "quality"));
    rank(formats);
    if (formats.empty()) return std::unexpected(Error::extractor("no playable formats returned by bilibili playurl"));
    return VideoInfo{.id = std::move(*bvid),
                     .source = "bilibili",
                     .title = std::move(view->title),
                     .author = std::move(view->author),
                     .duration_s = view->duration_s,
                     .thumbnail_url = std::move(view->thumbnail_url),
                     .source_url = url.href(),
                     .formats = std::move(formats)};
}

}  // namespace ovro::stream::extractors::bilibili
