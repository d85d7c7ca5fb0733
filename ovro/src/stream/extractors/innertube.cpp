#include "ovro/stream/extractors/innertube.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "ovro/stream/extractors/fields.hpp"
#include "ovro/stream/extractors/web.hpp"
#include "ovro/stream/extractors/youtube.hpp"

namespace ovro::stream::extractors::innertube {

std::vector<ClientProfile> default_profiles() {
    return {
        {"IOS", "19.45.4", "5", "com.google.ios.youtube/19.45.4 (iPhone16,2; U; CPU iOS 17_5_1 like Mac OS X)",
         "QwTr7nLp2Zx9Hd4Mk-6Vb1Nc8Fj3Ys5Gu_0Ea7R"},
        {"ANDROID", "19.44.38", "3", "com.google.android.youtube/19.44.38 (Linux; U; Android 11) gzip",
         "Lm4Xo8Jt1Rv6Pe3Wq-9Hz2Kb7Nd5Sa0Cf_Yu4Ti"},
        {"MWEB", "2.20240726.01.00", "2",
         "Mozilla/5.0 (Linux; Android 11; Pixel 5) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 Mobile "
         "Safari/537.36",
         "Gh6Ub2Ei9Oa3Pl7Zk-1Xn5Vc8Mr4Wt0Jq_Ds2Fy"},
    };
}

std::string request_body(const ClientProfile& profile, const std::string& video_id) {
    nlohmann::ordered_json client = {{"clientName", profile.name}, {"clientVersion", profile.version}};
    if (profile.name == "IOS") {
        client["deviceModel"] = "iPhone16,2";
        client["osName"] = "iPhone";
        client["osVersion"] = "17.5.1.21F90";
    } else if (profile.name == "ANDROID") {
        client["androidSdkVersion"] = 30;
        client["osName"] = "Android";
        client["osVersion"] = "11";
    }
    client["hl"] = "en";
    client["gl"] = "US";
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["videoId"] = video_id;
    body["context"] = {{"client", std::move(client)}};
    return body.dump();
}

Result<VideoInfo> try_client(const ClientProfile& profile, const Reach& reach, const std::string& video_id) {
    auto reply = web::exchange(
        reach, {.method = base::http::Method::post,
                .url = fmt::format("https://{}/youtubei/v1/player?key={}&prettyPrint=false", youtube::web_host,
                                   profile.api_key),
                .headers = {{"Content-Type", "application/json"},
                            {"X-Youtube-Client-Name", profile.client_id},
                            {"X-Youtube-Client-Version", profile.version},
                            {"User-Agent", profile.user_agent}},
                .body = request_body(profile, video_id)});
    if (!reply) return std::unexpected(std::move(reply.error()));
    auto player = web::json_of(*reply);
    if (!player) return std::unexpected(std::move(player.error()));
    const nlohmann::json& playability = fields::at(*player, "playabilityStatus");
    const std::string status = fields::text(playability, "status").value_or("UNKNOWN");
    if (status != "OK") {
        return std::unexpected(Error::extractor(
            fmt::format("innertube/{}: playabilityStatus={} — {}", profile.name, status,
                        fields::text(playability, "reason").value_or("unknown playability status"))));
    }
    return youtube::build_answer(*player, video_id, youtube::FormatSource::player_endpoint);
}

Result<VideoInfo> extract(const std::vector<ClientProfile>& profiles, const Reach& reach, const std::string& video_id) {
    Result<VideoInfo> last = std::unexpected(Error::extractor("innertube: all clients exhausted"));
    for (const auto& profile : profiles) {
        last = try_client(profile, reach, video_id);
        if (last && !last->formats.empty()) return last;
        if (last) last = std::unexpected(Error::extractor(fmt::format("innertube/{}: no direct-URL formats returned", profile.name)));
        base::log::debug(log_target, "innertube/{} failed: {}", profile.name, last.error().text());
    }
    return last;
}

}  // namespace ovro::stream::extractors::innertube
