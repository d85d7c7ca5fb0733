#include "korvex/scanner/skipped.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
namespace skipped = korvex::scanner::skipped;

bool listed(const fs::path& path) {
    const auto all = skipped::list();
    return std::ranges::any_of(all, [&](const skipped::Skip& skip) { return skip.path == path; });
}

// Each path is remembered and forgotten on its own, however many are held
// and in whatever order they come and go, down to none and back.
TEST(Skipped, ForgetsEachPathAloneDownToNoneAndRemembersAgain) {
    const fs::path first = "/skipped-test/first.txt";
    const fs::path second = "/skipped-test/second.txt";
    skipped::forget(first);  // nothing held: nothing to forget
    EXPECT_FALSE(listed(first));

    skipped::note(first, skipped::link_leads_outside);
    skipped::note(second, skipped::link_leads_nowhere);
    skipped::note(second, skipped::link_leads_nowhere);  // noted twice, held once
    skipped::forget(first);
    EXPECT_FALSE(listed(first));
    EXPECT_TRUE(listed(second));

    skipped::forget(second);
    EXPECT_FALSE(listed(second));
    skipped::note(first, skipped::link_leads_nowhere);
    EXPECT_TRUE(listed(first)) << "remembered again after every path was forgotten";
    skipped::forget(first);
    EXPECT_FALSE(listed(first));
}

}  // namespace
