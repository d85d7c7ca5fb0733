/*
 * Checks how the files of one device are counted into a summary and how that summary is written as
 * compact JSON. The fixture's tests add rows, then counted() opens an engine connection and has
 * summary::of() count them for this device and the given volume folders. summary::text() then
 * turns the result into text, leaving out drives from the end of the sorted list when it would
 * grow past longest_text. The last two suites go without the fixture: one builds a summary by
 * hand, the other uses a bare in-memory database with tables missing.
 */
#include "velk_terminal/velk_chat/devices_chat/summary.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "home_rows.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace summary = velk_terminal::velk_chat::devices_chat::summary;
using velk_testing::ok;

// The path component after a root names the volume: /media/ann/USB/tax.pdf belongs to "USB" and
// /run/media/ann/Backup/notes.txt to "Backup". Paths outside both roots go to the drive with the
// empty name.
const std::vector<std::filesystem::path> roots = {"/media/ann", "/run/media/ann"};

class Holdings : public ::testing::Test {
protected:
    velk_testing::HomeRows rows;

    // A row without a device counts as this device's own; with here false it belongs to the other
    // device and must stay out of every count.
    void file(const std::string& id, const std::string& path, const std::string& type, bool here = true) {
        rows.add({.id = id,
                  .path = path,
                  .file_type = type,
                  .device = here ? std::nullopt : std::optional(rows.other_device)});
    }
    void kind(const std::string& id, const std::string& key) { rows.tag(id, rows.tag_def("kind:" + key, "kind")); }
    // engine_db() gives an opener, and the second pair of brackets calls it for the connection.
    summary::Summary counted() {
        auto engine = ok(rows.engine_db()());
        return ok(summary::of(engine, rows.device, roots));
    }
};

TEST_F(Holdings, AnEmptyCatalogueIsAllNoughts) {
    // With no files there is not even an entry for the unnamed drive, so drives is an empty array.
    EXPECT_EQ(summary::text(counted()),
              R"({"v":1,"photos":0,"papers":0,"receipts":0,"ids":0,"songs":0,"places":0,"drives":[]})");
}

TEST_F(Holdings, CountsThisDevicesFilesByKindPlaceAndDrive) {
    file("a", "/home/ann/Pictures/a.jpg", "photo");
    file("b", "/home/ann/Pictures/b.jpg", "photo");
    file("c", "/media/ann/USB/DCIM/c.jpg", "photo");
    file("d", "/media/ann/USB/tax.pdf", "pdf");
    file("e", "/run/media/ann/Backup/notes.txt", "txt");
    file("f", "/media/ann/Archive/old.docx", "docx");
    file("g", "/media/ann/Archive/song.mp3", "audio");
    file("h", "/media/ann/", "other");        // the volumes folder itself
    file("i", "/media/ann//stray", "other");  // no volume name
    // The folder name is two bytes that are not valid UTF-8. Each becomes U+FFFD, written EF BF BD
    // in the expected name, because JSON text must be valid UTF-8.
    file("j", "/media/ann/\xff\xfe/x.md", "md");
    file("k", "/home/ann/Books/b.epub", "epub");
    kind("a", "receipt");
    kind("d", "receipt");
    kind("e", "id_card");
    kind("f", "invoice");
    rows.text_field("a", "place_name", "Lisbon", "geo");
    rows.text_field("b", "place_name", "Lisbon", "geo");
    rows.text_field("c", "place_name", "Porto", "geo");
    // An empty place name is no place. Lisbon, held twice, counts once, so with Porto places comes
    // to 2.
    rows.text_field("d", "place_name", "", "geo");
    // Another device's catalogue, kept here by the fleet, is not this computer's.
    file("x1", "/home/ann/x.jpg", "photo", false);
    // If this row leaked in, USB would have 3 files instead of 2; x3 would likewise add a drive
    // named "Theirs".
    file("x2", "/media/ann/USB/x.pdf", "pdf", false);
    file("x3", "/media/ann/Theirs/x.mp3", "audio", false);
    kind("x1", "receipt");
    kind("x2", "id_card");
    rows.text_field("x1", "place_name", "Madrid", "geo");

    const summary::Summary held = counted();
    // The unnamed drive's 5 are a, b and k from the home folder plus h and i, which have no volume
    // name. Receipts are a and d, and the invoice tag on f adds to neither receipts nor ids.
    EXPECT_EQ(held, (summary::Summary{.photos = 3,
                                      .papers = 3,
                                      .receipts = 2,
                                      .ids = 1,
                                      .songs = 1,
                                      .places = 2,
                                      .drives = {{"", "mac", 5},
                                                 {"Archive", "drive", 2},
                                                 {"USB", "drive", 2},
                                                 {"\xEF\xBF\xBD\xEF\xBF\xBD", "drive", 1},
                                                 {"Backup", "drive", 1}}}));
    // The text orders drives with equal counts by the bytes of their names, so "Backup" comes
    // before the name starting with EF, the reverse of the summary expected above.
    EXPECT_EQ(summary::text(held),
              R"({"v":1,"photos":3,"papers":3,"receipts":2,"ids":1,"songs":1,"places":2,"drives":[)"
              R"({"name":"","kind":"mac","files":5},{"name":"Archive","kind":"drive","files":2},)"
              R"({"name":"USB","kind":"drive","files":2},{"name":"Backup","kind":"drive","files":1},)"
              "{\"name\":\"\xEF\xBF\xBD\xEF\xBF\xBD\",\"kind\":\"drive\",\"files\":1}]}");
}

// The compact text with the first `kept` drives, as any JSON writer gives it.
std::string with_drives(const summary::Summary& held, const std::vector<summary::DriveCount>& sorted,
                        std::size_t kept) {
    // ordered_json keeps keys in the order given; plain json would sort them and the texts could
    // not match byte for byte. The caller must keep `kept` within sorted's size, as the loop does
    // not check it.
    nlohmann::ordered_json out{{"v", held.v},           {"photos", held.photos},
                               {"papers", held.papers}, {"receipts", held.receipts},
                               {"ids", held.ids},       {"songs", held.songs},
                               {"places", held.places}, {"drives", nlohmann::ordered_json::array()}};
    for (std::size_t at = 0; at < kept; ++at)
        out["drives"].push_back({{"name", sorted[at].name}, {"kind", sorted[at].kind}, {"files", sorted[at].files}});
    return out.dump();
}

TEST_F(Holdings, HundredsOfVolumesAreCutFromTheSmallestToFitTheText) {
    // Volume n holds n % 7 + 1 files, so counts tie and names decide among them.
    for (int volume = 0; volume < 400; ++volume)
        for (int n = 0; n <= volume % 7; ++n)
            file(fmt::format("v{}-{}", volume, n), fmt::format("/media/ann/volume-{:03}/f{}.txt", volume, n), "txt");
    const summary::Summary held = counted();
    // of() reports every volume; the cutting happens in text().
    ASSERT_EQ(held.drives.size(), 400u);
    std::vector<summary::DriveCount> sorted = held.drives;
    std::ranges::stable_sort(
        sorted, [](const auto& a, const auto& b) { return a.files != b.files ? a.files > b.files : a.name < b.name; });
    // Finds the largest number of drives whose text still fits. The loop relies on all 400
    // together being too long, which is what ends it.
    std::size_t fits = 0;
    while (with_drives(held, sorted, fits + 1).size() <= summary::longest_text) ++fits;
    // Guards the test itself: some drives must fit and some must be cut, or the comparison below
    // would prove little.
    ASSERT_GT(fits, 10u);
    ASSERT_LT(fits, 400u);
    const std::string written = summary::text(held);
    EXPECT_EQ(written, with_drives(held, sorted, fits));
    EXPECT_LE(written.size(), summary::longest_text);
    // Volumes 6, 13, 20 and so on hold the most files, 7 each, because 6 % 7 + 1 and 13 % 7 + 1
    // are both 7. They lead the list, in name order.
    EXPECT_NE(written.find(R"({"name":"volume-006","kind":"drive","files":7},{"name":"volume-013")"),
              std::string::npos);
}

TEST(HoldingsOverLongNames, ATextThatCannotFitKeepsNoDrive) {
    // The name alone is longer than the limit, so even one drive is too many. The counts are still
    // written, with v at its default of 1.
    summary::Summary held{.photos = 1, .drives = {{std::string(5000, 'n'), "drive", 9}}};
    EXPECT_EQ(summary::text(held),
              R"({"v":1,"photos":1,"papers":0,"receipts":0,"ids":0,"songs":0,"places":0,"drives":[]})");
}

TEST(HoldingsFailing, PlacesMayFailTheOtherCountsMayNot) {
    auto db = ok(base::sqlite::Connection::open_in_memory());
    // There is no table here that could hold place names, so places cannot be looked up and must
    // come out as 0 while photos is still counted.
    ok(
        db.execute_batch("CREATE TABLE files (id TEXT, device_id TEXT, path TEXT, file_type TEXT, size_bytes INTEGER);"
                         "CREATE TABLE tag_defs (id INTEGER PRIMARY KEY, name TEXT, family TEXT);"
                         "CREATE TABLE file_tags (file_id TEXT, tag_id INTEGER);"
                         "INSERT INTO files VALUES ('a', 'dev', '/home/ann/a.jpg', 'photo', 1);"));
    const auto held = ok(summary::of(db, "dev", roots));
    EXPECT_EQ(held.photos, 1u);
    EXPECT_EQ(held.places, 0u);
    // Receipts and ids depend on the tags, so without this table the whole summary is an error
    // that carries SQLite's message.
    ok(db.execute_batch("DROP TABLE tag_defs"));
    auto refused = summary::of(db, "dev", roots);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("no such table: tag_defs"), std::string::npos) << refused.error().message;
}

}  // namespace
