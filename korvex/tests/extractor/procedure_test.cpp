/*
 * Checks how a file's extraction runs from reading to storage: the text and facts kept, the status
 * the file ends with, and what a failed read, a refused write or a death of the application leaves
 * behind. The fixture puts real files on disk with their catalogue rows, runs the procedure
 * through one connection and inspects the tables through a second one on the same database. Tests
 * steer the outcome by swapping the reader function, adding triggers that refuse rows, or writing
 * journal rows by hand. A journal row stands while a file is read, so one still marked as reading
 * at the next start counts as a death. Two small observers use SQLite hooks to count transactions
 * and log frames.
 */
#include "korvex/extractor/procedure.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "archive_fixtures.hpp"
#include "korvex/db/text_index.hpp"
#include "korvex/extractor/reader_pool.hpp"
#include "velk_testing/engine_rows.hpp"
#include "velk_testing/pdf_writer.hpp"

namespace {

namespace pool = korvex::extractor::reader_pool;
namespace service = korvex::extractor::service;
namespace store = korvex::db::content_store;
using service::Fact;
using velk_testing::ok;

// The content store and the procedure share this one clock value, and the batch tests pass it to
// store_readings, so no result depends on when the tests run.
constexpr std::int64_t fixed_now = 1'900'000'000;

// One file's outcome as the files table shows it. An empty error means the column is NULL, which
// differs from an empty message; the defaulted comparison lets a test check both columns at once.
struct Status {
    std::string status;
    std::optional<std::string> error;
    bool operator==(const Status&) const = default;
};

// The inherited db connection and the rw connection below open the same database. The procedure
// works through rw while the tests set up and check through db, so a check sees only what has been
// committed.
class ExtractionProcedureTest : public ::testing::Test, protected korvex_testing::EngineRows {
protected:
    // Members are initialised in the order they are declared, and procedure takes both rw and the
    // address of content, so these have to stay above it.
    std::shared_ptr<base::sqlite::AsyncConnection> rw =
        std::make_shared<base::sqlite::AsyncConnection>(ok(korvex::db::open_async_rw(db_path)));
    store::ContentStore content{rw, [] { return fixed_now; }};
    service::FieldStore fields{rw};
    // The default answers each request in this process from the real reader table. A test assigns
    // another function here to fail, observe or forbid a read.
    korvex::extractor::ReadFn reader = [](const pool::ReadRequest& request) { return pool::read_here(pool::reader_table(), request); };
    // The read hook captures the fixture and looks up the reader member at each call, instead of
    // copying it. That is why a test can replace reader after the procedure has been built and
    // still have the new one used.
    service::Procedure procedure{.connection = rw,
                                 .journal = std::make_shared<service::ReadingJournal>(rw),
                                 .content = &content,
                                 .readers = {.read = [this](const pool::ReadRequest& r) { return reader(r); }},
                                 .now = [] { return fixed_now; }};

    // This body runs after every member initialiser, so the connections and the journal object
    // already exist when the table is created; no reading may be journalled before this point.
    ExtractionProcedureTest() { ok(service::create_journal(db)); }

    // A file on disk with its catalogue row; the id is the path.
    std::string on_disk(const std::string& name, std::string_view bytes) {
        const auto path = temp.path() / "docs" / name;
        std::filesystem::create_directories(path.parent_path());
        ok(base::write_file_atomic(path, bytes));
        return file(path.string());
    }

    // The path serves as both id and location, matching what on_disk returns. The extension comes
    // from extension_of, as the procedure is told the extension and the tests here do not spell it
    // out.
    base::Result<void> extract(const std::string& id) {
        return service::extract_file(procedure, id, id, korvex::extractor::extension_of(id));
    }

    using Text = std::pair<std::string, std::string>;  // text, extraction type

    // Expects a content row to exist: with none, value() throws and the test fails there. Tests
    // that expect no row count rows instead.
    Text stored(const std::string& id) {
        const auto [text, type] = ok(db.query_row<std::string, std::string>(
                                         "SELECT full_text, extraction_type FROM file_content WHERE file_id = ?1", id))
                                      .value();
        return {text, type};
    }

    // Flattens each fact to "extractor:value" so that a whole file's facts compare as one map.
    // Text wins over a number, and {:g} drops needless decimals, so a word count of 3.0 under
    // extract_v1 reads "extract_v1:3". A row must have one of the two values, since the number is
    // dereferenced when the text is NULL.
    std::map<std::string, std::string> facts(const std::string& id) {
        std::map<std::string, std::string> out;
        for (const auto& [key, text, num, tag] : ok(db.query_all<std::string, std::optional<std::string>,
                                                                 std::optional<double>, std::string>(
                 "SELECT key, value_text, value_num, extractor FROM file_fields WHERE file_id = ?1", id))) {
            out[key] = tag + ":" + (text ? *text : fmt::format("{:g}", *num));
        }
        return out;
    }

    Status status(const std::string& id) {
        const auto [s, e] = ok(db.query_row<std::string, std::optional<std::string>>(
                                   "SELECT index_status, index_error FROM files WHERE id = ?1", id))
                                .value();
        return {s, e};
    }

    // Suits COUNT queries, which return exactly one row even when nothing matches, so value() has
    // something to unwrap.
    std::int64_t count(std::string_view sql) { return ok(db.query_row<std::int64_t>(sql)).value(); }
};

// The marker exif_read goes under its own tag, exif_v2, and is present even with no EXIF data at
// all, which tells a picture that was read and had nothing from one not yet read. The lists are
// compared in order, so the marker also has to come last.
TEST(ExifFactsTest, PresentFactsUnderTheirTagsAndTheMarkerAlways) {
    const korvex::extractor::exif::ExifData full{.gps = std::pair{51.5, -0.1},
                                                 .camera_make = "Canon",
                                                 .camera_model = "EOS",
                                                 .date_time_original = "2024:05:01 10:00:00"};
    const korvex::extractor::exif::ExifData only_model{.gps = std::nullopt, .camera_make = std::nullopt,
                                                       .camera_model = "X100", .date_time_original = std::nullopt};
    const std::vector<std::pair<std::optional<korvex::extractor::exif::ExifData>, std::vector<Fact>>> cases = {
        {std::nullopt, {{"exif_read", 1.0, "exif_v2"}}},
        {only_model, {{"camera_model", "X100", "exif_v1"}, {"exif_read", 1.0, "exif_v2"}}},
        {full,
         {{"camera_make", "Canon", "exif_v1"},
          {"camera_model", "EOS", "exif_v1"},
          {"captured_at_text", "2024:05:01 10:00:00", "exif_v1"},
          {"gps_lat", 51.5, "exif_v1"},
          {"gps_lon", -0.1, "exif_v1"},
          {"exif_read", 1.0, "exif_v2"}}},
    };
    for (const auto& [exif, expected] : cases) EXPECT_EQ(service::exif_facts(exif), expected);
}

// A reading with nothing usable in it counts as no EXIF data rather than an error: an empty
// object, broken JSON and all-null fields end alike. Values of the wrong shape are dropped too, so
// a numeric make together with a one-element gps leaves nothing and gives nullopt.
TEST(ExifFactsTest, TheReadersAnswerComesBackAsData) {
    const std::vector<std::pair<std::string, std::optional<korvex::extractor::exif::ExifData>>> cases = {
        {"{}", std::nullopt},
        {"not json", std::nullopt},
        {R"({"camera_make":null,"camera_model":null,"date_time_original":null,"gps":null})", std::nullopt},
        {R"({"camera_make":"Nikon","gps":[1.5,-2.25]})",
         korvex::extractor::exif::ExifData{.gps = std::pair{1.5, -2.25}, .camera_make = "Nikon",
                                           .camera_model = std::nullopt, .date_time_original = std::nullopt}},
        {R"({"camera_make":7,"gps":[1]})", std::nullopt},
    };
    for (const auto& [json, expected] : cases) EXPECT_EQ(service::exif_of_reading(json), expected) << json;
}

// Matching is case-sensitive: "jpg" gets the EXIF extractor but "JPG" gets neither, so callers
// must pass a lower-case extension. A compound extension such as "tar.gz" is matched whole.
TEST(FactExtractorTest, WhichExtractorsApply) {
    const std::vector<std::tuple<std::string, bool, bool>> cases = {
        {"txt", true, false}, {"pdf", true, false}, {"mp3", true, false}, {"3gp", true, false},
        {"tar.gz", true, false}, {"7z", true, false}, {"jpg", false, true}, {"heif", false, true},
        {"JPG", false, false}, {"", false, false}, {"xyz", false, false},
    };
    for (const auto& [extension, text, exif] : cases) {
        EXPECT_EQ(service::applies(service::FactExtractor::text, extension), text) << extension;
        EXPECT_EQ(service::applies(service::FactExtractor::exif, extension), exif) << extension;
    }
}

// The surrounding blanks and the newline are trimmed before storing, and the count is of the
// remaining words: "three small words" gives 3.
TEST_F(ExtractionProcedureTest, ReadTextIsStoredCountedAndTheFileMarkedRead) {
    const auto id = on_disk("notes.md", "  three small words \n");
    ok(extract(id));
    EXPECT_EQ(stored(id), Text("three small words", "txt_read"));
    EXPECT_EQ(facts(id), (std::map<std::string, std::string>{{"word_count", "extract_v1:3"}}));
    EXPECT_EQ(status(id), (Status{"indexed", std::nullopt}));
}

// A file without a text extractor still gets a content row and a zero word count, so it ends as
// indexed instead of staying pending. The bytes on disk are words, yet none of them may reach the
// stored text. The picture also carries exif_read although it holds no EXIF data.
TEST_F(ExtractionProcedureTest, FilesNoReaderServesAndPicturesGetEmptyTextAndTheirMarkers) {
    struct Case {
        std::string name;
        std::string type;
        std::map<std::string, std::string> facts;
    };
    const std::vector<Case> cases = {
        {"no_extension", "txt_read", {{"word_count", "extract_v1:0"}}},
        {"photo.jpg", "ocr", {{"word_count", "extract_v1:0"}, {"exif_read", "exif_v2:1"}}},
    };
    for (const auto& c : cases) {
        const auto id = on_disk(c.name, "no picture data here");
        ok(extract(id));
        EXPECT_EQ(stored(id), Text("", c.type)) << c.name;
        EXPECT_EQ(facts(id), c.facts) << c.name;
        EXPECT_EQ(status(id).status, "indexed") << c.name;
    }
}

TEST_F(ExtractionProcedureTest, AReaderFailureFallsBackToTheNameAndIsRecordedNotReturned) {
    const auto sleeper = temp.path() / "slow-converter.sh";
    // Mode 0700 makes the script executable, so it really starts and has to be stopped by the 300
    // ms limit below instead of failing at launch. Its 30 s sleep is far beyond that limit.
    ok(base::write_file_atomic(sleeper, "#!/bin/sh\nsleep 30\n", 0700));
    procedure.readers.word_converter = sleeper;
    procedure.readers.converter_time_limit = std::chrono::milliseconds(300);
    const auto folder = (temp.path() / "docs").string();
    struct Case {
        std::string name;
        std::string reason_start;
    };
    // The .docx fails because its bytes are no zip archive, the .doc because the converter
    // overruns; 300 ms appears as "0.3 s" in the message. Only the start of each reason is
    // compared, so what follows it is left open.
    const std::vector<Case> cases = {
        {"report.docx", "cannot open zip archive "},
        {"memo.doc", "slow-converter.sh took longer than 0.3 s: "},
    };
    for (const auto& c : cases) {
        const auto id = on_disk(c.name, "not what it claims");
        // The call succeeds even though the read failed: a reader's failure belongs to the file
        // and is kept in its status, not handed to the caller.
        ok(extract(id));
        EXPECT_EQ(stored(id).first, c.name + " " + folder);
        // The fallback text is the name and the folder, two words as long as the temporary path
        // has no blanks in it. The count is thus taken from the fallback, not from an empty read.
        EXPECT_EQ(facts(id).at("word_count"), "extract_v1:2");
        EXPECT_EQ(status(id).status, "failed");
        EXPECT_TRUE(status(id).error.value_or("").starts_with(c.reason_start)) << status(id).error.value_or("");
    }
}

TEST_F(ExtractionProcedureTest, ArchivesKeepTheirListingAndMembersOrOnlyTheirNameWhenUnreadable) {
    const auto good_path = temp.path() / "bundle.zip";
    // One member is plain text, one sits in a folder, and one is a PDF holding only a picture. The
    // last has no text to extract, so it must show up in archive_scans under its path inside the
    // archive.
    korvex_testing::write_archive(good_path, korvex_testing::Kind::zip_deflate,
                                  {{"readme.txt", "hello from the readme"},
                                   {"inner/letter.rtf", "dear reader"},
                                   {"inner/scan.pdf", velk_testing::pdf_document({{velk_testing::pdf_picture_content(), ""}})}});
    const auto good = file(good_path.string());
    ok(extract(good));
    EXPECT_NE(stored(good).first.find("hello from the readme"), std::string::npos);
    EXPECT_EQ(stored(good).second, "archive_extract");
    EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE uri LIKE 'archive://%letter.rtf'"), 1);
    EXPECT_EQ(status(good).status, "indexed");
    EXPECT_EQ(facts(good).at("archive_scans"), R"(extract_v1:["inner/scan.pdf"])");

    // An unreadable archive falls back to its name alone, unlike the documents above, whose
    // fallback also includes the folder. No member rows may be left for it.
    const auto bad = on_disk("broken.zip", "PK but nothing more");
    ok(extract(bad));
    EXPECT_EQ(stored(bad).first, "broken.zip");
    EXPECT_EQ(status(bad).status, "failed");
    EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE uri LIKE 'archive://%broken.zip!/%'"), 0);
}

TEST_F(ExtractionProcedureTest, PdfPagesWithoutTextAreListedUpTo200AndAnUnloadablePdfIsLeftToRecognition) {
    // With the text page put in front there are 251 pages, and pages 2 to 251 have no text. That
    // is 250 candidates for a list that stops at 200.
    std::vector<velk_testing::PdfPageContent> pages(250, {velk_testing::pdf_picture_content(), ""});
    pages.insert(pages.begin(), {velk_testing::pdf_text_content({"A first page with plenty of words on it for the "
                                                                 "reader to find usable text."}),
                                 ""});
    const auto scans = on_disk("scans.pdf", velk_testing::pdf_document(pages));
    ok(extract(scans));
    std::string expected = "[";
    // Builds "[2,3,...,201]": page numbers start at 1, page 1 has text, and 200 entries from page
    // 2 end at 201. The last entry closes the bracket instead of adding a comma.
    for (int page = 2; page <= 201; ++page) expected += std::to_string(page) + (page < 201 ? "," : "]");
    EXPECT_EQ(facts(scans).at("pdf_pages_without_text"), "extract_v1:" + expected);
    EXPECT_EQ(stored(scans).second, "pdf_native");

    // A PDF that cannot be loaded is not a failure here: it is indexed with empty text and no
    // error. The page list is absent rather than empty, since no page was looked at.
    const auto broken = on_disk("broken.pdf", "%PDF-1.4 and then nothing");
    ok(extract(broken));
    EXPECT_EQ(stored(broken), Text("", "pdf_native"));
    EXPECT_FALSE(facts(broken).contains("pdf_pages_without_text"));
    EXPECT_EQ(status(broken), (Status{"indexed", std::nullopt}));
}

TEST_F(ExtractionProcedureTest, FactsReplaceTheirOwnTagOnlyAndAnExtractorErrorIsReturnedAfterStoring) {
    const auto id = on_disk("photo.png", "pixels");
    // These two rows stand for earlier results. Storing this reading clears what extract_v1 wrote
    // before, so "stale" has to go, while the speech_v1 row belongs to another extractor and has
    // to survive.
    text_field(id, "stale", "from an older reading", "extract_v1");
    number_field(id, "speech_read", 1, "speech_v1");
    reader = [](const pool::ReadRequest& request) -> base::Result<pool::Reading> {
        // Only the EXIF request fails; other requests still go to the real readers, so the text
        // part has a result to store before the error is returned.
        if (request.reader == "exif") return base::fail(base::ErrorKind::internal, "the reader crashed");
        return pool::read_here(pool::reader_table(), request);
    };
    const auto result = extract(id);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "exif task: the reader crashed");
    auto kept = facts(id);
    // The failure also leaves a read_failed fact. It is checked for presence and removed, so the
    // comparison below covers the rest exactly; the missing exif_read marker shows that the
    // picture does not count as read.
    EXPECT_TRUE(kept.erase("read_failed"));
    const std::map<std::string, std::string> expected{{"word_count", "extract_v1:0"}, {"speech_read", "speech_v1:1"}};
    EXPECT_EQ(kept, expected);
    EXPECT_EQ(status(id), (Status{"failed", "exif task: the reader crashed"}));
}

TEST_F(ExtractionProcedureTest, StoreFailuresCarryTheirStepAndKeepNothingOfTheFile) {
    struct Case {
        std::string refused_table;
        std::string when;
        std::string error;
    };
    // The first trigger refuses every content row, the second only facts tagged extract_v1. In the
    // second case the error names the facts step, so the content had been accepted before it and
    // must be undone with it.
    const std::vector<Case> cases = {
        {"file_content", "1", "store content: Database error: refused"},
        {"file_fields", "NEW.extractor = 'extract_v1'", "store extract_v1 fields: Database error: refused"},
    };
    for (const auto& c : cases) {
        const auto id = on_disk("notes-" + c.refused_table + ".txt", "some words");
        ok(db.execute_batch(fmt::format("CREATE TRIGGER refuse BEFORE INSERT ON {} WHEN {} "
                                        "BEGIN SELECT RAISE(ABORT, 'refused'); END;",
                                        c.refused_table, c.when)));
        const auto result = extract(id);
        // Dropped before the assertions, because a failing ASSERT leaves the test at once, and
        // because the next case creates a trigger of the same name.
        ok(db.execute_batch("DROP TRIGGER refuse;"));
        ASSERT_FALSE(result) << c.refused_table;
        EXPECT_EQ(result.error().message, c.error);
        EXPECT_EQ(ok(db.query_row<std::int64_t>("SELECT COUNT(*) FROM file_content WHERE file_id = ?1", id)).value(),
                  0);
        // A refused write says nothing about the file itself, so it stays pending and can be tried
        // again. The journal is emptied as well, so a later death is not blamed on this file.
        EXPECT_EQ(status(id).status, "pending") << c.refused_table;
        EXPECT_EQ(count("SELECT COUNT(*) FROM extraction_journal"), 0);
    }
}

TEST_F(ExtractionProcedureTest, TheJournalHoldsTheFileOnlyWhileItIsRead) {
    const auto id = on_disk("notes.txt", "words");
    // Starts at -1 so that a reader that was never called differs from one that ran and found no
    // row.
    std::int64_t journalled_while_reading = -1;
    reader = [&](const pool::ReadRequest& request) {
        journalled_while_reading = ok(rw->call_wait([&](base::sqlite::Connection& c) {
            return c.query_row<std::int64_t>("SELECT COUNT(*) FROM extraction_journal WHERE file_id = ?1", id);
        })).value();
        return pool::read_here(pool::reader_table(), request);
    };
    ok(extract(id));
    EXPECT_EQ(journalled_while_reading, 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM extraction_journal"), 0);
}

// The journal's entry outwaits another connection's long write (a batch of
// long texts being stored, say), though its own connection gives up on the
// lock far sooner: the reading is not failed for a lock that is let go.
TEST_F(ExtractionProcedureTest, AJournalEntryOutwaitsAnotherConnectionsLongWrite) {
    const auto id = on_disk("notes.txt", "words");
    auto impatient = std::make_shared<base::sqlite::AsyncConnection>(ok(korvex::db::open_async_rw(db_path)));
    ok(impatient->call_wait([](base::sqlite::Connection& c) -> base::Result<void> {
        // After 10 ms this connection reports the database as busy. The lock below is held for
        // about 300 ms, so waiting within SQLite cannot be enough: the journal entry has to be
        // tried again.
        sqlite3_busy_timeout(c.raw(), 10);
        return {};
    }));
    // Only the journal moves to the impatient connection; content and facts are still stored
    // through rw.
    procedure.journal = std::make_shared<service::ReadingJournal>(impatient);
    // BEGIN IMMEDIATE takes the write lock at once, without writing anything, and ROLLBACK later
    // releases it with the data unchanged.
    ok(db.execute_batch("BEGIN IMMEDIATE"));
    // The extraction needs a thread of its own, because this one holds the lock and has to go on
    // to release it. Run in line, the call would wait for a ROLLBACK that comes after it.
    auto extracted = std::async(std::launch::async, [&] { return extract(id); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ok(db.execute_batch("ROLLBACK"));
    ok(extracted.get());
    EXPECT_EQ(stored(id).first, "words");
    EXPECT_EQ(status(id), (Status{"indexed", std::nullopt}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM extraction_journal"), 0);
}

TEST_F(ExtractionProcedureTest, AFileBeingReadAtTwoDeathsInARowIsMarkedFailedNotReadAgain) {
    const auto interrupted = on_disk("killer.pdf", "%PDF");
    const auto untouched = on_disk("fine.txt", "fine");
    // Read once more after one death already: this is the second in a row.
    ok(db.execute("INSERT INTO extraction_journal (file_id, started_at, deaths, reading) VALUES (?1, 1, 1, 1)",
                  interrupted));
    // A file that may have brought the application down must not be opened again just to be marked
    // as failed, so any read here fails the test.
    reader = [](const pool::ReadRequest&) -> base::Result<pool::Reading> {
        ADD_FAILURE() << "nothing is read again";
        return pool::Reading{};
    };
    // The result is the number of files failed by this call. The second call below returns 0
    // because the first one removed the row, so running the step again is harmless to the count.
    EXPECT_EQ(ok(service::fail_interrupted_readings(procedure)), 1u);
    EXPECT_EQ(stored(interrupted), Text(
                                       "killer.pdf " + (temp.path() / "docs").string(), "pdf_native"));
    EXPECT_EQ(status(interrupted), (Status{"failed", std::string(service::interrupted_reason)}));
    EXPECT_EQ(status(untouched).status, "pending");
    EXPECT_EQ(count("SELECT COUNT(*) FROM extraction_journal"), 0);
    EXPECT_EQ(ok(service::fail_interrupted_readings(procedure)), 0u);
}

// Steps: r a reading starts, e it ends, d the application dies (the next
// start reads the journal), s a clean stop.
TEST_F(ExtractionProcedureTest, TheJournalFailsAFileOnlyAfterTwoDeathsInARowWhileItWasRead) {
    struct Case {
        std::string_view name;
        std::string_view steps;
        bool failed;
        std::optional<std::int64_t> deaths;  // the row left, if any
    };
    // "rdrd" reaches the second death with the row at one death and reading again, so the file
    // fails and its row goes. In "rdd" the second death finds a row not being read and drops it. A
    // finished reading or a clean stop also removes the row, so in "rdrerd" and "rdsrd" the count
    // starts over and ends at 1.
    const std::vector<Case> cases = {
        {"one death: read again", "rd", false, 1},
        {"two deaths in a row", "rdrd", true, std::nullopt},
        {"a clean stop", "rs", false, std::nullopt},
        {"a clean stop, then a start", "rsd", false, std::nullopt},
        {"a death, then a reading that ends", "rdre", false, std::nullopt},
        {"a death, then one while it was not read", "rdd", false, std::nullopt},
        {"a clean stop between the deaths", "rdsrd", false, 1},
        {"a reading that ends between the deaths", "rdrerd", false, 1},
        {"a death, a reading cut by a clean stop", "rdrs", false, std::nullopt},
    };
    reader = [](const pool::ReadRequest&) -> base::Result<pool::Reading> {
        ADD_FAILURE() << "the journal reads nothing";
        return pool::Reading{};
    };
    // The journal is not emptied between cases, and a 'd' step works on every row in it. Each case
    // therefore uses its own file and checks its row before the next case can change it.
    for (std::size_t n = 0; n < cases.size(); ++n) {
        const Case& c = cases[n];
        const auto id = on_disk(fmt::format("case{}.txt", n), "words");
        for (const char step : c.steps) {
            if (step == 'r') ok(service::journal_reading(db, id, 5));
            if (step == 'e') ok(service::journal_read(db, id));
            if (step == 'd') ok(service::fail_interrupted_readings(procedure));
            if (step == 's') ok(service::clear_journal(db));
        }
        if (c.failed) {
            EXPECT_EQ(status(id), (Status{"failed", std::string(service::interrupted_reason)})) << c.name;
        } else {
            EXPECT_EQ(status(id).status, "pending") << c.name;
        }
        // The query gives an empty optional when there is no row, so one comparison covers both
        // the expected count and the expected absence.
        EXPECT_EQ(ok(db.query_row<std::int64_t>("SELECT deaths FROM extraction_journal WHERE file_id = ?1", id)),
                  c.deaths)
            << c.name;
    }
}

// Counts the transactions a connection begins and commits, as SQLite runs
// the statements.
class TransactionCount {
public:
    // SQLite keeps the raw this pointer for its callback, so the object must stay at one address
    // and not outlive the connection; hence the deleted copy operations and the destructor that
    // removes the trace.
    explicit TransactionCount(base::sqlite::Connection& connection) : connection_(connection) {
        sqlite3_trace_v2(connection_.raw(), SQLITE_TRACE_STMT, &TransactionCount::seen, this);
    }
    ~TransactionCount() { sqlite3_trace_v2(connection_.raw(), 0, nullptr, nullptr); }
    TransactionCount(const TransactionCount&) = delete;
    TransactionCount& operator=(const TransactionCount&) = delete;

    int begun = 0;
    int committed = 0;

private:
    // For a statement event the last argument is the SQL text, or a comment starting with "--"
    // when a trigger begins. A trigger's own BEGIN is therefore not counted, and neither are
    // savepoints, which start with other words.
    static int seen(unsigned, void* self, void*, void* sql) {
        const std::string_view text(static_cast<const char*>(sql));
        auto* count = static_cast<TransactionCount*>(self);
        count->begun += text.starts_with("BEGIN") ? 1 : 0;
        count->committed += text.starts_with("COMMIT") ? 1 : 0;
        return 0;
    }

    base::sqlite::Connection& connection_;
};

TEST_F(ExtractionProcedureTest, ABatchOfReadingsIsStoredInOneTransactionAndAFailingFileKeepsNothing) {
    struct Case {
        std::string_view name;
        std::optional<std::size_t> refused;  // the file whose content row the database refuses
        std::string_view word;               // in every file of the case
        int begun;
        int committed;
    };
    // Five files in one batch cost one BEGIN and one COMMIT. When file 2 is refused, the batch
    // rolls back and five single tries follow: 1 + 5 = 6 begun, of which only the four good files
    // commit. Each case has its own word, so the index search below does not find the other case's
    // files.
    const std::vector<Case> cases = {
        {"all stored", std::nullopt, "ledger", 1, 1},
        // The batch fails as a whole; each file is stored again alone.
        {"one refused", 2, "harbour", 6, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> ids;
        std::vector<service::Extraction> readings;
        for (int i = 0; i < 5; ++i) {
            ids.push_back(on_disk(fmt::format("{}-{}.txt", c.word, i), fmt::format("{} number {}", c.word, i)));
            // Each file is read here and stored later, so the journal writes of the reading happen
            // before counting starts.
            readings.push_back(ok(service::read_file(procedure, ids.back(), ids.back(), "txt")));
        }
        if (c.refused) {
            ok(db.execute_batch(fmt::format("CREATE TRIGGER refuse BEFORE INSERT ON file_content "
                                            "WHEN NEW.file_id = '{}' BEGIN SELECT RAISE(ABORT, 'refused'); END;",
                                            ids[*c.refused])));
        }
        std::vector<base::Result<void>> results;
        {
            // Lives only in this block, so dropping the trigger and the checking queries stay
            // outside the count.
            const TransactionCount transactions(db);
            results = service::store_readings(db, readings, fixed_now);
            EXPECT_EQ(transactions.begun, c.begun);
            EXPECT_EQ(transactions.committed, c.committed);
        }
        if (c.refused) ok(db.execute_batch("DROP TRIGGER refuse;"));
        for (std::size_t i = 0; i < ids.size(); ++i) {
            // Comparing an optional with a plain value is false when it is empty, so in the case
            // without a refusal no file counts as refused.
            const bool refused = c.refused == i;
            EXPECT_EQ(results[i].has_value(), !refused) << i;
            EXPECT_EQ(status(ids[i]).status, refused ? "pending" : "indexed") << i;
            EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM file_content WHERE file_id = '{}'", ids[i])),
                      refused ? 0 : 1);
            EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM file_fields WHERE file_id = '{}'", ids[i])),
                      refused ? 0 : 1);
        }
        // The refused file's entry is gone too: its reading ended, even though the storing did not
        // succeed.
        EXPECT_EQ(count("SELECT COUNT(*) FROM extraction_journal"), 0);
        // Every stored text is found through the full-text index.
        EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM file_content_fts WHERE file_content_fts MATCH '{}'", c.word)),
                  static_cast<std::int64_t>(ids.size()) - (c.refused ? 1 : 0));
    }
}

// The frames each commit on a connection adds to the log, from its WAL hook.
// It stands in for the hook that bounds the log, so that connection
// checkpoints nothing while it counts.
class CommitFrames {
public:
    explicit CommitFrames(base::sqlite::AsyncConnection& connection) : connection_(connection) {
        // The hook is set through call_wait, as the raw handle is only reached that way, and the
        // wait ensures it is in place before the constructor returns.
        ok(connection_.call_wait([this](base::sqlite::Connection& c) {
            sqlite3_wal_hook(c.raw(), &CommitFrames::seen, this);
            return true;
        }));
    }
    // The hook holds a pointer to this object, so it has to be gone before the object is; waiting
    // for the call guarantees that.
    ~CommitFrames() {
        (void)connection_.call_wait([](base::sqlite::Connection& c) {
            sqlite3_wal_hook(c.raw(), nullptr, nullptr);
            return true;
        });
    }
    CommitFrames(const CommitFrames&) = delete;
    CommitFrames& operator=(const CommitFrames&) = delete;

    // Read between calls on the connection, which are waited for.
    std::vector<int> commits;

private:
    // SQLite reports the log's total frames after a commit, so a commit's own share is the
    // difference from the last total: 100 then 130 gives 30. A smaller total means the log began
    // again, so after 130 a report of 12 counts as 12.
    static int seen(void* self, sqlite3*, const char*, int frames) {
        auto* counted = static_cast<CommitFrames*>(self);
        // Another connection's checkpoint may have started the log again.
        counted->commits.push_back(frames >= counted->in_log_ ? frames - counted->in_log_ : frames);
        counted->in_log_ = frames;
        return SQLITE_OK;
    }

    base::sqlite::AsyncConnection& connection_;
    // Starts at 0, so the first commit seen also counts the frames the log already held. In the
    // test below, the journal entries written while reading take that up before a batch is
    // measured.
    int in_log_ = 0;
};

// A batch's commit holds its own entries, never the index's merges: those
// follow it a step at a time, each a commit of its own after which the log
// can be checkpointed. FTS5 merging inside the commit writes as many pages
// again at every level of the index (at a crisis, a whole level), so on a
// large index one batch's commit carried tens of megabytes of log.
TEST_F(ExtractionProcedureTest, ABatchsCommitHoldsItsEntriesAndTheMergesFollowInStepsOfTheirOwn) {
    CommitFrames frames(*rw);
    // A fixed seed gives the same words in every run. The multiplication wraps, which is well
    // defined for unsigned integers, and the shift uses the high bits because the low bits of such
    // a generator repeat quickly. 40 batches of 20 files with 400 words draw 320,000 times from up
    // to 200,000 words, so the index keeps growing.
    std::uint64_t seed = 7;
    const auto word = [&] {
        seed = seed * 6364136223846793005u + 1442695040888963407u;
        return fmt::format("w{:x}", (seed >> 33) % 200'000);
    };
    std::vector<int> batch_commits;
    int largest_step = 0;
    constexpr int batches = 40;
    for (int batch = 0; batch < batches; ++batch) {
        std::vector<service::Extraction> readings;
        for (int i = 0; i < 20; ++i) {
            // Gives each batch a word of its own, so the last search can pick out exactly the 20
            // files of batch 39.
            std::string text = fmt::format("batch{} ", batch);
            for (int w = 0; w < 400; ++w) text += word() + ' ';
            const std::string id = on_disk(fmt::format("b{}-{}.txt", batch, i), text);
            readings.push_back(ok(service::read_file(procedure, id, id, "txt")));
        }
        // Taken after the reads, whose journal entries also commit on this connection, so that the
        // next commit recorded is the batch's own and the ones after it are merge steps.
        const std::size_t before = frames.commits.size();
        ok(rw->call_wait([&](base::sqlite::Connection& c) {
            for (auto& stored : service::store_readings(c, readings, fixed_now)) ok(stored);
            return true;
        }));
        ASSERT_GT(frames.commits.size(), before);
        batch_commits.push_back(frames.commits[before]);
        for (std::size_t step = before + 1; step < frames.commits.size(); ++step) {
            largest_step = std::max(largest_step, frames.commits[step]);
        }
    }
    // Batches of the same size write about as much each, however large the
    // index has grown; FTS5's own merging doubled one now and then here.
    std::vector<int> sorted = batch_commits;
    // Sorts a copy, because batch_commits must keep its order for the message to name the right
    // batch. The median is a better yardstick than the mean, which one oversized commit would
    // raise along with the limit.
    std::ranges::sort(sorted);
    const int median = sorted[sorted.size() / 2];
    for (int batch = 0; batch < batches; ++batch) {
        EXPECT_LE(batch_commits[batch], median * 3 / 2) << "batch " << batch;
    }
    // Without this check the upper limit below would also hold if no merge step had run at all,
    // since largest_step would still be 0.
    EXPECT_GT(largest_step, 0) << "the index was never merged";
    EXPECT_LE(largest_step, korvex::db::text_index::merge_step_pages * 3 / 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM file_content_fts WHERE file_content_fts MATCH 'batch39'"), 20);
    EXPECT_TRUE(korvex::db::text_index::sound(db, korvex::db::text_index::file_content_fts));
}

// Readings done but not yet stored when the application dies are lost with
// it, and count as being read: their files stay pending, are read again, and
// fail only at a second death in a row.
TEST_F(ExtractionProcedureTest, ReadingsNotYetStoredAtADeathStayPendingAndFailOnlyAtTheSecondDeath) {
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) ids.push_back(on_disk(fmt::format("batch{}.txt", i), "words"));
    // Drops the readings unsaved, as a death would, and then runs the step that the next start
    // runs. Only the journal entries made by read_file remain to tell that these files were in
    // hand.
    const auto read_all_and_die = [&] {
        for (const auto& id : ids) ok(service::read_file(procedure, id, id, "txt"));
        return ok(service::fail_interrupted_readings(procedure));
    };
    // After the first round the rows stay with deaths = 1 and reading = 0. The second round sets
    // them to reading again, so the next death fails all three files.
    EXPECT_EQ(read_all_and_die(), 0u);
    for (const auto& id : ids) {
        EXPECT_EQ(status(id).status, "pending");
        EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM file_content WHERE file_id = '{}'", id)), 0);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM extraction_journal WHERE deaths = 1 AND reading = 0"), 3);
    EXPECT_EQ(read_all_and_die(), 3u);
    for (const auto& id : ids) {
        EXPECT_EQ(status(id), (Status{"failed", std::string(service::interrupted_reason)}));
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM extraction_journal"), 0);
}

TEST_F(ExtractionProcedureTest, AnOlderJournalIsBroughtForwardKeepingItsRowsAsReadAtTheLastDeath) {
    const auto id = on_disk("old.txt", "words");
    // Rebuilds the table in its older shape, without the deaths and reading columns, so that
    // create_journal has something to bring forward.
    ok(db.execute_batch(
        "DROP TABLE extraction_journal;"
        "CREATE TABLE extraction_journal (file_id TEXT PRIMARY KEY REFERENCES files(id) ON DELETE CASCADE,"
        " started_at INTEGER NOT NULL) WITHOUT ROWID;"));
    ok(db.execute("INSERT INTO extraction_journal (file_id, started_at) VALUES (?1, 1)", id));
    ok(service::create_journal(db));
    ok(service::create_journal(db));  // a second start changes nothing
    EXPECT_EQ(ok(korvex::db::migrations::column_names(db, "extraction_journal")),
              (std::vector<std::string>{"file_id", "started_at", "deaths", "reading"}));
    // An older row only existed for a file in hand, so it becomes reading = 1 with deaths = 0. The
    // next start then counts its first death, which leaves the file pending.
    EXPECT_EQ(ok(db.query_row<std::int64_t, std::int64_t>(
                  "SELECT deaths, reading FROM extraction_journal WHERE file_id = ?1", id)),
              std::make_tuple(std::int64_t{0}, std::int64_t{1}));
    ok(service::fail_interrupted_readings(procedure));
    EXPECT_EQ(status(id).status, "pending") << "one death: read again";
}

}  // namespace

namespace {

TEST_F(ExtractionProcedureTest, APicturesCameraDateBecomesItsCaptureTimeInTheLocalZone) {
    // The camera wrote its wall clock: 08:30 in Shanghai is 00:30 UTC.
    const velk_testing::ScopedEnv zone("TZ", "Asia/Shanghai");
    // The C library may keep the zone it loaded earlier, so it is told to look at the changed TZ
    // variable before any local time is converted.
    tzset();
    struct Case {
        const char* name;
        const char* facts;
        std::optional<std::int64_t> captured;
    };
    // 1'772'440'205 is 2026-03-02 08:30:05 read as UTC; Shanghai is eight hours ahead, so 28,800 s
    // come off, giving 1'772'411'405. The third case has 30 February, which must give no time at
    // all instead of rolling over into March.
    const Case cases[] = {
        {"a camera date", R"({"date_time_original":"2026:03:02 08:30:05"})", 1'772'440'205 - 8 * 3600},
        {"no date", R"({"camera_model":"X100"})", std::nullopt},
        {"a date the calendar lacks", R"({"date_time_original":"2026:02:30 08:30:05"})", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto id = on_disk(std::string(c.name) + ".jpg", "pixels");
        // Supplies the EXIF answer as JSON, so the cases need no real picture files; the "pixels"
        // on disk are never parsed for a date.
        reader = [&c](const pool::ReadRequest& request) -> base::Result<pool::Reading> {
            if (request.reader == "exif") return pool::Reading{"", c.facts};
            return pool::read_here(pool::reader_table(), request);
        };
        ok(extract(id));
        // The inner optional is the nullable column and the outer one the row, so value() insists
        // that the row exists while a NULL capture time still compares equal to nullopt.
        EXPECT_EQ(ok(db.query_row<std::optional<std::int64_t>>("SELECT captured_at FROM files WHERE id = ?1", id)).value(),
                  c.captured)
            << c.name;
    }
    tzset();
}

}  // namespace
