/*
 * Writes stream descriptions as JSON and decides which of their formats comes first. sort_formats
 * orders a list by rank and height, and pick_best_playable takes the first HLS entry or else the
 * first muxed one, so it finds the tallest of them only in a sorted list. The JSON keeps the order
 * in which keys are set.
 */
#include "ovro/stream/types.hpp"

#include <algorithm>

namespace ovro::stream {

std::string_view to_string(MediaKind kind) {
    switch (kind) {
        case MediaKind::muxed: return "muxed";
        case MediaKind::video_only: return "video_only";
        case MediaKind::audio_only: return "audio_only";
        case MediaKind::image_stream: return "image_stream";
        case MediaKind::document_stream: return "document_stream";
        case MediaKind::live_event_stream: return "live_event_stream";
    }
    // Covers a value that matches no case, since running off the end would be undefined.
    return "muxed";
}

namespace {

// Leaves the key out when there is no value, so readers must test for its presence and not for
// null.
template <class T>
void put_present(nlohmann::ordered_json& object, const char* key, const std::optional<T>& value) {
    if (value) object[key] = *value;
}

// Lower ranks come first. The container is tested before the kind, so a video-only HLS stream gets
// 0 and goes ahead of a muxed mp4 at 1.
int rank_of(const MediaFormat& format) {
    if (format.container == "hls") return 0;
    switch (format.kind) {
        case MediaKind::muxed: return 1;
        case MediaKind::video_only: return 2;
        case MediaKind::audio_only: return 3;
        default: return 4;
    }
}

}  // namespace

nlohmann::ordered_json to_json(const MediaFormat& format) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["url"] = format.url;
    out["kind"] = to_string(format.kind);
    out["mime"] = format.mime;
    out["container"] = format.container;
    put_present(out, "video_codec", format.video_codec);
    put_present(out, "audio_codec", format.audio_codec);
    put_present(out, "width", format.width);
    put_present(out, "height", format.height);
    put_present(out, "bitrate", format.bitrate);
    put_present(out, "size_bytes", format.size_bytes);
    put_present(out, "quality", format.quality);
    if (!format.headers.empty()) out["headers"] = format.headers;
    out["needs_proxy"] = format.needs_proxy;
    out["is_live"] = format.is_live;
    return out;
}

nlohmann::ordered_json to_json(const VideoInfo& info) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = info.id;
    out["source"] = info.source;
    out["title"] = info.title;
    put_present(out, "author", info.author);
    put_present(out, "duration_s", info.duration_s);
    put_present(out, "thumbnail_url", info.thumbnail_url);
    out["source_url"] = info.source_url;
    // Set before the loop, so that an info without formats still has an empty array.
    out["formats"] = nlohmann::ordered_json::array();
    for (const auto& format : info.formats) out["formats"].push_back(to_json(format));
    out["is_live"] = info.is_live;
    return out;
}

void sort_formats(std::vector<MediaFormat>& formats) {
    // A stable sort keeps formats of equal rank and height in their source order. An unknown
    // height counts as 0 and goes last within its rank.
    std::ranges::stable_sort(formats, [](const MediaFormat& a, const MediaFormat& b) {
        const int rank_a = rank_of(a);
        const int rank_b = rank_of(b);
        if (rank_a != rank_b) return rank_a < rank_b;
        return a.height.value_or(0) > b.height.value_or(0);
    });
}

// The pointer leads into info.formats, so it holds only while that vector lives unchanged. Null
// means that there are just separate tracks or other kinds.
const MediaFormat* pick_best_playable(const VideoInfo& info) {
    const auto hls = std::ranges::find_if(info.formats, [](const MediaFormat& f) { return f.container == "hls"; });
    if (hls != info.formats.end()) return &*hls;
    const auto muxed = std::ranges::find_if(info.formats, [](const MediaFormat& f) { return f.kind == MediaKind::muxed; });
    return muxed != info.formats.end() ? &*muxed : nullptr;
}

}  // namespace ovro::stream
