// The site a page's host belongs to.

#include "korvex/browsing.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvex::browsing {
namespace {

TEST(SiteOfAHost, KeepsTheLastTwoLabelsOrThreeAfterACountrysSecondLevel) {
    struct Case {
        const char* host;
        const char* site;
    };
    const std::vector<Case> cases = {
        {"news.example.com", "example.com"},
        {"a.b.news.example.com", "example.com"},
        {"example.com", "example.com"},
        {"localhost", "localhost"},
        {"www.bbc.co.uk", "bbc.co.uk"},
        {"news.sina.com.cn", "sina.com.cn"},
        {"www.example.de", "example.de"},      // a two-letter last label alone keeps two
        {"a.b.CO.uk", "CO.uk"},                // compared exactly, case-sensitive
        {"www.example.info", "example.info"},  // "org", "net" keep three only before two letters
        {"..example..com.", "example.com"},
        {"bbc.co.uk", "bbc.co.uk"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(site_of(c.host), c.site) << c.host;
}

}  // namespace
}  // namespace korvex::browsing
