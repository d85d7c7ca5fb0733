/*
 * Exercises the store that writes extracted and recognised text, and the steps run at each start
 * over texts kept earlier. Tests write through the content store's async connection or put rows in
 * directly, then read back columns, marker fields and full-text hits over a separate connection to
 * the same database. The store's clock is fixed at 1,900,000,000, so a row it wrote can be told
 * from one it left alone. In the start-up tests an indexed_at of -1 marks a text to be read again.
 * The cost tests count fetched pages or virtual machine steps, not time.
 */
#include "korvex/db/content_store.hpp"

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "base/fs.hpp"
#include "korvex/db/page_copies.hpp"
#include "korvex/db/stored_text.hpp"
#include "korvex/secrets.hpp"
#include "velk_testing/engine_rows.hpp"

namespace {

namespace store = korvex::db::content_store;
using korvex_testing::ok;
using store::ContentStore;
using store::RecognisedText;

const std::string M(korvex::secrets::mask_bullets);
const std::string secret_line = "password: hunter22";
const std::string masked_line = "password: " + M;

TEST(StorableTextTest, NulsGoAndSecretsAreMaskedWithAFlag) {
    struct Case {
        std::string in;
        store::Storable out;
    };
    // The lengths 4 and 3 are passed because a string built from a bare literal would stop at its
    // first NUL. In the fourth case the NUL goes and the space after it stays, giving "x " before
    // the masked line. Masking alone sets the flag: a dropped NUL or a replaced byte leaves it
    // false.
    const std::vector<Case> cases = {
        {"", {"", false}},
        {std::string("a\0b\0", 4), {"ab", false}},
        {secret_line, {masked_line, true}},
        {std::string("x\0 ", 3) + secret_line, {"x " + masked_line, true}},
        {"plain \xff text", {"plain \uFFFD text", false}},
    };
    for (const auto& c : cases) EXPECT_EQ(store::storable_marked(c.in), c.out) << c.in;
}

TEST(StorableTextTest, PreviewCountsCharactersAndWordsSplitOnUnicodeSpace) {
    EXPECT_EQ(store::preview_of("ten chars!"), "ten chars!");
    // This character takes three bytes in UTF-8, so 600 of them are 1800 bytes. A limit of 500
    // characters keeps 1500 bytes, while a limit of 500 bytes would end inside the 167th
    // character.
    std::string han;
    for (int i = 0; i < 600; ++i) han += "\u6587";
    const std::string preview = store::preview_of(han);
    EXPECT_EQ(preview.size(), 500u * 3);
    EXPECT_EQ(preview, han.substr(0, 1500));

    EXPECT_EQ(store::word_count(""), 0u);
    // U+3000 parts words just as a tab does, and space at either end adds no empty word. A lone
    // U+00A0 is space too, so it holds no word.
    EXPECT_EQ(store::word_count("  one\u3000two\tthree \n"), 3u);
    EXPECT_EQ(store::word_count("\u00a0"), 0u);
}

class ContentStoreTest : public ::testing::Test, protected korvex_testing::EngineRows {
protected:
    // Has to stay above content_store: members are initialised in the order they are declared, and
    // the store is built from this pointer.
    std::shared_ptr<base::sqlite::AsyncConnection> async =
        std::make_shared<base::sqlite::AsyncConnection>(ok(korvex::db::open_async_rw(db_path)));
    ContentStore content_store{async, [] { return std::int64_t{1'900'000'000}; }};

    using ContentRow = std::tuple<std::optional<std::string>, std::optional<std::string>, std::string,
                                  std::optional<std::string>, std::optional<double>, std::optional<std::string>,
                                  std::int64_t>;
    // Needs a content row for the id, since the result is unwrapped without a check. The types
    // follow the column order of the SELECT, so a column added to one goes in the same place in
    // the other and in ContentRow.
    ContentRow row(const std::string& id) {
        return ok(db.query_row<std::optional<std::string>, std::optional<std::string>, std::string,
                               std::optional<std::string>, std::optional<double>, std::optional<std::string>,
                               std::int64_t>(
                      "SELECT full_text, preview_text, extraction_type, ocr_engine, ocr_confidence, ocr_blocks, "
                      "indexed_at FROM file_content WHERE file_id = ?1",
                      id))
            .value();
    }
    // Exactly one entry counts as present; none and a duplicate both give false.
    bool has_field(const std::string& id, std::string_view key) {
        return ok(db.query_row<std::int64_t>("SELECT COUNT(*) FROM file_fields WHERE file_id = ?1 AND key = ?2", id,
                                             key))
                   .value() == 1;
    }
};

TEST_F(ContentStoreTest, UpsertStoresMaskedTextAndTheMarkerFollowsIt) {
    const std::string id = file("/d/notes.txt");
    // The row starts as a recognised text with an engine, a confidence and blocks. The upsert has
    // to clear all three, or the new text would carry details of a reading that did not produce
    // it.
    content(id, "old", 5, "ocr", "tesseract");
    ok(db.execute("UPDATE file_content SET ocr_confidence = 0.5, ocr_blocks = '[]' WHERE file_id = ?1", id));

    ok(content_store.upsert(id, "alpha " + secret_line, "txt_read"));
    EXPECT_EQ(row(id), ContentRow("alpha " + masked_line, "alpha " + masked_line, "txt_read", std::nullopt,
                                  std::nullopt, std::nullopt, 1'900'000'000));
    EXPECT_TRUE(has_field(id, "holds_secrets"));
    EXPECT_EQ(fts_hits("alpha"), 1);
    EXPECT_EQ(fts_hits("hunter22"), 0);
    EXPECT_EQ(fts_hits("old"), 0);
    EXPECT_TRUE(ok(store::holds_secrets_at(db, "/d/notes.txt")));

    // The marker has to go along with the text it described; left behind, holds_secrets_at would
    // still answer yes for a text no longer kept.
    ok(content_store.upsert(id, "clean words", "txt_read"));
    EXPECT_FALSE(has_field(id, "holds_secrets"));
    EXPECT_FALSE(ok(store::holds_secrets_at(db, "/d/notes.txt")));
    EXPECT_EQ(fts_hits("clean"), 1);
}

TEST_F(ContentStoreTest, SecretsAtAPathAreAskedOfThisDeviceOnly) {
    // Path and marker both match, so a lookup that left out the device would answer yes here.
    const std::string theirs = file("/same/path.txt", 1, 1, other_device, "theirs");
    number_field(theirs, "holds_secrets", 1, "secrets_v1");
    EXPECT_FALSE(ok(store::holds_secrets_at(db, "/same/path.txt")));
}

TEST_F(ContentStoreTest, RecognisedTextReplacesOrSupplementsTheRow) {
    // There is no content row yet, so apply_ocr has to create it. The blocks repeat the recognised
    // words and are masked like the text. The confidences 0.75 and 0.5 are exact in binary, so a
    // float that was stored and read back as a double compares equal without a tolerance.
    const std::string scan = file("/d/scan.png");
    ok(content_store.apply_ocr(scan, {"seen " + secret_line, "tesseract", "[\"" + secret_line + "\"]", 0.75f}));
    EXPECT_EQ(row(scan), ContentRow("seen " + masked_line, "seen " + masked_line, "ocr", "tesseract", 0.75,
                                    "[\"" + masked_line + "\"]", 1'900'000'000));
    EXPECT_TRUE(has_field(scan, "holds_secrets"));

    // A supplement never removes the marker and keeps the text when given none.
    const std::string pdf = file("/d/report.pdf");
    content(pdf, "native words", 10, "pdf_native");
    number_field(pdf, "holds_secrets", 1, "secrets_v1");
    // With empty text the row keeps its full_text, its extraction type and its missing preview,
    // while the engine and indexed_at are still written.
    ok(content_store.apply_ocr_supplement(pdf, {"", "tesseract", std::nullopt, std::nullopt}));
    EXPECT_EQ(row(pdf), ContentRow("native words", std::nullopt, "pdf_native", "tesseract", std::nullopt,
                                   std::nullopt, 1'900'000'000));
    EXPECT_TRUE(has_field(pdf, "holds_secrets"));
    // Given text, the supplement replaces full_text and the full-text index follows, so the old
    // words no longer match.
    ok(content_store.apply_ocr_supplement(pdf, {"merged words", "tesseract", std::nullopt, 0.5f}));
    EXPECT_EQ(std::get<0>(row(pdf)), "merged words");
    EXPECT_EQ(fts_hits("merged"), 1);
    EXPECT_EQ(fts_hits("native"), 0);

    // A supplement needs a row to add to: with none it succeeds and writes nothing, where
    // apply_ocr would create the row.
    const std::string none = file("/d/none.pdf");
    ok(content_store.apply_ocr_supplement(none, {"x", "tesseract", std::nullopt, std::nullopt}));
    EXPECT_EQ(rows_of("file_content", none), 0);
}

TEST_F(ContentStoreTest, FailureAndSuccessAreRecordedOnTheFile) {
    const std::string id = file("/d/broken.docx");
    // A failure is kept in two places: status and error on the files row, and a read_failed field
    // with a time as its number and the reader as its extractor. The start-up steps go by that
    // field to tell this reader's failures from older ones, so mark_indexed has to clear both
    // places.
    ok(content_store.mark_failed(id, "bad zip"));
    EXPECT_EQ(ok(db.query_row<std::string, std::optional<std::string>>(
                  "SELECT index_status, index_error FROM files WHERE id = ?1", id)),
              std::make_tuple(std::string("failed"), std::optional<std::string>("bad zip")));
    EXPECT_EQ(ok(db.query_row<std::string>("SELECT extractor FROM file_fields WHERE file_id = ?1 AND key = "
                                           "'read_failed' AND value_num > 1700000000",
                                           id)),
              "reader_v1");

    ok(content_store.mark_indexed(id));
    EXPECT_EQ(ok(db.query_row<std::string, std::optional<std::string>>(
                  "SELECT index_status, index_error FROM files WHERE id = ?1", id)),
              std::make_tuple(std::string("indexed"), std::optional<std::string>()));
    EXPECT_FALSE(has_field(id, "read_failed"));
}

TEST_F(ContentStoreTest, DatabaseErrorsAreNamed) {
    // No files row: the content insert breaks its foreign key.
    const auto failed = content_store.upsert("missing", "text", "txt_read");
    // ASSERT ends the test on an unexpected success, before error() is asked of a result that
    // holds none.
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message.starts_with("Database error: ")) << failed.error().message;
}

// ---- start-up steps ----

class StartupStepsTest : public ContentStoreTest {
protected:
    // The steps are for what older builds kept: a database one of them made,
    // which has neither masked nor packed its texts yet.
    StartupStepsTest() { ok(db.execute("DELETE FROM schema_version WHERE version IN (8, 11)")); }

    std::vector<std::string> checked;
    // The middle member plays the PDF reader: it notes the path it is asked about and reports two
    // hidden scans for a file named scanned.pdf, none for another. It captures this, so a copy of
    // the context adds to the same list.
    store::StartupContext context{temp.path(),
                                  [this](const std::filesystem::path& path) -> std::size_t {
                                      checked.push_back(path.string());
                                      return path.filename() == "scanned.pdf" ? 2 : 0;
                                  },
                                  [] { return std::int64_t{1'900'000'000}; }};

    // Tests often pass a path here, because file() uses the path as the row's id unless it is
    // given another.
    std::int64_t indexed_at(const std::string& id) {
        return ok(db.query_row<std::int64_t>("SELECT indexed_at FROM file_content WHERE file_id = ?1", id)).value();
    }
    std::int64_t version8() {
        return ok(db.query_row<std::int64_t>("SELECT COUNT(*) FROM schema_version WHERE version = 8")).value();
    }
};

TEST_F(StartupStepsTest, EachReReadStepTouchesOnlyRowsUpToItsCutoff) {
    struct Case {
        std::string name;
        std::string text;
        std::int64_t indexed_at;
        std::string type;
        std::optional<std::string> ocr_engine;
        std::int64_t expected;
    };
    const std::string nul("a\0b", 3);
    // A cutoff includes its own second: U+FFFD read at 1792900000 is marked and at 1792900001 is
    // not, and archives part between 1792935149 and 1792935150. nul-old lies past the first
    // cutoff, so its mark has to come from the NUL step. The rows read by docx_extract, by OCR or
    // with an engine show that a matching text and an early time are not enough.
    const std::vector<Case> cases = {
        {"/t/enc-old.txt", "bad \uFFFD", 1792900000, "txt_read", {}, -1},
        {"/t/enc-new.txt", "bad \uFFFD", 1792900001, "txt_read", {}, 1792900001},
        {"/t/enc-other.md", "bad \uFFFD", 1792800000, "docx_extract", {}, 1792800000},
        {"/t/nul-old.txt", nul, 1792930000, "txt_read", {}, -1},
        {"/t/nul-ocr.png", nul, 1792800000, "ocr", {}, 1792800000},
        {"/t/nul-engine.pdf", nul, 1792800000, "pdf_native", "tesseract", 1792800000},
        {"/t/old.zip", "File: a", 1792935149, "archive_extract", {}, -1},
        {"/t/new.zip", "File: a", 1792935150, "archive_extract", {}, 1792935150},
        {"/t/unread.txt", "x", -1, "txt_read", {}, -1},
    };
    for (const auto& c : cases) {
        const std::string id = file(c.name);
        content(id, c.text, c.indexed_at, c.type, c.ocr_engine);
        // Step 6 would take every row without fields; give them their field.
        number_field(id, "word_count", 1, "extract_v1");
    }
    // This row would be marked if it belonged to this device: it has the U+FFFD and a time before
    // the cutoff.
    const std::string theirs = file("/t/enc-old.txt", 1, 1, other_device, "theirs");
    content(theirs, "bad \uFFFD", 1792800000);
    number_field(theirs, "word_count", 1, "extract_v1");

    ok(store::run_startup_steps(db, context));
    for (const auto& c : cases) EXPECT_EQ(indexed_at(c.name), c.expected) << c.name;
    EXPECT_EQ(indexed_at("theirs"), 1792800000);
}

// A database made by this build has nothing kept from before masking and
// packing, so its first start reads no text to mask or pack: counted as the
// pages a cold connection fetches.
TEST_F(ContentStoreTest, AFreshDatabasesFirstStartReadsNoText) {
    constexpr int files = 40;
    std::string long_text;
    // Moves 15 letters on each time (7919 mod 26), which visits all 26 before repeating, and stops
    // at 65,536 bytes without a space.
    for (std::uint32_t i = 0; long_text.size() < 64 * 1024; ++i) long_text += static_cast<char>('a' + (i * 7919u) % 26);
    for (int i = 0; i < files; ++i) {
        const std::string id = file("/n/f" + std::to_string(i) + ".txt");
        content(id, long_text, 1'899'000'000 + i);
        number_field(id, "word_count", 1, "extract_v1");
    }
    // 40 texts of 65,536 bytes over pages of 4096 make 640, so the limit below is 64 misses.
    const std::int64_t text_pages = files * static_cast<std::int64_t>(long_text.size()) / 4096;
    auto cold = ok(korvex::db::open_sync(db_path));
    // A negative cache_size is in KiB, here 64 MiB. That leaves room for all the texts, so a page
    // fetched once is not dropped and counted as a second miss.
    ok(cold.execute("PRAGMA cache_size = -65536"));
    // This fixture leaves versions 8 and 11 recorded, which StartupStepsTest deletes; that is what
    // spares the texts here. No PDF reader is passed either, so no file is opened.
    ok(store::run_startup_steps(cold, {temp.path(), {}, [] { return std::int64_t{1'900'000'000}; }}));
    int misses = 0;
    int highest = 0;
    // SQLite keeps no high-water mark for cache misses; highest is there because the call takes
    // it.
    ASSERT_EQ(sqlite3_db_status(cold.raw(), SQLITE_DBSTATUS_CACHE_MISS, &misses, &highest, 0), SQLITE_OK);
    EXPECT_LT(misses, text_pages / 10) << "of " << text_pages << " pages of text";
}

// Every start runs the steps: over texts read since their cutoffs (and past
// the masking step) they must not read the texts, only the indexes, whatever
// the texts' length. Counted as the pages a cold connection fetches.
TEST_F(StartupStepsTest, AStartOverCurrentTextsReadsNoText) {
    constexpr int files = 40;
    const std::string long_text(64 * 1024, 'w');
    for (int i = 0; i < files; ++i) {
        const std::string id = file("/r/f" + std::to_string(i) + ".txt");
        // One text in four is a recognised one and one file in three has a failure entry, so the
        // steps for those have rows to consider. The entries name reader_v1, the reader
        // mark_failed records, which keeps these files from being read again.
        content(id, long_text, 1'899'000'000 + i, i % 4 == 0 ? "ocr" : "txt_read",
                i % 4 == 0 ? std::optional<std::string>("tesseract") : std::nullopt);
        number_field(id, "word_count", 1, "extract_v1");
        if (i % 3 == 0) number_field(id, "read_failed", 1'899'000'000, "reader_v1");
    }
    ok(store::run_startup_steps(db, context));  // the masking step runs once, over every text
    const std::int64_t text_pages = files * static_cast<std::int64_t>(long_text.size()) / 4096;

    // Misses are counted per connection, and db has the first start's reading behind it, so a new
    // connection is opened for the second start.
    auto cold = open();
    ok(cold.execute("PRAGMA cache_size = -65536"));
    ok(store::run_startup_steps(cold, context));
    int misses = 0;
    int highest = 0;
    ASSERT_EQ(sqlite3_db_status(cold.raw(), SQLITE_DBSTATUS_CACHE_MISS, &misses, &highest, 0), SQLITE_OK);
    EXPECT_LT(misses, text_pages / 10) << "of " << text_pages << " pages of text";
    for (int i = 0; i < files; ++i) EXPECT_EQ(indexed_at("/r/f" + std::to_string(i) + ".txt"), 1'899'000'000 + i);
}

// The steps for files that failed or wait are found by the index of files
// not yet indexed and the failures' own entries: over a catalogue with none,
// their work does not grow with the files. Counted as the virtual machine's
// steps of the statements that name them.
TEST_F(StartupStepsTest, StepsForFailedFilesDoNotWalkTheCatalogue) {
    // Called twice on one database: 20 files, then 400 more, so the second count is taken over
    // 420. The number in the folder name keeps the two sets of paths apart.
    const auto steps_for = [&](int files) {
        for (int i = 0; i < files; ++i) {
            const std::string id = file("/n" + std::to_string(files) + "/f" + std::to_string(i) + ".txt");
            content(id, "words", 1'899'000'000);
            number_field(id, "word_count", 1, "extract_v1");
        }
        ok(db.execute("UPDATE files SET index_status = 'indexed'"));
        // An untraced start goes first, so that the one counted below finds no one-time work such
        // as masking left to do.
        ok(store::run_startup_steps(db, context));
        std::int64_t steps = 0;
        // SQLite calls this when a statement finishes and passes the statement as the third
        // argument. The lambda captures nothing, as it must to convert to a C function pointer, so
        // the total travels through the context pointer.
        const auto count = [](unsigned, void* counted, void* statement, void*) {
            auto* stmt = static_cast<sqlite3_stmt*>(statement);
            const std::string_view sql = sqlite3_sql(stmt);
            // Statements are picked by their SQL text, so one reworded without either string would
            // drop out of the count. The final 1 resets the counter after reading; otherwise a
            // statement run again would add its earlier steps a second time.
            if (sql.find("read_failed") != std::string_view::npos || sql.find("'pending'") != std::string_view::npos)
                *static_cast<std::int64_t*>(counted) += sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_VM_STEP, 1);
            return 0;
        };
        EXPECT_EQ(sqlite3_trace_v2(db.raw(), SQLITE_TRACE_PROFILE, count, &steps), SQLITE_OK);
        ok(store::run_startup_steps(db, context));
        // The hook holds a pointer to the local steps, so it has to be removed before the function
        // returns.
        sqlite3_trace_v2(db.raw(), 0, nullptr, nullptr);
        return steps;
    };
    const std::int64_t few = steps_for(20);
    // Guards the equality below: if the filter matched no statement, both counts would be zero and
    // still agree.
    EXPECT_GT(few, 0);
    EXPECT_EQ(steps_for(400), few);
}

// The step that counts recognised texts' words walks the index of reading
// and looks up the files of recognised texts alone: beyond that walk, its
// work does not grow with the catalogue. Counted as the virtual machine's
// steps, less those of a bare walk of the same index.
TEST_F(StartupStepsTest, CountingRecognisedWordsLooksUpOnlyTheRecognisedFiles) {
    const std::string recognised = "(ocr_engine IS NOT NULL OR extraction_type = 'ocr')";
    const auto steps_beyond_the_walk = [&](int files) {
        for (int i = 0; i < files; ++i) {
            const std::string id = file("/w" + std::to_string(files) + "/f" + std::to_string(i) + ".png");
            // Recognised texts are added in the first call alone, so the second call changes the
            // size of the catalogue and not their number.
            content(id, "words", 1'899'000'000, files == 20 && i < 3 ? "ocr" : "txt_read");
            number_field(id, "word_count", 1, "extract_v1");
        }
        // [0]: the step's statement, [1]: the bare walk.
        std::int64_t steps[2] = {0, 0};
        const auto count = [](unsigned, void* counted, void* statement, void*) {
            auto* stmt = static_cast<sqlite3_stmt*>(statement);
            const std::string_view sql = sqlite3_sql(stmt);
            if (sql.find("idx_content_read_when") == std::string_view::npos) return 0;
            // Both statements name the index, but the bare walk does not mention 'word_count', and
            // that picks the slot.
            const bool step = sql.find("'word_count'") != std::string_view::npos;
            static_cast<std::int64_t*>(counted)[step ? 0 : 1] +=
                sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_VM_STEP, 1);
            return 0;
        };
        EXPECT_EQ(sqlite3_trace_v2(db.raw(), SQLITE_TRACE_PROFILE, count, steps), SQLITE_OK);
        // The files all have a word_count already, so the step finds nothing to count and returns
        // 0. What is measured is its search, not any writing.
        EXPECT_EQ(ok(store::count_words_read_by_ocr(db)), 0u);
        // Runs the same index under the same condition, so its steps stand for the part that does
        // grow with the files. INDEXED BY makes SQLite refuse the statement if it cannot use that
        // index, rather than choose another plan.
        EXPECT_EQ(ok(db.query_all<std::string>(
                         "SELECT file_id FROM file_content INDEXED BY idx_content_read_when WHERE " + recognised))
                      .size(),
                  3u);
        sqlite3_trace_v2(db.raw(), 0, nullptr, nullptr);
        return steps[0] - steps[1];
    };
    // Three recognised texts either way, among 20 files and then 420.
    const std::int64_t few = steps_beyond_the_walk(20);
    EXPECT_GT(few, 0);
    EXPECT_EQ(steps_beyond_the_walk(400), few);
}

// Long texts an older build kept: the re-read steps judge them as kept, and
// only then are they packed; packed, later starts neither mark them again
// (every packed text holds a NUL byte, which the NUL step looks for) nor read
// them differently.
TEST_F(StartupStepsTest, OlderLongTextsAreJudgedBeforeTheyArePackedAndReadTheSameAfter) {
    std::string words;
    // Comes to 1,690 bytes, enough for the text to be packed, as the typeof check below requires.
    for (int i = 0; i < 200; ++i) words += "word " + std::to_string(i) + " ";
    struct Case {
        std::string name;
        std::string text;
        std::int64_t indexed_at;
        std::int64_t expected;
    };
    // plain-old is the row to watch. Its time lies before the cutoffs, so once it is packed, a NUL
    // step that looked at the stored bytes would mark it on the second start. enc-new has the same
    // U+FFFD as enc-old but lies past that cutoff.
    const std::vector<Case> cases = {
        {"/l/enc-old.txt", words + "bad \uFFFD", 1792900000, -1},
        {"/l/nul-old.txt", words + std::string("a\0b", 3), 1792930000, -1},
        {"/l/plain-old.txt", words, 1792800000, 1792800000},
        {"/l/enc-new.txt", words + "bad \uFFFD", 1792999999, 1792999999},
    };
    for (const auto& c : cases) {
        const std::string id = file(c.name);
        content(id, c.text, c.indexed_at);
        number_field(id, "word_count", 1, "extract_v1");
    }
    const auto stored_at = [&](const std::string& id) {
        return ok(db.query_row<std::int64_t>("SELECT indexed_at FROM file_content WHERE file_id = ?1", id)).value();
    };
    for (int start = 0; start < 2; ++start) {
        ok(store::run_startup_steps(db, context));
        for (const auto& c : cases) {
            // On the second start the two marked rows carry the 1793000000 written at the end of
            // the first pass. That lies past the cutoffs, so they must not return to -1 although
            // their texts still hold U+FFFD or a NUL.
            const std::int64_t expected = start == 1 && c.expected == -1 ? 1793000000 : c.expected;
            EXPECT_EQ(stored_at(c.name), expected) << c.name << " start " << start;
            EXPECT_EQ(
                ok(db.query_row<std::string>("SELECT typeof(full_text) FROM file_content WHERE file_id = ?1", c.name)),
                "blob")
                << c.name;
            // The stored form has changed to a blob, but query_text has to give back the original
            // text, its NUL and U+FFFD included.
            EXPECT_TRUE(ok(korvex::db::stored_text::query_text(
                            db, "SELECT full_text FROM file_content WHERE file_id = ?1", c.name)) == c.text)
                << c.name;
        }
        // What a re-read writes, so that the next start sees these rows read.
        for (const auto& c : cases) {
            if (c.expected == -1) {
                ok(db.execute("UPDATE file_content SET indexed_at = 1793000000 WHERE file_id = ?1", c.name));
            }
        }
        // Packing is recorded as version 11, and a second start must not add another row for it.
        EXPECT_EQ(ok(db.query_row<std::int64_t>("SELECT COUNT(*) FROM schema_version WHERE version = 11")), 1);
    }
}

TEST_F(StartupStepsTest, PendingReadFilesIndexedWordsCountedAndOldFailuresReadAgain) {
    const std::string pending = file("/s/pending.txt");
    content(pending, "one two", 1792999999);
    number_field(pending, "word_count", 2, "extract_v1");
    // Has no fields at all, which is reason enough to mark it for reading again.
    const std::string bare = file("/s/bare.txt");
    content(bare, "x", 1792933196);
    // Has no fields either, but a recognised text is not marked for that. Its words are counted
    // from the text already kept, where " three\nwords here " gives 3, and indexed_at stays as it
    // was.
    const std::string recognised = file("/s/scan.png");
    content(recognised, " three\nwords here ", 1792000000, "ocr");
    // A failed status without a read_failed entry is taken for an old failure. It is given an
    // entry under reader_v0 and marked, although its text shows nothing wrong and it has a
    // word_count.
    const std::string failed_old = file("/s/failed-old.txt");
    content(failed_old, "y", 1792999999);
    number_field(failed_old, "word_count", 1, "extract_v1");
    ok(db.execute("UPDATE files SET index_status = 'failed' WHERE id = ?1", failed_old));
    // Differs from the file before in having an entry from reader_v1, and that alone keeps its
    // time from being reset.
    const std::string failed_now = file("/s/failed-now.txt");
    content(failed_now, "z", 1792999999);
    number_field(failed_now, "word_count", 1, "extract_v1");
    number_field(failed_now, "read_failed", 1792999999, "reader_v1");

    ok(store::run_startup_steps(db, context));
    EXPECT_EQ(ok(db.query_row<std::string>("SELECT index_status FROM files WHERE id = ?1", pending)), "indexed");
    EXPECT_EQ(indexed_at(bare), -1);
    EXPECT_EQ(ok(db.query_row<double>("SELECT value_num FROM file_fields WHERE file_id = ?1 AND key = "
                                      "'word_count' AND extractor = 'extract_v1'",
                                      recognised)),
              3.0);
    EXPECT_EQ(indexed_at(recognised), 1792000000);
    EXPECT_EQ(ok(db.query_row<std::string>(
                  "SELECT extractor FROM file_fields WHERE file_id = ?1 AND key = 'read_failed'", failed_old)),
              "reader_v0");
    EXPECT_EQ(indexed_at(failed_old), -1);
    EXPECT_EQ(indexed_at(failed_now), 1792999999);
}

TEST_F(StartupStepsTest, ShortScansAreOpenedOnceAndLargeOnesMarkedUnopened) {
    // The word_count keeps step 6 from taking these rows, so a -1 further down has to come from
    // the scan step.
    auto pdf = [&](const std::string& name, std::optional<std::int64_t> size) {
        const std::string id = file(name, 100, size);
        content(id, "t", 1794681621, "pdf_native");
        number_field(id, "word_count", 1, "extract_v1");
        return id;
    };
    const std::string scanned = pdf("/p/scanned.pdf", 1000);
    const std::string plain = pdf("/p/plain.pdf", std::nullopt);
    const std::string large = pdf("/p/large.pdf", 40'000'000);
    // A member has no file of its own to open, so it is neither checked nor marked as checked,
    // even under the name for which the reader would report scans.
    const std::string member = pdf("archive:///p/a.zip!/scanned.pdf", 10);

    // With no PDF reader at hand nothing is checked, so nothing is marked.
    store::StartupContext without_reader = context;
    without_reader.hidden_scans = nullptr;
    ok(store::run_startup_steps(db, without_reader));
    EXPECT_FALSE(has_field(large, "scan_checked"));
    EXPECT_FALSE(has_field(plain, "scan_checked"));

    ok(store::run_startup_steps(db, context));
    // An unknown size does not stop a PDF from being opened, but 40,000,000 bytes does. scanned
    // gets -1 and no scan_checked, because scans were found in it; plain had none and is marked as
    // done. large is marked without a look, or it would be considered again at the next start.
    EXPECT_EQ(checked, (std::vector<std::string>{"/p/scanned.pdf", "/p/plain.pdf"}));
    EXPECT_EQ(indexed_at(scanned), -1);
    EXPECT_FALSE(has_field(scanned, "scan_checked"));
    EXPECT_TRUE(has_field(plain, "scan_checked"));
    EXPECT_TRUE(has_field(large, "scan_checked"));
    EXPECT_FALSE(has_field(member, "scan_checked"));

    checked.clear();
    // Now scanned is passed over because it waits at -1, and plain and large because they carry
    // scan_checked.
    ok(store::run_startup_steps(db, context));
    EXPECT_TRUE(checked.empty()) << "checked files are not opened again";
}

TEST_F(StartupStepsTest, MaskingRunsOnceOverTextsAndPagesAndRecordsVersion8Last) {
    const std::string id = file("/m/keys.txt");
    content(id, "note " + secret_line, 5);
    // The blocks hold the same secret as the text and have to be masked with it, or it would stay
    // readable in that column.
    ok(db.execute("UPDATE file_content SET ocr_blocks = ?2 WHERE file_id = ?1", id, secret_line));
    const std::string clean = file("/m/clean.txt");
    content(clean, "nothing secret", 5);

    ok(base::ensure_private_dir(temp.path() / "browsing"));
    const std::string copy =
        korvex::db::page_copies::copy_content("Page", "https://a.example/urlword", "body " + secret_line);
    ok(base::write_file_atomic(temp.path() / "browsing/0123456789abcdef.md", copy));
    const auto outside = ok(base::PrivateTempDir::create());
    ok(base::write_file_atomic(outside.path() / "victim.md", secret_line));
    const std::string escaping = (outside.path() / "victim.md").string();
    std::filesystem::create_symlink(outside.path() / "victim.md", temp.path() / "browsing/leads-out.md");
    struct Page {
        std::string url, snippet, content_path;
    };
    // Three pages lead to the file outside the data folder: by an absolute path, by climbing out
    // with ".." (which reaches it when both temporary folders have one parent), and through a link
    // inside browsing. All three must be refused, since following one would rewrite a file that is
    // not the store's.
    const std::vector<Page> pages = {
        {"https://a.example/", "clean", "browsing/0123456789abcdef.md"},
        {"https://b.example/", secret_line, escaping},
        {"https://c.example/", "clean", "browsing/../../" + outside.path().filename().string() + "/victim.md"},
        {"https://d.example/", "clean", ""},
        {"https://e.example/", "clean", "browsing/leads-out.md"},
    };
    for (const auto& p : pages) {
        ok(db.execute("INSERT INTO pages (url, title, snippet, content_path, indexed_at) VALUES (?1, 'T', ?2, ?3, 0)",
                      p.url, p.snippet, p.content_path));
    }

    // The three are keys.txt, the first page for its copy and the second page for its snippet.
    // That snippet is masked even though the path beside it is refused.
    EXPECT_EQ(ok(store::mask_secrets_kept_before(db, temp.path(), 1'900'000'000)), 3u);
    EXPECT_EQ(row(id), ContentRow("note " + masked_line, "note " + masked_line, "txt_read", std::nullopt,
                                  std::nullopt, masked_line, 1'900'000'000));
    EXPECT_TRUE(has_field(id, "holds_secrets"));
    // A row with nothing to mask keeps its time, while keys.txt above took the time passed in.
    EXPECT_EQ(indexed_at(clean), 5);
    EXPECT_EQ(ok(base::read_file(temp.path() / "browsing/0123456789abcdef.md", 1 << 20)),
              korvex::db::page_copies::copy_content("Page", "https://a.example/urlword", "body " + masked_line));
    EXPECT_EQ(ok(base::read_file(outside.path() / "victim.md", 1 << 20)), secret_line) << "left the data folder";
    EXPECT_EQ(ok(db.query_all<std::string>("SELECT snippet FROM pages ORDER BY id")),
              (std::vector<std::string>{"clean", masked_line, "clean", "clean", "clean"}));
    // Indexed as the store indexes pages: the copy's words, not its heading or address.
    const auto hits = [&](std::string_view word) {
        return ok(db.query_row<std::int64_t>("SELECT COUNT(*) FROM pages_fts WHERE pages_fts MATCH ?1", word));
    };
    EXPECT_EQ(hits("body"), 1);
    EXPECT_EQ(hits("urlword"), 0);
    EXPECT_EQ(hits("hunter22"), 0);
    EXPECT_EQ(ok(db.query_row<std::string>("SELECT description FROM schema_version WHERE version = 8")),
              store::masking_version_description);

    // Recorded once: new secrets written later are the writers' business.
    ok(db.execute("UPDATE file_content SET full_text = ?2 WHERE file_id = ?1", clean, secret_line));
    // With version 8 recorded the step changes nothing: clean now holds a secret, yet the count is
    // 0 and its text stays.
    EXPECT_EQ(ok(store::mask_secrets_kept_before(db, temp.path(), 1'900'000'001)), 0u);
    EXPECT_EQ(std::get<0>(row(clean)), secret_line);
}

TEST_F(StartupStepsTest, AFailedMaskingStepLeavesNoVersionAndNoHalfMaskedRows) {
    const std::string id = file("/m/keys.txt");
    content(id, "note " + secret_line, 5);
    // A trigger that refuses the marker makes the step fail after its first update.
    ok(db.execute_batch("CREATE TRIGGER refuse_marker BEFORE INSERT ON file_fields WHEN new.key = 'holds_secrets' "
                        "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
    const auto failed = store::run_startup_steps(db, context);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message.starts_with("mask secrets in text kept before: ")) << failed.error().message;
    EXPECT_EQ(version8(), 0);
    // ABORT undoes just the statement that raised it, so the earlier update is gone because the
    // step as a whole was rolled back. Without that, a masked text would be left with no marker.
    EXPECT_EQ(std::get<0>(row(id)), "note " + secret_line);

    ok(db.execute_batch("DROP TRIGGER refuse_marker;"));
    // As no version was recorded, the next start runs the whole step again, this time to the end.
    ok(store::run_startup_steps(db, context));
    EXPECT_EQ(version8(), 1);
    EXPECT_EQ(std::get<0>(row(id)), "note " + masked_line);
}

}  // namespace
