#pragma once
// YouTube: the player endpoint first (innertube.hpp), then the watch page's
// embedded player data. Both give the same answer: the video's details, its
// HLS master playlist when offered, and every format with a plain url;
// formats behind a signature cipher are skipped, never deciphered.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ovro/stream/extractor.hpp"
#include "ovro/stream/extractors/innertube.hpp"

namespace ovro::stream::extractors::youtube {

inline constexpr const char* log_target = "ovro::stream::extractors::youtube";
inline constexpr std::string_view main_domain = "youtube.com";
inline constexpr std::string_view short_link_domain = "youtu.be";
inline constexpr std::string_view web_host = "www.youtube.com";
inline constexpr const char* page_user_agent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/124.0.0.0 Safari/537.36";

// youtu.be/<id...>, or on the main domain (any subdomain) the first v
// parameter, else /shorts/, /embed/, /live/ or /v/ followed by a segment.
std::optional<std::string> parse_video_id(const base::Url& url);

// The object after "ytInitialPlayerResponse = " in a watch page, found by
// counting braces outside strings; none when absent, cut short or not JSON.
std::optional<nlohmann::json> extract_player_response(std::string_view page);

// Where the format object came from: the two read codecs and bit rates
// slightly differently.
enum class FormatSource { watch_page, player_endpoint };

// One format object, none when ciphered or without a text url.
std::optional<MediaFormat> read_format(const nlohmann::json& object, MediaKind kind, FormatSource source);

// The answer from player data, formats ranked; may have no formats.
VideoInfo build_answer(const nlohmann::json& player, const std::string& video_id, FormatSource source);

// "https://www.youtube.com/watch?v=<id>", the id percent-encoded.
std::string watch_url(std::string_view video_id);

// The watch page's player data; fails when unplayable or without formats.
Result<VideoInfo> extract_via_html(const Reach& reach, const std::string& video_id);

class YoutubeExtractor final : public Extractor {
public:
    explicit YoutubeExtractor(Reach reach, std::vector<innertube::ClientProfile> profiles = innertube::default_profiles())
        : reach_(std::move(reach)), profiles_(std::move(profiles)) {}
    bool supports(const base::Url& url) const override;
    Result<VideoInfo> extract(const base::Url& url, std::string_view text) const override;

private:
    Reach reach_;
    std::vector<innertube::ClientProfile> profiles_;
};

}  // namespace ovro::stream::extractors::youtube
