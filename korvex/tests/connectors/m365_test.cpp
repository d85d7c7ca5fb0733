/*
 * Checks the Microsoft 365 copy, first the reading of single drive items and their parent paths,
 * then whole passes. A pass looks up the user's own drive, searches the sites, lists each site's
 * libraries and reads every drive through its delta listing, following next links. The fixture
 * serves one small tenant with awkward cases: two files of one name, sizes at and over the cap, a
 * deleted item, and a library that repeats the own drive. Copies land under OneDrive or under the
 * site and library names.
 */
#include "korvex/connectors/m365.hpp"

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "memory_fetch.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace connectors = korvex::connectors;
namespace m365 = korvex::connectors::m365;
namespace fs = std::filesystem;
using nlohmann::json;
using velk_testing::ok;

const std::string base = "https://graph.microsoft.com/v1.0";

// The empty file object is what marks the item as a file; its presence counts, not its contents.
json item(std::string id, std::string name, std::string parent_path, std::optional<std::uint64_t> size = 5) {
    json value{{"id", id},
               {"name", name},
               {"file", json::object()},
               {"lastModifiedDateTime", "2026-01-01T00:00:00Z"},
               {"parentReference", {{"path", parent_path}}}};
    if (size) value["size"] = *size;
    return value;
}

// Works on its own copy and returns it, so an item can be altered inside a listing literal.
json with(json value, const char* key, json member) {
    value[key] = std::move(member);
    return value;
}

TEST(M365Items, ElementsThatAreNotItemsAreDropped) {
    // Only id is required, but a member that is present must have the right type: sizes are whole
    // and not negative, and names are texts. An element that fails gives no item and does not fail
    // the listing around it.
    const struct {
        const char* name;
        json value;
        bool reads;
    } cases[] = {
        {"a file", item("a", "n", "/drive/root:"), true},
        {"no id", {{"name", "n"}}, false},
        {"a numeric id", {{"id", 3}}, false},
        {"a null name", {{"id", "a"}, {"name", nullptr}}, false},
        {"a negative size", {{"id", "a"}, {"size", -5}}, false},
        {"a fractional size", {{"id", "a"}, {"size", 1.5}}, false},
        {"a path that is a number", {{"id", "a"}, {"parentReference", {{"path", 3}}}}, false},
        {"not an object", json::array(), false},
    };
    for (const auto& c : cases) EXPECT_EQ(m365::item_of(c.value).has_value(), c.reads) << c.name;
    // A null file member reads the same as an absent one, so the item is kept but is not a file.
    const auto null_file = m365::item_of({{"id", "a"}, {"file", nullptr}});
    EXPECT_FALSE(null_file->file);
}

TEST(M365Items, ParentPathsBecomeSafeComponents) {
    // The part after "root:" is split at its slashes before the escapes are decoded. So
    // "..%2F..%2Fetc" stays one component: it decodes to "../../etc", the slashes become
    // underscores, and the leading dots go, which leaves "_.._etc". "%2e%2e" decodes to two dots,
    // and with nothing left it becomes "untitled".
    const struct {
        const char* path;
        const char* relative;
    } cases[] = {
        {"/drive/root:/Team%20Plans/Q1", "Team Plans/Q1"},
        {"/drive/root:", ""},
        {"/drives/x/items/y", ""},
        {"/drive/root:/..%2F..%2Fetc/%2e%2e", "_.._etc/untitled"},
    };
    for (const auto& c : cases) {
        auto parsed = m365::item_of(item("a", "n", c.path));
        EXPECT_EQ(m365::rel_of(*parsed), fs::path(c.relative)) << c.path;
    }
    // An item without a parent path gives nullopt, which differs from the empty path of an item at
    // the top of its drive.
    EXPECT_EQ(m365::rel_of(*m365::item_of({{"id", "a"}})), std::nullopt);
}

class M365Mirror : public ::testing::Test {
protected:
    void SetUp() override {
        fetch.serve(base + "/me/drive", json{{"id", "me"}}.dump());
        // The second site has a null name. No libraries are served for it, and the passes still
        // expect no failure line.
        fetch.serve(base + "/sites?search=*",
                    json{{"value", {{{"id", "s,1"}, {"displayName", "Sales"}}, {{"id", "s2"}, {"displayName", nullptr}}}}}
                        .dump());
        // The comma in the site id has to be encoded in the address. The second library has the id
        // of the own drive, so it must not be copied again under the site.
        fetch.serve(base + "/sites/s%2C1/drives",
                    json{{"value", {{{"id", "lib"}, {"name", "Documents"}}, {{"id", "me"}, {"name", "Again"}}}}}.dump());
        // Of these entries p, p2 and edge are to be copied. The root entry is not a file, big is
        // one byte over the cap, edge is exactly at it, and gone is marked as deleted.
        fetch.serve(base + "/drives/me/root/delta",
                    json{{"value",
                          {{{"id", "r"}, {"root", json::object()}, {"parentReference", nullptr}},
                           item("p", "plan.xlsx", "/drive/root:/Team%20Plans/Q1"),
                           item("p2", "plan.xlsx", "/drive/root:/Team%20Plans/Q1"),
                           item("big", "big.bin", "/drive/root:", connectors::size_cap + 1),
                           item("edge", "edge.bin", "/drive/root:", connectors::size_cap),
                           with(item("gone", "gone.txt", "/drive/root:"), "deleted", json::object())}},
                         {"@odata.nextLink", base + "/drives/me/root/delta?token=2"}}
                        .dump());
        fetch.serve(base + "/drives/me/root/delta?token=2",
                    json{{"value", {item("hr", "pay.txt", "/drive/root:/HR")}}}.dump());
        fetch.serve(base + "/drives/lib/root/delta", json{{"value", {item("../x", "q.txt", "/drive/root:")}}}.dump());
        // Each content is the item's own id, so the text of a copied file tells which item landed
        // there.
        for (const char* id : {"p", "p2", "hr", "edge"}) fetch.serve(base + "/drives/me/items/" + id + "/content", id);
        fetch.serve(base + "/drives/lib/items/..%2Fx/content", "q");
    }
    std::expected<connectors::Mirrored, std::string> pass(const std::vector<std::string>& never_read = {}) {
        return m365::mirror_except(fetch, base, root, connectors::NeverRead::from_team_as(never_read, "m365:"));
    }

    korvex_testing::MemoryFetch fetch;
    velk_testing::TempFiles temp;
    fs::path root = temp.temp.path() / "Microsoft 365";
};

TEST_F(M365Mirror, OwnDriveAndSiteLibrariesEachOnce) {
    const auto mirrored = ok(pass({"m365:OneDrive/HR"}));
    // The four are p, p2 and edge from the own drive and q from the library; hr is held by its
    // path.
    EXPECT_EQ(mirrored.written, 4u);
    EXPECT_EQ(mirrored.held, 1u);
    EXPECT_EQ(mirrored.failed, std::vector<std::string>{});
    EXPECT_EQ(ok(base::read_file(root / "OneDrive/Team Plans/Q1/plan.xlsx", 10)), "p");
    EXPECT_EQ(ok(base::read_file(root / "OneDrive/Team Plans/Q1/plan.xlsx (p2)", 10)), "p2");
    EXPECT_EQ(ok(base::read_file(root / "Sales/Documents/q.txt", 10)), "q");
    EXPECT_FALSE(fs::exists(root / "OneDrive/big.bin"));
    EXPECT_FALSE(fs::exists(root / "OneDrive/HR/pay.txt"));
    // The two requests are the first page and its next link. Listing the drive again as a site
    // library would raise the count to four.
    EXPECT_EQ(fetch.asked_with("/drives/me/root/delta"), 2u) << "the own drive is listed once";

    const auto again = ok(pass({"m365:OneDrive/HR"}));
    EXPECT_EQ(again.unchanged, 4u);
    EXPECT_EQ(again.written, 0u);
}

TEST_F(M365Mirror, ANextLinkElsewhereIsNotFollowed) {
    // A link that leaves the service's base address must not be requested, since the call could
    // carry the user's sign-in. The listing ends there with a failure line, and the rest of the
    // run goes on.
    fetch.serve(base + "/drives/lib/root/delta",
                json{{"value", json::array()}, {"@odata.nextLink", "https://evil.example/v1.0/steal"}}.dump());
    const auto mirrored = ok(pass());
    ASSERT_EQ(mirrored.failed.size(), 1u);
    EXPECT_NE(mirrored.failed[0].find("was not followed"), std::string::npos) << mirrored.failed[0];
    EXPECT_EQ(fetch.asked_with("evil.example"), 0u);
}

TEST_F(M365Mirror, AFailedLibraryListingEndsTheRunWithoutTheManifest) {
    // The own drive is copied before the library is listed, so its files are already on disk when
    // the run ends. The manifest is written only at the end, so it is missing here.
    fetch.refuse(base + "/drives/lib/root/delta", "500 Internal Server Error");
    EXPECT_EQ(pass().error(), "500 Internal Server Error");
    EXPECT_TRUE(fs::exists(root / "OneDrive/Team Plans/Q1/plan.xlsx"));
    EXPECT_FALSE(fs::exists(root / connectors::manifest_name));

    // A refused own drive does not end the run and adds no failure line.
    fetch.refuse(base + "/me/drive", "401 Unauthorized");
    fetch.serve(base + "/drives/lib/root/delta", json{{"value", json::array()}}.dump());
    // Without the own drive, a site library with its id is no longer a repeat.
    const auto without_own = ok(pass());
    // The count is now p, p2, edge and hr, all read through the library named Again. The Documents
    // library lists nothing this time.
    EXPECT_EQ(without_own.written, 4u);
    EXPECT_TRUE(fs::exists(root / "Sales/Again/Team Plans/Q1/plan.xlsx"));
    EXPECT_EQ(without_own.failed, std::vector<std::string>{});
}

}  // namespace
