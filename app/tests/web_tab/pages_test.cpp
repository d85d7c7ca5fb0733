/*
 * Checks the two decisions made about an address before a tab may load it. `goes` sorts a parsed
 * address into the tab, the system's handler or nowhere, while `web_page` starts from raw text and
 * answers a parsed address or an error text. Both are driven by tables, so a new scheme or refusal
 * is one more row.
 */
#include "velk_terminal/web_tab/pages.hpp"

#include <gtest/gtest.h>

#include "velk_testing/support.hpp"

namespace {

namespace pages = velk_terminal::web_tab::pages;
using pages::Goes;

// about:blank is matched whole: a fragment after it already turns the answer to nowhere. Schemes
// such as zoommtg are handed to the system, while script, data, file and the internal schemes are
// refused outright.
TEST(WebTabPages, EachAddressGoesWhereItsSchemeSays) {
    const struct {
        std::string_view address;
        Goes goes;
    } cases[] = {
        {"https://example.com/", Goes::here},
        {"http://127.0.0.1:8080/x", Goes::here},
        {"about:blank", Goes::here},
        {"about:config", Goes::nowhere},
        {"about:blank#x", Goes::nowhere},
        {"javascript:alert(1)", Goes::nowhere},
        {"data:text/html,<p>x</p>", Goes::nowhere},
        {"blob:https://example.com/1", Goes::nowhere},
        {"file:///etc/passwd", Goes::nowhere},
        {"velk://localhost/index.html", Goes::nowhere},
        {"stream://localhost/clip.mp3", Goes::nowhere},
        {"ipc://localhost/vault_status", Goes::nowhere},
        {"asset://localhost/x.png", Goes::nowhere},
        {"mailto:ann@example.com", Goes::system},
        {"tel:+447700900123", Goes::system},
        {"zoommtg://zoom.us/join", Goes::system},
    };
    for (const auto& c : cases) {
        // A row that does not parse fails here, before `goes` is asked.
        const auto url = velk_testing::ok(base::Url::parse(c.address));
        EXPECT_EQ(pages::goes(url), c.goes) << c.address;
    }
}

TEST(WebTabPages, OnlyWholeWebAddressesAreWebPages) {
    EXPECT_EQ(pages::web_page("HTTPS://Example.com").value().href(), "https://example.com/") << "as the parser writes it";
    EXPECT_EQ(pages::web_page("about:blank").value().href(), "about:blank");
    const struct {
        std::string_view text;
        std::string error;
    } cases[] = {
        {"mailto:ann@example.com", "Not a web page."},
        {"javascript:alert(1)", "Not a web page."},
        {"example.com", ""},
        {"", ""},
    };
    // A row without an expected text only requires that some error is given, so the parser's
    // wording can change without breaking the test.
    for (const auto& c : cases) {
        const auto page = pages::web_page(c.text);
        ASSERT_FALSE(page) << c.text;
        if (!c.error.empty()) EXPECT_EQ(page.error(), c.error) << c.text;
        else EXPECT_FALSE(page.error().empty()) << c.text << ": the parser's own text";
    }
}

}  // namespace
