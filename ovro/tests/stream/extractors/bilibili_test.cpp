#include "ovro/stream/extractors/bilibili.hpp"

#include <map>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "site_standins.hpp"
#include "velk_testing/support.hpp"

namespace {

using namespace ovro::stream;
using namespace ovro::stream::extractors;
using velk_testing::HttpsReply;
using velk_testing::HttpsRequest;
using velk_testing::ok;

// For addresses known to be valid; the parse result is unwrapped through ok.
base::Url url(const char* text) { return ok(base::Url::parse(text)); }

TEST(BilibiliIds, TheFirstTwelveCharactersAnywhere) {
    // An id is BV and ten letters or digits, matched with case. A longer run is cut at twelve
    // characters, while the last case fails because only nine characters stand between BV and the
    // hyphen.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"https://www.bilibili.com/video/BV1xx411c7mD?p=1", "BV1xx411c7mD"},
        {"https://search.bilibili.com/all?keyword=BV1GJ411x7h7", "BV1GJ411x7h7"},
        {"xBV1234567890abcdef", "BV1234567890"},
        {"BV12345678", std::nullopt},
        {"bv1xx411c7mD", std::nullopt},
        {"BV1xx411c7m-D", std::nullopt},
    };
    for (const auto& [text, id] : cases) EXPECT_EQ(bilibili::find_bvid(text), id) << text;
}

TEST(BilibiliSigning, KeyPartsMixinKeyAndSignature) {
    // The part runs from after the last slash to the first dot that follows, so abc.def.png gives
    // abc. Without a slash the text is taken from its start, and an address ending in a slash
    // gives an empty part.
    EXPECT_EQ(bilibili::wbi_key_part("https://i0.hdslb.com/bfs/wbi/7cd084941338484aae1ad9425b84077c.png"),
              "7cd084941338484aae1ad9425b84077c");
    EXPECT_EQ(bilibili::wbi_key_part("https://x/abc.def.png"), "abc");
    EXPECT_EQ(bilibili::wbi_key_part("https://x/"), "");
    EXPECT_EQ(bilibili::wbi_key_part("plain"), "plain");

    // The input is the two 32-character file names of nav_answer joined, image first; the result
    // is 32 characters picked from them in a shuffled order.
    const std::string key = bilibili::derive_mixin_key("7cd084941338484aae1ad9425b84077c4932caff0ff746eab6f01bf08b70ac45");
    EXPECT_EQ(key, "ea1db124af3c7062474693fa704f4ff8");
    EXPECT_EQ(bilibili::derive_mixin_key("0123"), "2301");  // only the table's entries below 4
    EXPECT_EQ(bilibili::derive_mixin_key(""), "");

    // Given out of order on purpose for the check: the signed text comes back sorted by name, with
    // w_rid and wts in their sorted places among the others.
    bilibili::Params params = {{"foo", "114"}, {"bar", "514"}, {"zab", "1919810"}};
    // The text to sign, the joiner, then the key.
    EXPECT_EQ(bilibili::wbi_sign(params, key, 1702204169),
              "bar=514&foo=114&w_rid=70c2d007d3349f713756f6a19b8cf3b5&wts=1702204169&zab=1919810");
    // Signing writes into the caller's map: three parameters went in, and wts and w_rid were
    // added.
    EXPECT_EQ(params.size(), 5U);

    // A time before 1970 is sent as 0, and the space and exclamation mark come back without
    // percent-encoding.
    bilibili::Params odd = {{"a", "b c!d"}};
    EXPECT_EQ(bilibili::wbi_sign(odd, key, -5), "a=b c!d&w_rid=cc3ed222185f1ff126b886da90e76e74&wts=0");
}

// The code is an error because nobody is logged in, yet the keys are there. The extractor has to
// use them regardless of the code, or every test that goes on to the play request would fail.
const char* const nav_answer = R"({"code":-101,"message":"not logged in","data":{"isLogin":false,"wbi_img":{
    "img_url":"https://i0.hdslb.com/bfs/wbi/7cd084941338484aae1ad9425b84077c.png",
    "sub_url":"https://i0.hdslb.com/bfs/wbi/4932caff0ff746eab6f01bf08b70ac45.png"}}})";

// The argument is spliced in as the last members of data, so it replaces duration and cid
// together: passing only a cid leaves the answer without a duration. Doubled braces are literal
// ones for fmt.
std::string view_answer(std::string_view data_extra = R"("duration":212,"cid":123)") {
    return fmt::format(R"({{"code":0,"message":"0","ttl":1,"data":{{"bvid":"BV1xx411c7mD","title":"Clip",
        "pic":"http://i0.hdslb.com/p.jpg","owner":{{"mid":1,"name":"Up"}},{}}}}})", data_extra);
}

// Each entry tests a different gap: the address under either spelling, a missing type, a missing
// height, and an entry with no address, which must be dropped. The lower resolution comes first so
// that sorting shows. The durl at the end is for when the second play request fails.
const char* const dash_answer = R"({"code":0,"data":{"quality":80,"dash":{
    "video":[{"baseUrl":"https://v/480","mimeType":"video/mp4","codecs":"avc1.64001F","width":852,"height":480,"bandwidth":900000},
             {"base_url":"https://v/1080","codecs":"hev1","width":1920,"height":1080,"bandwidth":3000000},
             {"baseUrl":"https://v/nohigh","bandwidth":1},
             {"mimeType":"video/mp4"}],
    "audio":[{"baseUrl":"https://a/132","mimeType":"audio/mp4","codecs":"mp4a.40.2","bandwidth":132000},
             {"baseUrl":"https://a/999","bandwidth":999}]},
    "durl":[{"url":"https://first/durl.mp4","size":5}]}})";
// Its quality of 64 differs from the first answer's 80, so the label shows which answer it was
// taken from. The address has both mp4 and flv in it, and the expected container is flv.
const char* const durl_answer = R"({"code":0,"data":{"quality":64,"durl":[{"url":"https://p/x.mp4?type=flv","size":777}]}})";

// The defaults describe a video that extracts without error; a test overrides just the answers it
// wants to go wrong.
struct Site {
    std::string view = view_answer();
    std::string nav = nav_answer;
    std::string first = dash_answer;
    std::optional<std::string> second = durl_answer;  // none: the connection is dropped
    std::optional<std::string> location = "https://www.bilibili.com/video/BV1xx411c7mD?share=1";
};

velk_testing::HttpsServer::Handler answering(const Site& site) {
    // The handler keeps its own copy, since callers pass temporaries that are gone before the
    // first request arrives.
    return [site](const HttpsRequest& request) -> HttpsReply {
        const std::string path = ovro_testing::path_of(request);
        // Tested before any path, so every short link redirects, whatever its code.
        if (request.host == "b23.tv") {
            HttpsReply moved{.status = 302};
            if (site.location) moved.headers.emplace_back("Location", *site.location);
            return moved;
        }
        if (path == "/x/web-interface/view") return ovro_testing::json_reply(site.view);
        if (path == "/x/web-interface/nav") return ovro_testing::json_reply(site.nav);
        if (path == "/x/player/wbi/playurl") {
            // The two play requests share a path and are told apart by this parameter, not by
            // their order of arrival.
            if (ovro_testing::query_of(request).find("fnval=4048") != std::string::npos) {
                return ovro_testing::json_reply(site.first);
            }
            // Drops the connection with no reply, which the client sees as a transport error
            // rather than a refusal from the site.
            if (!site.second) return HttpsReply{.hang_up = true};
            return ovro_testing::json_reply(*site.second);
        }
        return HttpsReply{.status = 404};
    };
}

// The time goes into wts and through it into the w_rid signature, so with a moving clock the
// expected request lines would change on each run.
Reach fixed_clock(Reach reach) {
    reach.unix_now = [] { return std::int64_t{1700000000}; };
    return reach;
}

TEST(BilibiliSite, AShortLinkThenFourSignedRequestsInOrder) {
    ovro_testing::SiteStandins sites(answering(Site{}));
    const bilibili::BilibiliExtractor extractor(fixed_clock(sites.reach()));
    const auto address = url("https://b23.tv/AbCdEf");
    ASSERT_TRUE(extractor.supports(address));
    // The second argument must leave no trace: source_url is expected to be the address itself.
    const VideoInfo info = ok(extractor.extract(address, "ignored"));

    const auto requests = sites.requests();
    // One request for the short link and four to the API. The video page named in Location is
    // never fetched; the id is read from the header.
    ASSERT_EQ(requests.size(), 5U);
    EXPECT_EQ(requests[0], (HttpsRequest{"b23.tv", "/AbCdEf"}));
    EXPECT_EQ(requests[0].header("Referer"), "");  // the short link carries the user agent alone
    EXPECT_EQ(requests[1], (HttpsRequest{"api.bilibili.com", "/x/web-interface/view?bvid=BV1xx411c7mD"}));
    EXPECT_EQ(requests[2], (HttpsRequest{"api.bilibili.com", "/x/web-interface/nav"}));
    EXPECT_EQ(requests[3], (HttpsRequest{"api.bilibili.com",
                                         "/x/player/wbi/playurl?bvid=BV1xx411c7mD&cid=123&fnval=4048&fourk=1&"
                                         "w_rid=e9af810b0fe039bd925b40157f95c4b5&wts=1700000000"}));
    // Signed again rather than reusing the first signature: the parameters differ, so w_rid does
    // too, while wts stays the same under the fixed clock.
    EXPECT_EQ(requests[4], (HttpsRequest{"api.bilibili.com",
                                         "/x/player/wbi/playurl?bvid=BV1xx411c7mD&cid=123&fnval=1&qn=64&"
                                         "w_rid=40ca5925c34cf8441bef030100fbb560&wts=1700000000"}));
    for (const auto& request : requests) {
        EXPECT_EQ(request.header("User-Agent"), bilibili::desktop_user_agent);
        if (request.host == "api.bilibili.com") {
            EXPECT_EQ(request.header("Referer"), "https://www.bilibili.com");
        }
    }

    EXPECT_EQ(info.id, "BV1xx411c7mD");
    EXPECT_EQ(info.source, "bilibili");
    EXPECT_EQ(info.title, "Clip");
    EXPECT_EQ(info.author, "Up");
    EXPECT_EQ(info.duration_s, 212U);
    EXPECT_EQ(info.thumbnail_url, "http://i0.hdslb.com/p.jpg");
    EXPECT_EQ(info.source_url, "https://b23.tv/AbCdEf");
    EXPECT_FALSE(info.is_live);

    // Each format becomes one line of text, so a single comparison covers order, container, type
    // and label together.
    std::vector<std::string> order;
    for (const auto& f : info.formats) {
        order.push_back(f.url + " " + f.container + " " + f.mime + " " + f.quality.value_or("-"));
        EXPECT_TRUE(f.needs_proxy);
        EXPECT_EQ(f.headers, (std::map<std::string, std::string>{{"Referer", "https://www.bilibili.com"},
                                                                 {"User-Agent", bilibili::desktop_user_agent}}));
    }
    // The progressive entry leads, then video from the tallest down with the unknown height last,
    // then audio. Audio labels are whole thousands, so 132000 gives 132k and 999 gives 0k.
    EXPECT_EQ(order, (std::vector<std::string>{
                         "https://p/x.mp4?type=flv flv video/x-flv q80",  // the label from the first answer
                         "https://v/1080 dash video/mp4 1080p",
                         "https://v/480 dash video/mp4 480p",
                         "https://v/nohigh dash video/mp4 -",
                         "https://a/132 dash audio/mp4 audio_132k",
                         "https://a/999 dash audio/mp4 audio_0k",
                     }));
    // The size comes from the second answer, although the label of the same entry comes from the
    // first.
    EXPECT_EQ(info.formats[0].size_bytes, 777U);
    EXPECT_EQ(info.formats[1].video_codec, "hev1");
    EXPECT_EQ(info.formats[1].bitrate, 3000000U);
    EXPECT_EQ(info.formats[4].audio_codec, "mp4a.40.2");
    EXPECT_EQ(info.formats[4].video_codec, std::nullopt);
}

TEST(BilibiliSite, FailuresInTheOrderTheyArise) {
    struct Case {
        const char* name;
        const char* address;
        Site site;
        std::string error;  // empty: answered
        // Shows how far the extractor got before stopping: a refused play request gives 3, for
        // view, nav and the first play request.
        std::size_t requests;
    };
    // Builds a Site with the defaults and applies one change, so each row states only what
    // differs.
    const auto with = [](auto change) {
        Site site;
        change(site);
        return site;
    };
    // Rows follow the extractor's own steps, from the address to the last play request. Errors are
    // compared as prefixes, which lets the row for a view that is not JSON leave out the parser's
    // wording.
    const Case cases[] = {
        {"no id on the main domain", "https://www.bilibili.com/", Site{}, "parse: could not find BV id in url", 0},
        {"a Location with a byte past ASCII", "https://b23.tv/x",
         with([](Site& s) { s.location = "https://www.bilibili.com/video/BV1xx411c7mD\xC3\xA9"; }),
         "parse: Location header: failed to convert header to a str", 1},
        {"no Location", "https://b23.tv/x", with([](Site& s) { s.location.reset(); }),
         "parse: could not find BV id in url", 1},
        {"view code without message", "https://www.bilibili.com/video/BV1xx411c7mD",
         with([](Site& s) { s.view = R"({"code":-404})"; }), "extractor: bilibili view api: unknown error", 1},
        {"view code as text", "https://www.bilibili.com/video/BV1xx411c7mD",
         with([](Site& s) { s.view = R"({"code":"0","message":"odd"})"; }), "extractor: bilibili view api: odd", 1},
        {"view not JSON", "https://www.bilibili.com/video/BV1xx411c7mD", with([](Site& s) { s.view = "<html>"; }),
         "http: ", 1},
        {"no cid", "https://www.bilibili.com/video/BV1xx411c7mD",
         with([](Site& s) { s.view = view_answer(R"("cid":-1)"); }), "parse: missing cid", 1},
        {"no sub key", "https://www.bilibili.com/video/BV1xx411c7mD",
         with([](Site& s) { s.nav = R"({"data":{"wbi_img":{"img_url":"a/b.png"}}})"; }),
         "parse: bilibili nav: missing wbi_img.sub_url", 2},
        {"play refused", "https://www.bilibili.com/video/BV1xx411c7mD",
         with([](Site& s) { s.first = R"({"code":-352,"message":"risk control"})"; }),
         "extractor: bilibili playurl api: risk control", 3},
        {"nothing playable", "https://www.bilibili.com/video/BV1xx411c7mD",
         with([](Site& s) {
             // Both answers have to be emptied, because the default second one would still supply
             // a progressive format.
             s.first = R"({"code":0,"data":null})";
             s.second = R"({"code":0,"data":{"durl":"not a list"}})";
         }),
         "extractor: no playable formats returned by bilibili playurl", 4},
        {"second request reset", "https://www.bilibili.com/video/BV1xx411c7mD",
         with([](Site& s) { s.second.reset(); }), "", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ovro_testing::SiteStandins sites(answering(c.site));
        auto answer = bilibili::BilibiliExtractor(fixed_clock(sites.reach())).extract(url(c.address), c.address);
        // Only the reset of the second play request expects success: that request is optional as
        // long as the first answer has formats.
        if (c.error.empty()) {
            ASSERT_TRUE(answer) << answer.error().text();
            // Progressive entries came from the first answer then.
            EXPECT_EQ(answer->formats.front().url, "https://first/durl.mp4");
            EXPECT_EQ(answer->formats.front().quality, "q80");
        } else {
            ASSERT_FALSE(answer);
            EXPECT_THAT(answer.error().text(), ::testing::StartsWith(c.error));
        }
        // Checked for successes and failures alike. The dropped request still counts, so 4 also
        // shows that it was not tried again.
        EXPECT_EQ(sites.requests().size(), c.requests);
    }
}

// 4294967297 is 2 to the power 32 plus 1, so keeping the low 32 bits leaves 1; the value is
// neither capped nor dropped.
TEST(BilibiliSite, ADurationPast32BitsKeepsItsLowBits) {
    Site site;
    site.view = view_answer(R"("duration":4294967297,"cid":123)");
    ovro_testing::SiteStandins sites(answering(site));
    // Runs on the real clock, as no signature is compared here.
    const auto info = ok(bilibili::BilibiliExtractor(sites.reach()).extract(url("https://www.bilibili.com/video/BV1xx411c7mD"), ""));
    EXPECT_EQ(info.duration_s, 1U);
}

}  // namespace
