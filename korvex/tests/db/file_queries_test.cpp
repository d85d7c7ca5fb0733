/*
 * Checks two kinds of catalogue reads: files of a group that arrived after a time, and file counts
 * per device. Arrivals fills its database with five files of this device and one of another, then
 * tags three of them; the cases hold arrived_count and arrived_files against the same expected
 * list. A group is chosen either by types, timed by indexed_at, or by a tag, timed by when the tag
 * was given.
 */
#include "korvex/db/file_queries.hpp"

#include <map>

#include <gtest/gtest.h>

#include "korvex/db/device.hpp"
#include "velk_testing/engine_rows.hpp"

namespace {

namespace queries = korvex::db::file_queries;
using queries::TimedFile;
using velk_testing::ok;

// Files of this device (unless named) with a type, an index time and tags.
struct Arrivals : korvex_testing::EngineRows {
    Arrivals() {
        typed("/h/mail.eml", "email", 50);
        typed("/h/old.eml", "email", 5);
        typed("/h/a.jpg", "photo", 60);
        typed("/h/b.pdf", "pdf", 70);
        typed("/h/c.md", "md", 80);
        typed("/o/far.pdf", "pdf", 90, other_device);
        tag("/h/a.jpg", "kind:receipt", 65);
        tag("/h/old.eml", "kind:receipt", 40);
        tag("/o/far.pdf", "kind:receipt", 95);
    }
    void typed(std::string_view path, std::string_view type, std::int64_t indexed_at,
               std::optional<std::string> on = {}) {
        file(path, 100, 1000, std::move(on));
        // file() gives a row its path as id when none is named, so the path finds the row here.
        ok(db.execute("UPDATE files SET file_type = ?1, indexed_at = ?2 WHERE id = ?3", type, indexed_at, path));
    }
    void tag(std::string_view path, std::string_view name, std::int64_t at) {
        ok(db.execute(
            "INSERT INTO tag_defs (name, family, created_at) VALUES (?1, 'kind', 0) ON CONFLICT(name) DO NOTHING",
            name));
        // The tag's id is looked up by name because the insert above may have found it already
        // there: three files share kind:receipt.
        ok(
            db.execute("INSERT INTO file_tags (file_id, tag_id, source, created_at) "
                       "SELECT ?1, id, 'system', ?3 FROM tag_defs WHERE name = ?2",
                       path, name, at));
    }
};

constexpr std::string_view mail[] = {"email"};
constexpr std::string_view papers[] = {"pdf", "md", "txt"};
// Pasted between quotes in a statement, this would close the quote and add a condition that is
// true for any row; bound as one value it equals no file type.
constexpr std::string_view sneaky[] = {"pdf') OR ('1'='1"};

TEST(ArrivedFiles, CountAndListThisDevicesGroupAfterTheTime) {
    Arrivals rows;
    struct Case {
        const char* what;
        queries::FileGroup group;
        std::int64_t since_s;
        std::vector<TimedFile> files;  // newest first
    };
    const Case cases[] = {
        {"one type", {mail, ""}, 10, {{"/h/mail.eml", "/h/mail.eml", 50}}},
        {"strictly after", {mail, ""}, 50, {}},
        {"several types, another device's left out",
         {papers, ""},
         0,
         {{"/h/c.md", "/h/c.md", 80}, {"/h/b.pdf", "/h/b.pdf", 70}}},
        {"a type is a value, never SQL", {sneaky, ""}, 0, {}},
        {"a tag, by when it was given", {{}, "kind:receipt"}, 45, {{"/h/a.jpg", "/h/a.jpg", 65}}},
        {"a tag nobody has", {{}, "kind:id_card"}, 0, {}},
    };
    // With the tag and a time of 45, /h/old.eml was tagged at 40 and is too early, /o/far.pdf is
    // the other device's, and /h/a.jpg stays with 65, its tag's time, not its index time 60.
    for (const auto& c : cases) {
        EXPECT_EQ(ok(queries::arrived_count(rows.db, c.group, c.since_s)), static_cast<std::int64_t>(c.files.size()))
            << c.what;
        EXPECT_EQ(ok(queries::arrived_files(rows.db, c.group, c.since_s, 10)), c.files) << c.what;
    }
    EXPECT_EQ(ok(queries::arrived_files(rows.db, {papers, ""}, 0, 1)).size(), 1u);
}

TEST(DeviceFiles, CountedPerDeviceAndDroppedForOneAlone) {
    Arrivals rows;
    using Counts = std::map<std::string, std::int64_t, std::less<>>;
    EXPECT_EQ(ok(korvex::db::device::file_counts(rows.db)), (Counts{{rows.device, 5}, {rows.other_device, 1}}));
    EXPECT_EQ(ok(korvex::db::device::drop_files_of(rows.db, rows.other_device)), 1);
    EXPECT_EQ(ok(korvex::db::device::file_counts(rows.db)), (Counts{{rows.device, 5}}));
    EXPECT_EQ(ok(korvex::db::device::drop_files_of(rows.db, "nobody")), 0);
}

}  // namespace
