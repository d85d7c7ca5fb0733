#include "base/url.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include "velk_testing/support.hpp"
#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/process.hpp"

namespace {

using namespace std::literals;

constexpr std::string_view refused = "";  // as the expected href: parsing must fail

struct Case {
    std::string_view input;
    std::string_view base;  // "" for none
    std::string_view href;
};

void expect_cases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("input \"{}\" base \"{}\"", c.input, c.base));
        std::optional<base::Url> base;
        if (!c.base.empty()) {
            auto parsed_base = base::Url::parse(c.base);
            ASSERT_TRUE(parsed_base) << parsed_base.error().message;
            base = std::move(*parsed_base);
        }
        const auto url = base::Url::parse(c.input, base ? &*base : nullptr);
        if (c.href == refused) {
            ASSERT_FALSE(url) << "parsed as " << url->href();
            EXPECT_EQ(url.error().kind, base::ErrorKind::invalid_input);
            EXPECT_TRUE(url.error().message.starts_with("invalid URL: ")) << url.error().message;
        } else {
            ASSERT_TRUE(url) << url.error().message;
            EXPECT_EQ(url->href(), c.href);
        }
    }
}

TEST(UrlParse, ResolvesRelativeReferences) {
    constexpr auto page = "https://example.com/a/b/c?q#f"sv;
    expect_cases({
        {"../x", page, "https://example.com/a/x"},
        {"../../../../x", page, "https://example.com/x"},  // cannot climb above the root
        {"//other.org/p", page, "https://other.org/p"},
        {"?n", page, "https://example.com/a/b/c?n"},
        {"#g", page, "https://example.com/a/b/c?q#g"},
        {"", page, "https://example.com/a/b/c?q"},
        {"/abs", page, "https://example.com/abs"},
        {"d;p", page, "https://example.com/a/b/d;p"},
        {"./", page, "https://example.com/a/b/"},
        {"\\\\evil.com\\x", page, "https://evil.com/x"},  // backslash is a slash in special URLs
        {"https:x", page, "https://example.com/a/b/x"},   // same scheme: still relative
        {"http:x", page, "http://x/"},
        {"mailto:x", page, "mailto:x"},
        {"x", "", refused},
        {"x", "mailto:a@b", refused},  // an opaque path takes only a fragment
        {"#frag", "mailto:a@b", "mailto:a@b#frag"},
        {"../c", "sc://h/a/b", "sc://h/c"},
        {"\\x", "sc://h/a/b", "sc://h/a/\\x"},  // but not in others
        {"//h2", "sc://h/a/b", "sc://h2"},
    });
}

TEST(UrlParse, NormalisesSchemesPortsAndPaths) {
    expect_cases({
        {"HTTP://EXAMPLE.com:80/", "", "http://example.com/"},
        {"https://x:443/", "", "https://x/"},
        {"ws://x:80/", "", "ws://x/"},
        {"wss://x:443/", "", "wss://x/"},
        {"ftp://x:21/", "", "ftp://x/"},
        {"http://x:00080/", "", "http://x/"},
        {"http://x:443/", "", "http://x:443/"},
        {"sc://x:80/", "", "sc://x:80/"},  // no default port outside the special schemes
        {"http://x:65535/", "", "http://x:65535/"},
        {"http://x:0/", "", "http://x:0/"},
        {"http://x:/", "", "http://x/"},
        {"http://x:65536/", "", refused},
        {"http://x:8a/", "", refused},
        {"https:example.org", "", "https://example.org/"},
        {"https://////example.com///", "", "https://example.com///"},
        {"sc://host/path", "", "sc://host/path"},
        {"sc:/path", "", "sc:/path"},
        {"sc://", "", "sc://"},
        {"sc:///x", "", "sc:///x"},
        {"web+demo:/.//not-a-host/", "", "web+demo:/.//not-a-host/"},  // "/." keeps "//" out of the host
        {"sc://h/a/./b/../c", "", "sc://h/a/c"},
        {"sc://h/..", "", "sc://h/"},
        {"sc:/..", "", "sc:/"},
        {"http://a/%2e/%2E%2e/b/.%2e/c", "", "http://a/c"},
    });
}

TEST(UrlParse, ParsesIpAddressesInEveryForm) {
    expect_cases({
        {"http://0x7f.1/", "", "http://127.0.0.1/"},
        {"http://017700000001/", "", "http://127.0.0.1/"},
        {"http://2130706433/", "", "http://127.0.0.1/"},
        {"http://127.1/", "", "http://127.0.0.1/"},
        {"http://1.2.3.4./", "", "http://1.2.3.4/"},
        {"http://0x/", "", "http://0.0.0.0/"},
        {"http://%30/", "", "http://0.0.0.0/"},
        {"http://4294967295/", "", "http://255.255.255.255/"},
        {"http://1.2.65535/", "", "http://1.2.255.255/"},
        {"http://1.2.65536/", "", refused},
        {"http://4294967296/", "", refused},
        {"http://18446744073709551617/", "", refused},  // 2^64 + 1, not 0.0.0.1
        {"http://1.2.3.4.5/", "", refused},
        {"http://256.256.256.256/", "", refused},
        {"http://09/", "", refused},
        {"http://example.255/", "", refused},  // ends in a number, so it must be an address
        {"http://1.a/", "", "http://1.a/"},
        {"sc://1.2.3.4.5/", "", "sc://1.2.3.4.5/"},  // opaque hosts are left alone
        {"sc://0x7f.1/", "", "sc://0x7f.1/"},

        {"http://[::1]/", "", "http://[::1]/"},
        {"http://[0:0:0:0:0:0:0:1]/", "", "http://[::1]/"},
        {"http://[::ffff:192.168.0.1]/", "", "http://[::ffff:c0a8:1]/"},
        {"http://[1:0:0:2:0:0:0:3]/", "", "http://[1:0:0:2::3]/"},  // the longer run of zeros
        {"http://[0:f:0:0:f:f:0:0]/", "", "http://[0:f::f:f:0:0]/"},  // the first of equal runs
        {"http://[1:0::]/", "", "http://[1::]/"},
        {"http://[::]/", "", "http://[::]/"},
        {"http://[ABCD:1:2:3:4:5:6:7]/", "", "http://[abcd:1:2:3:4:5:6:7]/"},
        {"sc://[::1]:8/", "", "sc://[::1]:8/"},
        {"http://[::1", "", refused},
        {"http://[::1]x/", "", refused},
        {"http://[1:2:3:4:5:6:7:8:9]/", "", refused},
        {"http://[::1.2.3]/", "", refused},
        {"http://[1:2:3:4:5:6:7:1.2.3.4]/", "", refused},  // nine groups
        {"http://[::01.2.3.4]/", "", refused},
        {"http://[1::2::3]/", "", refused},
        {"http://[:1]/", "", refused},
        {"http://[1:]/", "", refused},
        {"http://[12345::]/", "", refused},
        {"http://[::1%25eth0]/", "", refused},
        {"http://[www.example.com]/", "", refused},
    });
}

TEST(UrlParse, MapsInternationalDomainsToAscii) {
    expect_cases({
        {"http://Bücher.example/", "", "http://xn--bcher-kva.example/"},
        {"http://ＥＸＡＭＰＬＥ.com", "", "http://example.com/"},
        {"http://faß.example/", "", "http://xn--fa-hia.example/"},  // non-transitional: ß stays
        {"http://☕.example/", "", "http://xn--53h.example/"},      // UTS #46, not IDNA2008
        {"http://example。com/", "", "http://example.com/"},
        {"http://XN--BCHER-KVA.example/", "", "http://xn--bcher-kva.example/"},
        {"http://münchen.de:8080/", "", "http://xn--mnchen-3ya.de:8080/"},
        {"http://%ef%bc%a1.com/", "", "http://a.com/"},  // decoded before mapping
        {"http://a\u00AD" "b.com/", "", "http://ab.com/"},  // soft hyphen is ignored
        {"http://a_b*c!/", "", "http://a_b*c!/"},          // no STD3 rules
        {"sc://ñ.com/", "", "sc://%C3%B1.com/"},             // opaque hosts are only encoded
        {"http://xn--/", "", refused},
        {"http://xn--a.com/", "", refused},
        {"http://\u00AD/", "", refused},  // maps to nothing
        {"http://a\u200C" "b.com/", "", refused},  // zero-width non-joiner out of context
        // Symbols need libidn2's transitional mode, which would turn ß into "ss":
        // another host. Refusing beats answering with the wrong one.
        {"http://☕ß.example/", "", refused},
    });
}

TEST(UrlParse, RefusesForbiddenHostCodePoints) {
    expect_cases({
        {"http://a b/", "", refused},
        {"http://a<b/", "", refused},
        {"http://a^b/", "", refused},
        {"http://a%b/", "", refused},
        {"http://%41.com/", "", "http://a.com/"},
        {"http://exa%00mple.com/", "", refused},
        {"http://exa%2Fmple.com/", "", refused},
        {"http://exa\x01mple.com/", "", refused},
        {"http://a%2eb/", "", "http://a.b/"},
        {"http://evil.com／.good.com/", "", refused},  // full-width forms map onto '/', '@' ...
        {"http://a＠b/", "", refused},
        {"sc://a b/", "", refused},
        {"sc://a<b/", "", refused},
        {"sc://a%20b/", "", "sc://a%20b/"},
    });
}

TEST(UrlParse, SplitsUserinfoAtTheLastAtSign) {
    expect_cases({
        {"https://user:pass@evil.com@good.com", "", "https://user:pass%40evil.com@good.com/"},
        {"http://a@b@c/", "", "http://a%40b@c/"},
        {"http://::@c@d:2", "", "http://:%3A%40c@d:2/"},
        {"http://us er:pa{ss@h/", "", "http://us%20er:pa%7Bss@h/"},
        {"http://a;b=c[d]^|e:f;g@h/", "", "http://a%3Bb%3Dc%5Bd%5D%5E%7Ce:f%3Bg@h/"},
        {"http://:@h/", "", "http://h/"},
        {"http://u:@h/", "", "http://u@h/"},
        {"http://user@/x", "", refused},
        {"sc://user@/x", "", refused},
        {"http://@/", "", refused},
        {"http:///x", "", "http://x/"},
        {"http:///\\\\evil.com", "", "http://evil.com/"},
        {"http://", "", refused},
        {"http://:80/", "", refused},
        {"http://?", "", refused},
    });
}

TEST(UrlParse, PercentEncodesEachComponentWithItsOwnSet) {
    expect_cases({
        {"http://h/ \"<>`{}|^'", "", "http://h/%20%22%3C%3E%60%7B%7D|^'"},
        {"http://h/?a b\"'<>`{}", "", "http://h/?a%20b%22%27%3C%3E`{}"},
        {"sc://h/?a b\"'<>`{}", "", "sc://h/?a%20b%22'%3C%3E`{}"},  // ' only in special queries
        {"http://h/#a b\"<>`{}'", "", "http://h/#a%20b%22%3C%3E%60{}'"},
        {"http://h/ü?ü#ü", "", "http://h/%C3%BC?%C3%BC#%C3%BC"},
        {"http://h/%7e%zz%", "", "http://h/%7e%zz%"},  // existing escapes kept as written
        {"http://h/\x01\x7f" "b", "", "http://h/%01%7Fb"},
        {"sc:a b\x01ü", "", "sc:a b%01%C3%BC"},
    });
}

TEST(UrlParse, HandlesFileUrlsAndDriveLetters) {
    expect_cases({
        {"file:///C:/demo", "", "file:///C:/demo"},
        {"file:///C|/demo", "", "file:///C:/demo"},
        {"..", "file:///C:/demo", "file:///C:/"},
        {"file:///C:/../../x", "", "file:///C:/x"},  // the drive letter is never popped
        {"/x", "file:///C:/demo", "file:///C:/x"},
        {"C|/y", "file:///D:/x", "file:///C:/y"},
        {"file:c:\\foo\\bar.html", "", "file:///c:/foo/bar.html"},
        {"file://C:/x", "", "file:///C:/x"},
        {"file://localhost/etc", "", "file:///etc"},
        {"file://LOCALHOST/etc", "", "file:///etc"},
        {"file://loc%61lhost/", "", "file:///"},
        {"file://host/share/x", "", "file://host/share/x"},
        {"//srv/share", "file:///C:/x", "file://srv/share"},
        {"file://[::1]/x", "", "file://[::1]/x"},
        {"file:x", "", "file:///x"},
        {"file:", "", "file:///"},
        {"file:///home/me/../../../etc", "", "file:///etc"},
        {"file:///a:b/../", "", "file:///"},  // only two characters make a drive letter
        {"file://h:80/", "", refused},
        {"file://u@h/", "", refused},
    });
}

TEST(UrlParse, KeepsOpaquePathsAsWritten) {
    expect_cases({
        {"javascript:alert(1)", "", "javascript:alert(1)"},
        {"data:text/html,<b>hi</b>", "", "data:text/html,<b>hi</b>"},
        {"mailto:Someone@example.com?subject=hi there", "", "mailto:Someone@example.com?subject=hi%20there"},
        {"data:,a#b c", "", "data:,a#b%20c"},
        {"sc:\\x", "", "sc:\\x"},
    });
}

TEST(UrlParse, StripsControlsAndWhitespaceLikeBrowsers) {
    expect_cases({
        {"\0\x1f http://example.com/ \x1f"sv, "", "http://example.com/"},
        {"ht\ttp://ex\nample.com/p\ra", "", "http://example.com/pa"},
        {"\t\nhttps\t:\n//x/", "", "https://x/"},
        {"http://a/\0b"sv, "", "http://a/%00b"},
    });
}

TEST(UrlParse, ReadsInvalidUtf8AsReplacementCharacters) {
    constexpr auto fffd = "%EF%BF%BD"sv;
    expect_cases({{"http://a/\xff", "", "http://a/%EF%BF%BD"}});
    const auto replaced = [&](std::string_view bytes) { return base::Url::parse(fmt::format("sc:{}", bytes)); };
    // An overlong "/" must not turn into a path separator, nor a surrogate into a code point.
    EXPECT_EQ(replaced("\xc0\xaf").value().pathname(), fmt::format("{0}{0}", fffd));
    EXPECT_EQ(replaced("\xe0\x80\xaf").value().pathname(), fmt::format("{0}{0}{0}", fffd));
    EXPECT_EQ(replaced("\xed\xa0\x80").value().pathname(), fmt::format("{0}{0}{0}", fffd));
    EXPECT_EQ(replaced("\xf0\x9f\x98").value().pathname(), fffd);  // a truncated sequence is one character
    EXPECT_EQ(replaced("\xf0\x9f\x98\x80").value().pathname(), "%F0%9F%98%80");
    EXPECT_FALSE(base::Url::parse("http://\xc3.com/"));
    EXPECT_FALSE(base::Url::parse("http://%C3.com/"));  // the same after percent-decoding
}

TEST(UrlParse, BoundsTheInputSize) {
    const std::string prefix = "http://h/";
    const auto at_cap = prefix + std::string(base::Url::max_input_size - prefix.size(), 'a');
    const auto url = base::Url::parse(at_cap);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->pathname().size(), base::Url::max_input_size - prefix.size() + 1);

    const auto too_long = base::Url::parse(at_cap + "a");
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().kind, base::ErrorKind::invalid_input);
    EXPECT_EQ(too_long.error().message,
              fmt::format("invalid URL: input longer than {} bytes", base::Url::max_input_size));
}

TEST(UrlParse, SurvivesHostileRepetition) {
    const auto big = [](std::string_view unit, std::size_t times) {
        std::string out;
        for (std::size_t i = 0; i < times; ++i) out += unit;
        return out;
    };
    constexpr std::size_t n = 500'000;
    // Repetition that would trip a careless parser (bignum addresses, a rescan
    // per '@', deep paths) still gets the standard's answer.
    EXPECT_EQ(base::Url::parse("http://h/" + big("../", n) + "x").value().href(), "http://h/x");
    EXPECT_EQ(base::Url::parse("http://" + big("a", 300) + ".com/").value().hostname(), big("a", 300) + ".com");
    EXPECT_FALSE(base::Url::parse("http://" + big("1.", n) + "1/"));
    EXPECT_FALSE(base::Url::parse("http://[" + big("1:", n) + "]/"));
    EXPECT_FALSE(base::Url::parse("http://h:" + big("9", n) + "/"));
    EXPECT_FALSE(base::Url::parse("http://0x" + big("f", n) + "/"));
    EXPECT_EQ(base::Url::parse("http://" + big("@", n) + "h/").value().username(), big("%40", n - 1));
}

TEST(Url, GettersSplitTheSerialisation) {
    const auto url = base::Url::parse("HTTPS://user:pa%20ss@Example.com:8443/p/a/t/h?query=1&b#frag").value();
    EXPECT_EQ(url.href(), "https://user:pa%20ss@example.com:8443/p/a/t/h?query=1&b#frag");
    EXPECT_EQ(url.scheme(), "https");
    EXPECT_EQ(url.protocol(), "https:");
    EXPECT_EQ(url.username(), "user");
    EXPECT_EQ(url.password(), "pa%20ss");
    EXPECT_EQ(url.host(), "example.com:8443");
    EXPECT_EQ(url.hostname(), "example.com");
    EXPECT_EQ(url.port(), 8443);
    EXPECT_EQ(url.port_string(), "8443");
    EXPECT_EQ(url.pathname(), "/p/a/t/h");
    EXPECT_EQ(url.search(), "?query=1&b");
    EXPECT_EQ(url.hash(), "#frag");
    EXPECT_TRUE(url.is_special());
    EXPECT_FALSE(url.has_opaque_path());

    // An empty query or fragment shows in href but not in its getter.
    const auto empty = base::Url::parse("https://[::1]:443/?#").value();
    EXPECT_EQ(empty.href(), "https://[::1]/?#");
    EXPECT_EQ(empty.host(), "[::1]");
    EXPECT_EQ(empty.port(), std::nullopt);
    EXPECT_EQ(empty.port_string(), "");
    EXPECT_EQ(empty.search(), "");
    EXPECT_EQ(empty.hash(), "");

    const auto opaque = base::Url::parse("javascript:alert(1)").value();
    EXPECT_TRUE(opaque.has_opaque_path());
    EXPECT_FALSE(opaque.is_special());
    EXPECT_EQ(opaque.pathname(), "alert(1)");
    EXPECT_EQ(opaque.host(), "");
    EXPECT_EQ(opaque.origin(), "null");
}

TEST(Url, OriginFollowsTheStandard) {
    const struct {
        std::string_view input;
        std::string_view origin;
    } cases[] = {
        {"https://example.com:443/x", "https://example.com"},
        {"https://example.com:8443/x", "https://example.com:8443"},
        {"https://user:pw@Example.COM./", "https://example.com."},
        {"http://[::1]:8080/", "http://[::1]:8080"},
        {"ws://x/", "ws://x"},
        {"ftp://x/", "ftp://x"},
        {"file:///x", "null"},
        {"sc://x/", "null"},
        {"data:,x", "null"},
        {"javascript:alert(1)", "null"},
        {"blob:https://whatwg.org/d0360e2f-caee-469f-9a2f-87d5b0456f6f", "https://whatwg.org"},
        {"blob:http://x:8080/y", "http://x:8080"},
        {"blob:ftp://x/y", "null"},
        {"blob:d0360e2f", "null"},
        {"blob:blob:https://a/", "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const auto url = base::Url::parse(c.input);
        ASSERT_TRUE(url) << url.error().message;
        EXPECT_EQ(url->origin(), c.origin);
    }
}

TEST(Url, SameOriginComparesSchemeHostAndPort) {
    const struct {
        std::string_view a;
        std::string_view b;
        bool same;
    } cases[] = {
        {"https://example.com/a", "https://example.com:443/b?q#f", true},
        {"https://Bücher.example/", "https://xn--bcher-kva.example/", true},
        {"http://127.0.0.1/", "http://0x7f.1/", true},
        {"https://evil.com@good.com/", "https://good.com/", true},  // userinfo is not the host
        {"blob:https://example.com/uuid", "https://example.com/", true},
        {"https://example.com/", "http://example.com/", false},
        {"https://example.com/", "https://www.example.com/", false},
        {"https://example.com/", "https://example.com:8443/", false},
        {"https://good.com.evil.com/", "https://good.com/", false},
        {"data:,x", "data:,x", false},  // opaque origins are never the same
        {"file:///x", "file:///x", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} vs {}", c.a, c.b));
        const auto a = base::Url::parse(c.a).value();
        const auto b = base::Url::parse(c.b).value();
        EXPECT_EQ(a.same_origin(b), c.same);
        EXPECT_EQ(b.same_origin(a), c.same);
    }
}

TEST(Url, LoopbackHostIsOnlyThisMachine) {
    const struct {
        std::string_view url;
        bool loopback;
    } cases[] = {
        {"http://127.0.0.1/", true},
        {"http://127.255.255.254:8080/", true},
        {"http://127.1/", true},       // short form, 127.0.0.1 to a browser
        {"http://0x7f.1/", true},      // hex, likewise
        {"http://2130706433/", true},  // one number, likewise
        {"http://127.0.0.1./", true},
        {"http://localhost/", true},
        {"http://LOCALHOST:3000/", true},
        {"ws://localhost/", true},
        {"http://[::1]/", true},
        {"http://[0:0:0:0:0:0:0:1]/", true},
        {"http://127.example.com/", false},
        {"http://127.0.0.1.example.com/", false},
        {"http://localhost.example.com/", false},
        {"http://localhost./", false},
        {"http://mylocalhost/", false},
        {"http://[::ffff:127.0.0.1]/", false},  // mapped IPv4, not ::1
        {"http://[::2]/", false},
        {"http://128.0.0.1/", false},
        {"http://126.255.255.255/", false},
        {"http://0.0.0.0/", false},
        {"sc://localhost/", false},  // an opaque host is text
        {"sc://127.0.0.1/", false},
        {"file:///etc/hosts", false},
        {"data:,127.0.0.1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(base::Url::parse(c.url).value().has_loopback_host(), c.loopback);
    }
}

// ---- differential test against Node's URL --------------------------------------

std::optional<std::filesystem::path> find_on_path(std::string_view program) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return std::nullopt;
    for (std::string_view dirs = path; !dirs.empty();) {
        const auto colon = dirs.find(':');
        const auto dir = dirs.substr(0, colon);
        dirs.remove_prefix(colon == std::string_view::npos ? dirs.size() : colon + 1);
        if (dir.empty()) continue;
        const auto candidate = std::filesystem::absolute(std::filesystem::path(dir) / program);
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

struct Input {
    std::string input;
    std::optional<std::string> base;
};

// Left out on purpose, because the oracle (Node 20, ada 2.9) or libidn2 is
// off the standard there. The first three are pinned in the tables above; the
// last are where libidn2 refuses what the standard accepts:
// - relative input against a base with an opaque path unless it starts with
//   '#': ada accepts some ("e/?a#f" against "data:x") that must fail;
// - non-special URLs whose last segment ".." climbs to the root ("sc://h/.."):
//   ada drops the "/" the standard keeps;
// - file paths whose first segment only starts like a drive letter ("/a:b/.."):
//   ada keeps it as if it were one;
// - non-ASCII labels with ASCII punctuation, leading or trailing '-' or "--"
//   in third and fourth place (libidn2 always applies those IDNA2008 rules),
//   labels mixing symbols such as emoji with ß, ς, ZWJ or ZWNJ, Bidi edge
//   cases ("١٢٣", where ada is lax) and non-ASCII labels longer than 63 bytes
//   once encoded (libidn2 enforces DNS lengths).
std::vector<Input> differential_inputs() {
    std::vector<Input> inputs;
    const std::vector<std::string> picked = {
        "https://example.com/", "HTTPS://EXAMPLE.COM:443/a/./b/../c?d#e", "http://x:80/", "http://x:8080",
        "https:example.org", "https://////example.com///", "http:///\\\\evil.com",
        "https://user:pass@evil.com@good.com", "http://a@b@c/", "http://::@c@d:2", "http://[::1", "http://1.2.3.4.5",
        "http://256.256.256.256", "http://a b/", "http://%41.com", "http://exa%00mple.com", "http://0x7f.1",
        "http://017700000001", "http://2130706433", "http://1.2.3.4.", "http://0x", "http://09", "http://example.255",
        "http://[::ffff:192.168.0.1]", "http://[0:f:0:0:f:f:0:0]", "http://[1:0::]", "http://[::1.2.3]",
        "http://Bücher.example/", "http://ＥＸＡＭＰＬＥ.com", "http://faß.example/", "http://☕.example/",
        "http://example。com/", "http://xn--bcher-kva.example/", "http://xn--/", "http://a\u00AD" "b.com/",
        "sc://ñ.com/", "http://a_b*c!/", "javascript:alert(1)", "data:text/html,<b>hi</b>", "data:,a#b c",
        "mailto:Someone@example.com?subject=hi there", "blob:https://example.com:443/uuid", "blob:ftp://x/y",
        "web+demo:/.//not-a-host/", "sc://", "sc:///x", "sc://h:99999/", "sc://[::1]:8/", "sc:\\x",
        "file:///C|/demo", "file:c:\\foo\\bar.html", "file://localhost/etc", "file://C:/x", "file://h:80/",
        "file:", "file:///C:/../../x", "\x01 http://example.com/ \x1f", "ht\ttp://ex\nample.com/p\ra",
        "http://h/ \"<>`{}|^'?a b\"'<>`{}#a b\"<>`{}'", "sc://h/ \"<>`{}?a b\"'<>`{}#a b\"<>`{}'",
        "http://h/%7e%zz%?%#%", "http://a;b=c[d]^|e:f;g@h/", "http://h/\x01\x7f?\x01\x7f#\x01\x7f",
    };
    for (const auto& input : picked) inputs.push_back({input, std::nullopt});

    const std::vector<std::string> schemes = {"http://", "https://", "ws://", "ftp://", "file://", "sc://", "HTTP://",
                                              "wss:"};
    const std::vector<std::string> authorities = {
        "example.com", "EXAMPLE.com.", "user:pa ss@h", "a@b@h", "h:80", "h:443", "h:8080", "0x7f.1",
        "017700000001", "2130706433", "1.2.3.4.", "1.2.3.4.5", "256.1.1.1", "[::1]", "[0:0::1]",
        "[::ffff:192.168.0.1]", "[1:0:0:2:0:0:0:3]", "[::1", "Bücher.example", "ＥＸＡＭＰＬＥ.com",
        "faß.example", "%41.com", "exa%00mple.com", "a b", "xn--bcher-kva.example", "", "localhost",
        "münchen.de:99999", "h:x",
    };
    const std::vector<std::string> tails = {"",           "/",          "/a/../b",    "/./%2e/x",   "/%2e%2E/x",
                                            "/a b?c d#e f", "\\x\\y",     "/ü?ü#ü",     "?'\"<>`#`",  "/C|/x",
                                            "/a/./b/..",  "#x y"};
    for (std::size_t s = 0; s < schemes.size(); ++s) {
        for (std::size_t a = 0; a < authorities.size(); ++a) {
            inputs.push_back({schemes[s] + authorities[a] + tails[(s + a) % tails.size()], std::nullopt});
        }
    }

    const std::vector<std::string> references = {
        "", "x", "../x", "../../../../x", "/x", "//h2/x", "?q", "#f", "\\x", "./", ".", "..", "C|/x", "//C:/x",
        ";x", "%2e%2e/x", "http:x", "sc:x", "file:x", "a/./b/../../c",
    };
    const std::vector<std::string> bases = {"http://h/a/b?q#f", "file:///C:/d/e", "file://host/s/t", "sc://h/a/b",
                                            "sc:/a/b"};
    for (const auto& base : bases) {
        for (const auto& reference : references) inputs.push_back({reference, base});
    }
    inputs.push_back({"#f", "mailto:a@b"});
    inputs.push_back({"x", "mailto:a@b"});
    return inputs;
}

// Prints, for each [input, base] pair, what Node's URL makes of it.
constexpr auto node_script = R"js(
const cases = JSON.parse(require('fs').readFileSync(process.argv[1], 'utf8'));
console.log(JSON.stringify(cases.map(([input, base]) => {
  try {
    const u = base === null ? new URL(input) : new URL(input, base);
    return {href: u.href, origin: u.origin, protocol: u.protocol, username: u.username,
            password: u.password, host: u.host, hostname: u.hostname, port: u.port,
            pathname: u.pathname, search: u.search, hash: u.hash};
  } catch (e) {
    return {failure: true};
  }
})));
)js";

nlohmann::json describe(const base::Result<base::Url>& url) {
    if (!url) return {{"failure", true}};
    return {{"href", url->href()},         {"origin", url->origin()},     {"protocol", url->protocol()},
            {"username", url->username()}, {"password", url->password()}, {"host", url->host()},
            {"hostname", url->hostname()}, {"port", url->port_string()},  {"pathname", url->pathname()},
            {"search", url->search()},     {"hash", url->hash()}};
}

TEST(UrlDifferential, AgreesWithNode) {
    const auto node = find_on_path("node");
    if (!node) SKIP_WITHOUT_SETUP("node is not on PATH");

    const auto inputs = differential_inputs();
    ASSERT_GE(inputs.size(), 300u);
    auto list = nlohmann::json::array();
    for (const auto& [input, base] : inputs) list.push_back({input, base ? nlohmann::json(*base) : nlohmann::json()});

    const auto dir = base::PrivateTempDir::create();
    ASSERT_TRUE(dir) << dir.error().message;
    const auto list_path = dir->path() / "inputs.json";
    ASSERT_TRUE(base::write_file_atomic(list_path, list.dump()));

    base::process::Command command;
    command.program = *node;
    command.args = {"-e", node_script, list_path.string()};
    command.time_limit = std::chrono::seconds(60);
    const auto run = base::process::run(command);
    ASSERT_TRUE(run) << run.error().message;
    ASSERT_TRUE(run->success()) << run->stderr_data;
    const auto expected = nlohmann::json::parse(run->stdout_data);
    ASSERT_EQ(expected.size(), inputs.size());

    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const auto& [input, base_text] = inputs[i];
        SCOPED_TRACE(fmt::format("input \"{}\" base \"{}\"", input, base_text.value_or("")));
        const auto base = base_text ? std::optional(base::Url::parse(*base_text).value()) : std::nullopt;
        EXPECT_EQ(describe(base::Url::parse(input, base ? &*base : nullptr)).dump(), expected[i].dump());
    }
}

}  // namespace
