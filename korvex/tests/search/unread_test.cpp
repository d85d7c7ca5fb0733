#include "korvex/search/unread.hpp"

#include <algorithm>
#include <string>
#include <string_view>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "velk_testing/search_rows.hpp"

namespace {

using namespace korvex::search;
using korvex::search::unread::UnreadRow;
using korvex_testing::SearchRows;
using testing::ElementsAre;
using velk_testing::ok;

TEST(UnreadClassify, FirstRuleThatAppliesDecides) {
    struct Case {
        const char* name;
        UnreadRow row;
        std::optional<UnreadReason> reason;
    };
    const std::vector<Case> cases{
        {"failed wins over text", {"failed", "txt", "txt_read", std::nullopt, true}, UnreadReason::extraction_failed},
        {"failed without a record", {"failed", "docx", std::nullopt, std::nullopt, false},
         UnreadReason::extraction_failed},
        {"text", {"indexed", "txt", "txt_read", std::nullopt, true}, std::nullopt},
        {"a reader waits", {"pending", "docx", std::nullopt, std::nullopt, false}, UnreadReason::not_yet_extracted},
        {"no reader", {"pending", "xyz", std::nullopt, std::nullopt, false}, UnreadReason::no_reader},
        {"no extension", {"pending", "", std::nullopt, std::nullopt, false}, UnreadReason::no_reader},
        {"recognition ran", {"indexed", "txt", "ocr", "tesseract", false}, UnreadReason::ocr_found_nothing},
        {"pdf waits", {"indexed", "pdf", "pdf_native", std::nullopt, false}, UnreadReason::waiting_for_ocr},
        {"PDF waits", {"indexed", "PDF", "pdf_native", std::nullopt, false}, UnreadReason::waiting_for_ocr},
        {"image waits", {"indexed", "heic", "image", std::nullopt, false}, UnreadReason::waiting_for_ocr},
        {"JPG is no image here", {"indexed", "JPG", "image", std::nullopt, false}, UnreadReason::nothing_to_read},
        {"text file, nothing", {"indexed", "txt", "txt_read", std::nullopt, false}, UnreadReason::nothing_to_read},
    };
    for (const auto& c : cases) EXPECT_EQ(unread::classify(c.row), c.reason) << c.name;
}

TEST(UnreadCounts, EveryDeviceCountedInTheFixedOrder) {
    SearchRows rows;
    EXPECT_THAT(ok(unread::counts(rows.db)), testing::IsEmpty());

    rows.put({.id = "nothing", .path = "/d/a.txt"});
    rows.text("nothing", {.text = " \n "});
    rows.put({.id = "pending-1", .path = "/d/b.docx", .index_status = "pending"});
    rows.put({.id = "pending-2", .path = "/d/c.docx", .device = rows.other_device, .index_status = "pending"});
    rows.put({.id = "failed", .path = "/d/d.pdf", .index_status = "failed"});
    rows.text("failed", {.text = "some text"});
    rows.put({.id = "scan", .path = "/d/e.png"});
    rows.text("scan", {.text = "", .extraction_type = "image"});
    rows.put({.id = "read", .path = "/d/f.txt"});
    rows.text("read", {.text = "words"});
    rows.put({.id = "odd", .path = "/d/g.xyz", .device = rows.other_device});

    EXPECT_THAT(ok(unread::counts(rows.db)),
                ElementsAre(std::pair{UnreadReason::extraction_failed, 1u},
                            std::pair{UnreadReason::waiting_for_ocr, 1u},
                            std::pair{UnreadReason::not_yet_extracted, 2u},
                            std::pair{UnreadReason::no_reader, 1u},
                            std::pair{UnreadReason::nothing_to_read, 1u}));
}

// Texts run to megabytes and the columns read here lie behind them in a row:
// both must come from indexes, the blank texts' one picked by SQLite only
// while both spell the same condition.
TEST(UnreadCounts, NoTextIsReadToTellWhyAFileIsUnread) {
    SearchRows rows;
    const std::string sql = std::string("EXPLAIN QUERY PLAN ") + std::string(unread::unread_sql) + " WHERE f.id = ?1";
    const auto plan = ok(rows.db.query_all<int, int, int, std::string>(sql, "any"));
    for (const std::string_view step : {"USING INDEX idx_content_blank", "USING COVERING INDEX idx_content_reading"}) {
        EXPECT_TRUE(std::ranges::any_of(
            plan, [&](const auto& row) { return std::get<3>(row).find(step) != std::string::npos; }))
            << step;
    }
}

TEST(UnreadCounts, AColumnOfTheWrongTypeFailsTheCount) {
    SearchRows rows;
    rows.put({.id = "pending", .path = "/d/b.docx"});
    ok(rows.db.execute("UPDATE files SET file_extension = x'00' WHERE id = 'pending'"));
    EXPECT_FALSE(unread::counts(rows.db));
}

}  // namespace
