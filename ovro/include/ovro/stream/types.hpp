#pragma once
// What the stream service answers for a page: the media's details and its
// playable formats, best first. The web interface reads these as JSON, so the
// key names, their order and which keys are left out are part of the contract;
// nothing reads them back.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ovro::stream {

// The order counts: it is the ranking's order.
enum class MediaKind { muxed, video_only, audio_only, image_stream, document_stream, live_event_stream };

std::string_view to_string(MediaKind kind);

struct MediaFormat {
    std::string url{};
    MediaKind kind = MediaKind::muxed;
    std::string mime{};
    std::string container{};  // "hls" for an HLS playlist, "mp4", "webm", "unknown", ...
    std::optional<std::string> video_codec{};
    std::optional<std::string> audio_codec{};
    std::optional<std::uint32_t> width{};
    std::optional<std::uint32_t> height{};
    std::optional<std::uint64_t> bitrate{};  // bits per second
    std::optional<std::uint64_t> size_bytes{};
    std::optional<std::string> quality{};
    std::map<std::string, std::string> headers{};  // every fetch of url carries them
    bool needs_proxy = false;  // the headers are ones a player cannot send
    bool is_live = false;

    bool operator==(const MediaFormat&) const = default;
};

struct VideoInfo {
    std::string id{};
    std::string source{};  // lower-case tag of where the answer came from
    std::string title{};
    std::optional<std::string> author{};
    std::optional<std::uint32_t> duration_s{};
    std::optional<std::string> thumbnail_url{};
    std::string source_url{};
    std::vector<MediaFormat> formats{};  // best first
    bool is_live = false;

    bool operator==(const VideoInfo&) const = default;
};

// Keys in field order; absent optionals and empty headers left out.
nlohmann::ordered_json to_json(const MediaFormat& format);
nlohmann::ordered_json to_json(const VideoInfo& info);

// Stable: HLS playlists ("hls" exactly) first, then muxed, video-only,
// audio-only and the rest, each from the tallest down (no height counts 0).
void sort_formats(std::vector<MediaFormat>& formats);

// What a player should take: the first HLS playlist, else the first muxed
// stream, else none.
const MediaFormat* pick_best_playable(const VideoInfo& info);

}  // namespace ovro::stream
