/*
 * Checks normalize, which turns a URL into an origin and a domain. The first test feeds URLs that
 * have a host and compares both fields; the second feeds text without one and expects no result.
 * Both loop over a table and print the URL on failure, so a new case needs only a new row.
 */
#include "drusk/matching.hpp"

#include <gtest/gtest.h>

namespace drusk::matching {
namespace {

TEST(MatchingNormalize, FilesUrlsUnderOriginAndRegistrableDomain) {
    struct Case {
        std::string_view url;
        std::string_view origin;
        std::string_view domain;
    };
    // The origin spells out the port, so https without one gets :443 and ftp gets :21. A host with
    // no registrable part (an IP address, a single label, a bare suffix such as co.uk) uses its
    // whole origin as the domain. Numeric hosts are put in dotted form first: 0xC0A8010A is
    // C0.A8.01.0A, or 192.168.1.10.
    const Case cases[] = {
        {"HTTPS://WWW.Example.COM:443/login", "https://www.example.com:443", "example.com"},
        {"https://www.example.com", "https://www.example.com:443", "example.com"},
        {"https://www.example.com./x", "https://www.example.com:443", "example.com"},
        {"http://www.example.com", "http://www.example.com:80", "example.com"},
        {"https://shop.example.co.uk:8443/", "https://shop.example.co.uk:8443", "example.co.uk"},
        {"https://a.b.unknowntld", "https://a.b.unknowntld:443", "b.unknowntld"},
        {"http://192.168.1.10:8080/admin", "http://192.168.1.10:8080", "http://192.168.1.10:8080"},
        {"http://0xC0A8010A/", "http://192.168.1.10:80", "http://192.168.1.10:80"},
        {"https://[::1]:9000/", "https://[::1]:9000", "https://[::1]:9000"},
        {"http://nas/", "http://nas:80", "http://nas:80"},
        {"https://co.uk/", "https://co.uk:443", "https://co.uk:443"},
        {"chrome-extension://abcdefgh/popup.html", "chrome-extension://abcdefgh", "chrome-extension://abcdefgh"},
        {"https://bücher.example/", "https://xn--bcher-kva.example:443", "xn--bcher-kva.example"},
        {"ftp://files.example.org", "ftp://files.example.org:21", "example.org"},
    };
    for (const Case& c : cases) {
        const auto normalized = normalize(c.url);
        ASSERT_TRUE(normalized.has_value()) << c.url;
        EXPECT_EQ(normalized->origin, c.origin) << c.url;
        EXPECT_EQ(normalized->domain, c.domain) << c.url;
    }
}

TEST(MatchingNormalize, UrlsWithoutAHostHaveNoOrigin) {
    for (const std::string_view url :
         {"", "not a url", "example.com", "mailto:ana@example.com", "data:text/plain,hi", "about:blank",
          "file:///etc/passwd", "javascript:alert(1)", "https://"}) {
        EXPECT_FALSE(normalize(url).has_value()) << url;
    }
}

}  // namespace
}  // namespace drusk::matching
