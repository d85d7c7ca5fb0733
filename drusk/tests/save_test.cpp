/*
 * Checks check, which decides whether a login may be saved and returns either the trimmed url,
 * username and name or one reason for refusing. The first test covers the reasons and the second
 * the accepted results. Both are tables, so a new rule needs a new row.
 */
#include "drusk/save.hpp"

#include <gtest/gtest.h>

namespace drusk::save {
namespace {

TEST(SaveCheck, RefusesWithTheFirstFailingReason) {
    struct Case {
        std::string_view url;
        std::string_view username;
        std::string_view password;
        Unsaveable expected;
    };
    // The second and fourth rows also lack a username and password, which shows that the URL is
    // judged first.
    const Case cases[] = {
        {"mailto:ana@example.com", "ana", "pw", Unsaveable::not_an_origin},
        {"  ", "", "", Unsaveable::not_an_origin},
        {"https://ana@example.com/", "ana", "pw", Unsaveable::credential_in_url},
        {"https://ana:pw@example.com/", "", "", Unsaveable::credential_in_url},
        {"https://example.com/", " \t\u3000", "pw", Unsaveable::no_username},
        {"https://example.com/", "ana", "", Unsaveable::no_password},
    };
    for (const Case& c : cases) {
        const auto checked = check(c.url, c.username, c.password, std::nullopt);
        ASSERT_FALSE(checked.has_value()) << c.url;
        EXPECT_EQ(checked.error(), c.expected) << c.url;
    }
    EXPECT_EQ(to_text(Unsaveable::credential_in_url), "the url must not carry a credential");
}

TEST(SaveCheck, TrimsUrlAndUsernameAndNamesTheLoginAfterItsHost) {
    struct Case {
        std::string_view url;
        std::optional<std::string_view> name;
        Checked expected;
    };
    const Case cases[] = {
        {"  https://Shop.Example.com:8443/cart \n", "   ", {"https://Shop.Example.com:8443/cart", "ana", "shop.example.com"}},
        {"https://example.com", " My shop ", {"https://example.com", "ana", "My shop"}},
        {"http://[::1]:8080/", std::nullopt, {"http://[::1]:8080/", "ana", "[::1]"}},
        {"chrome-extension://abc/p.html", std::nullopt, {"chrome-extension://abc/p.html", "ana", "abc"}},
    };
    for (const Case& c : cases) {
        // The password of three spaces is accepted: unlike the username, it is not trimmed before
        // the empty check. A blank name counts as none, and the host without its port, in lower
        // case, takes its place.
        const auto checked = check(c.url, "\u00a0ana ", "   ", c.name);
        ASSERT_TRUE(checked.has_value()) << c.url;
        EXPECT_EQ(*checked, c.expected) << c.url;
    }
}

}  // namespace
}  // namespace drusk::save
