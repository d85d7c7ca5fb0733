#include "ovro/stream/extractors/fixed.hpp"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "velk_testing/support.hpp"

namespace {

using namespace ovro::stream;
using namespace ovro::stream::extractors;
using ::testing::HasSubstr;
using velk_testing::ok;

base::Url url(const char* text) { return ok(base::Url::parse(text)); }

TEST(FixedAnswers, WhichAddressesEachTakes) {
    const AudioExtractor audio;
    const GalleryExtractor gallery;
    const BookExtractor book;
    const LiveEventExtractor live;
    struct Case {
        const char* address;
        bool audio, gallery, book, live;
    };
    const Case cases[] = {
        {"https://soundcloud.com/artist/song", true, false, false, false},
        {"https://cdn.example/a/mix.final.flac", true, false, false, false},
        {"https://cdn.example/a/LOUD.MP3", false, false, false, false},  // suffixes are case-sensitive
        {"https://i.imgur.com/a.jpg", false, true, false, false},
        {"https://www.pinterest.com/pin/1", false, true, false, false},
        {"https://example.com/gallery/x", false, true, false, false},
        {"https://example.com/p.webp", false, true, false, false},
        {"https://example.com/report.pdf?page=2", false, false, true, false},
        {"https://example.com/report?f=a.pdf", false, false, false, false},  // the query does not count
        {"https://example.com/BOOK.EPUB", false, false, false, false},
        {"wss://example.com/feed", false, false, false, true},
        {"https://example.com/events.sse", false, false, false, true},
        {"https://example.com/", false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        const base::Url parsed = url(c.address);
        EXPECT_EQ(audio.supports(parsed), c.audio);
        EXPECT_EQ(gallery.supports(parsed), c.gallery);
        EXPECT_EQ(book.supports(parsed), c.book);
        EXPECT_EQ(live.supports(parsed), c.live);
    }
}

TEST(FixedAnswers, ADirectLinkIsItsOwnFormat) {
    struct Case {
        const Extractor& extractor;
        const char* address;
        const char* source;
        const char* name;
        MediaKind kind;
        const char* mime;
        const char* container;
        bool thumbnail;
    };
    const AudioExtractor audio;
    const GalleryExtractor gallery;
    const Case cases[] = {
        {audio, "https://cdn.example/a/mix.final.flac", "direct_audio", "mix.final.flac", MediaKind::audio_only,
         "audio/flac", "flac", false},
        {audio, "https://cdn.example/a.mp3", "direct_audio", "a.mp3", MediaKind::audio_only, "audio/mpeg", "mp3", false},
        {audio, "https://cdn.example/take.wav", "direct_audio", "take.wav", MediaKind::audio_only, "audio/wav", "wav",
         false},
        {gallery, "https://cdn.example/photo.jpeg", "direct_image", "photo.jpeg", MediaKind::image_stream, "image/jpeg",
         "jpeg", true},
        {gallery, "https://cdn.example/photo.jpg", "direct_image", "photo.jpg", MediaKind::image_stream, "image/jpeg",
         "jpg", true},
        {gallery, "https://cdn.example/anim.gif", "direct_image", "anim.gif", MediaKind::image_stream, "image/gif",
         "gif", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        const VideoInfo info = ok(c.extractor.extract(url(c.address), c.address));
        EXPECT_EQ(info.id, c.name);
        EXPECT_EQ(info.title, c.name);
        EXPECT_EQ(info.source, c.source);
        EXPECT_EQ(info.source_url, c.address);
        EXPECT_EQ(info.thumbnail_url, c.thumbnail ? std::optional<std::string>(c.address) : std::nullopt);
        ASSERT_EQ(info.formats.size(), 1U);
        const MediaFormat& f = info.formats.front();
        EXPECT_EQ(f.url, c.address);
        EXPECT_EQ(f.kind, c.kind);
        EXPECT_EQ(f.mime, c.mime);
        EXPECT_EQ(f.container, c.container);
        EXPECT_EQ(f.quality, "original");
        EXPECT_FALSE(f.needs_proxy);
        EXPECT_TRUE(f.headers.empty());
    }
    EXPECT_EQ(ok(audio.extract(url("https://cdn.example/a.mp3"), "")).formats[0].audio_codec, "mp3");
}

// Pages with no real stream behind them fail, so yt-dlp gets its turn.
TEST(FixedAnswers, PagesWithoutARealStreamFailPlainly) {
    const AudioExtractor audio;
    const GalleryExtractor gallery;
    const BookExtractor book;
    const LiveEventExtractor live;
    const std::pair<const Extractor*, const char*> cases[] = {
        {&audio, "https://soundcloud.com/artist/my-first-song"},
        {&audio, "https://soundcloud.com/artist/song.mp3"},
        {&gallery, "https://i.imgur.com/a.jpg"},
        {&gallery, "https://example.com/gallery/x"},
        {&book, "https://example.com/notes.pdf"},
        {&book, "https://example.com/book.epub"},
        {&live, "ws://example.com/x.sse"},
        {&live, "https://example.com/x.sse"},
    };
    for (const auto& [extractor, address] : cases) {
        SCOPED_TRACE(address);
        auto answer = extractor->extract(url(address), address);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().kind(), ErrorKind::extractor);
        EXPECT_THAT(answer.error().text(), HasSubstr("this build has no stream for"));
        EXPECT_THAT(answer.error().text(), ::testing::Not(HasSubstr("stream://")));
    }
}

}  // namespace
