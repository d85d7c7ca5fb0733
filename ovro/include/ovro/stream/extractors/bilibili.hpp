#pragma once
// Bilibili through its public web API: the view record (title, cid), the
// navigation record (the signing keys) and two signed play-address requests,
// one after the other. Every format needs the site's Referer, so all of them
// go through the application's stream proxy. The ranking is this site's
// own: progressive files first, then video streams tallest first, then audio.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ovro/stream/extractor.hpp"

namespace ovro::stream::extractors::bilibili {

inline constexpr std::string_view main_domain = "bilibili.com";
inline constexpr std::string_view short_link_domain = "b23.tv";
inline constexpr std::string_view api_host = "api.bilibili.com";
inline constexpr const char* site_origin = "https://www.bilibili.com";
inline constexpr const char* desktop_user_agent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/124.0.0.0 Safari/537.36";
// What joins the text to sign and the mixin key before hashing.
inline constexpr std::string_view wbi_sign_joiner = "&";

using Params = std::vector<std::pair<std::string, std::string>>;

// "BV" and ten ASCII letters or digits, the first anywhere in the text.
std::optional<std::string> find_bvid(std::string_view text);
// The last "/"-piece of a key address, up to its first ".".
std::string wbi_key_part(std::string_view key_url);
// The characters at the permutation table's positions, at most 32 bytes.
std::string derive_mixin_key(std::string_view joined_parts);
// Adds wts (`unix_seconds`, 0 when negative) and w_rid to `params`, sorts
// them by name, and answers the query text.
std::string wbi_sign(Params& params, std::string_view mixin_key, std::int64_t unix_seconds);

class BilibiliExtractor final : public Extractor {
public:
    explicit BilibiliExtractor(Reach reach) : reach_(std::move(reach)) {}
    bool supports(const base::Url& url) const override;
    Result<VideoInfo> extract(const base::Url& url, std::string_view text) const override;

private:
    Reach reach_;
};

}  // namespace ovro::stream::extractors::bilibili
