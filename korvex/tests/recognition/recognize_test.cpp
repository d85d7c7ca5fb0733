// Reading one file over a real korvex.db: pictures and PDFs drawn here, read
// and recognised by real reader processes with the built helper (tesseract)
// or a fake one where only the count of pages matters.

#include "korvex/recognition/recognize.hpp"

#include <filesystem>
#include <memory>
#include <numeric>
#include <stop_token>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "korvex/db/archive_members.hpp"
#include "korvex/db/database.hpp"
#include "korvex/db/stored_text.hpp"
#include "velk_testing/engine_rows.hpp"
#include "velk_testing/log_capture.hpp"
#include "velk_testing/pdf_writer.hpp"
#include "velk_testing/support.hpp"

namespace korvex::recognition {
namespace {

namespace fs = std::filesystem;
namespace readers = extractor::recognition_reads;
using ocr::engine::OcrLine;
using testing::HasSubstr;
using velk_testing::ok;

// Passing std::nullopt as the page leaves the "page" key out of the block, and a line without a
// confidence loses that key too. Text is trimmed, and 0.8734 is stored as 0.873.
TEST(RecognisedBlocks, KeepNonBlankLinesWithRoundedConfidencesAndTheirMean) {
    Blocks blocks;
    blocks.add({{"  Invoice 2023 ", 0.8734f}, {"   ", 0.1f}, {"no confidence", std::nullopt}}, std::nullopt);
    blocks.add({{"page two", 0.5f}}, 2);
    EXPECT_EQ(blocks.json(), R"([{"confidence":0.873,"text":"Invoice 2023"},{"text":"no confidence"},)"
                             R"({"confidence":0.5,"page":2,"text":"page two"}])");
    // The mean comes from the confidences before rounding: (0.8734 + 0.5) / 2 is 0.6867, while the
    // rounded values would give 0.6865 and fail here.
    ASSERT_TRUE(blocks.mean_confidence());
    EXPECT_FLOAT_EQ(*blocks.mean_confidence(), (0.8734f + 0.5f) / 2) << "blank lines and lines without one not counted";

    // With nothing but blank lines, json() is empty rather than "[]", so a stored row can hold
    // NULL for its blocks.
    Blocks none;
    none.add({{" \n", 0.9f}}, 1);
    EXPECT_EQ(none.json(), std::nullopt);
    EXPECT_EQ(none.mean_confidence(), std::nullopt);
}

// The joined text would be " first\nsecond \n"; the outer spaces go, and so does the line break
// the empty last line leaves. No lines at all give an empty string.
TEST(RecognisedText, JoinsLinesAndTrims) {
    EXPECT_EQ(text_of({{" first", 0.9f}, {"second ", std::nullopt}, {"", 0.1f}}), "first\nsecond");
    EXPECT_EQ(text_of({}), "");
}

// The two 900-byte scans must keep their input order: "big.pdf" stays ahead of "also-900.pdf",
// which a tie-break by name would turn round. An unknown size counts as the largest, not as zero.
TEST(ArchiveScanOrder, SmallestCopyFirstUnknownLastStable) {
    const std::vector<readers::ArchiveScan> scans = {{"big.pdf", std::nullopt, 900},
                                                     {"unknown.pdf", std::nullopt, std::nullopt},
                                                     {"small.pdf", std::nullopt, 100},
                                                     {"also-900.pdf", std::nullopt, 900}};
    std::vector<std::string> order;
    for (const auto& scan : smallest_first(scans)) order.push_back(scan.member);
    EXPECT_EQ(order, (std::vector<std::string>{"small.pdf", "big.pdf", "also-900.pdf", "unknown.pdf"}));
}

const fs::path built_helper = KORVEX_GLYPH_SCAN_BUILT;

// A test picks a helper with use_helper, makes a file, registers it in rows_ to get its id, calls
// read and then checks the row through stored. Tests about existing text or archives add a content
// row before reading.
class Recognize : public ::testing::Test {
protected:
    // The optional fields stand for columns that may be NULL, so a test can tell "no blocks" from
    // an empty list and "no confidence" from 0.
    struct Stored {
        std::string text;
        std::string extraction_type;
        std::optional<std::string> engine;
        std::optional<std::string> blocks;
        std::optional<double> confidence;
    };

    // The readers' engines: `helper`, without PP-OCR.
    void use_helper(const fs::path& helper) { engines_ = {helper, std::nullopt}; }

    // The extension goes in without its dot, "scan.pdf" giving "pdf". has_other_text says the file
    // already has text from another reader; tests that set it insert that content row first.
    base::Result<void> read(const std::string& id, const fs::path& path, bool has_other_text = false) {
        std::string extension = path.extension().string();
        if (!extension.empty()) extension.erase(0, 1);
        return recognize(tools(), {id, path, extension, has_other_text});
    }

    // The result borrows from the fixture: the lambdas capture this, and readers and content are
    // plain pointers, so it must not outlive the test. Engines are looked up when the callback
    // runs. Callers get their own copy and may change it, as the stop test does.
    Tools tools() {
        return {
            .engines = [this] { return engines_; },
            .readers = pool_.get(),
            .content = &content_,
            .member_id =
                [this](const fs::path& archive, std::string_view member) {
                    // This lookup ties a member to its catalogued row, so a test must register the
                    // member's address in rows_ before it reads the archive.
                    return db::archive_members::member_id(rows_.db, archive, member);
                },
            .backend_label = "tesseract",
        };
    }

    // The text read as the engine reads it, packed or not.
    Stored stored(const std::string& id) {
        // Stays empty when the query finds no row, which is how a missing row is told from a row
        // with empty text.
        std::optional<Stored> found;
        ok(rows_.db.for_each(
            "SELECT full_text, extraction_type, ocr_engine, ocr_blocks, ocr_confidence "
            "FROM file_content WHERE file_id = ?1",
            [&found](const base::sqlite::Statement& row) {
                // The types are matched to the columns by position, so this list and the SELECT
                // above must change together.
                auto [text, type, engine, blocks, confidence] =
                    ok(db::stored_text::row<db::stored_text::Text, std::string, std::optional<std::string>,
                                            std::optional<std::string>, std::optional<double>>(row));
                found = Stored{text, type, engine, blocks, confidence};
            },
            id));
        // EXPECT rather than ASSERT, since a fatal assertion returns without a value and cannot
        // stand in a function that returns one. The test is marked failed and goes on with an
        // empty Stored.
        EXPECT_TRUE(found) << id << " has no content row";
        return found.value_or(Stored{});
    }

    // Text drawn black on white, one line every 90 pixels, as grey bytes.
    std::string grey_text(int width, int height, const std::vector<std::string>& lines) const {
        // The result has one byte per pixel and no header, so 1200x800 gives 960000 bytes and the
        // caller must remember the size.
        std::vector<std::string> args = {"-size",       std::to_string(width) + "x" + std::to_string(height),
                                         "xc:white",    "-font",
                                         "DejaVu-Sans", "-pointsize",
                                         "44"};
        for (std::size_t i = 0; i < lines.size(); ++i) {
            // The offset is the baseline of the text: 90 for the first line, 180 for the second.
            // On a page 800 pixels high the eighth sits at 720, and a ninth would fall at 810,
            // below the edge.
            args.insert(args.end(), {"-annotate", "+40+" + std::to_string(90 + 90 * i), lines[i]});
        }
        // Every call writes over this same file, which works because the bytes are read back
        // before the function returns.
        const fs::path raw = rows_.temp.path() / "page.gray";
        // The "gray:" prefix selects the headerless format, as the file name would not do so
        // reliably, and the depth fixes one byte per pixel.
        args.insert(args.end(), {"-depth", "8", "gray:" + raw.string()});
        ok(velk_testing::run_tool("/usr/bin/convert", args));
        return ok(base::read_file(raw, std::size_t{64} << 20));
    }

    // convert takes the output format from the extension in name. Baselines are at 100 and 200 in
    // a picture 300 pixels high, so two lines fit and a third would sit on the bottom edge.
    fs::path picture(const std::string& name, const std::vector<std::string>& lines) const {
        const fs::path path = rows_.temp.path() / name;
        std::vector<std::string> args = {"-size", "1000x300", "xc:white", "-font", "DejaVu-Sans", "-pointsize", "48"};
        for (std::size_t i = 0; i < lines.size(); ++i) {
            args.insert(args.end(), {"-annotate", "+30+" + std::to_string(100 + 100 * i), lines[i]});
        }
        args.push_back(path.string());
        ok(velk_testing::run_tool("/usr/bin/convert", args));
        return path;
    }

    fs::path scanned_pdf(const std::string& name, const std::vector<std::vector<std::string>>& pages) const {
        std::vector<velk_testing::PdfScanPage> scans;
        // The size is given twice and must agree, because the raw grey bytes do not carry it.
        for (const auto& lines : pages) scans.push_back({1200, 800, grey_text(1200, 800, lines)});
        const fs::path path = rows_.temp.path() / name;
        ok(base::write_file_atomic(path, velk_testing::pdf_scanned_document(scans)));
        return path;
    }

    // Declared first because content_ opens the database at rows_.db_path; members are built in
    // this order and destroyed in reverse.
    korvex_testing::EngineRows rows_;
    std::unique_ptr<readers::ReaderPool> pool_ =
        ok(readers::ReaderPool::start({.program = KORVEX_READER_PATH, .workers = 2}));
    // Results are written over a connection of their own, while stored reads through rows_.db, so
    // a test sees what has been committed to the file.
    db::content_store::ContentStore content_{
        std::make_shared<base::sqlite::AsyncConnection>(ok(db::open_async_rw(rows_.db_path)))};
    readers::Engines engines_;
};

// The exact confidence depends on tesseract, so it is only bounded from below. A picture has no
// pages, hence no "page" key in its blocks.
TEST_F(Recognize, APictureBecomesItsTextWithBlocksConfidenceAndEngine) {
    use_helper(built_helper);
    const auto path = picture("receipt.png", {"Invoice 2023", "Total 42"});
    const auto id = rows_.file(path.string());
    ok(read(id, path));
    const auto row = stored(id);
    EXPECT_EQ(row.text, "Invoice 2023\nTotal 42");
    EXPECT_EQ(row.extraction_type, "ocr");
    EXPECT_EQ(row.engine, "tesseract");
    ASSERT_TRUE(row.blocks);
    const auto blocks = nlohmann::json::parse(*row.blocks);
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0]["text"], "Invoice 2023");
    EXPECT_TRUE(blocks[0].contains("confidence"));
    EXPECT_FALSE(blocks[0].contains("page"));
    ASSERT_TRUE(row.confidence);
    EXPECT_GT(*row.confidence, 0.5);
}

// The row gets empty text and the engine's name, which tells "read, nothing found" from "not read
// yet". Blocks and confidence stay NULL.
TEST_F(Recognize, APictureWithoutTextStillLeavesTheQueue) {
    use_helper(built_helper);
    const fs::path blank = rows_.temp.path() / "blank.png";
    ok(velk_testing::run_tool("/usr/bin/convert", {"-size", "400x300", "xc:white", blank.string()}));
    const auto id = rows_.file(blank.string());
    ok(read(id, blank));
    const auto row = stored(id);
    EXPECT_EQ(row.text, "");
    EXPECT_EQ(row.engine, "tesseract");
    EXPECT_EQ(row.blocks, std::nullopt);
    EXPECT_EQ(row.confidence, std::nullopt);
}

// What the helper wrote to stderr must reach the error message, so that a failure can be traced to
// its cause.
TEST_F(Recognize, AHelperThatFailsFailsThePicture) {
    const velk_testing::ShellScript broken("echo 'unable to read image at x' >&2; exit 1");
    use_helper(broken.program());
    const auto path = picture("receipt.png", {"Invoice"});
    const auto failed = read(rows_.file(path.string()), path);
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error().message, HasSubstr("text recognition helper failed: unable to read image at x"));
}

TEST_F(Recognize, AScannedPdfIsReadPageByPage) {
    use_helper(built_helper);
    const auto path = scanned_pdf("scan.pdf", {{"Quarterly report"}, {"Garden party"}});
    const auto id = rows_.file(path.string());
    ok(read(id, path));
    const auto row = stored(id);
    // Pages are parted by an empty line, lines within a page by a single line break.
    EXPECT_EQ(row.text, "Quarterly report\n\nGarden party");
    EXPECT_EQ(row.extraction_type, "ocr");
    ASSERT_TRUE(row.blocks);
    const auto blocks = nlohmann::json::parse(*row.blocks);
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0]["page"], 1);
    EXPECT_EQ(blocks[1]["page"], 2);
}

// The first page has text and no picture, the second a picture and no text. The recognised page is
// added after the existing text in the same row, and the extraction type stays "pdf".
TEST_F(Recognize, APdfWithTextGetsItsTextlessPagesAdded) {
    use_helper(built_helper);
    const std::string prose = "This page was typed and carries more than enough words of its own to be read.";
    const fs::path path = rows_.temp.path() / "mixed.pdf";
    ok(base::write_file_atomic(path,
                               velk_testing::pdf_scanned_document(
                                   {{0, 0, "", {prose}, 0}, {1200, 800, grey_text(1200, 800, {"Garden party"})}})));
    const auto id = rows_.file(path.string());
    rows_.content(id, prose, 100, "pdf");
    ok(read(id, path, true));
    const auto row = stored(id);
    EXPECT_EQ(row.text, prose + "\n\nGarden party");
    EXPECT_EQ(row.extraction_type, "pdf") << "the reader's reading stays";
    EXPECT_EQ(row.engine, "tesseract");
}

// No page needs recognising, so the text stays as it was and blocks stay NULL, but the engine is
// still set to show that the file has been dealt with.
TEST_F(Recognize, APdfWhosePagesAllHaveTextIsOnlyMarked) {
    use_helper(built_helper);
    const std::string prose = "This page was typed and carries more than enough words of its own to be read.";
    const fs::path path = rows_.temp.path() / "typed.pdf";
    ok(base::write_file_atomic(path, velk_testing::pdf_scanned_document({{0, 0, "", {prose}, 0}})));
    const auto id = rows_.file(path.string());
    rows_.content(id, prose, 100, "pdf");
    ok(read(id, path, true));
    const auto row = stored(id);
    EXPECT_EQ(row.text, prose);
    EXPECT_EQ(row.engine, "tesseract");
    EXPECT_EQ(row.blocks, std::nullopt);
}

TEST_F(Recognize, BadPicturesFailAndALyingNameDoesNotMatter) {
    use_helper(built_helper);
    const auto png = picture("receipt.png", {"Invoice 2023"});
    const fs::path lying = rows_.temp.path() / "receipt.jpg";
    fs::copy_file(png, lying);
    const fs::path jpeg = rows_.temp.path() / "photo.jpg";
    ok(velk_testing::run_tool("/usr/bin/convert", {png.string(), jpeg.string()}));
    const std::string whole = ok(base::read_file(jpeg, 1 << 20));
    const fs::path truncated = rows_.temp.path() / "truncated.jpg";
    // The first 200 bytes keep the JPEG signature but not the whole picture, so the file is
    // recognisable by its content and still cannot be decoded.
    ok(base::write_file_atomic(truncated, whole.substr(0, 200)));
    struct Case {
        const char* name;
        fs::path path;
        bool read;
    };
    for (const auto& c : std::vector<Case>{{"a PNG named .jpg", lying, true}, {"a JPEG cut short", truncated, false}}) {
        const auto id = rows_.file(c.path.string());
        EXPECT_EQ(read(id, c.path).has_value(), c.read) << c.name;
        // stored reports a missing row as a failure, so it is asked only where the read should
        // succeed.
        if (c.read) {
            EXPECT_EQ(stored(id).text, "Invoice 2023") << c.name;
        }
    }
}

TEST_F(Recognize, AHiddenScansLayerStandsWhereNothingWasRecognised) {
    use_helper(built_helper);
    // The blank page under this layer is 600 * 400 = 240000 white bytes, so the helper finds no
    // line and the layer is the one source of text.
    const std::string layer = "Tenancy agreement between the landlord and the tenant, signed in June";
    const fs::path path = rows_.temp.path() / "layered.pdf";
    // A blank scan with the scanner's invisible text over it.
    ok(base::write_file_atomic(path, velk_testing::pdf_scanned_document(
                                         {{600, 400, std::string(600 * 400, '\xff'), {layer}}})));
    const auto id = rows_.file(path.string());
    ok(read(id, path));
    EXPECT_EQ(stored(id).text, layer);
    EXPECT_EQ(stored(id).blocks, std::nullopt) << "the layer was not recognised";
}

TEST_F(Recognize, AStopStoresNothingOfAFileNotWhatAHiddenLayerOrAnArchivesOtherMembersSay) {
    // Prints a confidence, a tab and the text for any picture, so there would be something to
    // store if the stop were ignored.
    const velk_testing::ShellScript helper("printf '0.9\\tpage\\n'");
    use_helper(helper.program());
    const fs::path layered = rows_.temp.path() / "layered.pdf";
    ok(base::write_file_atomic(layered, velk_testing::pdf_scanned_document(
                                            {{600, 400, std::string(600 * 400, '\xff'), {"Tenancy agreement"}}})));
    const fs::path inside = rows_.temp.path() / "inside";
    fs::create_directories(inside);
    ok(base::write_file_atomic(inside / "scan.pdf",
                               velk_testing::pdf_document({{velk_testing::pdf_picture_content(), ""}})));
    const fs::path archive = rows_.temp.path() / "scans.zip";
    // -C makes the member name plain "scan.pdf", which must match the address registered below.
    ok(velk_testing::run_tool("/usr/bin/bsdtar", {"-a", "-cf", archive.string(), "-C", inside.string(), "scan.pdf"}));
    const auto archive_id = rows_.file(archive.string());
    rows_.content(archive_id, "scan.pdf", 100, "archive");
    // Without this row the member would be skipped as uncatalogued, and the test would pass
    // without showing anything about stopping.
    rows_.file(db::archive_members::address(archive, "scan.pdf"));  // a catalogued member is read
    const auto rows_before = ok(rows_.db.query_row<std::int64_t>("SELECT COUNT(*) FROM file_content"));

    std::stop_source stop;
    // Stopping before the call keeps the test free of timing.
    stop.request_stop();
    Tools stopping = tools();
    stopping.spread.stop = stop.get_token();
    for (const auto& [id, path, extension] :
         {std::tuple{rows_.file(layered.string()), layered, "pdf"}, std::tuple{archive_id, archive, "zip"}}) {
        // Called directly because read builds its own Tools, without the stop token.
        const auto read = recognize(stopping, {id, path, extension, false});
        ASSERT_FALSE(read) << path;
        EXPECT_EQ(read.error().kind, base::ErrorKind::cancelled) << path;
    }
    EXPECT_EQ(ok(rows_.db.query_row<std::int64_t>("SELECT COUNT(*) FROM file_content")), rows_before);
    // The outer optional is empty when there is no row, the inner one when the column is NULL;
    // value_or folds both into one.
    EXPECT_EQ(ok(rows_.db.query_row<std::optional<std::string>>(
                     "SELECT ocr_engine FROM file_content WHERE file_id = ?1", archive_id))
                  .value_or(std::nullopt),
              std::nullopt)
        << "the archive is not marked as read";
}

TEST_F(Recognize, AnUnreadablePdfWithoutHiddenScansFails) {
    use_helper(built_helper);
    const fs::path path = rows_.temp.path() / "broken.pdf";
    ok(base::write_file_atomic(path, "%PDF-1.4 and then nothing"));
    EXPECT_FALSE(read(rows_.file(path.string()), path));
}

// A fake helper that reads one line from any picture, so that pages are
// counted without recognising them.
constexpr const char* one_line_helper = "printf '0.9\\tpage\\n'";

// Every page holds a picture and no text, so each one has to go to the helper.
std::string tiny_scans(int pages) {
    std::vector<velk_testing::PdfPageContent> content(static_cast<std::size_t>(pages),
                                                      {velk_testing::pdf_picture_content(), ""});
    return velk_testing::pdf_document(content);
}

// Blocks that are NULL give an empty list, so a comparison fails readably. Every block must have a
// page, so this suits PDFs and not single pictures.
std::vector<int> pages_of(const std::optional<std::string>& blocks) {
    std::vector<int> pages;
    if (!blocks) return pages;
    for (const auto& block : nlohmann::json::parse(*blocks)) pages.push_back(block["page"].get<int>());
    return pages;
}

std::vector<int> first_pages(int count) {
    std::vector<int> pages(static_cast<std::size_t>(count));
    std::iota(pages.begin(), pages.end(), 1);
    return pages;
}

// The helper gives one line per page, so there is one block per page read. Comparing page numbers
// shows which pages were taken, and in what order, not just how many.
TEST_F(Recognize, OnlyTheFirst200PagesOfAScanAreRead) {
    const velk_testing::ShellScript helper(one_line_helper);
    use_helper(helper.program());
    const fs::path path = rows_.temp.path() / "long.pdf";
    ok(base::write_file_atomic(path, tiny_scans(250)));
    const auto id = rows_.file(path.string());
    ok(read(id, path));
    EXPECT_EQ(pages_of(stored(id).blocks), first_pages(200));
}

// The limit of 200 pages covers the whole archive: small.pdf goes first and takes 150, leaving 50
// of the 150 in large.pdf.
TEST_F(Recognize, AnArchivesScansShareOneBudgetSmallestFirstAndUncataloguedOnesAreSkipped) {
    const velk_testing::ShellScript helper(one_line_helper);
    use_helper(helper.program());
    const fs::path inside = rows_.temp.path() / "inside";
    fs::create_directories(inside);
    // Same page count; the padding makes "large.pdf" the larger copy.
    ok(base::write_file_atomic(inside / "large.pdf", tiny_scans(150) + std::string(4096, '\n')));
    ok(base::write_file_atomic(inside / "small.pdf", tiny_scans(150)));
    // Three pages make this the smallest scan. Were it counted against the budget, large.pdf would
    // get 200 - 3 - 150 = 47 pages instead of 50.
    ok(base::write_file_atomic(inside / "stray.pdf", tiny_scans(3)));
    const fs::path archive = rows_.temp.path() / "scans.zip";
    ok(velk_testing::run_tool("/usr/bin/bsdtar", {"-a", "-cf", archive.string(), "-C", inside.string(), "large.pdf",
                                                  "small.pdf", "stray.pdf"}));
    const auto archive_id = rows_.file(archive.string());
    rows_.content(archive_id, "large.pdf small.pdf stray.pdf", 100, "archive");
    const auto large = rows_.file(db::archive_members::address(archive, "large.pdf"));
    const auto small = rows_.file(db::archive_members::address(archive, "small.pdf"));
    ok(read(archive_id, archive));
    EXPECT_EQ(pages_of(stored(small).blocks), first_pages(150));
    EXPECT_EQ(pages_of(stored(large).blocks), first_pages(50));
    EXPECT_EQ(stored(archive_id).engine, "tesseract") << "the archive itself is marked as read";
    // The three rows are the archive's own and those of small.pdf and large.pdf.
    EXPECT_EQ(ok(rows_.db.query_row<std::int64_t>("SELECT COUNT(*) FROM file_content")), 3)
        << "nothing is stored for the stray scan";
}

}  // namespace
}  // namespace korvex::recognition
