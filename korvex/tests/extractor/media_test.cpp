/*
 * Builds audio and video files byte by byte and checks the text the extractors make of them.
 * TagLib renders the MP3 tags, while the MP4 helpers nest boxes from the inside out, because a
 * box's size must be known before it is written. A fake hearer takes the place of speech
 * recognition: it returns a set answer and counts its calls, which shows when audio is heard at
 * all.
 */
#include "korvex/extractor/media.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <commentsframe.h>
#include <id3v2tag.h>
#include <textidentificationframe.h>
#include <unsynchronizedlyricsframe.h>

#include "base/fs.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace audio = korvex::extractor::audio;
namespace video = korvex::extractor::video;
namespace speech = korvex::speech;
using velk_testing::ok;
using namespace std::string_literals;

struct Frames {
    std::vector<std::pair<const char*, std::string>> texts{};
    std::vector<std::string> comments{};
    std::optional<std::string> lyrics{};
};

// An MP3: an ID3v2 tag rendered by TagLib, then a few silent MPEG frames.
std::string mp3(const Frames& frames) {
    TagLib::ID3v2::Tag tag;
    for (const auto& [id, text] : frames.texts) {
        auto* frame = new TagLib::ID3v2::TextIdentificationFrame(TagLib::ByteVector(id), TagLib::String::UTF8);
        frame->setText(TagLib::String(text, TagLib::String::UTF8));
        // addFrame hands the frame over to the tag, which deletes it with itself; that is why
        // frames come from new and are not freed here.
        tag.addFrame(frame);
    }
    for (const auto& text : frames.comments) {
        auto* frame = new TagLib::ID3v2::CommentsFrame(TagLib::String::UTF8);
        frame->setText(TagLib::String(text, TagLib::String::UTF8));
        tag.addFrame(frame);
    }
    if (frames.lyrics) {
        auto* frame = new TagLib::ID3v2::UnsynchronizedLyricsFrame(TagLib::String::UTF8);
        frame->setText(TagLib::String(*frames.lyrics, TagLib::String::UTF8));
        tag.addFrame(frame);
    }
    const TagLib::ByteVector rendered = tag.render();
    std::string bytes(rendered.data(), rendered.size());
    // The header FF FB 90 00 stands for MPEG-1 layer III at 128 kbit/s and 44.1 kHz. Such a frame
    // has 144 * 128000 / 44100 = 417 bytes, rounded down: 4 of header and 413 after it. The s
    // suffix keeps the zero byte, at which a plain literal would end.
    for (int i = 0; i < 4; ++i) bytes += "\xFF\xFB\x90\x00"s + std::string(413, '\0');
    return bytes;
}

// A hearer that answers one transcript and counts its calls.
struct FakeHearer {
    std::optional<speech::Heard> answer;
    int calls = 0;
    speech::Hearer hearer() {
        return [this](const std::filesystem::path&) {
            ++calls;
            return answer;
        };
    }
};

class MediaFileTest : public ::testing::Test, protected velk_testing::TempFiles {};

TEST_F(MediaFileTest, TagLinesAndTheMusicTest) {
    struct Case {
        std::string name;
        Frames frames;
        bool allow;
        std::string expected;
        int hearings;
    };
    // An album or an artist that is not blank makes a file music, and music is not passed to the
    // hearer; a title alone does not count. The blank artist still gets its line. "3/12" gives
    // track 3, while "side A" yields no line. Lines come in a fixed order whatever the order of
    // the frames, and an empty comment is left out.
    const std::vector<Case> cases = {
        {"music is never heard",
         {{{"TIT2", "Song"}, {"TPE1", "Band"}, {"TRCK", "3/12"}}},
         true,
         "Title: Song\nArtist: Band\nTrack: 3",
         0},
        {"blank artist is not music",
         {{{"TPE1", "  "}}},
         true,
         "Artist:   \n\nhello there",
         1},
        {"album alone makes music", {{{"TALB", "Live"}}}, true, "Album: Live", 0},
        {"speech not allowed", {{{"TIT2", "Memo"}}}, false, "Title: Memo", 0},
        {"every line in order",
         {{{"TCON", "Jazz"}, {"TPE2", "Various"}, {"TRCK", "7"}, {"TDRC", "1999"}, {"TALB", "Al"}, {"TPE1", "Ar"},
           {"TIT2", "Ti"}},
          {"", "first note", "second note"},
          "la la"},
         true,
         "Title: Ti\nArtist: Ar\nAlbum: Al\nAlbum Artist: Various\nGenre: Jazz\nYear: 1999\nTrack: 7\n"
         "Comment: first note\nComment: second note\nLyrics: la la",
         0},
        {"track without a number", {{{"TIT2", "T"}, {"TRCK", "side A"}}}, true, "Title: T\n\nhello there", 1},
    };
    for (const auto& c : cases) {
        FakeHearer fake{speech::Said{"  hello there \n", "en_US", 0.9, 3}};
        const auto path = write("song.mp3", mp3(c.frames));
        EXPECT_EQ(ok(audio::extract_audio_blocking(path, c.allow, fake.hearer())), c.expected) << c.name;
        EXPECT_EQ(fake.calls, c.hearings) << c.name;
    }
}

TEST_F(MediaFileTest, TranscriptsCountFromHalfConfidence) {
    const auto wav = write("memo.wav", "RIFF\x24\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x40\x1f\0\0\x80\x3e\0\0\x02\0\x10\0"
                                       "data\0\0\0\0"s);
    struct Case {
        std::optional<speech::Heard> answer;
        std::string expected;
    };
    // The confidence limit is inclusive: 0.49 drops the words, 0.5 keeps them. Skipped, Music and
    // no answer give empty text rather than an error, and calls stays 1, so none of them causes a
    // second try.
    const std::vector<Case> cases = {
        {speech::Said{" words ", "en", 0.49, 1}, ""},
        {speech::Said{" words ", "en", 0.5, 1}, "words"},
        {speech::Skipped{"too short"}, ""},
        {speech::Music{}, ""},
        {std::nullopt, ""},
    };
    for (const auto& c : cases) {
        FakeHearer fake{c.answer};
        EXPECT_EQ(ok(audio::extract_audio_blocking(wav, true, fake.hearer())), c.expected);
        EXPECT_EQ(fake.calls, 1);
    }
    // This machine has no recogniser: no transcript, no error.
    EXPECT_EQ(ok(audio::extract_audio_blocking(wav, true)), "");
}

TEST_F(MediaFileTest, ACorruptTagFailsAndAMissingOneDoesNot) {
    // An ID3v2 header is 10 bytes long and its size bytes use only seven bits. 80 hex in a size
    // byte and a header cut at 5 bytes are therefore corrupt, as is the unknown major version 9.
    const std::vector<std::pair<std::string, std::string>> corrupt = {
        {"version 9", "ID3\x09\0\0\0\0\0\x10"s + std::string(32, '\0')},
        {"eight-bit size", "ID3\x03\0\0\0\0\x80\x10"s + std::string(32, '\0')},
        {"cut header", "ID3\x03\0"s},
    };
    for (const auto& [name, bytes] : corrupt) {
        EXPECT_FALSE(audio::extract_audio_blocking(write("bad.mp3", bytes), false)) << name;
    }
    EXPECT_EQ(ok(audio::extract_audio_blocking(write("plain.ogg", "OggS not tagged"), false)), "");
    EXPECT_FALSE(audio::extract_audio_blocking(temp.path() / "missing.mp3", false));
}

// ---- MP4 boxes ----

std::string be(std::uint64_t value, int width) {
    std::string out;
    for (int i = width - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
    return out;
}

std::string box(const std::string& type, const std::string& payload) {
    // The size counts its own four bytes and the type, hence + 8: 64 bytes of payload give 72. The
    // type must be four characters long, or the payload starts in the wrong place.
    return be(payload.size() + 8, 4) + type + payload;
}

// The four zero bytes are version 0 and no flags; version 0 is what makes the time fields four
// bytes wide.
std::string full(const std::string& type, const std::string& payload) { return box(type, "\0\0\0\0"s + payload); }

std::string movie_header(std::uint32_t timescale, std::uint32_t duration) {
    return full("mvhd", be(0, 8) + be(timescale, 4) + be(duration, 4) + std::string(80, '\0'));
}

struct Track {
    std::string handler = "vide";
    std::string codec = "avc1";
    std::uint32_t width = 1920;
    std::uint32_t height = 1080;
    std::uint32_t timescale = 30000;
    std::uint32_t duration = 3762000;  // 125.4 s
    std::uint32_t samples = 3758;
    std::uint32_t sample_size = 1000;
};

std::string track(const Track& t) {
    // tkhd holds width and height as 16.16 fixed point, so 1920 is stored as 1920 << 16.
    const std::string tkhd = full("tkhd", std::string(72, '\0') + be(t.width << 16, 4) + be(t.height << 16, 4));
    const std::string mdhd = full("mdhd", be(0, 8) + be(t.timescale, 4) + be(t.duration, 4) + be(0, 4));
    const std::string hdlr = full("hdlr", be(0, 4) + t.handler + std::string(12, '\0') + "name\0"s);
    const std::string stsd = full("stsd", be(1, 4) + box(t.codec, std::string(78, '\0')));
    // A sample size other than 0 in stsz applies to all samples, so no table of sizes follows.
    const std::string stsz = full("stsz", be(t.sample_size, 4) + be(t.samples, 4));
    return box("trak", tkhd + box("mdia", mdhd + hdlr + box("minf", box("stbl", stsd + stsz))));
}

std::string mp4(const std::string& moov_payload) {
    return box("ftyp", "isom\0\0\0\0isom"s) + box("moov", moov_payload) + box("mdat", std::string(64, 'x'));
}

TEST_F(MediaFileTest, VideoDescriptionFromMp4Boxes) {
    const std::string clip = mp4(movie_header(1000, 125400) + track({.handler = "soun", .codec = "mp4a"}) + track({}));
    // Duration comes from the movie header: 125400 / 1000 = 125.4 s, shown as 2m5s. Frame rate and
    // bitrate come from the video track alone: 3758 / 125.4 = 29.97 frames a second and 3758 *
    // 1000 * 8 / 125.4 = 239745 bit/s, cut to 239 kbps. The sound track stands first and must not
    // supply the codec.
    const std::string expected =
        "Video: clip.mp4. Resolution: 1920x1080. 1080p Full HD. Duration: 2m5s. Codec: H264. FPS: 30.0. "
        "Bitrate: 239 kbps";
    EXPECT_EQ(video::extract_video(write("clip.mp4", clip), false), expected);

    FakeHearer fake{speech::Said{" spoken ", "en", 0.8, 1}};
    EXPECT_EQ(video::extract_video(write("talk.mp4", clip), true, fake.hearer()),
              "Video: talk.mp4. Resolution: 1920x1080. 1080p Full HD. Duration: 2m5s. Codec: H264. FPS: 30.0. "
              "Bitrate: 239 kbps\n\nspoken");

    // A 64-bit box size and a last box running to the end are both valid.
    const std::string moov = movie_header(600, 600) + track({.codec = "vp09", .width = 640, .height = 480});
    // Size 1 says that the real size follows the type as 8 bytes, so the header is 16 long; size 0
    // stretches mdat to the end of the file. The movie lasts 600 / 600 = 1 s here, yet the rate
    // stays 30.0, since it is worked out from the track's own 125.4 s.
    const std::string wide = box("ftyp", "isom"s) + be(1, 4) + "moov" + be(moov.size() + 16, 8) + moov +
                             be(0, 4) + "mdat" + "rest of file";
    EXPECT_EQ(video::extract_video(write("wide.mp4", wide), false),
              "Video: wide.mp4. Resolution: 640x480. 480p SD. Duration: 1s. Codec: VP9. FPS: 30.0. Bitrate: 239 kbps");
}

TEST_F(MediaFileTest, UnreadableVideosAreNamedOnly) {
    std::string past_end = mp4(movie_header(1000, 1000) + track({}));
    // mdat claims 72 bytes and now has 62 left, while the moov before it is whole: one size that
    // does not fit spoils the file even though the movie data can be found.
    past_end.resize(past_end.size() - 10);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"box size past end of file", past_end},
        {"time scale 0", mp4(movie_header(0, 1000) + track({}))},
        {"unsupported handler type", mp4(movie_header(1000, 1000) + track({.handler = "meta"}))},
        {"box size below its header", be(4, 4) + "moov"},
        {"no moov", box("ftyp", "isom"s)},
        {"avi", "RIFF\0\0\0\0AVI LIST"s},
        {"huge claimed size", be(1, 4) + "moov" + be(~0ull, 8)},
    };
    for (const auto& [name, bytes] : cases) {
        EXPECT_FALSE(video::get_video_metadata(write("v.mp4", bytes))) << name;
        EXPECT_EQ(video::extract_video(write("name.avi", bytes), false), "Video: name.avi") << name;
    }
    EXPECT_EQ(video::get_video_metadata(write("t.mp4", mp4(movie_header(1000, 1000) + track({.handler = "meta"}))))
                  .error()
                  .message,
              "unsupported handler type");
    EXPECT_EQ(video::extract_video(temp.path() / "\xff.mp4", false), "Video: unknown");
}

TEST(VideoFormatTest, DurationsRoundToWholeSecondsAndSizesGetLabels) {
    struct Case {
        video::VideoMetadata metadata;
        std::string expected;
    };
    // Rounding comes before the split into minutes, so 59.6 becomes 60 and then 1m0s, not 60s.
    // Size labels need an exact height: 2160 has one, 721 has none. Fields left unset add no
    // sentence.
    const std::vector<Case> cases = {
        {{.duration_s = 59.4}, "Video: v. Duration: 59s"},
        {{.duration_s = 59.6}, "Video: v. Duration: 1m0s"},
        {{.duration_s = 119.6}, "Video: v. Duration: 2m0s"},
        {{.duration_s = 0.5}, "Video: v. Duration: 1s"},
        {{.width = 3840, .height = 2160}, "Video: v. Resolution: 3840x2160. 4K UHD 2160p"},
        {{.width = 1280, .height = 721}, "Video: v. Resolution: 1280x721"},
        {{.fps = 29.97, .codec = "H265"}, "Video: v. Codec: H265. FPS: 30.0"},
        {{.bitrate_kbps = 12}, "Video: v. Bitrate: 12 kbps"},
        {{}, "Video: v"},
    };
    for (const auto& c : cases) EXPECT_EQ(video::format_metadata(c.metadata, "v"), c.expected);
}

}  // namespace
