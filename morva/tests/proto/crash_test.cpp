/*
 * Checks how report_cut shortens a crash report that is over max_report_bytes: the result is a
 * prefix that ends on a whole UTF-8 character, and a report within the limit comes back unchanged.
 * The long reports place one character of two to four bytes around the limit.
 */
#include "morva/proto/crash.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace {

using morva::proto::crash::max_report_bytes;
using morva::proto::crash::report_cut;

// A 40,000-byte report of ASCII with `character` placed to start at byte `at`.
std::string report_with(std::string_view character, std::size_t at) {
    std::string report(at, 'a');
    report += character;
    // resize also cuts, so the character stays whole only if it ends within the 40,000 bytes.
    report.resize(40'000, 'b');
    return report;
}

TEST(ProtoCrash, LongReportIsCutBackToAWholeCharacter) {
    constexpr std::string_view e_acute = "\xC3\xA9";       // 2 bytes
    constexpr std::string_view euro = "\xE2\x82\xAC";      // 3 bytes
    constexpr std::string_view grin = "\xF0\x9F\x98\x80";  // 4 bytes
    struct Case {
        std::string_view name;
        std::string report;
        // The last character boundary at or below the limit. A three-byte character starting at
        // the limit minus 2 would end one byte past it, so the cut falls back to its start.
        std::size_t kept;
    };
    const Case cases[] = {
        {"ascii", std::string(40'000, 'a'), max_report_bytes},
        {"2 bytes across the limit", report_with(e_acute, max_report_bytes - 1), max_report_bytes - 1},
        {"2 bytes ending at the limit", report_with(e_acute, max_report_bytes - 2), max_report_bytes},
        {"3 bytes, 1 inside", report_with(euro, max_report_bytes - 1), max_report_bytes - 1},
        {"3 bytes, 2 inside", report_with(euro, max_report_bytes - 2), max_report_bytes - 2},
        {"4 bytes, 1 inside", report_with(grin, max_report_bytes - 1), max_report_bytes - 1},
        {"4 bytes, 3 inside", report_with(grin, max_report_bytes - 3), max_report_bytes - 3},
        {"4 bytes ending at the limit", report_with(grin, max_report_bytes - 4), max_report_bytes},
        {"4 bytes starting at the limit", report_with(grin, max_report_bytes), max_report_bytes},
    };
    for (const auto& c : cases) {
        const std::string_view sent = report_cut(c.report);
        EXPECT_EQ(sent.size(), c.kept) << c.name;
        EXPECT_EQ(sent, std::string_view(c.report).substr(0, c.kept)) << c.name;
    }
}

TEST(ProtoCrash, ReportWithinTheLimitIsSentWhole) {
    // The last byte is a continuation byte, yet nothing may be trimmed, since the character ends
    // exactly at the limit.
    const std::string multibyte_end = std::string(max_report_bytes - 4, 'a') + "\xF0\x9F\x98\x80";
    for (const std::string& report :
         {std::string(), std::string(max_report_bytes - 1, 'a'), std::string(max_report_bytes, 'a'), multibyte_end}) {
        EXPECT_EQ(report_cut(report), report) << report.size() << " bytes";
    }
}

}  // namespace
