// What of the person's activity may leave the machine, on real reading rows.

#include "korvex/browsing/activity.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "velk_testing/engine_rows.hpp"
#include "velk_testing/support.hpp"

namespace korvex::browsing::activity {
namespace {

using velk_testing::ok;

TEST(AddressesThatMayLeave, CredentialsSecretParametersAndKeysInThePathStayHome) {
    struct Case {
        const char* address;
        bool may_leave;
    };
    const std::vector<Case> cases = {
        {"https://example.com/a/b?q=lyon&page=2", true},
        {"https://me:pw@example.com/a", false},
        {"https://me@example.com", false},
        {"https://example.com/people/@me?x=a@b", true},  // "@" after the host
        {"https://example.com/?access_token=abc", false},
        {"https://example.com/?Password=abc", false},
        {"https://example.com/?sessionId=1", false},
        {"https://example.com/?x-api-key=1", false},
        {"https://example.com/?sig=1", false},
        {"https://example.com/?a=1&sid", false},  // a name without a value
        {"https://example.com/?oauth.code=1", false},
        {"https://example.com/?keyword=a&codec=h264&author=me", true},
        {"https://example.com/page#access_token=abc", true},  // the fragment is not looked at
        {"example.com/?secret=1", false},                     // no scheme
        {"https://docs.example.com/d/1aB2cD3eF4gH5iJ6kL7mN8oP/edit", false},
        {"https://example.com/reset/3f9a8b7c6d5e4f3a2b1c0d9e8f7a", false},
        {"https://youtube.com/watch?v=dQw4w9WgXcQ", true},
        {"https://example.com/2024-05-01-a-long-walk-through-the-old-town", true},
        {"https://example.com/averyveryverylongwordwithoutdigits", true},
        {"https://example.com/?next=/reset/3f9a8b7c6d5e4f3a2b1c0d9e8f7a", true},  // the query's values are not paths
    };
    for (const auto& c : cases) EXPECT_EQ(url_may_leave(c.address), c.may_leave) << c.address;
}

TEST(KeptSearches, OnlyPlainTextsOfFewerThanTwoHundredCharacters) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> kept;
    };
    const std::vector<Case> cases = {
        {"white space collapses", "  garden \t  party\n", "garden party"},
        {"one character", " a ", std::nullopt},
        {"two characters", "ab", "ab"},
        {"200 characters after collapsing", std::string(100, 'a') + "   " + std::string(99, 'b'),
         std::string(100, 'a') + " " + std::string(99, 'b')},
        {"201 characters", std::string(201, 'x'), std::nullopt},
        {"characters, not bytes", std::string("東京") + std::string(198, 'x'),
         std::string("東京") + std::string(198, 'x')},
        {"a long digit run masking would hide", "card 4111111111111111", std::nullopt},
        {"a secret", "key sk-ant-api03-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", std::nullopt},
        {"an address that may not leave", "see https://x.com/?token=1 now", std::nullopt},
        {"an address that may", "see https://x.com/?q=1 now", "see https://x.com/?q=1 now"},
    };
    for (const auto& c : cases) EXPECT_EQ(search_kept(c.text), c.kept) << c.name;
}

struct Readings {
    korvex_testing::EngineRows rows;

    void read(const std::string& url, const std::string& title, const std::string& domain, const std::string& kind,
              const std::string& channel, std::int64_t last_at) {
        ok(rows.db.execute("INSERT INTO pages (url, title, domain, indexed_at) VALUES (?1, ?2, ?3, 0)", url, title,
                           domain));
        ok(
            rows.db.execute("INSERT INTO readings (page_url, kind, channel, first_at, last_at) "
                            "VALUES (?1, ?2, ?3, ?4, ?5)",
                            url, kind, channel, last_at - 60, last_at));
    }
};

TEST(ReadsAfter, ReportsReadingsInOrderAndWithholdsWhatMayNotLeave) {
    Readings r;
    r.read("https://news.example.com/a#part2", "Garden news", "news.example.com", "page", "", 100);
    r.read("https://video.example.org/v/1", "A talk", "video.example.org", "video", "  The Channel ", 200);
    r.read("https://example.com/?token=1", "Reset", "example.com", "page", "", 200);
    r.read("https://example.com/card", "Card 4111111111111111", "example.com", "page", "", 300);

    const auto all = ok(reads_after(r.rows.db, {0, ""}, 500));
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0], (Read{"https://news.example.com/a", "Garden news", "example.com",
                            "https://news.example.com/a#part2", "read", 40, 100}));
    // Of one time, the page addresses in text order.
    EXPECT_EQ(all[1], (Read{"", "", "", "https://example.com/?token=1", "", 140, 200}));
    EXPECT_EQ(all[2], (Read{"https://video.example.org/v/1", "A talk", "The Channel", "https://video.example.org/v/1",
                            "watch", 140, 200}));
    EXPECT_EQ(all[3], (Read{"", "", "", "https://example.com/card", "", 240, 300})) << "a title masking would change";

    // A position at a time finds again only the addresses after its own.
    const auto after = ok(reads_after(r.rows.db, {200, "https://example.com/?token=1"}, 500));
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0].page_url, "https://video.example.org/v/1");
    EXPECT_EQ(ok(reads_after(r.rows.db, {0, ""}, 1)).size(), 1u);
    EXPECT_TRUE(ok(reads_after(r.rows.db, {300, "https://example.com/card"}, 500)).empty());
}

TEST(ReadsAfter, AFailingQueryIsAnError) {
    Readings r;
    ok(r.rows.db.execute_batch("DROP TABLE readings;"));
    EXPECT_FALSE(reads_after(r.rows.db, {0, ""}, 10));
}

}  // namespace
}  // namespace korvex::browsing::activity
