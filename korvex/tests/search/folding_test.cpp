/*
 * Checks the steps that reshape a ranked hit list: fold_copies merges files with the same content
 * hash, apply_filters drops hits outside the asked bounds, and without_never_read removes hits and
 * copies in held places. Each takes hits and returns a new list, so the cases need no database.
 * Results are mostly compared by file id, in order.
 */
#include "korvex/search/folding.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace korvex::search;
using namespace korvex::search::service;
using korvex::search::store::CopyEntry;
using testing::ElementsAre;
using testing::IsEmpty;

SearchHit scored(std::string id, double score) { return {.file_id = std::move(id), .score = score}; }

// The path doubles as the id, so expected lists can be written as paths; a hit without a path
// becomes "(none)".
SearchHit at(std::optional<std::string> path) { return {.file_id = path.value_or("(none)"), .path = path}; }

std::vector<std::string> ids(const std::vector<SearchHit>& hits) {
    std::vector<std::string> out;
    for (const auto& hit : hits) out.push_back(hit.file_id);
    return out;
}

TEST(FoldCopies, EqualScoresFoldIntoTheEarliestCreated) {
    // An entry holds the content hash, the creation time and the path. All three share "h" and
    // score 1.0, so time decides: B at 100 beats A at 300, and C, with no time, cannot win.
    const store::ById<CopyEntry> copies{{"A", {"h", 300, "/a"}}, {"B", {"h", 100, "/b"}}, {"C", {"h", {}, "/c"}}};
    const auto folded = fold_copies({scored("A", 1.0), scored("B", 1.0), scored("C", 1.0)}, copies);
    ASSERT_THAT(ids(folded), ElementsAre("B"));
    EXPECT_THAT(folded[0].copies, ElementsAre("/a", "/c"));
}

TEST(FoldCopies, TheBetterRankedStaysAndOthersPassThrough) {
    // Creation time breaks ties only. "older" was created at 1 against 500, but its 1.9 is below
    // the 2.0 of "first", so it folds into "first". "unhashed" has no entry here and must keep its
    // place, unfolded.
    const store::ById<CopyEntry> copies{
        {"first", {"h", 500, "/first"}}, {"older", {"h", 1, "/older"}}, {"other", {"g", 1, "/other"}}};
    const auto folded = fold_copies(
        {scored("first", 2.0), scored("unhashed", 1.95), scored("older", 1.9), scored("other", 1.0)}, copies);
    EXPECT_THAT(ids(folded), ElementsAre("first", "unhashed", "other"));
    EXPECT_THAT(folded[0].copies, ElementsAre("/older"));
    EXPECT_THAT(folded[1].copies, IsEmpty());

    const std::vector<SearchHit> hits{scored("x", 1.0), scored("y", 1.0)};
    EXPECT_THAT(ids(fold_copies(hits, {})), ElementsAre("x", "y"));
}

// The hit that came first gives way when its rival has a known time, and its own path then moves
// into the copies.
TEST(FoldCopies, AStandingHitWithoutACreationTimeCountsAsLatest) {
    // "lead" has no creation time of its own entry: it counts as latest.
    const store::ById<CopyEntry> copies{{"lead", {"h", {}, "/lead"}}, {"early", {"h", 5, "/early"}}};
    const auto folded = fold_copies({scored("lead", 1.0), scored("early", 1.0)}, copies);
    ASSERT_THAT(ids(folded), ElementsAre("early"));
    EXPECT_THAT(folded[0].copies, ElementsAre("/lead"));
}

TEST(ApplyFilters, KindsSizesTimesAndPathText) {
    struct Case {
        const char* name;
        SearchFilters filters;
        std::vector<SearchHit> hits;
        std::vector<std::string> kept;
    };
    const auto sized = [](std::string id, std::optional<std::int64_t> size) {
        return SearchHit{.file_id = std::move(id), .path = "/p", .size_bytes = size};
    };
    const auto timed = [](std::string id, std::optional<std::int64_t> modified, std::optional<std::int64_t> created) {
        return SearchHit{.file_id = std::move(id), .modified_at = modified, .created_at = created};
    };
    // Bounds are inclusive: 1000 passes as largest and as smallest size, 1001 and 999 do not. A
    // hit whose value is unknown fails a filter set on it, and the other time is no substitute:
    // created 15 does not satisfy a changed window of 10 to 20. An empty list of kinds keeps
    // nothing, unlike an unset one. Only the last extension counts, so c.pdf.zip and the dotfile
    // .pdf are not PDFs.
    const std::vector<Case> cases{
        {"kind PDF",
         {.extensions = std::vector<std::string>{"PDF"}},
         {at("/d/a.pdf"), at("/d/b.PdF"), at("/d/c.pdf.zip"), at("/d/noext"), at("/d/.pdf"), at("/d.pdf/x"),
          at(std::nullopt)},
         {"/d/a.pdf", "/d/b.PdF"}},
        {"no kinds", {.extensions = std::vector<std::string>{}}, {at("/d/a.pdf")}, {}},
        {"an empty kind matches files without one",
         {.extensions = std::vector<std::string>{""}},
         {at("/d/noext"), at("/d/a.pdf")},
         {"/d/noext"}},
        {"largest size",
         {.max_size = 1000},
         {sized("exact", 1000), sized("over", 1001), sized("unknown", std::nullopt)},
         {"exact"}},
        {"smallest size", {.min_size = 1000}, {sized("exact", 1000), sized("under", 999)}, {"exact"}},
        {"changed window",
         {.min_modified = 10, .max_modified = 20},
         {timed("in", 10, {}), timed("late", 21, {}), timed("unknown", {}, 15)},
         {"in"}},
        {"created window",
         {.min_created = -5, .max_created = 5},
         {timed("in", {}, -5), timed("early", {}, -6), timed("unknown", 0, {})},
         {"in"}},
        {"path text",
         {.path_contains = "Taxes"},
         {at("/Users/me/taxes/2024/a.pdf"), at("/Users/me/tax/a.pdf"), at(std::nullopt)},
         {"/Users/me/taxes/2024/a.pdf"}},
        {"path text, Unicode case",
         {.path_contains = "ÄRZTE"},
         {at("/Docs/ärzte/brief.pdf")},
         {"/Docs/ärzte/brief.pdf"}},
        {"none set", {}, {at(std::nullopt), timed("t", {}, {})}, {"(none)", "t"}},
    };
    for (const auto& c : cases) EXPECT_EQ(ids(apply_filters(c.hits, c.filters)), c.kept) << c.name;
}

TEST(WithoutNeverRead, DropsHeldHitsAndHeldCopies) {
    // Places match by whole path components, so /Volumes/Share covers itself and x.doc inside it
    // but not /Volumes/Shared, and Private does not cover Private2. A hit without a path is kept.
    const std::vector<std::filesystem::path> places{"/Volumes/Share", "/home/me/Private"};
    SearchHit readable = at("/home/me/doc.txt");
    readable.copies = {"/home/me/Private/doc.txt", "/home/me/Private2/doc.txt", "/Volumes/Share"};
    const auto kept = without_never_read(
        {at("/Volumes/Share/x.doc"), at("/Volumes/Shared/x.doc"), at(std::nullopt), readable, at("/Volumes/Share")},
        places);
    EXPECT_THAT(ids(kept), ElementsAre("/Volumes/Shared/x.doc", "(none)", "/home/me/doc.txt"));
    EXPECT_THAT(kept[2].copies, ElementsAre("/home/me/Private2/doc.txt"));

    // With no places set, all three copies survive.
    EXPECT_EQ(without_never_read({readable}, {})[0].copies.size(), 3u);
}

}  // namespace
