/*
 * Runs the Feishu copy end to end over the in-memory answers, for each kind of entry and for the
 * ways a run can fail. Listings are asked folder by folder, starting with an empty folder token;
 * documents come as text inside JSON, uploaded files as downloads, and sheets through an export
 * task that is posted, polled by its ticket and then downloaded. The copy takes its pause as a
 * callback, so the tests count pauses without waiting. Later passes in a test see the files and
 * manifest that earlier ones left under root.
 */
#include "korvex/connectors/feishu.hpp"

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "memory_fetch.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace connectors = korvex::connectors;
namespace feishu = korvex::connectors::feishu;
namespace fs = std::filesystem;
using nlohmann::json;
using velk_testing::ok;

const std::string base = "https://open.feishu.cn/open-apis";

std::string listing_url(const std::string& folder) {
    return base + "/drive/v1/files?page_size=200&folder_token=" + folder;
}
// Answers carry their payload under data, and a code other than 0 means refused even though the
// request itself succeeded.
std::string ok_answer(json data) { return json{{"code", 0}, {"data", std::move(data)}}.dump(); }
// Passing nullopt leaves modified_time out altogether, which takes away the version that a later
// pass would compare.
json entry(std::string token, std::string name, std::string type, std::optional<std::string> modified = "1700000000") {
    json value{{"token", token}, {"name", name}, {"type", type}};
    if (modified) value["modified_time"] = *modified;
    return value;
}

class FeishuMirror : public ::testing::Test {
protected:
    // Four of the entries give a file: d1, u1, s1 and, inside Reports, u2. The mindnote is a type
    // that is not copied and brings no failure line. The listing of Reports has no has_more, which
    // ends it just as false does.
    void SetUp() override {
        fetch.serve(listing_url(""), ok_answer({{"files",
                                                 {entry("fold", "Reports", "folder"), entry("d1", "notes", "docx"),
                                                  entry("u1", "notes.txt", "file"), entry("s1", "Budget", "sheet"),
                                                  entry("x", "mind map", "mindnote")}},
                                                {"has_more", false}}));
        fetch.serve(listing_url("fold"), ok_answer({{"files", {entry("u2", "q3.pdf", "file", std::nullopt)}}}));
        fetch.serve(base + "/docx/v1/documents/d1/raw_content", ok_answer({{"content", "the notes"}}));
        fetch.serve(base + "/drive/v1/files/u1/download", "uploaded");
        fetch.serve(base + "/drive/v1/files/u2/download", "q3");
        fetch.serve(base + "/drive/v1/export_tasks", ok_answer({{"ticket", "t1"}}));
        // The status address joins the ticket from the task answer with the sheet's own token, and
        // the finished status then names the file token used in the download address.
        fetch.serve(status_url, ok_answer({{"result", {{"job_status", 0}, {"file_token", "ft"}}}}));
        fetch.serve(base + "/drive/v1/export_tasks/file/ft/download", "xlsx bytes");
    }
    std::expected<connectors::Mirrored, std::string> pass(const std::vector<std::string>& never_read = {}) {
        return feishu::mirror_paced(fetch, base, root, connectors::NeverRead::from_team_as(never_read, "feishu:"),
                                    [this] { ++pauses; });
    }

    // Kept in one place because SetUp and the export cases both serve this address.
    const std::string status_url = base + "/drive/v1/export_tasks/t1?token=s1";
    korvex_testing::MemoryFetch fetch;
    velk_testing::TempFiles temp;
    fs::path root = temp.temp.path() / "Feishu";
    int pauses = 0;
};

TEST_F(FeishuMirror, DocumentsFilesAndWorkbooksEachTheirWay) {
    const auto mirrored = ok(pass());
    EXPECT_EQ(mirrored.written, 4u);
    EXPECT_EQ(mirrored.failed, std::vector<std::string>{});
    EXPECT_EQ(ok(base::read_file(root / "notes.txt", 100)), "the notes");
    // The uploaded notes.txt meets the document's text under one name: it keeps apart.
    EXPECT_EQ(ok(base::read_file(root / "notes.txt (u1)", 100)), "uploaded");
    EXPECT_EQ(ok(base::read_file(root / "Budget.xlsx", 100)), "xlsx bytes");
    EXPECT_EQ(ok(base::read_file(root / "Reports/q3.pdf", 100)), "q3");
    ASSERT_EQ(fetch.posts.size(), 1u);
    // The body is compared as text, which works because nlohmann's json writes object keys in
    // sorted order.
    EXPECT_EQ(fetch.posts[0].second, R"({"file_extension":"xlsx","token":"s1","type":"sheet"})");

    const auto again = ok(pass());
    EXPECT_EQ(again.unchanged, 3u);
    EXPECT_EQ(again.written, 1u) << "an entry without a modified time is fetched every time";
}

TEST_F(FeishuMirror, ExportTasksEndAsTheirStatusSays) {
    // The first poll comes without a pause, so a finished task costs none, and a task that stays
    // running is given up after 29 pauses. A status that is not a number, such as the text "0",
    // counts as running and not as done. Each failure is a line for Budget.xlsx alone, and the
    // pass itself still succeeds. Cases that fail before there is a ticket to poll leave the poll
    // answer empty.
    const struct {
        const char* name;
        std::string task_answer;
        std::string poll_answer;
        std::string failure;  // empty: written
        int pauses;
    } cases[] = {
        {"ready at once", ok_answer({{"ticket", "t1"}}),
         ok_answer({{"result", {{"job_status", 0}, {"file_token", "ft"}}}}), "", 0},
        {"running for every poll", ok_answer({{"ticket", "t1"}}), ok_answer({{"result", {{"job_status", 2}}}}),
         "Budget.xlsx: the export was not ready in time", 29},
        {"no status reads as running", ok_answer({{"ticket", "t1"}}), ok_answer({{"result", {{"job_status", "0"}}}}),
         "Budget.xlsx: the export was not ready in time", 29},
        {"failed", ok_answer({{"ticket", "t1"}}), ok_answer({{"result", {{"job_status", 3}}}}),
         "Budget.xlsx: the export failed (3)", 0},
        {"done without a file", ok_answer({{"ticket", "t1"}}), ok_answer({{"result", {{"job_status", 0}}}}),
         "Budget.xlsx: no exported file", 0},
        {"no ticket", ok_answer(json::object()), "", "Budget.xlsx: no export ticket", 0},
        {"refused without a msg", json{{"code", 99}}.dump(), "",
         "Budget.xlsx: " + base + "/drive/v1/export_tasks: refused", 0},
        {"refused with a msg", json{{"code", 99}, {"msg", "no permission"}}.dump(), "",
         "Budget.xlsx: " + base + "/drive/v1/export_tasks: no permission", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a fresh root: with the manifest and Budget.xlsx of the first case in
        // place, the sheet would count as unchanged and no export would be asked for.
        fs::remove_all(root);
        pauses = 0;
        fetch.serve(base + "/drive/v1/export_tasks", c.task_answer);
        fetch.serve(status_url, c.poll_answer);
        const auto mirrored = ok(pass());
        EXPECT_EQ(pauses, c.pauses);
        if (c.failure.empty()) {
            EXPECT_EQ(mirrored.failed, std::vector<std::string>{});
        } else {
            EXPECT_EQ(mirrored.failed, std::vector<std::string>{c.failure});
            EXPECT_FALSE(fs::exists(root / "Budget.xlsx"));
            // Neither the final name nor its part file may remain after a failed export.
            EXPECT_FALSE(fs::exists(root / "Budget.xlsx.part"));
        }
    }
}

TEST_F(FeishuMirror, ListingFailuresAndLimits) {
    // A subfolder that cannot be listed costs one line under its own path, and the three files at
    // the top are still written.
    fetch.refuse(listing_url("fold"), "403 Forbidden");
    const auto sub_failed = ok(pass());
    EXPECT_EQ(sub_failed.failed, std::vector<std::string>{"Reports: 403 Forbidden"});
    EXPECT_EQ(sub_failed.written, 3u);

    // A refusal of the top listing leaves nothing to copy, so it ends the run with an error and
    // the root folder is not made.
    fetch.serve(listing_url(""), json{{"code", 1}}.dump());
    const fs::path other = temp.temp.path() / "other";
    EXPECT_EQ(feishu::mirror_paced(fetch, base, other, {}, [] {}).error(), listing_url("") + ": refused");
    EXPECT_FALSE(fs::exists(other));

    // A document past the cap stops with a failure line, never whole in memory twice.
    json big = entry("big", "big", "file");
    // The listing already states a size one byte over the cap, so this file is left out without a
    // request and without a failure line.
    big["size"] = connectors::size_cap + 1;
    // The document's modified time moves from 1700000000 to 1800000000. With the old value it
    // would count as unchanged, and its oversized text would not be fetched.
    fetch.serve(listing_url(""), ok_answer({{"files", {entry("d1", "notes", "docx", "1800000000"), big}}}));
    fetch.serve(base + "/docx/v1/documents/d1/raw_content",
                ok_answer({{"content", std::string(connectors::size_cap + 1, 'x')}}));
    const auto capped = ok(pass());
    ASSERT_EQ(capped.failed.size(), 1u);
    EXPECT_EQ(capped.failed[0], "notes.txt: " + connectors::too_big_text(connectors::size_cap));
    EXPECT_EQ(fetch.asked_with("/files/big/download"), 0u);
}

TEST_F(FeishuMirror, FoldersDeeperThan32LevelsAreMadeButNotListed) {
    // Builds a chain in which each folder holds one other: the top holds f1, f1 holds f2, and so
    // on until f33 holds f34. An answer is ready for f33 as well, so the missing request comes
    // from the depth limit and not from the table.
    for (int depth = 0; depth < 34; ++depth) {
        const std::string folder = depth == 0 ? "" : "f" + std::to_string(depth);
        fetch.serve(listing_url(folder),
                    ok_answer({{"files", {entry("f" + std::to_string(depth + 1), "d" + std::to_string(depth + 1), "folder")}}}));
    }
    ok(pass());
    EXPECT_EQ(fetch.asked_with("folder_token=f32"), 1u);
    EXPECT_EQ(fetch.asked_with("folder_token=f33"), 0u);
    // The listing of f32 names d33, so that folder is made on disk although its own contents are
    // not asked for.
    fs::path deepest = root;
    for (int depth = 1; depth <= 33; ++depth) deepest /= "d" + std::to_string(depth);
    EXPECT_TRUE(fs::is_directory(deepest));
}

}  // namespace
