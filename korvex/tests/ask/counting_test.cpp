#include "korvex/ask/counting.hpp"

#include <ctime>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/time.hpp"
#include "velk_testing/engine_rows.hpp"
#include "velk_testing/support.hpp"

namespace korvex::ask {
// Failures name what is counted by its word.
void PrintTo(Counted what, std::ostream* os) { *os << to_string(what); }
}  // namespace korvex::ask

namespace {

using namespace korvex::ask;
using namespace std::chrono;
using velk_testing::ok;

std::int64_t at(std::string_view rfc3339) { return base::to_unix_seconds(ok(base::parse_rfc3339(rfc3339))); }

std::optional<std::string> text_of(std::optional<std::int64_t> instant) {
    if (!instant) return std::nullopt;
    return base::format_rfc3339(base::from_unix_seconds(*instant));
}

// Months and days are local: each test pins the zone.
class Zone {
public:
    explicit Zone(const char* name) : zone_("TZ", name) { tzset(); }
    ~Zone() { tzset(); }

private:
    velk_testing::ScopedEnv zone_;
};

// ---- reading the question ----

struct IntentCase {
    std::string question;
    std::optional<Counted> what;  // none: not a counting question
    std::optional<std::string> place = {};
    std::optional<std::string> when_said = {};
    std::optional<std::string> from = {};  // the window, in UTC
    std::optional<std::string> to = {};
    year_month now = 2026y / March;
};

TEST(AskCounting, IntentOfReadsCueWhatPlaceAndPeriod) {
    const Zone zone("UTC");
    const std::vector<std::string> places = {"", ", Japan", "Osaka", "Tokyo, Japan", "Tokyo", " KYOTO , Japan",
                                             "Lyon's 'Old' Town"};
    const std::string y2025 = "2025-01-01T00:00:00Z", y2026 = "2026-01-01T00:00:00Z";
    const std::vector<IntentCase> cases = {
        {"how many photos did I take in Tokyo last year", Counted::photos, "Tokyo, Japan", "去年", y2025, y2026},
        {"去年拍了多少张照片", Counted::photos, {}, "去年", y2025, y2026},
        {"  HOW MANY PICTURES  ", Counted::photos},
        {"how many files do I have", Counted::documents},
        {"how many papers did I write", Counted::documents},
        {"number of documents", Counted::documents},
        {"count of invoices", Counted::receipts},
        {"有几份收据", Counted::receipts},
        {"今年有多少身份证", Counted::ids, {}, "今年", y2026, "2027-01-01T00:00:00Z"},
        {"how many times did I call", {}},
        {"show my photos", {}},
        {"photos of tokyo last year", {}},
        {"How many places did I take photos in", Counted::places},
        {"去过几个地方", Counted::places},
        {"how many kids photos", Counted::photos},
        {"how many kids", Counted::ids},
        {"how many id cards", Counted::ids},
        {"how many photos from last month, or was it last year", Counted::photos, {}, "去年", y2025, y2026},
        {"how many photos last month", Counted::photos, {}, "上个月", "2026-02-01T00:00:00Z", "2026-03-01T00:00:00Z"},
        {"上月有几张发票", Counted::receipts, {}, "上个月", "2026-02-01T00:00:00Z", "2026-03-01T00:00:00Z"},
        {"how many photos last month", Counted::photos, {}, "上个月", "2025-12-01T00:00:00Z", "2026-01-01T00:00:00Z",
         2026y / January},
        {"本月多少张相片", Counted::photos, {}, "这个月", "2026-03-01T00:00:00Z", "2026-04-01T00:00:00Z"},
        {"how many receipts this month", Counted::receipts, {}, "这个月", "2026-12-01T00:00:00Z",
         "2027-01-01T00:00:00Z", 2026y / December},
        {"how many photos in 2023", Counted::photos, {}, "2023年", "2023-01-01T00:00:00Z", "2024-01-01T00:00:00Z"},
        {"2023年有多少张照片", Counted::photos, {}, "2023年", "2023-01-01T00:00:00Z", "2024-01-01T00:00:00Z"},
        {"how many photos in 12023", Counted::photos},
        {"how many photos in 1989", Counted::photos},
        {"how many photos in 20231", Counted::photos},
        {"how many photos 1989 or 2101 or 1990", Counted::photos, {}, "1990年", "1990-01-01T00:00:00Z",
         "1991-01-01T00:00:00Z"},
        {"how many photos in 2100", Counted::photos, {}, "2100年", "2100-01-01T00:00:00Z", "2101-01-01T00:00:00Z"},
        {"how many photos in osaka", Counted::photos, "Osaka"},
        {"how many photos in tokyo", Counted::photos, "Tokyo, Japan"},
        {"how many photos in kyoto", Counted::photos, " KYOTO , Japan"},
        {"how many photos in japan", Counted::photos},
        {"how many photos in lyon's 'old' town", Counted::photos, "Lyon's 'Old' Town"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.question);
        const auto intent = intent_of(c.question, places, c.now);
        ASSERT_EQ(intent.has_value(), c.what.has_value());
        if (!intent) continue;
        EXPECT_EQ(intent->what, *c.what);
        EXPECT_EQ(intent->place, c.place);
        EXPECT_EQ(intent->when_said, c.when_said);
        EXPECT_EQ(text_of(intent->window.start), c.from);
        EXPECT_EQ(text_of(intent->window.end), c.to);
    }
}

// ---- days near a clock change ----

struct DayCase {
    const char* zone;
    year_month_day day;
    std::string first;  // UTC
};

TEST(AskCounting, DayBeginsAtItsFirstInstantWhateverTheClocksDo) {
    const std::vector<DayCase> cases = {
        {"Europe/Berlin", 2026y / March / 29, "2026-03-28T23:00:00Z"},      // change at 02:00: plain midnight
        {"America/Asuncion", 2017y / October / 1, "2017-10-01T04:00:00Z"},  // 00:00 skipped to 01:00
        {"America/Havana", 2014y / November / 2, "2014-11-02T04:00:00Z"},   // 00:00 twice: the earlier
        {"America/Asuncion", 2017y / March / 26, "2017-03-26T04:00:00Z"},   // the hour before midnight twice
        {"Pacific/Apia", 2011y / December / 30, "2011-12-30T10:00:00Z"},    // the whole day skipped
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zone);
        const Zone zone(c.zone);
        EXPECT_EQ(text_of(first_instant_of_day(c.day)), c.first);
    }
    EXPECT_EQ(first_instant_of_day(2026y / February / 30), std::nullopt);
}

TEST(AskCounting, PeriodStartingAtASkippedMidnightStillBoundsTheCount) {
    const Zone zone("America/Asuncion");
    const auto intent = intent_of("how many photos last month", {}, 2017y / November);
    ASSERT_TRUE(intent);
    EXPECT_EQ(intent->when_said, "上个月");
    EXPECT_EQ(intent->window, (Window{at("2017-10-01T01:00:00-03:00"), at("2017-11-01T00:00:00-03:00")}));
    EXPECT_EQ(local_month(at("2017-10-01T03:59:59Z")), 2017y / September);
    EXPECT_EQ(local_month(at("2017-10-01T04:00:00Z")), 2017y / October);
}

// ---- the query ----

TEST(AskCounting, QueryHasTheConditionsOfTheIntentInOrder) {
    const std::string file_time = "COALESCE(f.captured_at, f.created_at, f.modified_at)";
    const std::string by_place =
        "EXISTS (SELECT 1 FROM file_fields pf WHERE pf.file_id = f.id AND pf.key = 'place_name' AND "
        "pf.value_text = ?)";
    struct Case {
        const char* label;
        Intent intent;
        CountQuery query;
    };
    const std::vector<Case> cases = {
        {"photos alone", Intent{{}, {}, {}, Counted::photos},
         {"SELECT COUNT(*) FROM files f WHERE f.file_type = 'photo'", {}}},
        {"one bound only", Intent{{100, std::nullopt}, {}, "去年", Counted::documents},
         {"SELECT COUNT(*) FROM files f WHERE f.file_type IN ('pdf', 'docx', 'xlsx', 'pptx', 'txt')", {}}},
        {"period and place", Intent{{100, 200}, "O'Hare", "去年", Counted::receipts},
         {"SELECT COUNT(*) FROM files f WHERE " + file_time + " >= ? AND " + file_time + " < ? AND " + by_place +
              " AND EXISTS (SELECT 1 FROM file_tags ft JOIN tag_defs td ON td.id = ft.tag_id WHERE ft.file_id = "
              "f.id AND td.name = 'kind:receipt')",
          {std::int64_t{100}, std::int64_t{200}, std::string("O'Hare")}}},
        {"places by place", Intent{{}, "Osaka", {}, Counted::places},
         {"SELECT COUNT(DISTINCT (SELECT value_text FROM file_fields pf WHERE pf.file_id = f.id AND pf.key = "
          "'place_name')) FROM files f WHERE " +
              by_place + " AND f.file_type = 'photo'",
          {std::string("Osaka")}}},
        {"ids", Intent{{}, {}, {}, Counted::ids},
         {"SELECT COUNT(*) FROM files f WHERE EXISTS (SELECT 1 FROM file_tags ft JOIN tag_defs td ON td.id = "
          "ft.tag_id WHERE ft.file_id = f.id AND td.name = 'kind:id_card')",
          {}}},
    };
    for (const auto& c : cases) EXPECT_EQ(count_query(c.intent), c.query) << c.label;
}

// A catalogue in UTC, asked in March 2026.
class AskCountingCatalogue : public ::testing::Test {
protected:
    AskCountingCatalogue() {
        photo("tokyo-2025", at("2025-06-01T10:00:00Z"), {}, 100, "Tokyo, Japan");
        photo("created-2025", {}, at("2025-03-01T00:00:00Z"), at("2026-02-01T00:00:00Z"));
        photo("modified-2025", {}, {}, at("2025-12-31T23:59:59Z"));
        photo("captured-2024", at("2024-12-31T23:59:59Z"), at("2025-05-01T00:00:00Z"), 100);
        photo("new-year-2026", at("2026-01-01T00:00:00Z"), {}, 100, "Tokyo, Japan");
        photo("start-2025", at("2025-01-01T00:00:00Z"), {}, 100, "Osaka");
        photo("elsewhere-2025", at("2025-07-01T00:00:00Z"), {}, 100, "Kyoto", rows.other_device);
        photo("february-2026", at("2026-02-15T00:00:00Z"), {}, 100, "Lyon's 'Old' Town");
        photo("no-place", at("2025-08-01T00:00:00Z"), {}, 100);
        for (const char* name : {"a.pdf", "b.docx", "c.xlsx", "d.pptx", "e.txt"}) typed(name, name + 2);
        typed("readme.md", "md");
        rows.text_field("readme.md", "place_name", "", "exif");
        typed("hotel.pdf", "pdf");
        tag("hotel.pdf", "kind:receipt");
        typed("scan.png", "image");
        tag("scan.png", "kind:id_card");
        typed("shop.txt", "txt");
        tag("shop.txt", "receipt");  // not a kind tag
    }

    void photo(const std::string& id, std::optional<std::int64_t> captured, std::optional<std::int64_t> created,
               std::optional<std::int64_t> modified, std::optional<std::string> place = {},
               std::optional<std::string> device = {}) {
        rows.file(id + ".jpg", modified, 1000, device, id);
        ok(rows.db.execute("UPDATE files SET file_type = 'photo', captured_at = ?2, created_at = ?3 WHERE id = ?1", id,
                           captured, created));
        if (place) rows.text_field(id, "place_name", *place, "exif");
    }

    void typed(const std::string& id, std::string_view type) {
        rows.file(id, at("2025-04-01T00:00:00Z"), 1000, {}, id);
        ok(rows.db.execute("UPDATE files SET file_type = ?2 WHERE id = ?1", id, type));
    }

    void tag(const std::string& id, const std::string& name) {
        ok(rows.db.execute("INSERT OR IGNORE INTO tag_defs (name, is_system, created_at) VALUES (?1, 1, 0)", name));
        ok(rows.db.execute("INSERT INTO file_tags (file_id, tag_id, source, created_at) "
                           "SELECT ?1, id, 'system', 0 FROM tag_defs WHERE name = ?2",
                           id, name));
    }

    const Zone zone_{"UTC"};
    korvex_testing::EngineRows rows;
};

TEST_F(AskCountingCatalogue, KnownPlacesLeaveOutEmptyNames) {
    auto places = ok(known_places(rows.db));
    std::ranges::sort(places);
    EXPECT_EQ(places, (std::vector<std::string>{"Kyoto", "Lyon's 'Old' Town", "Osaka", "Tokyo, Japan"}));
}

TEST_F(AskCountingCatalogue, CountsWhatTheQuestionAsks) {
    struct Case {
        std::string question;
        Count count;
    };
    const std::vector<Case> cases = {
        {"how many photos", {Counted::photos, {}, {}, 9}},
        // Capture time first, then creation, then modification; every device.
        {"how many photos did I take last year", {Counted::photos, {}, "去年", 6}},
        {"how many photos did I take in Tokyo last year", {Counted::photos, "Tokyo, Japan", "去年", 1}},
        {"how many photos in tokyo", {Counted::photos, "Tokyo, Japan", {}, 2}},
        {"上个月拍了多少张照片", {Counted::photos, {}, "上个月", 1}},
        {"how many photos in 2024", {Counted::photos, {}, "2024年", 1}},
        {"how many photos in lyon's 'old' town", {Counted::photos, "Lyon's 'Old' Town", {}, 1}},
        {"how many places did I visit last year", {Counted::places, {}, "去年", 3}},
        {"今年去过几个地方", {Counted::places, {}, "今年", 2}},
        {"how many documents", {Counted::documents, {}, {}, 7}},
        {"how many receipts", {Counted::receipts, {}, {}, 1}},
        {"几个证件", {Counted::ids, {}, {}, 1}},
    };
    const auto places = ok(known_places(rows.db));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.question);
        const auto counted = ok(count(rows.db, intent_of(c.question, places, 2026y / March)));
        ASSERT_TRUE(counted);
        EXPECT_EQ(to_json(*counted).dump(), to_json(c.count).dump());
    }
}

TEST(AskCounting, NoIntentTouchesNoDatabaseAndFailuresComeBackUnchanged) {
    auto empty = ok(base::sqlite::Connection::open_in_memory());
    EXPECT_EQ(ok(count(empty, std::nullopt)), std::nullopt);
    const auto failed = count(empty, Intent{});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, base::ErrorKind::database);
    EXPECT_EQ(failed.error().message, "no such table: files");
}

// ---- the answer's forms ----

TEST(AskCounting, CountFactLineAndJson) {
    struct Case {
        Count count;
        std::string line;
        std::string json;
    };
    const std::vector<Case> cases = {
        {{Counted::photos, "Tokyo", "去年", 12}, "Velk counted on this computer: 12 photos / 照片, taken in Tokyo, 去年.",
         R"({"what":"photos","place":"Tokyo","when_said":"去年","n":12})"},
        {{Counted::documents, {}, {}, 3}, "Velk counted on this computer: 3 documents / 文件.",
         R"({"what":"documents","place":null,"when_said":null,"n":3})"},
        {{Counted::receipts, {}, "上个月", 1}, "Velk counted on this computer: 1 receipts / 票据, 上个月.",
         R"({"what":"receipts","place":null,"when_said":"上个月","n":1})"},
        {{Counted::ids, {}, "2023年", 0}, "Velk counted on this computer: 0 IDs / 证件, 2023年.",
         R"({"what":"ids","place":null,"when_said":"2023年","n":0})"},
        {{Counted::places, "Osaka", {}, 2}, "Velk counted on this computer: 2 places / 地点, taken in Osaka.",
         R"({"what":"places","place":"Osaka","when_said":null,"n":2})"},
    };
    for (const auto& c : cases) {
        const Fact fact = count_fact(c.count);
        EXPECT_EQ(fact, (Fact{"", "Velk's count", "", c.line, {}, false, {}}));
        EXPECT_EQ(to_json(c.count).dump(), c.json);
    }
}

}  // namespace
