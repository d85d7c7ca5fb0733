/*
 * Runs the dashboard's queries against a small seeded index and compares the exact rows, counts
 * and JSON they give. The fixture seeds five files on the current device and one on another, with
 * sizes, times, tags and statuses chosen so that each query has something to leave out. Most
 * queries take an optional device, where both no value and `all` mean every device and an unknown
 * name matches no files. Tests that need more add rows first, which changes the totals they
 * expect.
 */
#include "velk_terminal/commands/dashboard_store.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "home_rows.hpp"

namespace {

namespace store = velk_terminal::commands::dashboard_store;
using store::CategoryCount;
using velk_testing::FileRow;
using velk_testing::ok;

// Keeps the order of the files, so the callers check sorting as well as membership.
std::vector<std::string> ids(const std::vector<store::RecentFile>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.id);
    return out;
}

class Store : public ::testing::Test {
protected:
    // The body runs after `rows_`, `s_` and `here_` are built, although they are declared below
    // it. Rows without a size count as 1,000 bytes in the totals, while `e` has an explicit null
    // and adds 0: 300 + 200 + 0 + 1,000 + 1,000 + 100 = 2,600.
    Store() {
        rows_.add({.id = "p1", .path = "/h/Pictures/p1.jpg", .file_type = "photo", .indexed_at = 90'000,
                   .content_hash = "dup", .size_bytes = 300});
        rows_.add({.id = "p2", .path = "/h/Pictures/p2.jpg", .file_type = "photo", .indexed_at = 80'000,
                   .content_hash = "dup", .size_bytes = 200});
        rows_.add({.id = "e", .path = "/h/Mail/e.eml", .file_type = "email", .indexed_at = 70'000,
                   .size_bytes = std::nullopt, .index_status = "failed"});
        rows_.add({.id = "m", .path = "/h/Docs/m.md", .file_type = "md", .indexed_at = 10, .index_status = "failed",
                   .index_error = "too big"});
        // A path without a slash, which the directory queries put under `(unknown)`.
        rows_.add({.id = "a", .path = "song.mp3", .file_type = "audio", .indexed_at = 60'000,
                   .index_status = "indexing"});
        rows_.add({.id = "x", .path = "/o/Pictures/x.jpg", .file_type = "photo", .indexed_at = 5,
                   .content_hash = "dup", .size_bytes = 100, .device = rows_.other_device});
        const auto card = rows_.kind("id_card", "Identity card");
        rows_.tag("p1", card);
        rows_.tag("x", card);
        // Three tags share the key `id_card`: a kind, an origin and a user's own. Each breakdown
        // must count just its own sort, while the `tag` axis of `group_files` finds them all.
        rows_.tag("e", rows_.tag_def("origin:id_card", "origin"));
        rows_.tag("m", rows_.tag_def("id_card", std::nullopt), 0, "user");
        rows_.text_field("p1", "camera_model", "X100", "exif");
        rows_.content("p1", "words");
    }
    velk_testing::HomeRows rows_;
    // Works on the database owned by `rows_`, so `rows_` has to be declared before it.
    store::DashboardStore s_{rows_.db};
    const std::optional<std::string> here_ = rows_.device;
};

TEST_F(Store, TotalsCountEveryDeviceUnlessOneIsChosen) {
    // With the time at 150,000 the cutoff is 150,000 - 86,400 = 63,600. The files at 90,000,
    // 80,000 and 70,000 count as today's; the one at 60,000 does not.
    EXPECT_EQ(ok(s_.totals(std::nullopt, 150'000)), (store::Totals{6, 2600, 3, 2}));
    EXPECT_EQ(ok(s_.totals("all", 150'000)), (store::Totals{6, 2600, 3, 2}));
    EXPECT_EQ(ok(s_.totals(here_, 150'000)), (store::Totals{5, 2500, 3, 2}));
    // The device count ignores the filter, so it stays 2 even where no file matches.
    EXPECT_EQ(ok(s_.totals("nobody", 150'000)), (store::Totals{0, 0, 0, 2}));
    // Strictly after the cutoff: a file indexed exactly a day ago is not today's.
    EXPECT_EQ(ok(s_.totals(here_, 80'000 + 86'400)).indexed_today, 1u);
}

TEST_F(Store, BreakdownsGroupAsTheDashboardShowsThem) {
    // Equal counts come in the database's order, so compared by key.
    auto formats = ok(s_.format_breakdown(here_));
    std::ranges::sort(formats, {}, &CategoryCount::key);
    // `e` and `m` both fall under `other`; the null size of `e` adds nothing, which leaves 1,000.
    EXPECT_EQ(formats, (std::vector<CategoryCount>{{"audio", "Audio", 1, 1000}, {"other", "Other", 2, 1000},
                                                   {"photos", "Photos", 2, 500}}));
    EXPECT_EQ(ok(s_.tag_breakdown("kind", std::nullopt)),
              (std::vector<CategoryCount>{{"id_card", "id card", 2, 400}}));
    EXPECT_EQ(ok(s_.tag_breakdown("origin", here_)), (std::vector<CategoryCount>{{"id_card", "id card", 1, 0}}));
    // A user's tag is shown as written, `id_card`, while kinds and origins show the underscore as
    // a space.
    EXPECT_EQ(ok(s_.user_tag_breakdown(here_)), (std::vector<CategoryCount>{{"id_card", "id_card", 1, 1000}}));
    EXPECT_EQ(ok(s_.camera_breakdown(here_)), (std::vector<CategoryCount>{{"X100", "X100", 1, 300}}));
    const auto folders = ok(s_.top_directories(here_, 10));
    ASSERT_EQ(folders.size(), 4u);
    EXPECT_EQ(folders[0], (CategoryCount{"/h/Pictures", "/h/Pictures", 2, 500}));
    EXPECT_TRUE(std::ranges::count(folders, std::string("(unknown)"), &CategoryCount::key));
    EXPECT_TRUE(ok(s_.top_directories(here_, 0)).empty());
    EXPECT_TRUE(ok(s_.file_type_breakdown("nobody")).empty());
}

TEST_F(Store, HealthCountsStatusesAndNeverGoesBelowZero) {
    rows_.add({.id = "f2", .path = "/h/f2.pdf", .index_status = "failed"});
    const auto health = ok(s_.index_health(here_));
    // The file `a`, in status `indexing`, is in the total but in none of the status counts, hence
    // 2 + 3 = 5 of 6. Only the kind on `p1` makes a file classified. The raw strings need the
    // delimiter `j` because `recorded)"` would otherwise end the literal.
    EXPECT_EQ(health.to_json().dump(),
              R"j({"total":6,"indexed":2,"pending":0,"failed":3,"unsupported":0,"with_content":1,)j"
              R"j("classified":1,"unclassified":5,"top_errors":[{"reason":"(no reason recorded)","count":2},)j"
              R"j({"reason":"too big","count":1}]})j");
    EXPECT_EQ(ok(s_.index_health("nobody")), store::IndexHealth{});
}

TEST_F(Store, OnlyThisDevicesFilesWaitToBeReadHere) {
    rows_.add({.id = "w", .path = "/h/w.txt", .index_status = "pending"});
    rows_.add({.id = "y", .path = "/o/y.txt", .index_status = "pending", .device = rows_.other_device});
    struct Case {
        std::optional<std::string> device;
        std::uint64_t total, pending;
    };
    // The total follows the chosen device, but pending counts only files of the current one. `y`
    // waits on the other device, so choosing that device gives 2 files and 0 pending.
    for (const auto& c :
         {Case{std::nullopt, 8, 1}, Case{"all", 8, 1}, Case{here_, 6, 1}, Case{rows_.other_device, 2, 0}}) {
        const auto health = ok(s_.index_health(c.device));
        EXPECT_EQ(health.total, c.total) << c.device.value_or("(none)");
        EXPECT_EQ(health.pending, c.pending) << c.device.value_or("(none)");
    }
}

TEST_F(Store, DuplicatesAcrossDevicesOnlyWithoutAChosenDevice) {
    const auto all = ok(s_.duplicates(std::nullopt, 10));
    ASSERT_EQ(all.size(), 1u);
    // The reported size is that of `p1`, the largest copy, and the waste is every copy but one at
    // that size: (3 - 1) * 300 = 600.
    EXPECT_EQ(all[0].to_json().dump(),
              R"({"content_hash":"dup","copies":3,"size_bytes":300,"wasted_bytes":600,"sample_name":"p1.jpg"})");
    EXPECT_EQ(ok(s_.duplicates(here_, 10))[0].copies, 2u);
    // A hash held by one file forms no group, so the count stays at 1.
    rows_.add({.id = "solo", .path = "/h/solo", .content_hash = "only"});
    EXPECT_EQ(ok(s_.duplicates(std::nullopt, 10)).size(), 1u);
}

TEST_F(Store, GroupFilesOnEveryAxisBindTheKey) {
    struct Case {
        const char* axis;
        const char* key;
        std::optional<std::string> device;
        std::vector<std::string> ids;
    };
    // Results come newest indexed first, as in 90,000, 70,000, 10 and 5 for `p1`, `e`, `m` and
    // `x`. The last key would match every row if it were pasted into the SQL text; bound as a
    // value, it matches none.
    const Case cases[] = {
        {"tag", "id_card", std::nullopt, {"p1", "e", "m", "x"}},
        {"tag", "id_card", rows_.device, {"p1", "e", "m"}},
        {"camera", "X100", std::nullopt, {"p1"}},
        {"format", "other", rows_.device, {"e", "m"}},
        {"format", "photos", "all", {"p1", "p2", "x"}},
        {"file_type", "audio", std::nullopt, {"a"}},
        {"directory", "(unknown)", std::nullopt, {"a"}},
        {"duplicate", "dup", std::nullopt, {"p1", "p2", "x"}},
        {"file_type", "photo' OR '1'='1", std::nullopt, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ids(ok(s_.group_files(c.axis, c.key, c.device, 200))), c.ids) << c.axis << " " << c.key;
    const auto refused = s_.group_files("size", "x", std::nullopt, 10);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "unknown group axis: size");
    EXPECT_TRUE(ok(s_.group_files("format", "photos", std::nullopt, 0)).empty());
}

TEST_F(Store, RecentFilesSayWhereTheyLive) {
    const auto recent = ok(s_.recent_files(here_, 2));
    ASSERT_EQ(ids(recent), (std::vector<std::string>{"p1", "p2"}));
    EXPECT_EQ(recent[0].to_json().dump(),
              R"({"id":"p1","path":"/h/Pictures/p1.jpg","name":"p1.jpg","file_type":"photo","size_bytes":300,)"
              R"("indexed_at":90000,"shown":"/h/Pictures"})");
}

TEST_F(Store, ANegativeSizeFailsTheOperation) {
    // The listing fails as a whole instead of skipping the row. The limit of 5 takes in all files
    // of this device, so `p1` is surely read.
    ok(rows_.db.execute("UPDATE files SET size_bytes = -5 WHERE id = 'p1'"));
    EXPECT_FALSE(s_.recent_files(here_, 5));
}

TEST_F(Store, DevicesAndVelkCounts) {
    ok(rows_.db.execute("UPDATE devices SET last_seen_at = 9 WHERE is_current = 0"));
    EXPECT_EQ(ok(s_.list_devices()).front().first, rows_.other_device);
    // Web pages and chat threads are counted in the app's own database, so this store is opened on
    // `rows_.app` instead of the index.
    const store::DashboardStore app(rows_.app);
    EXPECT_EQ(ok(app.count_web_pages()), 0u);
    EXPECT_EQ(ok(app.count_chat_threads()), 0u);
}

}  // namespace
