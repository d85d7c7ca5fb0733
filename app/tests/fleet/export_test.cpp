// Exporting this device's partition from a real engine database: depths,
// orders, only this device's rows, and the values that fail the export.

#include "korvex/partition/export.hpp"

#include <gtest/gtest.h>

#include "velk_testing/engine_rows.hpp"

namespace {

namespace export_ = korvex::partition::export_;
namespace format = korvex::partition::format;
using export_::ExportDepth;
using velk_testing::ok;

// Each test starts with three files on this device and theirs.txt on another, so a row taken from
// the wrong device would show. Files, fields, tags and embeddings go in out of the order the
// export must return, so a passing test proves sorting and not insertion order.
class PartitionExport : public ::testing::Test {
protected:
    PartitionExport() {
        // Ids in byte order: capitals first.
        rows_.file("b.txt", 100, 10, {}, "b1");
        // Z1 comes before a1 because byte 5A is below 61. Sorting ids without regard to case would
        // give a1, b1, Z1, and sorting by file name would give a1, Z1, b1, so the expected list
        // rules out both.
        rows_.file("Z.txt", 100, 10, {}, "Z1");
        rows_.file("A.txt", 100, 10, {}, "a1");
        rows_.file("theirs.txt", 100, 10, rows_.other_device, "c1");
        rows_.content("b1", "bee words");
        rows_.content("c1", "their words");
        rows_.text_field("b1", "place_name", "Berlin", "places");
        rows_.number_field("b1", "amount", 12.5, "receipt");
        // One name under two sources makes two rows on a1; the source then decides their order.
        tag("a1", "kind:receipt", "user");
        tag("a1", "kind:receipt", "system");
        tag("a1", "alpha", "user");
        rows_.embedding("b1", "m2", 5);
        rows_.embedding("b1", "m1", 6);
    }

    // Adds the definition only if the name is new, then links the file to it. The second
    // kind:receipt call therefore adds just a file_tags row.
    void tag(std::string_view file, std::string_view name, std::string_view source) {
        ok(db_.execute("INSERT OR IGNORE INTO tag_defs (name, created_at) VALUES (?1, 1)", name));
        // The id is looked up by name, and an INSERT from an empty SELECT writes nothing without
        // an error, so the definition has to go in first.
        ok(
            db_.execute("INSERT INTO file_tags (file_id, tag_id, source, confidence, created_at) "
                        "SELECT ?1, id, ?2, 0.5, 3 FROM tag_defs WHERE name = ?3",
                        file, source, name));
    }

    // Passes the fixed sequence number 9, which the snapshot must carry unchanged. It unwraps the
    // result, so cases that expect a failure call export_partition directly.
    format::PartitionSnapshot exported(ExportDepth depth) {
        return ok(export_::export_partition(db_, rows_.device, depth, 9));
    }

    korvex_testing::EngineRows rows_;
    // Refers into rows_ and so has to stay declared after it: members are initialised in
    // declaration order.
    base::sqlite::Connection& db_ = rows_.db;
};

// Keeps the snapshot's order, so one comparison checks both which files came and how they are
// sorted.
std::vector<std::string> ids(const format::PartitionSnapshot& snapshot) {
    std::vector<std::string> out;
    for (const auto& bundle : snapshot.files) out.push_back(bundle.file.id);
    return out;
}

TEST_F(PartitionExport, EachDepthReadsItsShareInTheSnapshotsOrder) {
    const auto files_only = exported(ExportDepth::files_only);
    EXPECT_EQ(files_only.seq, 9u);
    EXPECT_EQ(files_only.device.id, rows_.device);
    EXPECT_EQ(files_only.device.device_type, "desktop");
    EXPECT_EQ(ids(files_only), (std::vector<std::string>{"Z1", "a1", "b1"}));
    // b1 does have text, fields and embeddings in the database; at this depth they are left out
    // without an error.
    for (const auto& bundle : files_only.files)
        EXPECT_TRUE(!bundle.content && bundle.fields.empty() && bundle.tags.empty() && bundle.embeddings.empty());
    EXPECT_EQ(files_only.files[2].file.uri, "b.txt");
    EXPECT_EQ(files_only.files[2].file.size_bytes, 10);
    EXPECT_EQ(files_only.files[2].file.hash_algorithm, "blake3");
    // A missing hash comes out as an absent optional, although the row names an algorithm.
    EXPECT_FALSE(files_only.files[2].file.content_hash);

    const auto with_text = exported(ExportDepth::with_text);
    const auto& b = with_text.files[2];
    ASSERT_TRUE(b.content);
    EXPECT_EQ(b.content->full_text, "bee words");
    EXPECT_EQ(b.content->indexed_at, 100);
    // Sorted by key: amount comes first, though place_name was inserted before it.
    ASSERT_EQ(b.fields.size(), 2u);
    EXPECT_EQ(b.fields[0].key, "amount");
    EXPECT_EQ(b.fields[0].value_num, 12.5);
    EXPECT_EQ(b.fields[1].value_text, "Berlin");
    EXPECT_TRUE(b.embeddings.empty());
    const auto& a = with_text.files[1];
    EXPECT_FALSE(a.content);  // tags without text
    std::vector<std::pair<std::string, std::string>> tags;
    for (const auto& t : a.tags) tags.emplace_back(t.name, t.source);
    EXPECT_EQ(tags, (std::vector<std::pair<std::string, std::string>>{
                        {"alpha", "user"}, {"kind:receipt", "system"}, {"kind:receipt", "user"}}));
    EXPECT_EQ(a.tags[0].confidence, 0.5);

    const auto with_embeddings = exported(ExportDepth::with_embeddings);
    ASSERT_EQ(with_embeddings.files[2].embeddings.size(), 2u);
    EXPECT_EQ(with_embeddings.files[2].embeddings[0].model_name, "m1");
    // The vector comes out as raw bytes. One zero byte is not even a whole float, so the export
    // does not check the length.
    EXPECT_EQ(with_embeddings.files[2].embeddings[0].vector, std::vector<std::uint8_t>{0});
    EXPECT_EQ(with_embeddings, exported(ExportDepth::with_embeddings));
}

TEST_F(PartitionExport, AnotherDeviceExportsOnlyItsOwnAndAMissingRowIsNamed) {
    const auto theirs = ok(export_::export_partition(db_, rows_.other_device, ExportDepth::with_text, 1));
    EXPECT_EQ(ids(theirs), std::vector<std::string>{"c1"});
    // A device with a row but no files exports an empty list, not an error.
    rows_.add_device("11111111111111111111111111111111", false);
    EXPECT_TRUE(ok(export_::export_partition(db_, "11111111111111111111111111111111", ExportDepth::with_text, 1))
                    .files.empty());

    ok(db_.execute("PRAGMA foreign_keys = OFF"));
    rows_.file("orphan.txt", 100, 10, std::string("22222222222222222222222222222222"), "o1");
    const auto missing = export_::export_partition(db_, "22222222222222222222222222222222", ExportDepth::files_only, 1);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "no devices row for 22222222222222222222222222222222");
}

TEST_F(PartitionExport, AValueThatDoesNotFitItsReadingFailsTheWholeExport) {
    // SQLite stores a value it cannot convert to the column's type as it is: 'big' stays text in
    // size_bytes, and 1.5 stays a real in indexed_at. CAST makes text of the bytes 41 ff without
    // checking them. Each update is paired with a depth that reads the damaged column.
    const struct {
        const char* name;
        const char* sql;
        ExportDepth depth;
        // Only the beginning is compared; wording after it is left open.
        const char* starts;  // the message names the file and the column
    } cases[] = {
        {"text in size_bytes", "UPDATE files SET size_bytes = 'big' WHERE id = 'b1'", ExportDepth::files_only,
         "file b1: size_bytes: "},
        {"a file name that is not UTF-8", "UPDATE files SET filename = CAST(x'41ff' AS TEXT) WHERE id = 'a1'",
         ExportDepth::files_only, "file a1: filename: text that is not UTF-8"},
        {"an integer vector", "UPDATE embeddings SET vector = 5 WHERE model_name = 'm2'", ExportDepth::with_embeddings,
         "file b1: vector: "},
        {"a real in an integer column", "UPDATE file_content SET indexed_at = 1.5 WHERE file_id = 'b1'",
         ExportDepth::with_text, "file b1: indexed_at: "},
        {"text in a real column", "UPDATE file_fields SET confidence = 'high' WHERE key = 'amount'",
         ExportDepth::with_text, "file b1: confidence: "},
        {"a tag name that is not UTF-8", "UPDATE tag_defs SET name = CAST(x'ff' AS TEXT) WHERE name = 'alpha'",
         ExportDepth::with_text, "file a1: name: text that is not UTF-8"},
    };
    for (const auto& c : cases) {
        // The damage of each case is rolled back, so the next one starts from good rows and cannot
        // fail because of an earlier update.
        auto savepoint = ok(db_.savepoint("broken"));
        ok(db_.execute(c.sql));
        const auto snapshot = export_::export_partition(db_, rows_.device, c.depth, 1);
        ASSERT_FALSE(snapshot) << c.name;
        EXPECT_TRUE(snapshot.error().message.starts_with(c.starts)) << c.name << ": " << snapshot.error().message;
        ok(savepoint.rollback());
    }
    // An integer is read as a real where a real is wanted.
    ok(db_.execute("UPDATE file_fields SET confidence = 1 WHERE key = 'amount'"));
    // fields[0] is amount, the first key in order, and so the row just updated.
    EXPECT_EQ(exported(ExportDepth::with_text).files[2].fields[0].confidence, 1.0);
    // A device row that does not read names the device, with the cause.
    ok(db_.execute("UPDATE devices SET created_at = 'soon' WHERE id = ?1", rows_.device));
    // An unreadable device row begins with the same words as a missing one. The cause tells them
    // apart: for a missing row the message ends right after the id.
    const auto device = export_::export_partition(db_, rows_.device, ExportDepth::files_only, 1);
    ASSERT_FALSE(device);
    EXPECT_TRUE(device.error().message.starts_with("no devices row for " + rows_.device + ": created_at: "))
        << device.error().message;
}

}  // namespace
