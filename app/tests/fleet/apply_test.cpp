// Applying device A's snapshot to device B's real engine database: the round
// trip through the document, search finding A's text under A's name, stale
// files leaving with their text, and refusals that leave every row as it was.

#include "korvex/partition/apply.hpp"

#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "korvex/db/device.hpp"
#include "korvex/db/vector_blob.hpp"
#include "korvex/partition/export.hpp"
#include "korvex/partition/format.hpp"
#include "korvex/search/service.hpp"
#include "korvex/search/vector_index.hpp"
#include "velk_testing/engine_rows.hpp"

namespace {

namespace format = korvex::partition::format;
namespace export_ = korvex::partition::export_;
namespace apply = korvex::partition::apply;
using export_::ExportDepth;
using velk_testing::ok;

const std::string third = "cccccccccccccccccccccccccccccccc";

// Every row of `sql`, its columns' texts joined, NULL shown as such.
std::vector<std::string> rows_of(base::sqlite::Connection& db, std::string_view sql) {
    // A bar follows each column, so a row of a NULL and a 0 reads NULL|0|. A stored text "NULL"
    // would look the same as a missing value.
    std::vector<std::string> rows;
    ok(db.for_each(sql, [&](const base::sqlite::Statement& row) {
        std::string line;
        for (int i = 0; i < row.column_count(); ++i)
            line += (row.column_is_null(i) ? std::string("NULL") : std::string(row.column_text(i))) + "|";
        rows.push_back(std::move(line));
    }));
    return rows;
}

// The whole catalogue of a database, derived rows and text entries included.
std::vector<std::string> catalogue(base::sqlite::Connection& db) {
    // Each query's text is added ahead of its rows, so a difference shows which table it lies in.
    // file_content is read with its rowid, so a row deleted and inserted again under another one
    // counts as a change. The text index is probed through three words of the fixture; entries
    // holding none of them go unseen.
    std::vector<std::string> all;
    for (const char* sql :
         {"SELECT * FROM devices ORDER BY id", "SELECT * FROM files ORDER BY id",
          "SELECT rowid, * FROM file_content ORDER BY file_id", "SELECT * FROM file_fields ORDER BY file_id, key",
          "SELECT * FROM file_tags ORDER BY file_id, tag_id, source", "SELECT * FROM tag_defs ORDER BY id",
          "SELECT * FROM embeddings ORDER BY file_id, model_name",
          "SELECT rowid FROM file_content_fts WHERE file_content_fts MATCH 'honey OR zebra OR third' ORDER BY rowid"}) {
        auto rows = rows_of(db, sql);
        all.push_back(sql);
        all.insert(all.end(), rows.begin(), rows.end());
    }
    return all;
}

// Two separate engine databases: a_ is the publishing device, b_ the receiving one. B holds a file
// of its own and one of a third device before a snapshot arrives, so tests can tell replaced rows
// from untouched ones.
class SnapshotApply : public ::testing::Test {
protected:
    SnapshotApply() {
        ok(a_.db.execute("UPDATE devices SET name = 'Laptop A' WHERE id = ?1", a_.device));
        // The ids are chosen for their order: in byte order an upper-case Z comes before a
        // lower-case a, so Zed is the front file of an export and apple the back one. Tests below
        // change front or back and expect Zed or apple in the result.
        a_.file("/home/a/Plan.md", 100, 10, {}, "Zed");
        a_.content("Zed", "zebra quarterly plan");
        a_.text_field("Zed", "place_name", "Berlin", "places");
        tag(a_.db, "Zed", "kind:receipt", "system");
        // The same tag from two sources makes two rows in file_tags, not one; a later test counts
        // both on B.
        tag(a_.db, "Zed", "kind:receipt", "user");
        a_.embedding("Zed", "m1", 7);
        a_.file("/home/a/notes.txt", 100, 10, {}, "apple");

        // Clears the devices so that B's own id, taken from current_device_id, becomes the current
        // one and A is unknown until a snapshot brings it.
        ok(b_.db.execute("DELETE FROM devices"));
        b_.add_device(b_id_, true);
        b_.add_device(third, false);
        b_.file("/home/b/own.txt", 100, 10, b_id_, "own1");
        b_.content("own1", "bees honey");
        tag(b_.db, "own1", "trip", "user");
        b_.embedding("own1", "m1", 8);
        b_.file("/home/c/third.txt", 100, 10, third, "third1");
        b_.content("third1", "third device words");
    }

    static void tag(base::sqlite::Connection& db, std::string_view file, std::string_view name,
                    std::string_view source) {
        ok(db.execute("INSERT OR IGNORE INTO tag_defs (name, created_at) VALUES (?1, 1)", name));
        ok(
            db.execute("INSERT INTO file_tags (file_id, tag_id, source, confidence, created_at) "
                       "SELECT ?1, id, ?2, 0.5, 3 FROM tag_defs WHERE name = ?3",
                       file, source, name));
    }

    format::PartitionSnapshot of_a(ExportDepth depth = ExportDepth::with_embeddings) {
        // The 4 becomes the snapshot's seq. Exports are compared with ==, so a test that exports
        // A's partition again from B has to pass the same number.
        return ok(export_::export_partition(a_.db, a_.device, depth, 4));
    }
    apply::Origin from_a() const { return {a_.device, std::nullopt}; }
    base::Result<apply::Applied> apply_to_b(const format::PartitionSnapshot& snapshot) {
        return apply::apply_snapshot(b_.db, snapshot, from_a());
    }
    // B's own and the third device's rows, which no snapshot of A may touch.
    std::vector<std::string> not_a() {
        // The long id is A's. The left joins keep files that have no embedding, such as third1,
        // which an inner join would drop from the comparison.
        return rows_of(b_.db,
                       "SELECT f.*, c.full_text, c.rowid, e.model_name, e.indexed_at FROM files f "
                       "LEFT JOIN file_content c ON c.file_id = f.id LEFT JOIN embeddings e ON e.file_id = f.id "
                       "WHERE f.device_id != '0123456789abcdef0123456789abcdef' ORDER BY f.id");
    }

    korvex_testing::EngineRows a_;
    korvex_testing::EngineRows b_;
    std::string b_id_ = korvex::db::device::current_device_id();
};

TEST_F(SnapshotApply, ARoundTripThroughTheDocumentGivesEqualRecordsAndLeavesOthersAlone) {
    const auto snapshot = of_a();
    const auto decoded = ok(format::decode(base::byte_span(format::encode(snapshot))));
    const auto before = not_a();
    // The first number counts the files written, the second those removed from B: 2 and 0 here, 1
    // and 1 once Zed is dropped, 0 and 2 for a snapshot without files.
    EXPECT_EQ(ok(apply_to_b(decoded)), (apply::Applied{2, 0}));
    EXPECT_EQ(ok(export_::export_partition(b_.db, a_.device, ExportDepth::with_embeddings, 4)), snapshot);
    EXPECT_EQ(not_a(), before);
    EXPECT_EQ(b_.fts_hits("zebra"), 1);
    EXPECT_EQ(rows_of(b_.db, "SELECT name, is_current FROM devices WHERE id = '0123456789abcdef0123456789abcdef'"),
              std::vector<std::string>{"Laptop A|0|"});
    // B's own export is untouched by A's rows.
    EXPECT_EQ(ok(export_::export_partition(b_.db, b_id_, ExportDepth::files_only, 1)).files.size(), 1u);
}

// A long text travels as text and is kept packed on arrival; exported again
// from there it is the same text.
TEST_F(SnapshotApply, ALongTextArrivesPackedAndLeavesAsItCame) {
    std::string notes;
    // The 500 lines come to 14390 bytes: 25 fixed characters and a newline in each, plus 1390
    // digits for 0 to 499.
    for (int i = 0; i < 500; ++i) notes += "apple orchard notes, row " + std::to_string(i) + "\n";
    a_.content("apple", notes);
    const auto snapshot = of_a();
    ok(apply_to_b(snapshot));
    EXPECT_EQ(rows_of(b_.db, "SELECT typeof(full_text) FROM file_content WHERE file_id = 'apple'"),
              std::vector<std::string>{"blob|"});
    EXPECT_EQ(ok(export_::export_partition(b_.db, a_.device, ExportDepth::with_embeddings, 4)), snapshot);
    EXPECT_EQ(b_.fts_hits("orchard"), 1);
}

TEST_F(SnapshotApply, SearchFindsTheOtherDevicesFileUnderItsNameUntilASnapshotDropsIt) {
    ok(apply_to_b(of_a()));
    const auto search = [&](std::string_view words) {
        // A fresh service is started for each search, so it works on the database as it stands
        // after the latest apply. ready has to be waited for before the query, and the clock is
        // fixed to keep results independent of the day.
        auto [service, ready] = korvex::search::service::SearchService::start(
            {.db_path = b_.db_path, .translate = false, .now = [] { return std::int64_t{1'797'336'000}; }});
        ok(ready.wait().value());
        return ok(service.query_with_filters(words, 10, {}));
    };
    const auto found = search("quarterly");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].file_id, "Zed");
    EXPECT_EQ(found[0].origin_device, "Laptop A");
    const auto own = search("honey");
    ASSERT_EQ(own.size(), 1u);
    EXPECT_FALSE(own[0].origin_device);

    auto later = of_a();
    std::erase_if(later.files, [](const auto& bundle) { return bundle.file.id == "Zed"; });
    EXPECT_EQ(ok(apply_to_b(later)), (apply::Applied{1, 1}));
    // Removing the file's row is not enough: content, fields, tags and embeddings of Zed must go
    // with it, and its text must leave the full-text index, or a search would still match its
    // words.
    EXPECT_TRUE(search("quarterly").empty());
    EXPECT_EQ(b_.fts_hits("zebra"), 0);
    for (const char* table : {"file_content", "file_fields", "file_tags", "embeddings"})
        EXPECT_EQ(b_.rows_of(table, "Zed"), 0) << table;
}

// A file read on its own device arrives read: it is no reading of this one's.
TEST_F(SnapshotApply, AFileArrivesReadOnceItsDeviceReadIt) {
    const auto statuses = [&] {
        return rows_of(b_.db,
                       "SELECT id, index_status FROM files WHERE device_id = "
                       "'0123456789abcdef0123456789abcdef' ORDER BY id");
    };
    ok(apply_to_b(of_a()));
    EXPECT_EQ(statuses(), (std::vector<std::string>{"Zed|indexed|", "apple|pending|"}));
    // apple had no content row on A until now, which is why it first arrived as pending; the added
    // text turns it to indexed on the next apply.
    a_.content("apple", "apple notes");
    ok(apply_to_b(of_a()));
    EXPECT_EQ(statuses(), (std::vector<std::string>{"Zed|indexed|", "apple|indexed|"}));
}

// The search's vector index learns of the files a snapshot drops as of those
// it writes: it lets them go without reading every vector again.
TEST_F(SnapshotApply, TheVectorIndexIsToldOfTheFilesASnapshotDrops) {
    namespace vi = korvex::search::vector_index;
    // Both vectors have length 1 (0.64 + 0.36 = 1 for apple). Their products with the question {1,
    // 0, 0} are 1 for Zed and 0.8 for apple, which fixes the order Zed, apple.
    for (const auto& [file, vector] : {std::pair<std::string, std::vector<float>>{"Zed", {1, 0, 0}},
                                       std::pair<std::string, std::vector<float>>{"apple", {0.8f, 0.6f, 0}}})
        ok(
            a_.db.execute("INSERT INTO embeddings (file_id, model_name, model_version, vector, dimensions, use_case, "
                          "indexed_at) VALUES (?1, ?2, '1', ?3, 3, 'text', 1)",
                          file, vi::text_model, korvex::db::vector_blob::bytes(vector)));
    ok(apply_to_b(of_a()));
    auto searching = ok(korvex::db::open_sync(b_.db_path));
    // Kept across both calls of nearest, so the second one meets the index built by the first; a
    // new slot would build anew and the built_rows comparison would prove nothing.
    vi::Slot slot;
    const auto nearest = [&] {
        std::vector<std::string> files;
        const std::vector<float> question{1, 0, 0};
        for (const auto& hit : ok(vi::nearest(searching, slot, vi::Source::whole_file(vi::text_model), question, 5)))
            files.push_back(hit.file_id);
        return files;
    };
    EXPECT_EQ(nearest(), (std::vector<std::string>{"Zed", "apple"}));
    const auto built = slot.index->built_rows();

    auto later = of_a();
    std::erase_if(later.files, [](const auto& bundle) { return bundle.file.id == "Zed"; });
    ok(apply_to_b(later));
    EXPECT_EQ(nearest(), std::vector<std::string>{"apple"});
    EXPECT_EQ(slot.index->live(), 1u);
    EXPECT_EQ(slot.index->built_rows(), built) << "no rebuild had to find Zed gone";
}

TEST_F(SnapshotApply, RefusedSnapshotsLeaveTheDatabaseAsItWas) {
    // change spoils one thing in a copy of a snapshot that would otherwise apply, or in its
    // origin. error is matched as a prefix, so the text after it, such as the columns SQLite names
    // in its UNIQUE messages, is left open.
    const struct {
        const char* name;
        std::function<void(format::PartitionSnapshot&, apply::Origin&)> change;
        std::string error;  // the start of the message
    } cases[] = {
        {"this device's own snapshot", [&](auto& s, auto& o) { s.device.id = o.channel_device = b_id_; },
         "refusing to apply device " + b_id_ + "'s snapshot over its own live partition"},
        {"another channel's device", [](auto&, auto& o) { o.channel_device = third; },
         "refusing device 0123456789abcdef0123456789abcdef's snapshot from the channel of device " + third},
        {"a device not on the roster",
         [&](auto&, auto& o) {
             o.active_devices = std::vector<std::string>{b_id_, third};
         },
         "refusing the snapshot of device 0123456789abcdef0123456789abcdef, which is not active on the roster"},
        {"a file id of this device", [](auto& s, auto&) { s.files.back().file.id = "own1"; },
         "refusing device 0123456789abcdef0123456789abcdef's snapshot: file own1 belongs to another device"},
        {"a file id of a third device", [](auto& s, auto&) { s.files.front().file.id = "third1"; },
         "refusing device 0123456789abcdef0123456789abcdef's snapshot: file third1 belongs to another device"},
        {"a file listed twice", [](auto& s, auto&) { s.files.back().file.id = s.files.front().file.id; },
         "file Zed listed twice: "},
        {"a repeated uri", [](auto& s, auto&) { s.files.back().file.uri = s.files.front().file.uri; },
         "file apple: UNIQUE constraint failed"},
        {"a repeated field key",
         [](auto& s, auto&) {
             s.files.back().fields = {{"k", "a", {}, {}, {}}, {"k", "b", {}, {}, {}}};
         },
         "file apple: UNIQUE constraint failed"},
        {"a repeated embedding model",
         [](auto& s, auto&) {
             // Versions 1 and 2 of one model still clash: an embedding is unique by file and model
             // name, so the version does not tell them apart.
             s.files.back().embeddings = {{"m", "1", {}, 0, "text", 1}, {"m", "2", {}, 0, "text", 1}};
         },
         "file apple: UNIQUE constraint failed"},
        {"a NULL path in the last file", [](auto& s, auto&) { s.files.back().file.path.reset(); },
         "file apple: NOT NULL constraint failed: files.path"},
        {"a NULL filename", [](auto& s, auto&) { s.files.back().file.filename.reset(); },
         "file apple: NOT NULL constraint failed: files.filename"},
        {"a NULL source", [](auto& s, auto&) { s.files.back().file.source.reset(); },
         "file apple: NOT NULL constraint failed: files.source"},
        {"a NULL indexed_at", [](auto& s, auto&) { s.files.back().file.indexed_at.reset(); },
         "file apple: NOT NULL constraint failed: files.indexed_at"},
    };
    // A's partition is already here once, so a refusal must also keep its old rows.
    ok(apply_to_b(of_a()));
    auto changed = of_a();
    // The new name and the word honey make a partial write visible: if the device row or Zed were
    // written before apple is refused and then not rolled back, the devices rows or the index
    // probe in catalogue would differ.
    changed.device.name = "Renamed";
    changed.files.front().content->full_text = "honey";
    const auto before = catalogue(b_.db);
    for (const auto& c : cases) {
        auto snapshot = changed;
        auto origin = from_a();
        c.change(snapshot, origin);
        const auto applied = apply::apply_snapshot(b_.db, snapshot, origin);
        ASSERT_FALSE(applied) << c.name;
        EXPECT_TRUE(applied.error().message.starts_with(c.error)) << c.name << ": " << applied.error().message;
        EXPECT_EQ(catalogue(b_.db), before) << c.name;
    }
    // The same database still takes a sound snapshot.
    EXPECT_EQ(ok(apply_to_b(changed)), (apply::Applied{2, 0}));
    EXPECT_EQ(b_.fts_hits("honey"), 2);
}

TEST_F(SnapshotApply, RepeatedAndShrinkingSnapshotsReplaceThePartition) {
    const auto full = of_a();
    EXPECT_EQ(ok(apply_to_b(full)), (apply::Applied{2, 0}));
    // Includes the rowids of file_content, so a second apply of the same snapshot must keep them
    // as well as the values.
    const auto once = catalogue(b_.db);
    EXPECT_EQ(ok(apply_to_b(full)), (apply::Applied{2, 0}));
    EXPECT_EQ(catalogue(b_.db), once);

    // Published at the text depth: no embeddings, and the content removed on A.
    auto text_only = of_a(ExportDepth::with_text);
    // Zed is the front file. Its text goes while its file row and its two tag rows stay, so the
    // absence of content in a snapshot deletes the older content on B.
    text_only.files.front().content.reset();
    EXPECT_EQ(ok(apply_to_b(text_only)), (apply::Applied{2, 0}));
    EXPECT_EQ(b_.rows_of("embeddings", "Zed"), 0);
    EXPECT_EQ(b_.rows_of("file_content", "Zed"), 0);
    EXPECT_EQ(b_.fts_hits("zebra"), 0);
    EXPECT_EQ(b_.rows_of("file_tags", "Zed"), 2);

    auto empty = full;
    empty.files.clear();
    // Both times differ from what B holds: 99 has to be taken over, while 55 has to give way to
    // the first created_at, 0.
    empty.device.last_seen_at = 99;
    empty.device.created_at = 55;
    const auto before = not_a();
    EXPECT_EQ(ok(apply_to_b(empty)), (apply::Applied{0, 2}));
    EXPECT_EQ(rows_of(b_.db, "SELECT COUNT(*) FROM files WHERE device_id = '0123456789abcdef0123456789abcdef'"),
              std::vector<std::string>{"0|"});
    // The devices row stays, updated, with its first created_at.
    EXPECT_EQ(rows_of(b_.db,
                      "SELECT created_at, last_seen_at FROM devices WHERE id = "
                      "'0123456789abcdef0123456789abcdef'"),
              std::vector<std::string>{"0|99|"});
    EXPECT_EQ(not_a(), before);
}

TEST_F(SnapshotApply, TagsMakeMissingDefinitionsByTheFamilyRule) {
    ok(b_.db.execute("INSERT INTO tag_defs (name, family, is_system, created_at) VALUES ('kept', 'custom', 0, 1)"));
    auto snapshot = of_a(ExportDepth::files_only);
    // "kind:" and "origin:" give a family and mark the definition as a system one; "trip:" and an
    // empty prefix give neither. kindly shows that the colon is part of the match, and kept that a
    // definition already on B is not changed. The files_only export brings no tags of its own, so
    // Zed ends with these 7.
    for (const char* name : {"kind:receipt", "origin:mail", "trip:rome", "vacation", "kindly", "kept", ":x"})
        snapshot.files.front().tags.push_back({name, "user", {}, {}, 5});
    ok(apply_to_b(snapshot));
    EXPECT_EQ(rows_of(b_.db,
                      "SELECT name, family, is_system FROM tag_defs WHERE name IN ('kind:receipt', "
                      "'origin:mail', 'trip:rome', 'vacation', 'kindly', 'kept', ':x') ORDER BY name"),
              (std::vector<std::string>{":x|NULL|0|", "kept|custom|0|", "kind:receipt|kind|1|", "kindly|NULL|0|",
                                        "origin:mail|origin|1|", "trip:rome|NULL|0|", "vacation|NULL|0|"}));
    EXPECT_EQ(b_.rows_of("file_tags", "Zed"), 7);
}

// Random partitions of A, each applied over the last: what B then exports
// for A is what was applied, and B's own rows never change.
TEST_F(SnapshotApply, RandomSnapshotsComeBackAsApplied) {
    // The fixed seed repeats the same values from run to run with one standard library. pick(n)
    // gives 0 to n - 1 and needs an n of at least 1, as 0 would wrap round.
    std::mt19937_64 random(97);
    const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
    const auto word = [&] {
        // Words are one to four pieces long and mix multi-byte UTF-8, a quote, a blank and a line
        // break, so errors in lengths, quoting or trimming would show.
        static constexpr std::string_view pieces[] = {"a", "B", "中", "\"", " ", "é", "z9", "\n"};
        std::string out;
        for (std::size_t i = pick(4) + 1; i > 0; --i) out += pieces[pick(std::size(pieces))];
        return out;
    };
    const auto maybe = [&]<class T>(T value) { return pick(3) == 0 ? std::nullopt : std::optional<T>(value); };
    const auto before = not_a();
    for (int round = 0; round < 25; ++round) {
        format::PartitionSnapshot s{.seq = 1, .device = of_a(ExportDepth::files_only).device, .files = {}};
        for (std::size_t i = pick(6); i > 0; --i) {
            format::FileBundle b;
            // The values fill the record by position, so their order must follow its fields. The
            // running number from s.files.size() keeps ids and uris unique inside a snapshot: with
            // at most five files its last digit differs, as in F0000 and f0001.
            b.file = {fmt::format("{}{:04}", pick(2) ? "F" : "f", s.files.size()),
                      "uri " + word() + std::to_string(s.files.size()),
                      word(),
                      word(),
                      maybe(word()),
                      word(),
                      maybe(word()),
                      maybe(static_cast<std::int64_t>(random())),
                      maybe(word()),
                      maybe(word()),
                      maybe(-static_cast<std::int64_t>(pick(1000))),
                      maybe(std::int64_t{5}),
                      static_cast<std::int64_t>(pick(100)),
                      maybe(std::int64_t{6}),
                      word()};
            if (pick(2))
                b.content = format::ContentRecord{maybe(word()),         maybe(word()), maybe(word()),
                                                  maybe(word()),         word(),        maybe(word()),
                                                  maybe(0.25 * pick(5)), maybe(word()), 3};
            // Filled from the highest number down to k1, then sorted by key: the comparison below
            // depends on order, and an export lists its fields by key. The numbers are multiples
            // of 0.25, 0.5 or 1.5, which a double holds exactly.
            for (std::size_t k = pick(3); k > 0; --k)
                b.fields.push_back({"k" + std::to_string(k), maybe(word()), maybe(1.5 * pick(9)), {}, maybe(word())});
            std::ranges::sort(b.fields, {}, &format::FieldRecord::key);
            for (std::size_t t = pick(3); t > 0; --t)
                b.tags.push_back({"t" + std::to_string(t), pick(2) ? "system" : "user", maybe(0.5), maybe(word()), 2});
            std::ranges::sort(b.tags, [](const auto& x, const auto& y) {
                return std::tie(x.name, x.source) < std::tie(y.name, y.source);
            });
            b.tags.erase(
                std::unique(b.tags.begin(), b.tags.end(),
                            [](const auto& x, const auto& y) { return x.name == y.name && x.source == y.source; }),
                b.tags.end());
            // The byte count of the vector and its dimensions are drawn apart, 0 to 8 each, so
            // they may disagree; both must come back as given, an empty vector included.
            for (std::size_t e = pick(3); e > 0; --e)
                b.embeddings.push_back({"m" + std::to_string(e), word(), std::vector<std::uint8_t>(pick(9), 7),
                                        static_cast<std::int64_t>(pick(9)), word(), 4});
            std::ranges::sort(b.embeddings, {}, &format::EmbeddingRecord::model_name);
            s.files.push_back(std::move(b));
        }
        // Ids begin with F or f, so this byte-wise sort can reorder them: F0001 comes before
        // f0000. The export has to list them the same way.
        std::ranges::sort(s.files, [](const auto& x, const auto& y) { return x.file.id < y.file.id; });
        // B still holds the previous round's rows for A, so an apply has to update, add and remove
        // files, also when the new snapshot is empty.
        ok(apply_to_b(s));
        EXPECT_EQ(ok(export_::export_partition(b_.db, a_.device, ExportDepth::with_embeddings, 1)), s)
            << "round " << round;
    }
    EXPECT_EQ(not_a(), before);
}

TEST_F(SnapshotApply, TwoHundredThousandFilesApplyInOneSnapshot) {
    format::PartitionSnapshot s{.seq = 1, .device = of_a(ExportDepth::files_only).device, .files = {}};
    constexpr std::size_t count = 200'000;
    s.files.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        format::FileBundle b;
        // Eight digits with leading zeros make text order equal to numeric order. path, filename,
        // indexed_at and source are filled below because the files table refuses NULL in them.
        b.file.id = fmt::format("{:08}", i);
        b.file.uri = "/f/" + b.file.id;
        b.file.path = b.file.filename = b.file.uri;
        b.file.file_type = "other";
        b.file.indexed_at = 1;
        b.file.source = "auto_scan";
        s.files.push_back(std::move(b));
    }
    EXPECT_EQ(ok(apply_to_b(s)), (apply::Applied{count, 0}));
    s.files.resize(count - 1);
    EXPECT_EQ(ok(apply_to_b(s)), (apply::Applied{count - 1, 1}));
    EXPECT_EQ(ok(export_::export_partition(b_.db, a_.device, ExportDepth::files_only, 1)).files.size(), count - 1);
}

}  // namespace
