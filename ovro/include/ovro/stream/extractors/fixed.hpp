#pragma once
// Extractors that answer from the address alone, with no request: a direct
// link to a sound file or a picture is its own one format. Pages they
// recognise but have no real stream for in this build (SoundCloud tracks,
// gallery sites, books, live-event feeds) fail plainly, so that yt-dlp is
// asked instead of a made-up answer being played.

#include "ovro/stream/extractor.hpp"

namespace ovro::stream::extractors {

// SoundCloud pages (refused), or paths ending .mp3, .wav or .flac.
class AudioExtractor final : public Extractor {
public:
    bool supports(const base::Url& url) const override;
    Result<VideoInfo> extract(const base::Url& url, std::string_view text) const override;
};

// Imgur, Pinterest and "/gallery/" pages (refused), or paths ending .jpg,
// .jpeg, .png, .webp or .gif.
class GalleryExtractor final : public Extractor {
public:
    bool supports(const base::Url& url) const override;
    Result<VideoInfo> extract(const base::Url& url, std::string_view text) const override;
};

// Paths ending .epub or .pdf; always refused.
class BookExtractor final : public Extractor {
public:
    bool supports(const base::Url& url) const override;
    Result<VideoInfo> extract(const base::Url& url, std::string_view text) const override;
};

// ws, wss and sse addresses, or ".sse" in the path; always refused.
class LiveEventExtractor final : public Extractor {
public:
    bool supports(const base::Url& url) const override;
    Result<VideoInfo> extract(const base::Url& url, std::string_view text) const override;
};

}  // namespace ovro::stream::extractors
