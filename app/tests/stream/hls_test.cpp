#include "velk_terminal/stream/hls.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "velk_testing/https_server.hpp"
#include "velk_testing/support.hpp"

namespace velk_terminal::stream::hls {
namespace {

using platform::shell::StreamRequest;
using platform::shell::StreamResponse;
using velk_testing::ok;

TEST(HlsAddresses, HexAndRangesForTheUpstream) {
    EXPECT_EQ(hex_encode("https://a.b/x.m3u8"), "68747470733a2f2f612e622f782e6d337538");
    EXPECT_EQ(ok(hex_decode("68747470733A2F2F")), "https://");
    for (const char* bad : {"abc", "zz", "ff", "c328"}) EXPECT_FALSE(hex_decode(bad)) << bad;

    const struct {
        std::optional<std::string_view> asked;
        std::string sent;
    } ranges[] = {
        {std::nullopt, "bytes=0-1048575"},
        {"bytes=100-", "bytes=100-1048675"},
        {"bytes=100-200", "bytes=100-200"},
        {"bytes=-500", "bytes=-500"},
        {"bytes=-5000000", "bytes=-1048576"},
        {"bytes=0-99,200-299", "bytes=0-1048575"},
        {"items=5-9", "bytes=0-1048575"},
    };
    for (const auto& r : ranges) EXPECT_EQ(upstream_range(r.asked), r.sent) << r.asked.value_or("none");
}

TEST(HlsAddresses, OnlyPublicAddressesAreReached) {
    for (const char* refused : {"127.0.0.1", "10.0.0.1", "172.16.5.4", "192.168.1.1", "169.254.169.254", "100.64.0.1",
                                "0.0.0.0", "224.0.0.1", "255.255.255.255", "::1", "::", "fe80::1", "fc00::1",
                                "ff02::1", "::ffff:10.0.0.1", "::ffff:127.0.0.1", "not an address"})
        EXPECT_FALSE(is_public_address(refused)) << refused;
    for (const char* allowed : {"93.184.216.34", "2606:2800:220:1:248:1893:25c8:1946", "172.32.0.1"})
        EXPECT_TRUE(is_public_address(allowed)) << allowed;
}

constexpr std::size_t segment_bytes = 3'000'000;

const std::string& segment() {
    static const std::string bytes = [] {
        std::string made(segment_bytes, '\0');
        for (std::size_t i = 0; i < segment_bytes; ++i) made[i] = static_cast<char>('a' + i % 26);
        return made;
    }();
    return bytes;
}

constexpr std::string_view playlist =
    "#EXTM3U\r\n#EXT-X-KEY:METHOD=AES-128,URI=\"key.bin\",IV=0x1\n  #EXTINF:4.0,  \nseg1.ts\n   \n"
    "https://cdn.example/abs.ts\n";

// A media server by path:
//   /p/index.m3u8  the playlist
//   /seg.ts        the segment, honouring "bytes=a-b"
//   /ignore        the whole segment as a 200, whatever the Range
//   /hop/N         a redirect to /hop/N-1; /hop/0 is /seg.ts
//   /private       a redirect to http://10.0.0.1/x
//   /stall         part of the answer, then nothing until the server goes
velk_testing::HttpsReply media(const velk_testing::HttpsRequest& request) {
    const std::string& target = request.target;
    const std::pair<std::string, std::string> video{"Content-Type", "video/mp2t"};
    if (target == "/p/index.m3u8")
        return {.status = 200, .headers = {{"Content-Type", "application/vnd.apple.mpegurl"}}, .body = std::string(playlist)};
    if (target == "/seg.ts" || target == "/hop/0") {
        std::size_t first = 0, last = segment_bytes - 1;
        if (std::sscanf(request.header("Range").c_str(), "bytes=%zu-%zu", &first, &last) < 1)
            return {.status = 200, .headers = {video}, .body = segment()};
        last = std::min(last, segment_bytes - 1);
        return {.status = 206,
                .headers = {video, {"Content-Range", fmt::format("bytes {}-{}/{}", first, last, segment_bytes)}},
                .body = segment().substr(first, last - first + 1)};
    }
    if (target == "/ignore") return {.status = 200, .headers = {video}, .body = segment()};
    if (target.starts_with("/hop/"))
        return {.status = 302, .headers = {{"Location", "/hop/" + std::to_string(std::stoi(target.substr(5)) - 1)}}};
    if (target == "/private") return {.status = 302, .headers = {{"Location", "http://10.0.0.1/x"}}};
    if (target == "/stall") return {.status = 200, .body = std::string(100, 'x'), .pause_midway = std::chrono::hours(1)};
    return {.status = 404};
}

struct HlsProxy : ::testing::Test {
    velk_testing::HttpsServer upstream{media};
    Proxy proxy{Options{.allow_loopback = true, .stall_limit = std::chrono::seconds(1)}};

    StreamResponse get(const std::string& address, std::vector<std::pair<std::string, std::string>> headers = {}) {
        return proxy.answer(StreamRequest{address, "GET", std::move(headers), "main"});
    }
};

TEST_F(HlsProxy, PlaylistsComeBackAsSignedProxyAddresses) {
    const auto answer = get(proxy.address_of(upstream.plain_url("/p/index.m3u8"), "https://r.example/"));
    ASSERT_EQ(answer.status, 200) << answer.body;
    const std::string base = upstream.plain_url("/p/");
    const std::string expected = "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"" +
                                 proxy.address_of(base + "key.bin", "https://r.example/") + "\",IV=0x1\n#EXTINF:4.0,\n" +
                                 proxy.address_of(base + "seg1.ts", "https://r.example/") + "\n   \n" +
                                 proxy.address_of("https://cdn.example/abs.ts", "https://r.example/");
    EXPECT_EQ(answer.body, expected);
    const auto seen = upstream.requests();
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(seen[0].header("Referer"), "https://r.example/");
    EXPECT_EQ(seen[0].header("Origin"), "https://r.example");
    EXPECT_EQ(seen[0].header("Range"), "bytes=0-1048575");
    EXPECT_EQ(seen[0].header("User-Agent"), user_agent);
}

TEST_F(HlsProxy, RangesAndCutBodies) {
    const auto ranged = get(proxy.address_of(upstream.plain_url("/seg.ts"), std::nullopt), {{"Range", "bytes=100-199"}});
    EXPECT_EQ(ranged.status, 206);
    EXPECT_EQ(ranged.header("Content-Range").value_or(""), "bytes 100-199/3000000");
    EXPECT_EQ(ranged.body, segment().substr(100, 100));

    // An upstream that ignores the range: the first chunk, told as a part.
    const auto ignored = get(proxy.address_of(upstream.plain_url("/ignore"), std::nullopt));
    EXPECT_EQ(ignored.status, 206);
    EXPECT_EQ(ignored.body.size(), chunk_bytes);
    EXPECT_EQ(ignored.header("Content-Length").value_or(""), "1048576");
    EXPECT_EQ(ignored.header("Content-Range").value_or(""), "bytes 0-1048575/3000000");
}

TEST_F(HlsProxy, RedirectsAreFollowedFiveTimesAndCheckedEachHop) {
    const auto five = get(proxy.address_of(upstream.plain_url("/hop/5"), std::nullopt));
    EXPECT_EQ(five.status, 206);
    EXPECT_EQ(get(proxy.address_of(upstream.plain_url("/hop/6"), std::nullopt)).status, 502);
    const auto to_private = get(proxy.address_of(upstream.plain_url("/private"), std::nullopt));
    EXPECT_EQ(to_private.status, 403);
    EXPECT_EQ(to_private.body, "stream://hls: 10.0.0.1 is not a public address");
}

TEST_F(HlsProxy, AStalledUpstreamEndsTheFetch) {
    EXPECT_EQ(get(proxy.address_of(upstream.plain_url("/stall"), std::nullopt)).status, 502);
}

TEST_F(HlsProxy, RefusedBeforeAnythingIsFetched) {
    Proxy strict;  // no loopback
    const std::string signed_seg = proxy.address_of(upstream.plain_url("/seg.ts"), std::nullopt);
    const std::string unsigned_seg = std::string(address_prefix) + hex_encode(upstream.plain_url("/seg.ts"));
    struct Case {
        std::string address;
        int status;
        std::string body;
        Proxy* by;
    };
    const Case cases[] = {
        {"stream://hls/", 400, "stream://hls/ requires a hex-encoded URL in the path", &proxy},
        {"stream://hls/abc", 500, "stream://hls: invalid hex path: abc", &proxy},
        {"stream://hls/zz", 500, "stream://hls: invalid hex path: zz", &proxy},
        {signed_seg + "&ref=" + hex_encode("https://evil/"), 403, "stream://hls: not an address this application made",
         &proxy},
        {unsigned_seg, 403, "stream://hls: not an address this application made", &proxy},
        {signed_seg + "0", 403, "stream://hls: not an address this application made", &proxy},
        {signed_seg, 403, "stream://hls: not an address this application made", &strict},
        {proxy.address_of("ftp://h/x", std::nullopt), 400, "Unsupported scheme: ftp", &proxy},
        {strict.address_of(upstream.plain_url("/seg.ts"), std::nullopt), 403, "stream://hls: 127.0.0.1 is not a public address",
         &strict},
        {strict.address_of("http://[::1]:9/x", std::nullopt), 403, "stream://hls: ::1 is not a public address", &strict},
        {strict.address_of("http://10.0.0.1/x", std::nullopt), 403, "stream://hls: 10.0.0.1 is not a public address",
         &strict},
        {strict.address_of("https://" + std::string(300, 'a') + "/x", std::nullopt), 502, "", &strict},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address.substr(0, 80));
        const auto answer = c.by->answer(StreamRequest{c.address, "GET", {}, "main"});
        EXPECT_EQ(answer.status, c.status);
        if (!c.body.empty()) {
            EXPECT_EQ(answer.body, c.body);
        }
    }
    EXPECT_TRUE(upstream.requests().empty());
}

}  // namespace
}  // namespace velk_terminal::stream::hls
