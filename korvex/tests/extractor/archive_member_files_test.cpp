#include "korvex/extractor/archive_member_files.hpp"

#include <fstream>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "archive_fixtures.hpp"
#include "velk_testing/engine_rows.hpp"

namespace {

namespace fs = std::filesystem;
namespace members = korvex::extractor::archive_member_files;
using korvex_testing::ok;
using members::KeptMembers;
using members::Member;

const std::string login_table = "url,username,password\nhttps://a.example,ann,hunter\n";

class ArchiveMemberFilesTest : public korvex_testing::EngineRows, public testing::Test {
protected:
    std::string archive_id = file("/a/x.zip", 100, 5000, {}, "arch");

    std::string id_of(std::string_view address) {
        return ok(db.query_row<std::string>("SELECT id FROM files WHERE uri = ?1", address)).value_or("");
    }
    KeptMembers keep(const std::vector<Member>& list, std::int64_t now = 200, const fs::path& path = "/a/x.zip",
                     std::string_view id = "arch") {
        return ok(members::keep_members(db, id, path, list, now));
    }
};

TEST_F(ArchiveMemberFilesTest, MembersBecomeRowsUnlessTheirContentLiesOutsideArchives) {
    file("/home/b/dup.pdf", 100, 10, {}, "outside");
    ok(db.execute("UPDATE files SET content_hash = 'h3' WHERE id = 'outside'"));
    std::string nul_text = login_table + "tail";
    nul_text.insert(3, 1, '\0');

    const auto kept = keep({{"report.pdf", "h1", "alpha words here", 11},
                            {"docs/b.DOCX", "h2", nul_text, 22},
                            {"dup.pdf", "h3", "dup text", 33}});
    EXPECT_EQ(kept, (KeptMembers{2, 0}));

    const std::string report = id_of("archive:///a/x.zip!/report.pdf");
    ASSERT_EQ(report.size(), 36u);  // a fresh UUID
    using FileRow = std::tuple<std::string, std::string, std::string, std::string, std::optional<std::string>,
                               std::string, std::int64_t, std::string, std::optional<std::int64_t>,
                               std::optional<std::int64_t>, std::int64_t, std::string, std::string, std::string>;
    const auto row = ok(db.query_row<std::string, std::string, std::string, std::string, std::optional<std::string>,
                                     std::string, std::int64_t, std::string, std::optional<std::int64_t>,
                                     std::optional<std::int64_t>, std::int64_t, std::string, std::string,
                                     std::string>(
        "SELECT path, parent_dir, filename, file_extension, mime_type, file_type, size_bytes, content_hash, "
        "created_at, modified_at, indexed_at, source, index_status, sync_state FROM files WHERE id = ?1",
        report));
    EXPECT_EQ(row, (FileRow{"archive:///a/x.zip!/report.pdf", "/a/x.zip", "report.pdf", "pdf", "application/pdf",
                            "pdf", 11, "h1", 100, 100, 200, "archive", "indexed", "local"}));
    EXPECT_EQ(fts_hits("alpha"), 1);
    EXPECT_EQ(ok(db.query_row<std::string>("SELECT extraction_type FROM file_content WHERE file_id = ?1", report)),
              "pdf_native");
    EXPECT_EQ(ok(db.query_row<double>(
                  "SELECT value_num FROM file_fields WHERE file_id = ?1 AND key = 'word_count'", report)),
              3.0);

    const std::string docx = id_of("archive:///a/x.zip!/docs/b.DOCX");
    const auto stored = ok(db.query_row<std::string>("SELECT full_text FROM file_content WHERE file_id = ?1", docx));
    EXPECT_EQ(stored->find('\0'), std::string::npos);
    EXPECT_EQ(stored->find("hunter"), std::string::npos);
    EXPECT_EQ(count("SELECT COUNT(*) FROM file_fields WHERE file_id = ?1 AND key = 'holds_secrets'", docx), 1);
    EXPECT_EQ(id_of("archive:///a/x.zip!/dup.pdf"), "");
}

TEST_F(ArchiveMemberFilesTest, ReadingAgainKeepsIdsAndSweepsWhatIsGone) {
    keep({{"report.pdf", "h1", "alpha", 1}, {"b.pdf", "h2", login_table, 2}});
    const std::string report = id_of("archive:///a/x.zip!/report.pdf");
    const std::string b = id_of("archive:///a/x.zip!/b.pdf");
    ok(db.execute("UPDATE file_content SET ocr_engine = 'tesseract' WHERE file_id = ?1", b));
    // A member of another archive whose path starts the same is outside the range.
    file("/a/x.zip2", 100, 1, {}, "arch2");
    keep({{"report.pdf", "h9", "other", 1}}, 200, "/a/x.zip2", "arch2");

    const auto again = keep({{"b.pdf", "h2", "clean now", 2}}, 300);
    EXPECT_EQ(again, (KeptMembers{1, 1}));
    EXPECT_EQ(id_of("archive:///a/x.zip!/b.pdf"), b);
    EXPECT_EQ(id_of("archive:///a/x.zip!/report.pdf"), "");
    EXPECT_EQ(rows_of("file_content", report), 0);
    EXPECT_EQ(fts_hits("alpha"), 0);
    EXPECT_EQ(fts_hits("clean"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM file_fields WHERE file_id = ?1 AND key = 'holds_secrets'", b), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM file_content WHERE file_id = ?1 AND ocr_engine IS NULL AND indexed_at = 300",
                    b),
              1);
    EXPECT_NE(id_of("archive:///a/x.zip2!/report.pdf"), "");

    // The same document in a second archive is a row of its own there.
    file("/a/y.zip", 100, 1, {}, "arch3");
    EXPECT_EQ(keep({{"b.pdf", "h2", "clean now", 2}}, 300, "/a/y.zip", "arch3"), (KeptMembers{1, 0}));
}

TEST_F(ArchiveMemberFilesTest, AFailureKeepsNothing) {
    const auto missing = members::keep_members(db, "no-such-id", "/a/x.zip", std::vector<Member>{}, 1);
    EXPECT_FALSE(missing.has_value());

    keep({{"old.pdf", "h0", "old", 1}});
    ok(db.execute_batch("CREATE TEMP TRIGGER refuse BEFORE INSERT ON file_content WHEN NEW.full_text = 'boom' "
                        "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    const auto failed = members::keep_members(
        db, "arch", "/a/x.zip", std::vector<Member>{{"new.pdf", "h1", "fine", 1}, {"bad.pdf", "h2", "boom", 1}}, 2);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(id_of("archive:///a/x.zip!/new.pdf"), "");
    EXPECT_NE(id_of("archive:///a/x.zip!/old.pdf"), "");
    EXPECT_EQ(fts_hits("old"), 1);
}

TEST_F(ArchiveMemberFilesTest, HashesBesideAreThisDevicesFilesOutsideArchives) {
    struct Row {
        std::string uri;
        std::optional<std::string> hash;
        bool this_device;
    };
    const std::vector<Row> rows = {{"/h/a.pdf", "ha", true},           {"/h/a-copy.pdf", "ha", true},
                                   {"/h/none.pdf", std::nullopt, true}, {"/h/empty.pdf", "", true},
                                   {"archive:///a/y.zip!/m.pdf", "hm", true}, {"/other/b.pdf", "hb", false}};
    for (const auto& r : rows) {
        const std::string id = file(r.uri, 1, 1, r.this_device ? std::nullopt : std::optional(other_device));
        ok(db.execute("UPDATE files SET content_hash = ?2 WHERE id = ?1", id, r.hash));
    }
    EXPECT_EQ(ok(members::hashes_beside(db, archive_id)), (members::Hashes{"ha"}));
}

TEST(ArchiveMemberOpenTest, CopiesAreReusedWhileTheArchiveIsUnchanged) {
    EXPECT_EQ(members::copy_folder_name(""), "cbf29ce484222325");
    EXPECT_EQ(members::copy_folder_name("a"), "af63dc4c8601ec8c");

    const auto temp = ok(base::PrivateTempDir::create());
    const fs::path archive = temp.path() / "x.zip";
    korvex_testing::write_archive(archive, korvex_testing::Kind::zip_deflate, {{"d/r.pdf", "first"}});
    const fs::path opened = temp.path() / "opened";
    EXPECT_EQ(ok(members::to_open("/plain/path.pdf", opened)), "/plain/path.pdf");

    const std::string address = korvex::db::archive_members::address(archive, "d/r.pdf");
    const fs::path copy = ok(members::to_open(address, opened));
    EXPECT_EQ(copy.filename(), "r.pdf");
    EXPECT_EQ(korvex_testing::read_all(copy), "first");
    EXPECT_EQ(copy.parent_path().filename().string().size(), 16u);

    std::ofstream(copy) << "marked";  // a second open must not copy again
    EXPECT_EQ(ok(members::to_open(address, opened)), copy);
    EXPECT_EQ(korvex_testing::read_all(copy), "marked");

    fs::last_write_time(archive, fs::last_write_time(archive) - std::chrono::hours(1));
    const fs::path fresh = ok(members::to_open(address, opened));
    EXPECT_NE(fresh.parent_path(), copy.parent_path());
    EXPECT_EQ(korvex_testing::read_all(fresh), "first");

    const auto missing = members::to_open(korvex::db::archive_members::address(archive, "d/none.pdf"), opened);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message, "d/none.pdf is not in " + archive.string());
}

}  // namespace
