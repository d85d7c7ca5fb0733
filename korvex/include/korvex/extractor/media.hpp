#pragma once
// Audio and video files as text: the ID3 tag of an audio file (TagLib), a
// one-line description of a video from its MP4 boxes (a bounded reader of our
// own), and a speech transcript of either when the caller allows one.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "korvex/ocr/speech.hpp"

namespace korvex::extractor::video {

// A transcript counts only from this confidence on.
inline constexpr double min_confidence = 0.5;

// The trimmed transcript when allowed and confident enough, else empty.
std::string heard(const std::filesystem::path& path, bool allow_speech, const speech::Hearer& hear = speech::hear);

struct VideoMetadata {
    std::optional<double> duration_s{};
    std::optional<double> fps{};
    std::optional<std::uint64_t> bitrate_kbps{};
    std::optional<std::string> codec{};  // "H264", "H265", "VP9", "AAC" or "TTXT"
    std::optional<std::uint32_t> width{};
    std::optional<std::uint32_t> height{};
    bool operator==(const VideoMetadata&) const = default;
};

// Fails on a file that is no MP4, a box that claims more bytes than remain,
// a time scale of 0 and a track of a kind other than video, sound or subtitle.
base::Result<VideoMetadata> get_video_metadata(const std::filesystem::path& path);
std::string format_metadata(const VideoMetadata& metadata, std::string_view name);
// Never fails: unreadable metadata leaves "Video: {name}".
std::string extract_video(const std::filesystem::path& path, bool allow_speech,
                          const speech::Hearer& hear = speech::hear);

}  // namespace korvex::extractor::video

namespace korvex::extractor::audio {

// Tag lines, then a transcript for recordings that are not music. A missing
// tag is no error; a tag that cannot be read is.
base::Result<std::string> extract_audio_blocking(const std::filesystem::path& path, bool allow_speech,
                                                 const speech::Hearer& hear = speech::hear);

}  // namespace korvex::extractor::audio
