/*
 * Checks the parts that the cloud copies share: turning names into path components, percent
 * escapes, the never-read filter, the places of mirrors and held copies, the manifest, the page
 * guard and the pass itself. Most tests are tables of input and result. The pass tests work on a
 * temporary folder, where write, current and hold act on files and finish saves the manifest that
 * the next Pass object reads.
 */
#include "korvex/connectors/mirror.hpp"

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace connectors = korvex::connectors;
namespace fs = std::filesystem;
using Paths = std::vector<fs::path>;
using velk_testing::ok;

TEST(DriveNames, CloudNamesBecomeOneSafeComponent) {
    // The outer spaces go first, then the leading dots, and spaces are not trimmed again: "
    // ..hidden  " becomes "hidden", but ". x" keeps its inner space as " x". Separators, colons
    // and control characters become underscores. Whatever ends up empty is named "untitled", so a
    // component is never blank; wide and non-breaking spaces count as spaces here.
    const struct {
        const char* name;
        const char* safe;
    } cases[] = {
        {"Q3/Q4: plan\\draft", "Q3_Q4_ plan_draft"},
        {"a/b", "a_b"},
        {"  ..hidden  ", "hidden"},
        {" .. ", "untitled"},
        {".hidden", "hidden"},
        {". x", " x"},
        {"...", "untitled"},
        {"", "untitled"},
        {"tab\there\x7f", "tab_here_"},
        {"line\nfeed\x1b", "line_feed_"},
        {"\u00a0 \u3000", "untitled"},
        {"报告 2024.docx", "报告 2024.docx"},
        {"Notes.txt (a/../b)", "Notes.txt (a_.._b)"},
    };
    for (const auto& c : cases) EXPECT_EQ(connectors::safe_name(c.name), c.safe) << c.name;
    // Empty segments from leading, doubled or trailing slashes are dropped and do not become
    // "untitled".
    EXPECT_EQ(connectors::safe_relative_path("/Team//Reports/Q3/"), fs::path("Team/Reports/Q3"));
    EXPECT_EQ(connectors::safe_relative_path("//"), fs::path());
    // Splitting comes before decoding, so an encoded slash turns into an underscore inside its
    // component and does not start a new one.
    EXPECT_EQ(connectors::safe_relative_path("/Team%20Plans/a%2Fb", connectors::Segments::percent_encoded),
              fs::path("Team Plans/a_b"));
}

TEST(DriveNames, PercentEscapesBothWays) {
    // Broken or cut-off escapes stay as they are, a plus sign is not a space, and a byte that is
    // not valid UTF-8 becomes the replacement character.
    const struct {
        const char* text;
        const char* decoded;
    } cases[] = {
        {"%c3%a9", "é"}, {"%zz", "%zz"}, {"x%4", "x%4"}, {"%ff", "\uFFFD"}, {"a+b", "a+b"}, {"%41%2f", "A/"},
    };
    for (const auto& c : cases) EXPECT_EQ(connectors::percent_decoded(c.text), c.decoded) << c.text;
    // Letters, digits and the four marks - . _ ~ stay; other bytes are written as uppercase hex,
    // so é, two bytes in UTF-8, gives two escapes.
    EXPECT_EQ(connectors::percent_encoded("a/b?c=d&e#..~_-."), "a%2Fb%3Fc%3Dd%26e%23..~_-.");
    EXPECT_EQ(connectors::percent_encoded("é "), "%C3%A9%20");
}

TEST(DriveNeverRead, EntriesWithTheCopysPrefixAndFolderLinksAreKept) {
    const std::vector<std::string> entries = {
        " m365:/HR//Pay/ ",
        "M365:Other",
        "m365:HR/  /x",
        "m365:///",
        "drive:My Drive/HR",
        "https://drive.google.com/drive/u/0/folders/1AbC_d-9?usp=sharing",
        "https://drive.google.com/drive/folders/XyZ#x",
        "https://drive.google.com/file/d/123/view",
        "/srv/hr",
    };
    const auto m365 = connectors::NeverRead::from_team_as(entries, "m365:");
    EXPECT_EQ(m365.places, (Paths{"HR/Pay", "HR/untitled/x"}));
    EXPECT_EQ(m365.folders, (std::vector<std::string>{"1AbC_d-9", "XyZ"}));
    EXPECT_EQ(connectors::NeverRead::from_team(entries).places, Paths{"My Drive/HR"});
}

TEST(DriveNeverRead, PlacesHoldWholeComponentsAndFoldersTheirDescendants) {
    const auto filter = connectors::NeverRead::from_team(
        {" drive:My Drive//HR/ ", "https://drive.google.com/drive/folders/abc123?usp=sharing"});
    // A chain of 70 folders under abc123: f0 is its child, f69 the deepest.
    std::map<std::string, std::string> parent_of{{"f0", "abc123"}};
    // The fN folder has N + 1 ancestors up to abc123: for f63 they are f62 down to f0, which is
    // 63, and then abc123 as the 64th. That is the last step of the walk, so f64 is not held.
    for (int i = 1; i < 70; ++i) parent_of["f" + std::to_string(i)] = "f" + std::to_string(i - 1);
    parent_of["loose"] = "elsewhere";
    const struct {
        const char* name;
        std::string id;
        fs::path relative;
        std::map<std::string, std::string> parents;
        bool held;
    } cases[] = {
        {"the place itself", "x", "My Drive/HR", {}, true},
        {"below the place", "x", "My Drive/HR/x.pdf", {}, true},
        {"a longer name is not below", "x", "My Drive/HRX/x.pdf", {}, false},
        {"the folder by its own id, no map", "abc123", "My Drive/a", {}, true},
        {"another id, no map", "f0", "My Drive/a", {}, false},
        {"a child of the folder", "f0", "My Drive/a", parent_of, true},
        {"64 ancestors up", "f63", "My Drive/a", parent_of, true},
        {"65 ancestors up is past the walk", "f64", "My Drive/a", parent_of, false},
        {"a parent not listed", "loose", "My Drive/a", parent_of, false},
    };
    // An item is held when its path lies at or below a place, compared by whole components so that
    // HRX does not match HR, or when its id or an ancestor's id is a listed folder. Without a
    // parent map only the item's own id can match.
    for (const auto& c : cases) EXPECT_EQ(filter.holds(c.id, c.relative, c.parents), c.held) << c.name;
}

TEST(DriveMirrors, RootsHeldFoldersAndNeverReadPlacesInEachDomainsCopies) {
    EXPECT_EQ(connectors::mirror_root("/data/team-drives", "acme.example", "feishu"),
              "/data/team-drives/acme.example/Feishu");
    // A kind that is not known falls back to the Google Drive folder.
    EXPECT_EQ(connectors::mirror_root("/d", "work", "dropbox"), "/d/work/Google Drive");
    // Held copies sit beside the root and not inside it, so a reader of the root does not come
    // across them.
    EXPECT_EQ(connectors::held_root("/d/team-drives/work/Google Drive"), "/d/team-drives/work/.held/Google Drive");
    EXPECT_EQ(connectors::held_root("Feishu"), "Feishu/.held/Feishu");
    // The result goes domain by domain, with Google Drive before Feishu, whatever the order of the
    // entries. An entry without a copy's prefix, such as "/srv", adds nothing.
    EXPECT_EQ(connectors::never_read_in_mirrors({"feishu:HR", "drive:My Drive/Pay", "/srv"},
                                                {"acme.example", "acme.test"}, "/d"),
              (Paths{"/d/acme.example/Google Drive/My Drive/Pay", "/d/acme.example/Feishu/HR",
                     "/d/acme.test/Google Drive/My Drive/Pay", "/d/acme.test/Feishu/HR"}));
}

TEST(DriveManifest, ReadsOnlyItsOwnShapeAndWritesItInKeyOrder) {
    // Each entry must be exactly two texts, the version and the path. One wrong entry refuses the
    // whole manifest.
    const struct {
        const char* name;
        const char* text;
    } refused[] = {
        {"not JSON", "{\"files\": "},
        {"no files", "{}"},
        {"files not an object", "{\"files\": []}"},
        {"one text only", "{\"files\": {\"a\": [\"v\"]}}"},
        {"three texts", "{\"files\": {\"a\": [\"v\", \"p\", \"x\"]}}"},
        {"a number for the path", "{\"files\": {\"a\": [\"v\", 1]}}"},
        {"an array at the top", "[1]"},
    };
    for (const auto& c : refused) EXPECT_FALSE(connectors::Manifest::from_json(c.text)) << c.name;
    // Unknown members such as "other" are accepted on reading and are gone when the manifest is
    // written again.
    const auto read = ok(connectors::Manifest::from_json(
        R"({"files": {"b": ["2", "My Drive/b.txt"], "a": ["1", "My Drive/a.txt"]}, "other": 1})"));
    EXPECT_EQ(read.files.size(), 2u);
    EXPECT_EQ(read.to_json(),
              "{\n  \"files\": {\n    \"a\": [\n      \"1\",\n      \"My Drive/a.txt\"\n    ],\n"
              "    \"b\": [\n      \"2\",\n      \"My Drive/b.txt\"\n    ]\n  }\n}");
}

TEST(DrivePages, AListingEndsAtItsThousandthPageOrARepeatedToken) {
    // stop_before is asked after each page with the token of the next one. All tokens differ here,
    // so only the count can end it: the thousandth call returns the message, and a page 1001 is
    // not fetched.
    connectors::PageGuard endless("the list");
    std::optional<std::string> stop;
    std::size_t pages = 0;
    while (!stop) stop = endless.stop_before("t" + std::to_string(++pages));
    EXPECT_EQ(pages, 1000u);
    EXPECT_EQ(*stop, "the list: stopped after 1000 pages");

    connectors::PageGuard repeating("the list");
    EXPECT_FALSE(repeating.stop_before("a"));
    EXPECT_FALSE(repeating.stop_before("b"));
    // The token "a" is not the one just before, so the guard must remember all earlier tokens to
    // catch a longer loop.
    EXPECT_EQ(repeating.stop_before("a"), "the list: the same page came again; stopped there");
}

class DrivePass : public ::testing::Test {
protected:
    velk_testing::TempFiles temp;
    // The root lies several levels down, so that the held folder beside it and the path that tries
    // to leave it both stay within the temporary folder. It does not exist until a pass makes it.
    fs::path root = temp.temp.path() / "team-drives" / "work" / "Google Drive";
};

TEST_F(DrivePass, WritesThroughAPartFileAndNeverOutsideTheRoot) {
    connectors::Pass pass(root);
    // The arguments are the manifest key, the version, the path under the root, and a function
    // that fills the part file it is given.
    pass.write("k", "v1", "My Drive/a.txt", connectors::bytes_of("hello"));
    pass.write("bad", "v1", "../outside.txt", connectors::bytes_of("no"));
    // Leaves half a file and then fails. The listing of My Drive below shows that neither b.txt
    // nor its part file remains.
    pass.write("failing", "v1", "My Drive/b.txt", [](const fs::path& part) -> std::expected<void, std::string> {
        (void)base::write_file_atomic(part, "half");
        return std::unexpected("the connection broke");
    });
    const auto mirrored = ok(pass.finish());
    EXPECT_EQ(mirrored.written, 1u);
    EXPECT_EQ(mirrored.failed, (std::vector<std::string>{"../outside.txt: leaves the copy's folder; not copied",
                                                         "My Drive/b.txt: the connection broke"}));
    EXPECT_EQ(ok(base::read_file(root / "My Drive/a.txt", 100)), "hello");
    EXPECT_EQ(velk_testing::names_in(root / "My Drive"), std::vector<std::string>{"a.txt"});
    EXPECT_FALSE(fs::exists(root.parent_path() / "outside.txt"));

    // A new Pass reads the manifest that finish saved. An entry is current only if version and
    // path both match and the file is still on disk.
    connectors::Pass again(root);
    EXPECT_TRUE(again.current("k", "v1", "My Drive/a.txt"));
    EXPECT_FALSE(again.current("k", "v2", "My Drive/a.txt"));
    EXPECT_FALSE(again.current("k", "v1", "My Drive/moved/a.txt"));
    fs::remove(root / "My Drive/a.txt");
    EXPECT_FALSE(again.current("k", "v1", "My Drive/a.txt"));
}

TEST_F(DrivePass, AHeldCopyMovesAsideAndLeavesTheManifest) {
    {
        // The first pass ends with its scope, so the one below starts from the saved manifest as a
        // separate run would.
        connectors::Pass pass(root);
        pass.write("k", "v1", "My Drive/HR/pay.txt", connectors::bytes_of("pay"));
        ok(pass.finish());
    }
    connectors::Pass pass(root);
    pass.hold("k", "My Drive/HR/pay.txt");
    // An item that was never copied still counts as held, though there is no file to move.
    pass.hold("never-copied", "My Drive/HR/other.txt");
    const auto mirrored = ok(pass.finish());
    EXPECT_EQ(mirrored.held, 2u);
    EXPECT_FALSE(fs::exists(root / "My Drive/HR/pay.txt"));
    EXPECT_EQ(ok(base::read_file(connectors::held_root(root) / "My Drive/HR/pay.txt", 100)), "pay");
    // The entry leaves the manifest with its file, so if the item is allowed again later it is
    // copied afresh.
    EXPECT_EQ(ok(base::read_file(root / connectors::manifest_name, 1000)), "{\n  \"files\": {}\n}");
}

}  // namespace
