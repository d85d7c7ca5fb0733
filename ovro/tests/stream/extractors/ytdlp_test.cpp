#include "ovro/stream/extractors/ytdlp.hpp"

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "velk_testing/https_server.hpp"
#include "velk_testing/support.hpp"

namespace {

using namespace ovro::stream;
using namespace ovro::stream::extractors;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using velk_testing::ok;

TEST(YtDlpDocument, FieldsAndFormatsAsYtDlpWritesThem) {
    const auto info = ok(ytdlp::read_document(R"({"id":"x1","title":"T","channel":"C","duration":212.9,
        "thumbnail":"https://t/1.jpg","extractor_key":"GenericHLS","is_live":true,"formats":[
        {"url":"https://a/audio.m4a","vcodec":"none","acodec":"mp4a.40.2","ext":"m4a","protocol":"https","tbr":0.5},
        {"url":"https://a/none","vcodec":"none","acodec":"none","ext":"mp4"},
        {"vcodec":"avc1","acodec":"mp4a","ext":"mp4"},
        {"url":"https://a/v.mp4","vcodec":"avc1","acodec":"mp4a","ext":"mp4","width":640,"height":360,"filesize_approx":12,
         "http_headers":{"User-Agent":"UA","Accept":5}},
        {"url":"https://a/p.m3u8","vcodec":"avc1","acodec":"mp4a","ext":"mp4","protocol":"m3u8_native","height":720,
         "http_headers":{"Referer":"https://site/"},"format_note":"720p","filesize":99},
        {"url":"https://a/raw","vcodec":"vp9","protocol":"https"}]})",
                                                    "  https://page/  "));
    EXPECT_EQ(info.id, "x1");
    EXPECT_EQ(info.source, "generichls");
    EXPECT_EQ(info.author, "C");
    EXPECT_EQ(info.duration_s, 212U);
    EXPECT_EQ(info.source_url, "  https://page/  ");  // the caller's text, untrimmed
    EXPECT_TRUE(info.is_live);
    std::vector<std::string> seen;
    for (const auto& f : info.formats) {
        seen.push_back(fmt::format("{} {} {} {} {}", f.url, to_string(f.kind), f.mime, f.container, f.needs_proxy));
        EXPECT_TRUE(f.is_live);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "https://a/p.m3u8 muxed application/vnd.apple.mpegurl hls true",
                        "https://a/v.mp4 muxed video/mp4 mp4 false",
                        "https://a/raw video_only application/octet-stream  false",
                        "https://a/audio.m4a audio_only application/octet-stream m4a false",
                    }));
    EXPECT_EQ(info.formats[0].size_bytes, 99U);
    EXPECT_EQ(info.formats[0].quality, "720p");
    EXPECT_EQ(info.formats[1].headers, (std::map<std::string, std::string>{{"User-Agent", "UA"}}));
    EXPECT_EQ(info.formats[1].size_bytes, 12U);
    EXPECT_EQ(info.formats[3].bitrate, 500U);
    EXPECT_EQ(info.formats[3].audio_codec, "mp4a.40.2");
    EXPECT_EQ(info.formats[3].video_codec, std::nullopt);
}

TEST(YtDlpDocument, OddDocuments) {
    struct Case {
        const char* name;
        std::string output;
        std::string error;  // empty: answered
    };
    const Case cases[] = {
        {"an array", R"([{"url":"u","vcodec":"avc1"}])", "extractor: yt-dlp returned no formats"},
        {"no formats", R"({"title":"x"})", "extractor: yt-dlp returned no formats"},
        {"formats not a list", R"({"formats":{}})", "extractor: yt-dlp returned no formats"},
        {"not JSON", "Usage: yt-dlp [OPTIONS] URL", "parse: yt-dlp json: "},
        {"empty", "", "parse: yt-dlp json: "},
        {"negative duration", R"({"duration":-3,"formats":[{"url":"u","vcodec":"avc1"}]})", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = ytdlp::read_document(c.output, "https://x/");
        if (c.error.empty()) {
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->duration_s, 0U);
            EXPECT_EQ(answer->source, "ytdlp");
            EXPECT_EQ(answer->title, "(untitled)");
            EXPECT_EQ(answer->source_url, "https://x/");
        } else {
            ASSERT_FALSE(answer);
            EXPECT_THAT(answer.error().text(), StartsWith(c.error));
        }
    }
    EXPECT_EQ(ytdlp::read_document(R"({"duration":1e12,"formats":[{"url":"u","acodec":"opus"}]})", "")->duration_s,
              4294967295U);
}

// A fake yt-dlp in a folder of its own: "--version" answers, any other run
// records its arguments and then does what the test wrote.
class FakeYtDlp : public velk_testing::TempFiles {
public:
    explicit FakeYtDlp(const std::string& run, const std::string& version_exit = "0") {
        program_ = write("yt-dlp", fmt::format("#!/bin/sh\nif [ \"$1\" = --version ]; then echo 2023.03.04; exit {}; fi\n"
                                               "printf '%s\\n' \"$@\" > '{}'\n{}\n",
                                               version_exit, (temp.path() / "args").string(), run));
        std::filesystem::permissions(program_, std::filesystem::perms::owner_all);
    }
    std::filesystem::path folder() const { return temp.path(); }
    const std::filesystem::path& program() const { return program_; }
    std::string args() const { return base::read_file(temp.path() / "args", 1 << 20).value_or("(not run)"); }

private:
    std::filesystem::path program_;
};

Reach reach_with(std::vector<std::string> programs) {
    return Reach{.ytdlp_programs = std::move(programs), .probe_limit = 60s, .run_limit = 60s};
}

TEST(YtDlpRuns, EachWayTheProgramCanEnd) {
    const std::string document = R"({"id":"f","formats":[{"url":"https://cdn/v.mp4","vcodec":"avc1","acodec":"mp4a","ext":"mp4"}]})";
    struct Case {
        const char* name;
        std::string run;
        std::string error;  // empty: answered
    };
    const Case cases[] = {
        {"fixture JSON", "cat <<'EOF'\n" + document + "\nEOF", ""},
        {"exit 1 with invalid UTF-8", "printf 'ERROR: bad \\377\\376 page\\n' >&2; exit 1",
         "extractor: yt-dlp exit exit code 1: ERROR: bad \xEF\xBF\xBD\xEF\xBF\xBD page\n"},
        {"killed by a signal", "kill -9 $$", "extractor: yt-dlp exit signal 9: "},
        {"not JSON", "echo hello", "parse: yt-dlp json: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FakeYtDlp fake(c.run);
        const velk_testing::ScopedEnv path("PATH", fake.folder().string() + ":/usr/bin:/bin");
        auto answer = ytdlp::YtDlpExtractor(reach_with({"yt-dlp"})).extract(ok(base::Url::parse("https://x/")), "-x");
        if (c.error.empty()) {
            ASSERT_TRUE(answer) << answer.error().text();
            EXPECT_EQ(answer->id, "f");
        } else {
            ASSERT_FALSE(answer);
            EXPECT_EQ(answer.error().text().substr(0, c.error.size()), c.error);
        }
        // "--" keeps an address that starts with "-" from being read as an option.
        EXPECT_EQ(fake.args(), "-J\n--no-warnings\n--no-playlist\n--\n-x\n");
    }
}

// Gone, or a zombie waiting for init to reap it.
bool process_gone(pid_t pid) {
    if (::kill(pid, 0) != 0) return true;
    const auto stat = base::read_file(fmt::format("/proc/{}/stat", pid), 4096);
    if (!stat) return true;
    const auto close = stat->rfind(')');
    return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
}

TEST(YtDlpRuns, AnOverrunningRunIsStoppedWithItsWholeGroup) {
    const velk_testing::TempFiles files;
    const auto pid_file = files.temp.path() / "child.pid";
    const FakeYtDlp fake(fmt::format("sleep 600 & echo $! > '{}'; wait", pid_file.string()));
    Reach reach = reach_with({fake.program().string()});
    reach.run_limit = 500ms;
    auto answer = ytdlp::extract(reach, "https://x/");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text(), "extractor: yt-dlp ran longer than 500 ms and was stopped");
    const pid_t child = std::stoi(ok(base::read_file(pid_file, 64)));
    EXPECT_TRUE(velk_testing::eventually([&] { return process_gone(child); }));
}

TEST(YtDlpRuns, TheFirstCandidateThatAnswersItsVersionIsRun) {
    const FakeYtDlp broken("exit 3", "1");
    const FakeYtDlp working("echo '{\"formats\":[{\"url\":\"u\",\"acodec\":\"opus\"}]}'");
    const velk_testing::TempFiles empty;
    const velk_testing::ScopedEnv path("PATH", "relative/dir:" + empty.temp.path().string());
    struct Case {
        const char* name;
        std::vector<std::string> candidates;
        bool answered;
    };
    const Case cases[] = {
        {"not on PATH, then a fixed path", {"yt-dlp", working.program().string()}, true},
        {"a failing probe is passed over", {broken.program().string(), working.program().string()}, true},
        {"none works", {"yt-dlp", "/nonexistent/yt-dlp", broken.program().string(), "relative/yt-dlp"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = ytdlp::extract(reach_with(c.candidates), "https://x/");
        if (c.answered) {
            EXPECT_TRUE(answer);
        } else {
            ASSERT_FALSE(answer);
            EXPECT_EQ(answer.error().text(), "yt-dlp not available");
        }
    }
    EXPECT_EQ(broken.args(), "(not run)");
    EXPECT_EQ(ytdlp::on_path("yt-dlp", "relative:" + working.folder().string()), working.program());
    EXPECT_EQ(ytdlp::on_path("yt-dlp", ""), std::nullopt);
}

// Debian's yt-dlp against pages served on loopback.
class RealYtDlp : public ::testing::Test, public velk_testing::TempFiles {
protected:
    static constexpr const char* program = "/usr/bin/yt-dlp";
    void SetUp() override {
        if (!std::filesystem::exists(program)) SKIP_WITHOUT_SETUP("no " << program);
    }

    const velk_testing::ScopedEnv home_{"HOME", temp.path().string()};
    const velk_testing::ScopedEnv cache_{"XDG_CACHE_HOME", temp.path().string()};
    velk_testing::HttpsServer server_{[](const velk_testing::HttpsRequest& request) -> velk_testing::HttpsReply {
        if (request.target == "/live/master.m3u8") {
            return {.headers = {{"Content-Type", "application/vnd.apple.mpegurl"}},
                    .body = "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1280000,RESOLUTION=1280x720,"
                            "CODECS=\"avc1.4d401f,mp4a.40.2\"\nlow/index.m3u8\n"};
        }
        if (request.target == "/clip.mp4") {
            return {.headers = {{"Content-Type", "video/mp4"}}, .body = std::string(4096, '\0')};
        }
        return {.status = 404, .headers = {{"Content-Type", "text/plain"}}, .body = "not here"};
    }};
};

TEST_F(RealYtDlp, APlaylistAPlainFileAndAMissingPage) {
    const Reach reach = reach_with({program});
    const VideoInfo playlist = ok(ytdlp::extract(reach, server_.plain_url("/live/master.m3u8")));
    ASSERT_EQ(playlist.formats.size(), 1U);
    const MediaFormat& hls = playlist.formats[0];
    EXPECT_EQ(hls.kind, MediaKind::muxed);
    EXPECT_EQ(hls.container, "hls");
    EXPECT_EQ(hls.video_codec, "avc1.4d401f");
    EXPECT_EQ(hls.audio_codec, "mp4a.40.2");
    EXPECT_EQ(hls.height, 720U);
    EXPECT_EQ(pick_best_playable(playlist), &playlist.formats[0]);

    auto plain = ytdlp::extract(reach, server_.plain_url("/clip.mp4"));
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().text(), "extractor: yt-dlp returned no formats");

    auto missing = ytdlp::extract(reach, server_.plain_url("/gone"));
    ASSERT_FALSE(missing);
    EXPECT_THAT(missing.error().text(), StartsWith("extractor: yt-dlp exit exit code 1: "));
    EXPECT_THAT(missing.error().text(), HasSubstr("ERROR:"));
}

}  // namespace
