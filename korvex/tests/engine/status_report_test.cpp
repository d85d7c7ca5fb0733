#include "korvex/engine/status_report.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korvex/db/file_store.hpp"
#include "velk_testing/engine_rows.hpp"
#include "velk_testing/support.hpp"

namespace {

using korvex::engine::IndexStatus;
using korvex::engine::status_report;
using korvex::search::UnreadReason;
using velk_testing::ok;

std::uint64_t bytes_of(const std::filesystem::path& path) {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    return error ? 0 : size;
}

class StatusReport : public ::testing::Test {
protected:
    std::uint64_t index_bytes() const {
        return bytes_of(rows_.db_path) + bytes_of(rows_.db_path.string() + "-wal");
    }

    korvex_testing::EngineRows rows_;
};

TEST_F(StatusReport, AnEmptyCatalogueCountsNothing) {
    const auto status = ok(status_report(rows_.db_path));
    IndexStatus expected;
    expected.index_bytes = index_bytes();
    EXPECT_EQ(status, expected);
    EXPECT_GT(status.index_bytes, 0u);
}

TEST_F(StatusReport, EachFigureCountsWhatItNames) {
    rows_.file("/d/read.txt", 100, 1000);
    rows_.content("/d/read.txt", "words", 200);
    rows_.file("/d/blank.txt", 100, 500);
    rows_.content("/d/blank.txt", " \n\t ", 200);
    rows_.file("/d/failed.txt", 100, 0);
    rows_.content("/d/failed.txt", "words", 200);
    ok(rows_.db.execute("UPDATE files SET index_status = 'failed' WHERE id = '/d/failed.txt'"));
    rows_.file("/d/new.pdf", 300, 250);               // waits for extraction
    rows_.file("/d/photo.jpg", 100, 4000);            // waits for extraction and a picture vector
    rows_.file("/other/far.txt", 100, 7000, rows_.other_device);  // counted, never queued
    ok(rows_.db.execute(
        "INSERT INTO tag_defs (id, name, created_at) VALUES (1001, 'test invoice', 0), (1002, 'test travel', 0)"));
    ok(rows_.db.execute("INSERT INTO file_tags (file_id, tag_id, source, created_at) VALUES "
                        "('/d/read.txt', 1001, 'system', 0), ('/d/read.txt', 1002, 'system', 0), "
                        "('/d/blank.txt', 1001, 'user', 0)"));
    rows_.text_field("/d/read.txt", "amount", "12", "classify_v6");
    rows_.embedding("/d/read.txt", "bge_m3_int8", 300);
    rows_.embedding("/d/blank.txt", "bge_m3_int8", 300);
    rows_.embedding("/d/photo.jpg", "aardvark", 300);

    const auto status = ok(status_report(rows_.db_path));
    EXPECT_EQ(status.files, 6);
    EXPECT_EQ(status.content_rows, 3);
    EXPECT_EQ(status.content_with_text, 1) << "blank text and a failed file do not count";
    EXPECT_EQ(status.system_tags, 2);
    EXPECT_EQ(status.user_tags, 1);
    EXPECT_EQ(status.fields, 1);
    EXPECT_EQ(status.embeddings, (std::vector<std::pair<std::string, std::int64_t>>{{"aardvark", 1},
                                                                                  {"bge_m3_int8", 2}}));
    EXPECT_EQ(status.managed_bytes, 12'750u);
    EXPECT_EQ(status.index_bytes, index_bytes());
    EXPECT_EQ(status.queue_extract, 2u);
    EXPECT_EQ(status.queue_embed_image, 1u);
    std::uint64_t unread_here = 0;
    for (const auto& [reason, count] : status.unread) unread_here += count;
    EXPECT_GE(unread_here, 2u);
    EXPECT_LE(unread_here, 5u) << "the other device's file is not among them";
}

// The figures are counted without loading texts; each must stay what a
// count over every text gives, as texts come, change and go.
TEST_F(StatusReport, CheapCountsEqualFullCountsAsTextsChange) {
    const std::string full_count =
        "SELECT COUNT(*) FROM file_content c JOIN files f ON f.id = c.file_id "
        "WHERE trim(COALESCE(c.full_text, ''), ' ' || char(9, 10, 11, 12, 13)) <> '' "
        "AND f.index_status IS NOT 'failed'";
    struct Step {
        std::string_view what;
        std::function<void()> change;
        std::int64_t with_text;
    };
    const auto put = [&](std::string_view id, std::string_view text) {
        rows_.file(id, 100, 10);
        rows_.content(id, text, 50);
    };
    const auto run = [&](std::string_view sql) { return [&, sql] { ok(rows_.db.execute(sql)); }; };
    const std::vector<Step> steps = {
        {"texts of every shape",
         [&] {
             put("/d/words.txt", "some words");
             put("/d/empty.txt", "");
             put("/d/ascii.txt", " \t\r\n\v\f ");
             put("/d/nbsp.png", "\u00a0");
             put("/d/ideographic.png", "\u3000 ");
             put("/d/padded.txt", "  padded  ");
             put("/d/failed.txt", "words");
             put("/d/failed-blank.pdf", " ");
             ok(rows_.db.execute("UPDATE files SET index_status = 'failed' WHERE id LIKE '/d/failed%'"));
             ok(rows_.db.execute("UPDATE files SET index_status = 'pending' WHERE id = '/d/padded.txt'"));
         },
         4},
        {"a blank text gets words",
         run("UPDATE file_content SET full_text = 'now words' WHERE file_id = '/d/empty.txt'"), 5},
        {"words become blank", run("UPDATE file_content SET full_text = '\n' WHERE file_id = '/d/words.txt'"), 4},
        {"a text goes to none", run("UPDATE file_content SET full_text = NULL WHERE file_id = '/d/padded.txt'"), 3},
        {"a failed file is read", run("UPDATE files SET index_status = 'indexed' WHERE id = '/d/failed.txt'"), 4},
        {"a file fails", run("UPDATE files SET index_status = 'failed' WHERE id = '/d/nbsp.png'"), 3},
        {"a text is deleted", run("DELETE FROM file_content WHERE file_id = '/d/empty.txt'"), 2},
        {"a file is deleted", run("DELETE FROM files WHERE id = '/d/ideographic.png'"), 1},
    };
    korvex::db::file_store::FileStore store(rows_.db);
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        const auto status = ok(status_report(rows_.db_path));
        EXPECT_EQ(status.content_with_text, ok(rows_.db.query_row<std::int64_t>(full_count)).value());
        EXPECT_EQ(status.content_with_text, step.with_text);
        EXPECT_EQ(status.queue_ocr, ok(store.needing_ocr(-1, false)).size());
        EXPECT_EQ(status.queue_enrich, ok(store.needing_enrichment("classify_v6", -1)).size());
        EXPECT_EQ(status.queue_embed_text, ok(store.needing_text_embedding("bge_m3_int8", false, -1)).size());
    }
}

// Every queue figure is a COUNT over the queue's own selection: it must equal
// the length of the list the queue answers without a limit.
TEST_F(StatusReport, QueueFiguresEqualTheQueuesUnlimitedLengths) {
    for (int i = 0; i < 40; ++i) {
        const std::string id = "/d/f" + std::to_string(i) + (i % 2 ? ".txt" : ".png");
        rows_.file(id, 100 + i, 10);
        if (i % 3 == 0) rows_.content(id, "some words", 50);
    }
    const auto status = ok(status_report(rows_.db_path));
    korvex::db::file_store::FileStore store(rows_.db);
    EXPECT_EQ(status.queue_ocr, ok(store.needing_ocr(-1, false)).size());
    EXPECT_EQ(status.queue_enrich, ok(store.needing_enrichment("classify_v6", -1)).size());
    EXPECT_EQ(status.queue_embed_text, ok(store.needing_text_embedding("bge_m3_int8", false, -1)).size());
    EXPECT_EQ(status.queue_embed_image, ok(store.needing_image_embedding("clip_vit_b_32", false, -1)).size());
    EXPECT_EQ(status.queue_extract, 40u) << "every file is newer than its text or has none";
}

// The files waiting to be read, of every kind, are counted in one walk over
// the catalogue: a name whose extensions two kinds share ("tar.gz", "gz") is
// one file, and a kind nobody reads is none.
TEST_F(StatusReport, TheFilesToReadAreCountedInOneWalkOverTheCatalogue) {
    for (const std::string_view name : {"/d/a.txt", "/d/b.PNG", "/d/c.mp3", "/d/d.mp4", "/d/e.tar.gz", "/d/f.zip",
                                        "/d/g.pdf", "/d/h.unread", "/d/read.md"}) {
        rows_.file(name, 100, 10);
    }
    rows_.content("/d/read.md", "some words", 200);
    int walks = 0;
    const auto count = [](unsigned, void* counted, void*, void* sql) {
        const std::string_view text(static_cast<const char*>(sql));
        if (text.find("c.indexed_at < COALESCE(f.modified_at, 0) THEN") != std::string_view::npos)
            ++*static_cast<int*>(counted);
        return 0;
    };
    ASSERT_EQ(sqlite3_trace_v2(rows_.db.raw(), SQLITE_TRACE_STMT, count, &walks), SQLITE_OK);
    const auto status = ok(korvex::engine::measure_status(rows_.db));
    sqlite3_trace_v2(rows_.db.raw(), 0, nullptr, nullptr);
    EXPECT_EQ(status.queue_extract, 7u);
    EXPECT_EQ(walks, 1);
}

// Everything is read; what is left waits only for vectors. A model that is
// not here takes none of them, so they are no work to go.
TEST_F(StatusReport, VectorsForAModelThatIsNotHereAreNotWorkToGo) {
    for (const auto* id : {"/d/a.txt", "/d/b.txt", "/d/c.txt"}) {
        rows_.file(id, 100, 1000);
        rows_.content(id, "read words", 200);
    }
    for (const auto* id : {"/p/one.jpg", "/p/two.jpg"}) {
        rows_.file(id, 100, 5000);
        rows_.content(id, "", 200, "ocr", "tesseract");
        ok(rows_.db.execute("UPDATE files SET file_type = 'photo', captured_at = 1700000000 WHERE id = ?1", id));
    }
    rows_.embedding("/d/c.txt", "bge_m3_int8", 300);  // already has its vector
    korvex::db::file_store::FileStore store(rows_.db);
    const std::uint64_t texts = ok(store.needing_text_embedding("bge_m3_int8", false, -1)).size();
    const std::uint64_t pictures = ok(store.needing_image_embedding("clip_vit_b_32", false, -1)).size();
    ASSERT_EQ(texts, 2u);
    ASSERT_EQ(pictures, 2u);

    struct Case {
        const char* what;
        korvex::engine::ModelsHere models;
        std::uint64_t queue_text, queue_image, waiting;
    };
    const Case cases[] = {
        {"both models here", {.text = true, .image = true}, texts, pictures, 0},
        {"no meaning model", {.text = false, .image = true}, 0, pictures, texts},
        {"no picture model", {.text = true, .image = false}, texts, 0, pictures},
        {"no model at all", {.text = false, .image = false}, 0, 0, texts + pictures},
    };
    const auto everything = ok(status_report(rows_.db_path));
    for (const auto& c : cases) {
        const auto status = ok(status_report(rows_.db_path, c.models));
        EXPECT_EQ(status.queue_embed_text, c.queue_text) << c.what;
        EXPECT_EQ(status.queue_embed_image, c.queue_image) << c.what;
        EXPECT_EQ(status.waiting_for_model, c.waiting) << c.what;
        EXPECT_EQ(status.queue_extract, 0u) << c.what << ": every file is read";
        EXPECT_EQ(status.queue_ocr, everything.queue_ocr) << c.what;
        EXPECT_EQ(status.queue_enrich, everything.queue_enrich) << c.what;
        EXPECT_EQ(status.files, 5) << c.what;
    }
    EXPECT_EQ(everything, ok(status_report(rows_.db_path, {.text = true, .image = true})))
        << "models are here unless said";
}

TEST_F(StatusReport, TheJsonFlattensTheFieldsInOrder) {
    IndexStatus status;
    status.files = 3;
    status.embeddings = {{"bge_m3_int8", 2}};
    status.unread = {{UnreadReason::no_reader, 4}};
    EXPECT_EQ(status.to_json().dump(),
              R"({"files":3,"content_rows":0,"content_with_text":0,"system_tags":0,"user_tags":0,"fields":0,)"
              R"("embeddings":[["bge_m3_int8",2]],"index_bytes":0,"managed_bytes":0,"unread":[["no_reader",4]],)"
              R"("queue_extract":0,"queue_ocr":0,"queue_enrich":0,"queue_embed_text":0,"queue_embed_image":0,)"
              R"("waiting_for_model":0})");
}

TEST_F(StatusReport, AMissingTableOrDatabaseIsAnError) {
    ok(rows_.db.execute("DROP TABLE file_fields"));
    EXPECT_FALSE(status_report(rows_.db_path));
    EXPECT_FALSE(status_report(rows_.temp.path() / "missing" / "korvex.db"));
}

}  // namespace
