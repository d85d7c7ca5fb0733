// What text recognition asks of the readers, through real reader processes:
// page images, the recognised lines of pictures and pages, the pages' own
// texts, hidden scans and the scans inside archives, of PDFs on disk and
// inside archives.

#include <malloc.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "archive_fixtures.hpp"
#include "base/runtime.hpp"
#include "korvex/db/archive_members.hpp"
#include "korvex/extractor/pdf.hpp"
#include "korvex/extractor/reader_pool.hpp"
#include "korvex/extractor/recognition_reads.hpp"
#include "recognition_at_once.hpp"
#include "velk_testing/log_capture.hpp"
#include "velk_testing/onnx_models.hpp"
#include "velk_testing/pdf_writer.hpp"
#include "velk_testing/peak_memory.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace fs = std::filesystem;
namespace pool = korvex::extractor::reader_pool;
namespace reads = korvex::extractor::recognition_reads;
namespace pdf = korvex::extractor::pdf;
using korvex_testing::Kind;
using reads::PdfSource;
using velk_testing::ok;
using velk_testing::pdf_document;
using velk_testing::pdf_picture_content;
using velk_testing::pdf_text_content;
using velk_testing::PdfPageContent;
using Pages = std::optional<std::vector<std::uint32_t>>;

// Several tests search for "quarterly report" from the first line, and others rely on there being
// exactly three lines, so change this text together with them.
const std::vector<std::string> prose = {
    "The quarterly report shows steady growth in every region.",
    "Revenue rose by twelve percent over the previous year,",
    "while costs stayed flat thanks to the new supplier terms.",
};

// Pages 600 points wide with the left half filled black, each of its own
// height, so a rendered page shows which page it is; page 4 would be 120,000
// pixels tall and fails alone.
const std::vector<int> shape_heights = {300, 900, 450, 0, 1200};
// A height of 0 marks the page that must fail and gives it the tall, narrow box. For page 1 the
// content is "0 g 0 0 300 300 re f" in a box of 0 0 600 300.
std::string shapes_pdf() {
    std::vector<PdfPageContent> pages;
    for (const int height : shape_heights) {
        const std::string box = height == 0 ? "0 0 100 10000" : "0 0 600 " + std::to_string(height);
        pages.push_back({"0 g 0 0 300 " + std::to_string(height) + " re f", "/MediaBox [" + box + "]"});
    }
    return pdf_document(pages);
}

template <class T>
std::string error_of(const base::Result<T>& result) {
    // Gives success a text as well, so that one string comparison covers both outcomes and a
    // failing check prints the error.
    return result ? "no error" : result.error().message;
}

namespace engine = korvex::ocr::engine;

// Every test gets its own pool of two real reader processes, as googletest builds a new fixture
// for each one.
class RecognitionReadsTest : public ::testing::Test, protected velk_testing::TempFiles {
protected:
    std::unique_ptr<pool::ReaderPool> readers =
        ok(pool::ReaderPool::start({.program = KORVEX_READER_PATH, .workers = 2}));

    // The pages a reader renders and reads, with a helper that reads a line on each.
    base::Result<std::vector<std::uint32_t>> pages_read(const PdfSource& source) {
        // The helper's output is a confidence, a tab and the text of the line. The script has to
        // outlive the call below, since it is run while the pages are read.
        const velk_testing::ShellScript helper("printf '0.9\\tHello\\n'");
        std::vector<std::uint32_t> pages;
        auto count = reads::recognise_pages(
            *readers, source, std::nullopt, 10, {helper.program(), std::nullopt},
            [&](std::uint32_t page, const base::Result<engine::Attributed>&) { pages.push_back(page); });
        // An error of the whole document is passed on. An error of a single page is not looked at:
        // the callback notes the number of every page it is handed, readable or not.
        if (!count) return base::failed(count);
        return pages;
    }
};

TEST_F(RecognitionReadsTest, ADocumentThatCannotBeRenderedFails) {
    const auto shapes = write("shapes.pdf", shapes_pdf());
    struct Case {
        std::string name;
        fs::path path;
        Pages pages;
        std::string error;
    };
    // The message names the document and not the pages, so the failing page and the missing ones
    // share it.
    const std::string none_rendered = "no page of " + shapes.string() + " could be rendered";
    const auto junk = write("junk.pdf", "junk");
    // Page 4 is the one too tall to render, and pages 6 and 7 lie past the end of a document of
    // five. For the missing file the expected error is left empty, and then only the failure is
    // checked.
    const std::vector<Case> cases = {
        {"only a failing page", shapes, std::vector<std::uint32_t>{4}, none_rendered},
        {"only missing pages", shapes, std::vector<std::uint32_t>{6, 7}, none_rendered},
        {"not a PDF", junk, std::nullopt, junk.string() + " is not a readable PDF"},
        {"no file", temp.path() / "gone.pdf", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        // No engine is given. That does not matter here, as these documents fail before there is a
        // page to recognise.
        const auto read = reads::recognise_pages(*readers, {c.path}, c.pages, 10, {},
                                                 [](std::uint32_t, base::Result<engine::Attributed>) {});
        EXPECT_FALSE(read) << c.name;
        if (!c.error.empty()) {
            EXPECT_EQ(error_of(read), c.error) << c.name;
        }
    }
}

// ---- recognition in the readers ----

std::string outcome(const base::Result<engine::Attributed>& read) {
    // Flattens a result to one string, so that two engines' results can be compared whole:
    // "tesseract | Hello 0.900000" for a line with its confidence, "-" where a line has none, and
    // the kind and message for an error. The fixed six decimals keep equal values equal in print.
    if (!read) return fmt::format("{} error: {}", base::to_string(read.error().kind), read.error().message);
    std::string shown(read->engine);
    for (const auto& line : read->lines) {
        shown += fmt::format(" | {} {}", line.text, line.confidence ? fmt::format("{:.6f}", *line.confidence) : "-");
    }
    return shown;
}

// Runs each case twice, once through a reader process and once with an engine in this process, and
// wants the same lines, confidences and errors from both.
TEST_F(RecognitionReadsTest, AReaderRecognisesAPictureAsTheEngineInThisProcessDoes) {
    // The stand-in models read these stripes as "ab".
    const korvex::image::Rgb8 stripes =
        velk_testing::striped_lines({{velk_testing::ppocr_classes::letter_a, velk_testing::ppocr_classes::letter_b}});
    // The bytes are bare pixels without a header, so convert has to be told the size and the
    // depth.
    const auto raw = write("stripes.rgb", std::string(stripes.pixels.begin(), stripes.pixels.end()));
    const fs::path picture = temp.path() / "stripes.png";
    ok(velk_testing::run_tool("/usr/bin/convert", {"-size", fmt::format("{}x{}", stripes.width, stripes.height),
                                                   "-depth", "8", "rgb:" + raw.string(), picture.string()}));
    const auto not_a_picture = write("words.png", "no picture");
    const fs::path models = velk_testing::onnx_models() / "ppocr";
    struct Case {
        std::string name;
        std::optional<std::string> helper;
        std::optional<fs::path> models;
        fs::path file;
        std::string expected_start;
    };
    // The helper's lines win when it has some. When it has none or fails, the models are tried,
    // and if they fail too it is their error that is reported. Without models the helper's own
    // error or its empty reading stands. The last case points at a folder that holds no models,
    // which counts as having none.
    const std::vector<Case> cases = {
        {"Latin from both: the helper's", "printf '0.9\\tHello\\n'", models, picture, "tesseract | Hello 0.9"},
        {"nothing from the helper: PP-OCR's", "true", models, picture, "pp-ocr-onnx | ab "},
        {"the helper failing: PP-OCR's", "echo broken >&2; exit 1", models, picture, "pp-ocr-onnx | ab "},
        {"the helper failing alone", "echo broken >&2; exit 1", std::nullopt, picture,
         "invalid input error: text recognition helper failed: broken"},
        {"neither engine", std::nullopt, std::nullopt, picture, "unavailable error: OCR unavailable: "},
        {"no picture for PP-OCR", "echo unreadable >&2; exit 1", models, not_a_picture,
         "invalid input error: open image for ONNX OCR: " + not_a_picture.string()},
        {"models missing a file", "true", temp.path(), picture, "tesseract"},
    };
    for (const auto& c : cases) {
        // The script lives until the end of the round, because both engines run it. An empty
        // optional stands for a machine without the helper.
        std::optional<velk_testing::ShellScript> helper;
        if (c.helper) helper.emplace(*c.helper);
        const std::optional<fs::path> program = helper ? std::optional(helper->program()) : std::nullopt;
        // Built with the same way of opening pictures and the same helper as the reader's engine,
        // so a difference can only come from the trip through the other process.
        engine::OcrEngine here(pool::read_picture_here, [program] { return program; });
        if (c.models) here.load_models_from_dir(*c.models);
        const auto in_reader = outcome(reads::recognise_picture(*readers, c.file, {program, c.models}));
        // The whole strings must be equal, with all the decimals of the confidences.
        EXPECT_EQ(in_reader, outcome(here.ocr_image_path_attributed(c.file))) << c.name;
        // Equality alone would pass if both sides were wrong in the same way, so the start is
        // checked against a fixed text. It is only the start because the models' confidences are
        // not written down here.
        EXPECT_TRUE(in_reader.starts_with(c.expected_start)) << c.name << ": " << in_reader;
    }
}

TEST_F(RecognitionReadsTest, AReaderRecognisesRenderedPagesInOrderEachWithItsLinesOrItsError) {
    const auto shapes = write("shapes.pdf", shapes_pdf());
    struct Case {
        std::string name;
        std::string helper;
        Pages pages;
        std::uint32_t limit;
        std::vector<std::string> expected;
    };
    const std::string hello = "tesseract | Hello 0.900000";
    const std::string broken = "invalid input error: text recognition helper failed: broken";
    // Listed pages come in the order asked, not in page order: 5, 4, 2 gives 5 and then 2, with
    // the unrenderable 4 left out. Without a list the pages run from 1 to the limit. A page that
    // renders but cannot be recognised is still handed on, with its error.
    const std::vector<Case> cases = {
        {"listed, a failing page left out",
         "printf '0.9\\tHello\\n'",
         std::vector<std::uint32_t>{5, 4, 2},
         10,
         {"5 " + hello, "2 " + hello}},
        {"every page up to the limit",
         "printf '0.9\\tHello\\n'",
         std::nullopt,
         3,
         {"1 " + hello, "2 " + hello, "3 " + hello}},
        {"each page's own error",
         "echo broken >&2; exit 1",
         std::vector<std::uint32_t>{3, 1},
         10,
         {"3 " + broken, "1 " + broken}},
    };
    for (const auto& c : cases) {
        const velk_testing::ShellScript helper(c.helper);
        std::vector<std::string> seen;
        const auto count =
            reads::recognise_pages(*readers, {shapes}, c.pages, c.limit, {helper.program(), std::nullopt},
                                   [&](std::uint32_t page, base::Result<engine::Attributed> read) {
                                       seen.push_back(fmt::format("{} {}", page, outcome(read)));
                                   });
        EXPECT_EQ(error_of(count), "no error") << c.name;
        // The count is of the pages handed on, so a page left out is not in it, while a page with
        // an error is.
        EXPECT_EQ(count.value_or(0), seen.size()) << c.name;
        EXPECT_EQ(seen, c.expected) << c.name;
    }
    // Leaving the failing page out is fine only while another page remains. When it was the only
    // one asked for, the whole call fails.
    const auto none = reads::recognise_pages(*readers, {shapes}, std::vector<std::uint32_t>{4}, 10, {},
                                             [](std::uint32_t, base::Result<engine::Attributed>) {});
    EXPECT_EQ(error_of(none), "no page of " + shapes.string() + " could be rendered");
}

TEST_F(RecognitionReadsTest, ADocumentsPagesAreReadSeveralAtOnceAndHandedOnInOrder) {
    // Nine equal pages, so the order of the results can be told by their numbers alone.
    const auto pdf = write("long.pdf", pdf_document(std::vector<PdfPageContent>(9, {pdf_text_content(prose), ""})));
    struct Case {
        std::string name;
        std::size_t readers;
        std::size_t at_once;
        Pages pages;
        std::uint32_t limit;
        std::vector<std::uint32_t> expected;
    };
    // The second case asks for four at once with only two readers, so two is the most that can
    // run. The third gives no list: the number of pages is known only after the first answer, and
    // the limit of 7 then cuts the nine pages short.
    const std::vector<Case> cases = {
        {"listed, as many as there are readers",
         3,
         3,
         std::vector<std::uint32_t>{9, 2, 4, 1, 7, 3, 8},
         10,
         {9, 2, 4, 1, 7, 3, 8}},
        {"asked past the readers", 2, 4, std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6}, 10, {1, 2, 3, 4, 5, 6}},
        {"the run 1, 2, ... once the first tells the count", 3, 3, std::nullopt, 7, {1, 2, 3, 4, 5, 6, 7}},
    };
    for (const auto& c : cases) {
        // A pool of its own for each case, since the number of readers is what varies.
        auto pool = ok(pool::ReaderPool::start({.program = KORVEX_READER_PATH, .workers = c.readers}));
        base::BlockingPool workers(c.at_once);
        const korvex_testing::RecognitionAtOnce helper(c.readers, "Hello");
        std::vector<std::string> seen;
        const auto count = reads::recognise_pages(*pool, {pdf}, c.pages, c.limit, {helper.program(), std::nullopt},
                                                  [&](std::uint32_t page, base::Result<engine::Attributed> read) {
                                                      seen.push_back(fmt::format("{} {}", page, outcome(read)));
                                                  },
                                                  {.workers = &workers, .at_once = c.at_once});
        std::vector<std::string> expected;
        for (const auto page : c.expected) expected.push_back(fmt::format("{} tesseract | Hello 0.900000", page));
        EXPECT_EQ(count.value_or(0), c.expected.size()) << c.name << ": " << error_of(count);
        // The pages are read side by side and may finish in another order, so equality here means
        // that early ones were held back until their turn.
        EXPECT_EQ(seen, expected) << c.name;
        // One run for each expected page: none is recognised twice and none past the limit.
        EXPECT_EQ(helper.runs(), c.expected.size()) << c.name;
        // An exact match rather than an upper bound, so it fails both when too many pages run
        // together and when the work falls back to one after another.
        EXPECT_EQ(helper.most_at_once(), c.readers) << c.name;
    }
}

TEST_F(RecognitionReadsTest, AStopAsksNoFurtherPageAndHandsOnNoneAfterIt) {
    const auto pdf = write("long.pdf", pdf_document(std::vector<PdfPageContent>(12, {pdf_text_content(prose), ""})));
    // The helper's call file lies in a folder apart from the fixture's files.
    const velk_testing::TempFiles calls;
    // Each run appends one newline to the file, so the number of lines is the number of pages
    // recognised, including those that were not handed on.
    const velk_testing::ShellScript helper("echo >> '" + (calls.temp.path() / "calls").string() +
                                           "'; printf '0.9\\tHello\\n'");
    base::BlockingPool workers(2);
    std::stop_source stop;
    std::vector<std::uint32_t> seen;
    const auto count = reads::recognise_pages(*readers, {pdf}, std::nullopt, 12, {helper.program(), std::nullopt},
                                              [&](std::uint32_t page, base::Result<engine::Attributed>) {
                                                  seen.push_back(page);
                                                  // The stop comes from inside the callback, at a
                                                  // moment when a later page may already be under way.
                                                  if (page == 3) stop.request_stop();
                                              },
                                              {.workers = &workers, .at_once = 2, .stop = stop.get_token()});
    ASSERT_FALSE(count);
    // A stop is reported as an error of its own kind even though three pages were handed on, so a
    // caller cannot take them for the whole document.
    EXPECT_EQ(count.error().kind, base::ErrorKind::cancelled);
    EXPECT_EQ(seen, (std::vector<std::uint32_t>{1, 2, 3}));
    // The pages asked before the stop are answered; none is asked after it.
    std::ifstream lines(calls.temp.path() / "calls");
    const auto ran = std::count(std::istreambuf_iterator<char>(lines), {}, '\n');
    // Three pages were handed on and at most two more can be under way with two at once: 3 + 2 =
    // 5. It is an upper bound because the exact number depends on timing.
    EXPECT_LE(ran, 5);
}

// Not in the fixture: this reader is then this process's only child.
TEST(RecognitionReadsThreads, AReadersEnginesKeepToTheThreadsItIsGiven) {
    const velk_testing::TempFiles files;
    const korvex::image::Rgb8 stripes =
        velk_testing::striped_lines({{velk_testing::ppocr_classes::letter_a, velk_testing::ppocr_classes::letter_b}});
    const auto raw = files.write("stripes.rgb", std::string(stripes.pixels.begin(), stripes.pixels.end()));
    const fs::path picture = files.temp.path() / "stripes.png";
    ok(velk_testing::run_tool("/usr/bin/convert", {"-size", fmt::format("{}x{}", stripes.width, stripes.height),
                                                   "-depth", "8", "rgb:" + raw.string(), picture.string()}));
    // One worker, so there is one reader process to count threads in, and one thread allowed for
    // its engines.
    auto pool = ok(pool::ReaderPool::start({.program = KORVEX_READER_PATH, .workers = 1, .engine_threads = 1}));
    // The helper prints the thread limit it finds in its environment as the recognised line, which
    // brings the value back through the ordinary answer.
    const velk_testing::ShellScript helper("printf '0.9\\tthreads %s\\n' \"$OMP_THREAD_LIMIT\"");
    EXPECT_EQ(outcome(reads::recognise_picture(*pool, picture, {helper.program(), std::nullopt})),
              "tesseract | threads 1 0.900000");
    // PP-OCR's three sessions would each start a thread a core.
    const auto read =
        ok(reads::recognise_picture(*pool, picture, {std::nullopt, velk_testing::onnx_models() / "ppocr"}));
    EXPECT_EQ(read.engine, engine::onnx_label);
    std::size_t threads = 0;
    // Linux lists child processes by the thread that started them, and the reader may have been
    // started by any thread of this process, so every thread's list has to be read.
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream children(task.path() / "children");
        for (pid_t child = 0; children >> child;) {
            // Each entry in a process's task folder is one of its threads, so the distance between
            // the iterators is the thread count. The reader has to be alive still, resting after
            // its last answer.
            threads += static_cast<std::size_t>(
                std::distance(fs::directory_iterator(fmt::format("/proc/{}/task", child)), fs::directory_iterator()));
        }
    }
    // Without this, a reader that was not found would count as 0 threads and pass the upper bound
    // below.
    EXPECT_GE(threads, 1U);
    // Room for the reader's main thread and one more.
    EXPECT_LE(threads, 2U);
}

TEST_F(RecognitionReadsTest, PpOcrOnRenderedPagesRunsInTheReaderAndNotHere) {
    const fs::path models = KORVEX_OCR_MODELS_SHIPPED;
    const auto long_pdf =
        write("long.pdf", pdf_document(std::vector<PdfPageContent>(6, {pdf_text_content(prose), ""})));
    ::malloc_trim(0);
    // The order matters. Freed heap is first given back to the system, then the peak is set back
    // to the present use, and only then is the starting value read. Otherwise a high mark left by
    // earlier work could hide growth during the call.
    velk_testing::reset_peak_memory();
    const std::uint64_t before = velk_testing::peak_memory_kib();
    std::vector<std::string> engines;
    // No helper is given, so every page has to go through the models, which is the costly path
    // this test measures.
    ok(reads::recognise_pages(*readers, {long_pdf}, std::nullopt, 6, {std::nullopt, models},
                              [&](std::uint32_t, base::Result<engine::Attributed> read) {
                                  engines.push_back(read ? std::string(read->engine) : read.error().message);
                              }));
    // Checked before the memory: if the pages had failed, a small footprint would prove nothing.
    EXPECT_EQ(engines, std::vector<std::string>(6, std::string(engine::onnx_label)));
    // Run here, one page's detection alone took this process past 100 MiB.
    EXPECT_LT((velk_testing::peak_memory_kib() - before) / 1024, 16U);
}

TEST_F(RecognitionReadsTest, PagesOwnTextsAndHiddenScansComeAsTheReaderInThisProcessFindsThem) {
    // Page 1 is plain text, page 2 only a picture, page 3 a picture that also carries text which
    // is not shown, and page 4 text with an empty line among the others.
    const auto mixed = write("mixed.pdf", pdf_document({{pdf_text_content(prose), ""},
                                                        {pdf_picture_content(), ""},
                                                        {pdf_picture_content() + pdf_text_content(prose, 3), ""},
                                                        {pdf_text_content({prose[1], "", prose[2], prose[0]}), ""}}));
    const auto native = ok(reads::pdf_native(*readers, {mixed}));
    EXPECT_EQ(native.pages, ok(pdf::extract_pdf_native_blocking(mixed)).pages);
    // Page 3 is listed next to the bare picture on page 2: its hidden text does not count as the
    // page's own.
    EXPECT_EQ(native.pages_without_text(), (std::vector<std::uint32_t>{2, 3}));

    const auto hidden = reads::hidden_scan_pages(*readers, {mixed});
    // The pages are keyed by their number, counted from 1, with the hidden text as the value. Only
    // page 3 qualifies, as page 2 has no text at all and the others show theirs.
    EXPECT_EQ(hidden, pdf::hidden_scan_pages(mixed));
    ASSERT_EQ(hidden.size(), 1U);
    EXPECT_NE(hidden.at(3).find("quarterly report"), std::string::npos) << hidden.at(3);

    const auto junk = write("junk.pdf", "junk");
    EXPECT_FALSE(reads::pdf_native(*readers, {junk}));
    // This call has no way to report an error, so an unreadable document looks the same as one
    // without hidden scans. The call above it does tell them apart.
    EXPECT_TRUE(reads::hidden_scan_pages(*readers, {junk}).empty());
}

TEST_F(RecognitionReadsTest, APdfInsideAnArchiveIsReadFromACopyAndAMissingMemberIsAPlainError) {
    // A document of a single page that is at once a hidden scan and, for its own text, an empty
    // page; both answers are checked below.
    const std::string hidden_pdf = pdf_document({{pdf_picture_content() + pdf_text_content(prose, 3), ""}});
    const auto zip = temp.path() / "bundle.zip";
    korvex_testing::write_archive(
        zip, Kind::zip_deflate,
        {{"docs/shapes.pdf", shapes_pdf()}, {"docs/hidden.pdf", hidden_pdf}, {"docs/junk.pdf", "junk"}});
    const auto on_disk = write("shapes.pdf", shapes_pdf());

    // The failing page 4 is in both copies, so the way through the archive must leave out the same
    // page as the way from disk.
    EXPECT_EQ(ok(pages_read({zip, "docs/shapes.pdf"})), ok(pages_read({on_disk})));
    EXPECT_EQ(ok(pages_read({on_disk})), (std::vector<std::uint32_t>{1, 2, 3, 5}));
    const auto hidden = reads::hidden_scan_pages(*readers, {zip, "docs/hidden.pdf"});
    ASSERT_EQ(hidden.size(), 1U);
    EXPECT_NE(hidden.at(1).find("quarterly report"), std::string::npos);
    EXPECT_EQ(ok(reads::pdf_native(*readers, {zip, "docs/hidden.pdf"})).pages_without_text(),
              (std::vector<std::uint32_t>{1}));

    const std::string missing = "docs/none.pdf is not in " + zip.string();
    EXPECT_EQ(error_of(pages_read({zip, "docs/none.pdf"})), missing);
    EXPECT_EQ(error_of(reads::pdf_native(*readers, {zip, "docs/none.pdf"})), missing);
    // A missing member gives an empty result here, just as an unreadable document does.
    EXPECT_TRUE(reads::hidden_scan_pages(*readers, {zip, "docs/none.pdf"}).empty());
    // The member's error names the member, not its passing copy.
    EXPECT_EQ(error_of(reads::pdf_native(*readers, {zip, "docs/junk.pdf"})),
              korvex::db::archive_members::address(zip, "docs/junk.pdf") + " is not a readable PDF");
}

TEST_F(RecognitionReadsTest, AHostileMemberNameStaysInsideTheFolderOfItsRequest) {
    const fs::path root = temp.path() / "root";
    fs::create_directories(root / "tmp");
    // The readers make their folders under TMPDIR, inherited at start.
    const velk_testing::ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
    // The folder lies inside root, so that the listing at the end sees whatever a reader leaves
    // behind. Both variables are set before the pool below starts.
    const velk_testing::ScopedEnv tmp("TMPDIR", (root / "tmp").string());
    // A pool of its own, started under the changed environment, and not the fixture's, which was
    // started before it.
    auto confined = ok(pool::ReaderPool::start({.program = KORVEX_READER_PATH, .workers = 1}));
    const std::string letter = pdf_document({{pdf_text_content(prose), ""}});
    // From a folder directly under root/tmp this name leads to root/etc/passwd. That is still
    // inside root, so a copy that followed the name would show up in the listing and not harm the
    // machine.
    const std::string hostile = "../../etc/passwd";
    korvex_testing::write_archive(root / "h.tar", Kind::tar, {{hostile, letter}});
    korvex_testing::write_raw_zip(root / "h.zip", {{hostile, letter}});

    // A tar keeps the name as it is; the copy takes only its base name.
    EXPECT_NE(ok(reads::pdf_native(*confined, {root / "h.tar", hostile})).native_text().find("quarterly report"),
              std::string::npos);
    // A zip reader refuses such a name, so it is not in the archive.
    EXPECT_EQ(error_of(reads::pdf_native(*confined, {root / "h.zip", hostile})),
              hostile + " is not in " + (root / "h.zip").string());

    // Checks two things at once: nothing was written beside the tmp folder, and the copy made for
    // the tar was removed again, as tmp is empty.
    std::set<std::string> left;
    for (const auto& entry : fs::recursive_directory_iterator(root)) left.insert(fs::relative(entry.path(), root));
    EXPECT_EQ(left, (std::set<std::string>{"h.tar", "h.zip", "tmp"}));
}

TEST_F(RecognitionReadsTest, AnArchivesScansComeWithTheirPagesAndTheSizesOfTheirCopies) {
    const std::string small = pdf_document({{pdf_picture_content(), ""}});
    const std::string big =
        pdf_document({{pdf_text_content(prose), ""}, {pdf_picture_content(), ""}, {pdf_picture_content(), ""}});
    // Begins like a PDF but has no content, so it is listed as a scan candidate although its pages
    // cannot be told.
    const std::string cut = "%PDF-1.4 and then nothing";
    // The sizes are compared below; were they equal, a mix-up of the two members would go
    // unnoticed.
    ASSERT_NE(small.size(), big.size());
    const auto zip = temp.path() / "scans.zip";
    korvex_testing::write_archive(
        zip, Kind::zip_deflate,
        {{"notes.txt", "plain words"}, {"a/small.pdf", small}, {"big.pdf", big}, {"cut.pdf", cut}});

    const auto read = ok(reads::archive_scans(*readers, zip));
    // The pages are those without text of their own: the only page of the small one, and pages 2
    // and 3 of the big one. The broken PDF keeps its place and its size but has no page list,
    // which is different from an empty one. The text file is left out, and the order is that of
    // the archive.
    EXPECT_EQ(read.scans, (std::vector<reads::ArchiveScan>{
                              {"a/small.pdf", std::vector<std::uint32_t>{1}, small.size()},
                              {"big.pdf", std::vector<std::uint32_t>{2, 3}, big.size()},
                              {"cut.pdf", std::nullopt, cut.size()},
                          }));
    // Only the name and the size are taken for the comparison; the text is looked at separately
    // below.
    std::vector<std::pair<std::string, std::uint64_t>> members;
    for (const auto& member : read.members) members.emplace_back(member.name, member.size);
    EXPECT_EQ(members, (std::vector<std::pair<std::string, std::uint64_t>>{
                           {"a/small.pdf", small.size()}, {"big.pdf", big.size()}, {"cut.pdf", cut.size()}}));
    // Index 1 is big.pdf, the one member here with text on a page.
    EXPECT_NE(read.members.at(1).text.find("quarterly report"), std::string::npos);

    EXPECT_FALSE(reads::archive_scans(*readers, write("junk.zip", "no zip at all")));
}

// ---- answers that do not match their facts ----

std::string u32(std::uint32_t value) {
    // The lowest byte goes first, as the frame's length prefix needs it.
    std::string out;
    for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
    return out;
}

// Picks which call of the parent is put to the test, and so which rules its answer is held to.
enum class Ask { picture_lines, page_lines, native, hidden, archive };

// Whether the parent believes `answer` to the question, from a stand-in
// reader that gives that answer to whatever it is asked.
bool believed(Ask ask, const pool::Reading& answer) {
    const velk_testing::TempFiles files;
    // Encoded in the proper way, so the frame itself is accepted and only its content is left to
    // be doubted.
    const std::string frame = pool::encode_answer(answer);
    const auto answer_file = files.write("answer", u32(static_cast<std::uint32_t>(frame.size())) + frame);
    // The answer is sent at once, before any request is read. The second cat then swallows the
    // requests and keeps the process alive until its input closes; without it the script would end
    // and the pool could take that for a crash.
    const velk_testing::ShellScript reader("cat '" + answer_file.string() + "'; cat > /dev/null");
    auto liar = ok(pool::ReaderPool::start({.program = reader.program(), .workers = 1}));
    const PdfSource source{"/any.pdf", std::nullopt};
    switch (ask) {
        case Ask::picture_lines: {
            const auto read = reads::recognise_picture(*liar, "/any.png", {});
            // An engine's own error is a valid answer and also arrives as a failure, so success
            // alone cannot be the measure. Only the message about lines that do not match means
            // that the parent refused the answer.
            return read || !read.error().message.starts_with("the reader's lines do not match");
        }
        case Ask::page_lines:
            return reads::recognise_pages(*liar, source, std::nullopt, 10, {}, [](auto, auto) {}).has_value();
        case Ask::native: return reads::pdf_native(*liar, source).has_value();
        // A refused answer shows as an empty result, so a case that is to be believed must hold at
        // least one page.
        case Ask::hidden: return !reads::hidden_scan_pages(*liar, source).empty();
        case Ask::archive: return reads::archive_scans(*liar, "/any.zip").has_value();
    }
    // The switch covers every value and each branch returns; this line only gives the function an
    // end that returns a value.
    return false;
}

TEST(RecognitionAnswersTest, AnAnswerIsBelievedOnlyWhenItMatchesItsFacts) {
    // The text and the facts are the two halves of a reading, so a case can make them disagree
    // with each other.
    struct Case {
        std::string name;
        Ask ask;
        std::string text;
        std::string facts;
        bool believed;
    };
    // Facts of a document of `count` pages, all gone through.
    const auto pages_of = [](int count, std::string pages) {
        // Doubled braces are literal ones for fmt, and {0} is used twice: 2 and "[]" give
        // {"page_count":2,"handled":2,"pages":[]}.
        return fmt::format(R"({{"page_count":{0},"handled":{0},"pages":{1}}})", count, pages);
    };
    const auto one_page = [&](std::string pages) { return pages_of(1, std::move(pages)); };
    // Two readings that are good on their own, with no lines on the page, so the cases built from
    // them can fail only through their order or by repetition.
    const std::string first = R"({"page":1,"engine":"tesseract","lines":[]})";
    const std::string second = R"({"page":2,"engine":"tesseract","lines":[]})";
    // For the native texts the lengths must use up the whole text, with an empty line between two
    // pages: "ab\n\ncd" is 2 + 2 + 2 characters, and a page with a null length takes none. With
    // only the first length given, four characters are left over and the answer is refused. An
    // answer that handled 0 of 3 pages is refused as well, since asking again from the same place
    // might not end.
    const std::vector<Case> cases = {
        {"a picture's lines", Ask::picture_lines, "",
         R"({"read":{"engine":"tesseract","lines":[{"text":"a","confidence":0.5},{"text":"b"}]}})", true},
        {"a picture's error", Ask::picture_lines, "",
         R"({"read":{"error":{"kind":"unavailable","message":"OCR unavailable"}}})", true},
        {"an engine of no name here", Ask::picture_lines, "", R"({"read":{"engine":"vision","lines":[]}})", false},
        {"a confidence past 1", Ask::picture_lines, "",
         R"({"read":{"engine":"tesseract","lines":[{"text":"a","confidence":1.5}]}})", false},
        {"a line as a string", Ask::picture_lines, "", R"({"read":{"engine":"tesseract","lines":["a"]}})", false},
        {"an error of no kind here", Ask::picture_lines, "", R"({"read":{"error":{"kind":"odd","message":"x"}}})",
         false},
        {"no reading", Ask::picture_lines, "", R"({"lines":[]})", false},
        {"a page's lines", Ask::page_lines, "", one_page(R"([{"page":1,"engine":"pp-ocr-onnx","lines":[]}])"), true},
        {"a page's error", Ask::page_lines, "",
         one_page(R"([{"page":1,"error":{"kind":"invalid input","message":"x"}}])"), true},
        {"lines of a page not asked for", Ask::page_lines, "",
         one_page(R"([{"page":2,"engine":"tesseract","lines":[]}])"), false},
        {"a page without its reading", Ask::page_lines, "", one_page(R"([{"page":1}])"), false},
        {"a page twice", Ask::page_lines, "", one_page("[" + first + "," + first + "]"), false},
        {"pages in order", Ask::page_lines, "", pages_of(2, "[" + first + "," + second + "]"), true},
        {"pages out of order", Ask::page_lines, "", pages_of(2, "[" + second + "," + first + "]"), false},
        {"no way forward", Ask::page_lines, "", R"({"page_count":3,"handled":0,"pages":[]})", false},
        {"more gone through than asked", Ask::page_lines, "", R"({"page_count":1,"handled":2,"pages":[]})", false},
        {"facts that are no JSON", Ask::page_lines, "", "{page_count", false},
        {"texts as long as said", Ask::native, "ab\n\ncd",
         R"({"pages":[{"page":1,"length":2},{"page":2,"length":null},{"page":3,"length":2}]})", true},
        {"a text longer than said", Ask::native, "ab\n\ncd", R"({"pages":[{"page":1,"length":2}]})", false},
        {"a text past the end", Ask::native, "ab", R"({"pages":[{"page":1,"length":3}]})", false},
        {"texts run together", Ask::native, "abcd", R"({"pages":[{"page":1,"length":2},{"page":2,"length":2}]})",
         false},
        {"pages going back", Ask::native, "", R"({"pages":[{"page":2,"length":null},{"page":1,"length":null}]})",
         false},
        {"a hidden page", Ask::hidden, "", R"({"pages":[{"page":3,"text":"layer"}]})", true},
        {"a hidden page 0", Ask::hidden, "", R"({"pages":[{"page":0,"text":"layer"}]})", false},
        {"a hidden page without text", Ask::hidden, "", R"({"pages":[{"page":3,"text":null}]})", false},
        {"members and scans", Ask::archive, "",
         R"({"members":[{"name":"s.pdf","content_hash":"ab","text":"","size":9}],)"
         R"("scans":[{"name":"s.pdf","pages":[1],"size":9},{"name":"t.pdf","pages":null,"size":null}]})",
         true},
        {"a member without a name", Ask::archive, "",
         R"({"members":[{"content_hash":"ab","text":"","size":9}],"scans":[]})", false},
        {"a scan of page 0", Ask::archive, "", R"({"members":[],"scans":[{"name":"s.pdf","pages":[0],"size":9}]})",
         false},
        {"scans as names", Ask::archive, "", R"({"members":[],"scans":["s.pdf"]})", false},
    };
    for (const auto& c : cases) EXPECT_EQ(believed(c.ask, {c.text, c.facts}), c.believed) << c.name;
}

}  // namespace
