/*
 * Checks the Google Drive copy in layers: how file records parse, how an item is classed and where
 * it lands, and then whole passes over an in-memory table of answers and a temporary folder. The
 * fixture serves a listing of drives, a listing of files and the content addresses, and pass()
 * runs the mirror over them. State carries from one pass to the next through the copied files and
 * the manifest under root, so the order of passes within a test matters. Between passes a test
 * changes an answer or a file on disk and checks what the next pass makes of it.
 */
#include "korvex/connectors/drive.hpp"

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "memory_fetch.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace connectors = korvex::connectors;
namespace drive = korvex::connectors::drive;
namespace fs = std::filesystem;
using nlohmann::json;
using velk_testing::ok;

constexpr const char* base = "https://www.googleapis.com/drive/v3";
// MemoryFetch looks addresses up by exact text, so both listing addresses must match the
// connector's requests character for character. A parameter added or reordered there turns into a
// 404 here.
const std::string drives_url = std::string(base) + "/drives?pageSize=100";
const std::string files_url =
    std::string(base) +
    "/files?corpora=allDrives&includeItemsFromAllDrives=true&supportsAllDrives=true&pageSize=1000&q=trashed%3Dfalse"
    "&fields=nextPageToken,files(id,name,mimeType,parents,driveId,modifiedTime,size,trashed)";

json file(std::string id, std::string name, std::string parent, std::string type = "text/plain",
          std::string modified = "2026-01-01T00:00:00Z") {
    // The braces around parent make a JSON array of one text, the shape in which the connector
    // reads parents. No size is set, so these records leave the size unstated.
    return {{"id", id}, {"name", name}, {"mimeType", type}, {"parents", {parent}}, {"modifiedTime", modified}};
}
json folder(std::string id, std::string name, std::string parent) {
    return file(id, name, parent, "application/vnd.google-apps.folder");
}

TEST(DriveRecords, ItemsReadOnlyWithTheRightTypes) {
    // An optional member may be null, as driveId shows, but a required text may not. A size counts
    // only as text: Drive sends 64-bit integers as JSON strings, so the number 512 is refused
    // while "512" reads.
    const struct {
        const char* name;
        json value;
        bool reads;
    } cases[] = {
        {"the three required texts", {{"id", "a"}, {"name", "n"}, {"mimeType", "t"}}, true},
        {"size as text", {{"id", "a"}, {"name", "n"}, {"mimeType", "t"}, {"size", "512"}}, true},
        {"size as a number", {{"id", "a"}, {"name", "n"}, {"mimeType", "t"}, {"size", 512}}, false},
        {"no mimeType", {{"id", "a"}, {"name", "n"}}, false},
        {"a null name", {{"id", "a"}, {"name", nullptr}, {"mimeType", "t"}}, false},
        {"driveId null", {{"id", "a"}, {"name", "n"}, {"mimeType", "t"}, {"driveId", nullptr}}, true},
        {"a parent that is a number", {{"id", "a"}, {"name", "n"}, {"mimeType", "t"}, {"parents", {1}}}, false},
        {"trashed as text", {{"id", "a"}, {"name", "n"}, {"mimeType", "t"}, {"trashed", "yes"}}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(drive::item_from_json(c.value).has_value(), c.reads) << c.name;
    // One bad element fails the whole page: the first file is complete, but the second lacks a
    // mimeType. The error has to name the struct that did not read, so that the cause can be
    // found.
    const auto page = drive::Page::from_json({{"files", {file("a", "n", "p"), {{"id", "b"}, {"name", "m"}}}}});
    ASSERT_FALSE(page);
    EXPECT_NE(page.error().find("struct Item"), std::string::npos) << page.error();
}

TEST(DriveRecords, TheWayOfAnItemFollowsItsTypeAndStatedSize) {
    using Kind = drive::Way::Kind;
    // The size limit is inclusive: 52428800 is 50 * 1024 * 1024 and still downloads, while one
    // byte more is skipped. A leading plus sign is accepted, so "+52428801" is skipped too. Text
    // that gives no usable number ("12x", "-5", "+", or digits too many for an integer) counts as
    // no stated size, and the download is tried. Forms and shortcuts are skipped whatever their
    // size, and a trashed item is skipped even though its type would download.
    const struct {
        const char* type;
        std::optional<std::string> size;
        bool trashed;
        Kind kind;
    } cases[] = {
        {"application/vnd.google-apps.folder", std::nullopt, false, Kind::folder},
        {"application/vnd.google-apps.document", std::nullopt, false, Kind::exported},
        {"application/vnd.google-apps.spreadsheet", std::nullopt, false, Kind::exported},
        {"application/vnd.google-apps.form", std::nullopt, false, Kind::skip},
        {"application/vnd.google-apps.shortcut", std::nullopt, false, Kind::skip},
        {"application/pdf", "52428800", false, Kind::download},
        {"application/pdf", "52428801", false, Kind::skip},
        {"application/pdf", "+52428801", false, Kind::skip},
        {"application/pdf", "12x", false, Kind::download},
        {"application/pdf", "-5", false, Kind::download},
        {"application/pdf", "+", false, Kind::download},
        {"application/pdf", "99999999999999999999999", false, Kind::download},
        {"application/pdf", std::nullopt, true, Kind::skip},
    };
    for (const auto& c : cases) {
        const drive::Item item{.id = "i", .name = "n", .mime_type = c.type, .size = c.size, .trashed = c.trashed};
        EXPECT_EQ(drive::way_of(item).kind, c.kind) << c.type << " " << c.size.value_or("-");
    }
}

TEST(DrivePaths, FoldersChainUpAndClashesKeepApartSafely) {
    // Parents are followed by id: d1 leads to f, and f leads to "root", which is not an item and
    // so ends the chain at My Drive. The ids and names hold separators on purpose, because both
    // can end up in a path.
    const std::vector<drive::Item> items = {
        {.id = "f", .name = "Plans", .mime_type = "application/vnd.google-apps.folder", .parents = {"root"}},
        {.id = "d1", .name = "Budget", .mime_type = "application/vnd.google-apps.spreadsheet", .parents = {"f"}},
        {.id = "x1", .name = "a/b", .mime_type = "text/plain", .parents = {"f"}},
        {.id = "../../x2", .name = "a:b", .mime_type = "text/plain", .parents = {"f"}},
        {.id = "s1", .name = "Q3", .mime_type = "text/plain", .parents = {"sd"}, .drive_id = "sd"},
        {.id = "s2", .name = "Q4", .mime_type = "text/plain", .parents = {"sd"}, .drive_id = "unknown/drive"},
    };
    const auto paths = drive::paths(items, {{"sd", "Sales: EU"}});
    EXPECT_EQ(paths.at("f"), fs::path("My Drive/Plans"));
    // A spreadsheet is exported, so its path gains the extension of the exported format.
    EXPECT_EQ(paths.at("d1"), fs::path("My Drive/Plans/Budget.csv"));
    EXPECT_EQ(paths.at("x1"), fs::path("My Drive/Plans/a_b"));
    // "a/b" and "a:b" both become a_b in the same folder. The first keeps the name and the later
    // one gets its id in brackets, with the id's slashes replaced as well, so "../../x2" cannot
    // add path components.
    EXPECT_EQ(paths.at("../../x2"), fs::path("My Drive/Plans/a_b (.._.._x2)"));
    EXPECT_EQ(paths.at("s1"), fs::path("Sales_ EU/Q3"));
    // A drive id missing from the name map stands in for the drive's name, after the same
    // replacement of separators.
    EXPECT_EQ(paths.at("s2"), fs::path("unknown_drive/Q4"));
}

class DriveMirror : public ::testing::Test {
protected:
    void SetUp() override {
        fetch.serve(drives_url, json{{"drives", json::array()}}.dump());
        // The listing is kept as a member so that a test can add a page token and serve it again.
        // It gives three files to copy and one folder, which adds to paths but is not counted as
        // written.
        listing = {{"files",
                    {folder("hr", "HR", "root"), file("pay", "pay.txt", "hr"), file("n?1", "notes.txt", "root"),
                     file("doc", "Plan", "root", "application/vnd.google-apps.document")}}};
        fetch.serve(files_url, listing.dump());
        fetch.serve(std::string(base) + "/files/pay?alt=media&supportsAllDrives=true", "salaries");
        // The id "n?1" must be percent-encoded in the address; unencoded, its question mark would
        // start the query and the lookup would miss.
        fetch.serve(std::string(base) + "/files/n%3F1?alt=media&supportsAllDrives=true", "notes");
        fetch.serve(std::string(base) + "/files/doc/export?mimeType=text%2Fplain", "the plan");
    }
    // Each call is a complete pass over the same root, with its own filter built from the team's
    // entries.
    std::expected<connectors::Mirrored, std::string> pass(const std::vector<std::string>& never_read = {}) {
        return drive::mirror_except(fetch, base, root, connectors::NeverRead::from_team(never_read));
    }

    korvex_testing::MemoryFetch fetch;
    json listing;
    velk_testing::TempFiles temp;
    // Members are initialised in the order they are declared, so temp has to stand above root.
    fs::path root = temp.temp.path() / "Google Drive";
};

TEST_F(DriveMirror, CopiesOnceThenFindsEverythingUnchanged) {
    const auto first = ok(pass());
    EXPECT_EQ(first.written, 3u);
    EXPECT_EQ(first.failed, std::vector<std::string>{});
    EXPECT_EQ(ok(base::read_file(root / "My Drive/HR/pay.txt", 100)), "salaries");
    EXPECT_EQ(ok(base::read_file(root / "My Drive/Plan.txt", 100)), "the plan");
    // The count so far is kept, because asked grows over all the passes of a test.
    const std::size_t asked = fetch.asked.size();

    const auto second = ok(pass());
    EXPECT_EQ(second.written, 0u);
    EXPECT_EQ(second.unchanged, 3u);
    EXPECT_EQ(fetch.asked.size() - asked, 2u) << "only the two listings";

    // The manifest still lists this file with the same modified time, so only the missing file on
    // disk can cause the new download.
    fs::remove(root / "My Drive/notes.txt");
    EXPECT_EQ(ok(pass()).written, 1u);
}

TEST_F(DriveMirror, ANeverReadFolderLinkHoldsItsFilesAndMovesEarlierCopiesAside) {
    ok(pass());
    // The last part of the link is the folder's id, hr. Its one file is held, and the other two
    // stay unchanged.
    const auto held = ok(pass({"https://drive.google.com/drive/folders/hr"}));
    EXPECT_EQ(held.held, 1u);
    EXPECT_EQ(held.unchanged, 2u);
    EXPECT_FALSE(fs::exists(root / "My Drive/HR/pay.txt"));
    EXPECT_TRUE(fs::exists(connectors::held_root(root) / "My Drive/HR/pay.txt"));
    // The same folder named by its path holds the file again, and it counts as held although no
    // copy is left under root to move.
    EXPECT_EQ(ok(pass({"drive:My Drive/HR"})).held, 1u);
}

TEST_F(DriveMirror, FailuresOfOneFileAListingOrTheManifest) {
    fetch.refuse(std::string(base) + "/files/pay?alt=media&supportsAllDrives=true", "503 Service Unavailable");
    const auto one_failed = ok(pass());
    EXPECT_EQ(one_failed.written, 2u);
    EXPECT_EQ(one_failed.failed, std::vector<std::string>{"My Drive/HR/pay.txt: 503 Service Unavailable"});

    // This is valid JSON of the wrong shape. It is treated like an empty manifest and does not end
    // the pass; two files are written rather than three because pay is still refused.
    ok(base::write_file_atomic(root / connectors::manifest_name, "[\"not a manifest\"]"));
    EXPECT_EQ(ok(pass()).written, 2u) << "everything is fetched again";

    // A failed files listing ends the run with an error before the root folder is made, unlike the
    // failure of a single file above.
    const fs::path other_root = temp.temp.path() / "other";
    fetch.refuse(files_url, "401 Unauthorized");
    EXPECT_EQ(drive::mirror_except(fetch, base, other_root, {}).error(), "401 Unauthorized");
    EXPECT_FALSE(fs::exists(other_root));
    // An answer that arrives but does not parse is reported with its address in front, so the test
    // compares only that prefix and leaves the parser's wording open.
    fetch.serve(files_url, "{\"files\": 3}");
    EXPECT_EQ(drive::mirror_except(fetch, base, other_root, {}).error().substr(0, files_url.size() + 2),
              files_url + ": ");
}

TEST_F(DriveMirror, ARepeatedPageTokenEndsTheListingWithAFailureLine) {
    // The first page hands out the token, the second page hands out the same one, and there the
    // listing stops. The token holds & and =, which must be encoded, or they would read as further
    // parameters.
    listing["nextPageToken"] = "again&x=1";
    fetch.serve(files_url, listing.dump());
    fetch.serve(files_url + "&pageToken=again%26x%3D1", listing.dump());
    const auto mirrored = ok(pass());
    // The repeat gives a line in failed, not an error, so the files listed up to then are still
    // copied.
    EXPECT_EQ(mirrored.failed, std::vector<std::string>{"the file list: the same page came again; stopped there"});
    EXPECT_EQ(fetch.asked_with("pageToken="), 1u);
}

}  // namespace
