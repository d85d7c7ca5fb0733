/*
 * Checks how the address of a file inside an archive is built, taken apart, placed and classified,
 * then how the rows of such members are found and forgotten. The string tests are tables of inputs
 * and expected results and touch no database. The fixture test adds rows through the shared
 * helpers and reads back which are left, and the last test uses a database without tables.
 */
#include "korvex/db/archive_members.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "velk_testing/engine_rows.hpp"

namespace {

namespace members = korvex::db::archive_members;
using korvex_testing::ok;
using members::Parts;

TEST(ArchiveMembersTest, AddressesSplitAtTheFirstSeparatorAfterAnArchiveName) {
    EXPECT_EQ(members::address("/a/x.zip", "report.pdf"), "archive:///a/x.zip!/report.pdf");
    // The byte FF is not valid UTF-8 and becomes U+FFFD (EF BF BD), so the address is still valid
    // text.
    EXPECT_EQ(members::address("/a/\xff.zip", "r.pdf"), "archive:///a/\xef\xbf\xbd.zip!/r.pdf");

    struct Case {
        std::string address;
        std::optional<Parts> parts;
    };
    // In /a/b!/c.zip!/d.pdf the first "!/" follows "/a/b", which is no archive name, so the split
    // waits for the one after "c.zip". Capitals are accepted in the archive's suffix but not in
    // the scheme.
    const std::vector<Case> cases = {
        {"archive:///a/x.zip!/docs/report.pdf", Parts{"/a/x.zip", "docs/report.pdf"}},
        {"archive:///a/b!/c.zip!/d.pdf", Parts{"/a/b!/c.zip", "d.pdf"}},
        {"archive:///a/X.TAR.GZ!/d.pdf", Parts{"/a/X.TAR.GZ", "d.pdf"}},
        {"archive:///a/x.zip!/", std::nullopt},
        {"archive:///a/x.pdf!/d.pdf", std::nullopt},
        {"archive:///a/zip!/d.pdf", std::nullopt},
        {"/a/x.zip", std::nullopt},
        {"ARCHIVE:///a/x.zip!/d.pdf", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(members::parts(c.address), c.parts) << c.address;
}

TEST(ArchiveMembersTest, PlacesAndDocumentKinds) {
    struct Place {
        std::string address;
        std::string place;
        std::string revealed;
    };
    // A member cannot be shown on disk by itself, so both answers are the archive that holds it.
    const std::vector<Place> places = {
        {"/a/b/c.txt", "/a/b", "/a/b/c.txt"},
        {"archive:///a/x.zip!/d/e.pdf", "/a/x.zip", "/a/x.zip"},
        {"c.txt", "", "c.txt"},
        {"/", "/", "/"},
    };
    for (const auto& p : places) {
        EXPECT_EQ(members::place_of(p.address), p.place) << p.address;
        EXPECT_EQ(members::revealed(p.address), p.revealed) << p.address;
    }

    EXPECT_EQ(members::document_kind("Report.PDF"), "pdf");
    EXPECT_EQ(members::document_kind("a.b.AZW3"), "azw3");
    for (std::string_view none : {"notes.txt", "ends-in-dot.", "no-dot", "pdf"}) {
        EXPECT_EQ(members::document_kind(none), std::nullopt) << none;
    }
}

class ArchiveMembersDbTest : public ::testing::Test, protected korvex_testing::EngineRows {};

TEST_F(ArchiveMembersDbTest, ForgettingAnArchiveDeletesOnlyItsMembersOnThisDevice) {
    const std::string inner = file(members::address("/a/X.ZIP", "deep/in.pdf"));
    content(inner, "innerword");
    const std::string top = file(members::address("/a/X.ZIP", "top.pdf"));
    // The next three are near misses: a longer archive name, one differing in case, and the same
    // address on another device.
    const std::string longer = file(members::address("/a/X.ZIP0", "n.pdf"));
    const std::string lower = file(members::address("/a/x.zip", "n.pdf"));
    const std::string theirs = file(members::address("/a/X.ZIP", "top.pdf"), 1, 1, other_device, "theirs");

    EXPECT_EQ(ok(members::member_id(db, "/a/X.ZIP", "top.pdf")), top);
    EXPECT_EQ(ok(members::member_id(db, "/a/X.ZIP", "never.pdf")), std::nullopt);
    EXPECT_EQ(ok(members::forget_members(db, "/a/X.ZIP")), 2u);
    EXPECT_EQ(fts_hits("innerword"), 0);
    EXPECT_EQ(ok(db.query_all<std::string>("SELECT id FROM files ORDER BY id")),
              (std::vector<std::string>{longer, lower, theirs}));
}

TEST(ArchiveMembersNoDbTest, APathThatNamesNoArchiveIsForgottenWithoutAQuery) {
    // No tables at all: any query would fail.
    auto empty = ok(base::sqlite::Connection::open_in_memory());
    EXPECT_EQ(ok(members::forget_members(empty, "/a/notes.txt")), 0u);
    EXPECT_EQ(ok(members::read_again_archives_naming(empty, "notes.txt")), 0u);
    // The same database fails once the path names an archive, so the zeros above came without a
    // query.
    EXPECT_FALSE(members::forget_members(empty, "/a/x.zip").has_value());
}

}  // namespace
