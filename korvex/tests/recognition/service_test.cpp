// The recognition stage over a real korvex.db with real reader processes and
// the built helper (or none), as the engine starts it.

#include "korvex/recognition/service.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "korvex/db/stored_text.hpp"
#include "recognition_at_once.hpp"
#include "velk_testing/engine_rows.hpp"
#include "velk_testing/log_capture.hpp"
#include "velk_testing/pdf_writer.hpp"
#include "velk_testing/peak_memory.hpp"
#include "velk_testing/stage_reports.hpp"
#include "velk_testing/support.hpp"

namespace korvex::recognition {
namespace {

namespace fs = std::filesystem;
using velk_testing::next_completion;
using velk_testing::ok;

// Rows put in through rows_ are what the stage finds, since it opens the same database file by its
// path. Each test keeps its handle in a local, so the stage is gone before rows_ and its temporary
// folder are.
class OcrStage : public ::testing::Test {
protected:
    // The finder ignores the time it is asked: it gives the same answer for the whole test. A test
    // whose helper comes and goes passes its own finder to start_finding.
    OcrHandle start(std::optional<fs::path> helper) {
        return start_finding([helper] { return helper; });
    }
    // The models folder named here is not there, so the helper is the one engine these tests can
    // get; without it the backend is "unavailable". Leaving readers empty lets the stage choose
    // how many to run.
    OcrHandle start_finding(ocr::engine::FindHelper find_helper, std::optional<std::size_t> readers = {}) {
        return start_ocr_configured({.db_path = rows_.db_path,
                                     .models_dir = rows_.temp.path() / "no-models",
                                     .reader_program = KORVEX_READER_PATH,
                                     .readers = readers,
                                     .find_helper = std::move(find_helper)});
    }

    // A missing row and a row whose ocr_engine is null both come back as nullopt, because value_or
    // flattens the two optionals. Tests that expect nullopt therefore insert the row first, so
    // that it means "not attempted".
    std::optional<std::string> engine_of(const std::string& id) {
        return ok(rows_.db.query_row<std::optional<std::string>>(
                      "SELECT ocr_engine FROM file_content WHERE file_id = ?1", id))
            .value_or(std::nullopt);
    }

    korvex_testing::EngineRows rows_;
};

// With neither a helper nor models, a pass still completes, with zero read and zero failed, and
// leaves ocr_engine null. Recording an attempt here would keep the picture from being read once an
// engine is there.
TEST_F(OcrStage, WithoutAnyEngineTheQueueIsLeftAlone) {
    const fs::path picture = rows_.temp.path() / "receipt.png";
    ok(velk_testing::run_tool("/usr/bin/convert", {"-size", "40x20", "xc:white", picture.string()}));
    const auto id = rows_.file(picture.string());
    rows_.content(id, "", 100, "image");
    auto handle = start(std::nullopt);
    EXPECT_EQ(handle.backend().label, "unavailable");
    EXPECT_FALSE(handle.backend().available);
    // Subscribed before the pass is asked for, so that its completion cannot go by unseen.
    auto events = handle.subscribe();
    ok(handle.run_pass(false));
    EXPECT_EQ(next_completion(events), (stage::Complete{0, 0}));
    EXPECT_EQ(engine_of(id), std::nullopt);
}

// Both files are taken by the pass the stage runs on starting. The broken one gets its engine
// recorded as well, which is what keeps the second pass from selecting it again.
TEST_F(OcrStage, APassReadsWhatItCanAndRecordsWhatFailedOnce) {
    velk_testing::LogCapture log("info");
    const fs::path picture = rows_.temp.path() / "notice.png";
    ok(velk_testing::run_tool("/usr/bin/convert", {"-size", "900x200", "xc:white", "-font", "DejaVu-Sans", "-pointsize",
                                                   "48", "-annotate", "+20+100", "Garden party", picture.string()}));
    const fs::path broken = rows_.temp.path() / "broken.png";
    // The name promises a picture but the bytes do not hold one, so reading fails because of the
    // file itself and not for want of an engine.
    ok(base::write_file_atomic(broken, "not a picture"));
    const auto good = rows_.file(picture.string());
    const auto bad = rows_.file(broken.string());
    // Extraction leaves pictures a blank text; that is what the queue takes.
    rows_.content(good, "", 100, "image");
    rows_.content(bad, "", 100, "image");
    auto handle = start(fs::path(KORVEX_GLYPH_SCAN_BUILT));
    EXPECT_EQ(handle.backend().label, "tesseract");
    // The checks below look at the rows without waiting, so they rely on this line being logged
    // after the starting pass has stored its results.
    ASSERT_TRUE(velk_testing::eventually([&] { return log.has("Ocr service started (backend: tesseract"); }))
        << log.text();
    EXPECT_EQ(engine_of(good), "tesseract");
    EXPECT_EQ(ok(rows_.db.query_row<std::string>("SELECT full_text FROM file_content WHERE file_id = ?1", good)),
              "Garden party");
    EXPECT_TRUE(log.has("[OcrService] ocr failed for " + broken.string())) << log.text();
    EXPECT_EQ(engine_of(bad), "tesseract") << "the attempt is recorded";

    auto events = handle.subscribe();
    ok(handle.run_pass(false));
    EXPECT_EQ(next_completion(events), (stage::Complete{0, 0})) << "neither is selected again";
    // Still one after two passes: the failure was logged by the first and not repeated by the
    // second.
    EXPECT_EQ(log.count("[OcrService] ocr failed for "), 1u);
}

// The largest peak among this process's children (the readers), in MiB.
std::uint64_t readers_peak_mib() {
    std::uint64_t most = 0;
    // The kernel lists children under the thread that started them, so each thread's folder is
    // looked through. A process without children gives 0.
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream children(task.path() / "children");
        // KiB are cut to whole MiB: a peak of 25,000 KiB counts as 24.
        for (pid_t child = 0; children >> child;) most = std::max(most, velk_testing::peak_memory_kib(child) / 1024);
    }
    return most;
}

TEST_F(OcrStage, TheModelsAreLoadedByAReaderOnlyOnceItHasAPictureToRead) {
    const fs::path picture = rows_.temp.path() / "notice.png";
    ok(velk_testing::run_tool("/usr/bin/convert", {"-size", "900x200", "xc:white", "-font", "DejaVu-Sans", "-pointsize",
                                                   "48", "-annotate", "+20+100", "Garden party", picture.string()}));
    velk_testing::LogCapture log("info");
    // The shipped models are there and the finder finds no helper, the reverse of what
    // start_finding sets up, so the backend is the one that runs the models.
    auto handle = start_ocr_configured({.db_path = rows_.db_path,
                                        .models_dir = fs::path(KORVEX_OCR_MODELS_SHIPPED),
                                        .reader_program = KORVEX_READER_PATH,
                                        .find_helper = [] { return std::optional<fs::path>(); }});
    EXPECT_EQ(handle.backend().label, "pp-ocr-onnx");
    EXPECT_TRUE(handle.backend().available);
    ASSERT_TRUE(velk_testing::eventually([&] { return log.has("Ocr service started"); })) << log.text();
    auto events = handle.subscribe();
    ok(handle.run_pass(false));
    EXPECT_EQ(next_completion(events), (stage::Complete{0, 0}));
    const std::uint64_t idle = readers_peak_mib();
    // Zero here means no child process was found at all, so the later comparison with idle + 24
    // amounts to more than 24 MiB.
    EXPECT_EQ(idle, 0U) << "nothing to read: no reader started, so no model loaded";

    const auto id = rows_.file(picture.string());
    rows_.content(id, "", 100, "image");
    // The same handle is used for both passes, so the picture is the one thing that changed
    // between no reader and a loaded one.
    ok(handle.run_pass(false));
    EXPECT_EQ(next_completion(events), (stage::Complete{1, 0}));
    EXPECT_EQ(engine_of(id), "pp-ocr-onnx");
    // PP-OCR's three sessions alone take more than this.
    EXPECT_GT(readers_peak_mib(), idle + 24) << "a reader loaded and ran the models";
}

// The trigger refuses the update that stores text as 'ocr' for the first file but lets the one
// recording the attempt through. That is why the first row ends with an engine though its text was
// refused, and the second is read as usual.
TEST_F(OcrStage, AStoreFailureIsRecordedAsAnAttemptAndThePassGoesOn) {
    velk_testing::LogCapture log("info");
    std::vector<std::string> ids;
    for (const std::string name : {"first.png", "second.png"}) {
        const fs::path picture = rows_.temp.path() / name;
        ok(velk_testing::run_tool("/usr/bin/convert",
                                  {"-size", "900x200", "xc:white", "-font", "DejaVu-Sans", "-pointsize", "48",
                                   "-annotate", "+20+100", "Garden party", picture.string()}));
        ids.push_back(rows_.file(picture.string(), 100, name == "first.png" ? 10 : 20));
        rows_.content(ids.back(), "", 100, "image");
    }
    // The service writes on its own connection: a lasting trigger refuses it.
    ok(rows_.db.execute_batch("CREATE TRIGGER refuse BEFORE UPDATE ON file_content WHEN NEW.file_id = '" + ids[0] +
                              "' AND NEW.extraction_type = 'ocr' BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    // Started after the trigger is made, since the first pass begins with the start and could
    // otherwise store the text before anything refuses it.
    auto handle = start(fs::path(KORVEX_GLYPH_SCAN_BUILT));
    ASSERT_TRUE(velk_testing::eventually([&] { return log.has("Ocr service started"); })) << log.text();
    EXPECT_TRUE(log.has("[OcrService] ocr failed for " + rows_.temp.path().string() + "/first.png: ")) << log.text();
    EXPECT_EQ(engine_of(ids[0]), "tesseract") << "the attempt is recorded";
    EXPECT_EQ(engine_of(ids[1]), "tesseract");
    EXPECT_EQ(ok(rows_.db.query_row<std::string>("SELECT full_text FROM file_content WHERE file_id = ?1", ids[1])),
              "Garden party");
}

// A missing engine is no fault of the picture, so the pass counts a failure but leaves ocr_engine
// null. The three passes then give {0, 1} with the helper gone, {0, 0} while the file sits one
// out, and {1, 0} when it is read.
TEST_F(OcrStage, AFailureThatSaysNothingOfTheFileIsTriedAgainLater) {
    velk_testing::LogCapture log("info");
    // Shared and atomic because the stage may ask the finder from its own threads while the test
    // flips the flag, and the finder's copy must not outlive what it points to.
    auto helper = std::make_shared<std::atomic<bool>>(true);
    auto handle = start_finding([helper]() -> std::optional<fs::path> {
        if (!*helper) return std::nullopt;
        return fs::path(KORVEX_GLYPH_SCAN_BUILT);
    });
    auto events = handle.subscribe();
    // The starting pass's completion is taken off here; left in place, it would be mistaken for
    // that of the next pass and shift the later checks by one.
    ASSERT_TRUE(next_completion(events)) << "the first pass, with nothing to read";
    const fs::path picture = rows_.temp.path() / "notice.png";
    ok(velk_testing::run_tool("/usr/bin/convert", {"-size", "900x200", "xc:white", "-font", "DejaVu-Sans", "-pointsize",
                                                   "48", "-annotate", "+20+100", "Garden party", picture.string()}));
    const auto id = rows_.file(picture.string());
    rows_.content(id, "", 100, "image");

    *helper = false;  // the helper is gone for a while
    ok(handle.run_pass(false));
    EXPECT_EQ(next_completion(events), (stage::Complete{0, 1}));
    EXPECT_TRUE(log.has("[OcrService] " + picture.string() + " not read now: OCR unavailable")) << log.text();
    EXPECT_EQ(engine_of(id), std::nullopt) << "not recorded as read";

    *helper = true;
    ok(handle.run_pass(false));
    EXPECT_EQ(next_completion(events), (stage::Complete{0, 0})) << "it waits a pass";
    ok(handle.run_pass(false));
    EXPECT_EQ(next_completion(events), (stage::Complete{1, 0}));
    EXPECT_EQ(engine_of(id), "tesseract");
}

// Cores and memory each bound the count: 4 cores with 64 GiB free give 4 readers, while 16 cores
// with the same memory give 6. One reader is planned even when no memory is reported free.
TEST(RecognitionReaders, OneACoreAsLongAsRecognitionsShareOfTheMemoryHoldsThem) {
    constexpr std::uint64_t gib = std::uint64_t{1} << 30;
    struct Case {
        std::size_t cores;
        std::uint64_t available;
        std::size_t readers;
    };
    const std::vector<Case> cases = {
        {16, 19 * gib, 3}, {4, 64 * gib, 4}, {16, 64 * gib, 6}, {1, 64 * gib, 1}, {8, gib, 1}, {1, 0, 1},
    };
    for (const auto& c : cases) {
        const auto plan = recognition_plan(c.cores, {.total = 2 * c.available, .available = c.available});
        EXPECT_EQ(plan.readers, c.readers) << c.cores << " cores, " << c.available << " bytes free";
        // The share is three sixteenths of the free memory, but at least half a GiB: 64 GiB free
        // allow 12 GiB together, while 1 GiB free would give 192 MiB, so its single reader may
        // have up to 512 MiB.
        EXPECT_LE(plan.readers * plan.memory_limit_bytes, std::max<std::uint64_t>(c.available / 16 * 3, gib / 2))
            << "the readers' limits together stay within recognition's share";
    }
}

TEST_F(OcrStage, FilesAreReadOneAReaderAtOnceEachStoredAsAlone) {
    std::vector<std::string> ids;
    for (int i = 0; i < 7; ++i) {
        const fs::path picture = rows_.temp.path() / fmt::format("notice-{}.png", i);
        ok(velk_testing::run_tool("/usr/bin/convert", {"-size", "40x20", "xc:white", picture.string()}));
        ids.push_back(rows_.file(picture.string(), 100, 10 + i));
        rows_.content(ids.back(), "", 100, "image");
    }
    // Its runs wait until three are under way together, matching the three readers asked for
    // below. It is declared before the handle, so the script and its folder are still there while
    // the readers stop.
    const korvex_testing::RecognitionAtOnce helper(3, "Garden party");
    const fs::path program = helper.program();
    auto handle = start_finding([program] { return std::optional(program); }, 3);
    auto events = handle.subscribe();
    EXPECT_EQ(next_completion(events), (stage::Complete{7, 0}));
    for (const auto& id : ids) {
        EXPECT_EQ(engine_of(id), "tesseract") << id;
        EXPECT_EQ(ok(rows_.db.query_row<std::string>("SELECT full_text FROM file_content WHERE file_id = ?1", id)),
                  "Garden party")
            << id;
    }
    // Seven runs for seven files: none was read twice. The most at once is exactly three, so the
    // readers were all used and none ran two files together.
    EXPECT_EQ(helper.runs(), 7U);
    EXPECT_EQ(helper.most_at_once(), 3U);
}

TEST_F(OcrStage, AStopCutsADocumentShortStoringNothingAndTheNextStartReadsItWhole) {
    const fs::path pdf = rows_.temp.path() / "scan.pdf";
    // Many more pages than the two readers can hold at once, so that plenty are still to be asked
    // for when the stop comes.
    constexpr std::size_t pages = 40;
    ok(base::write_file_atomic(pdf, velk_testing::pdf_document(std::vector<velk_testing::PdfPageContent>(
                                        pages, {velk_testing::pdf_text_content({"Quarterly report"}), ""}))));
    const auto id = rows_.file(pdf.string());
    rows_.content(id, "", 100, "pdf");
    // The first page (which tells the page count) reads at once; each later
    // one waits for the release, then reads one line.
    const velk_testing::TempFiles calls;
    const fs::path release = calls.temp.path() / "release";
    // A run adds a line to "calls", then waits for "release" or "first". The opening run makes
    // "first" itself and removes it on leaving, so it goes straight through while later ones wait,
    // for about 10 seconds at most (200 sleeps of 0.05).
    const velk_testing::ShellScript helper(
        fmt::format("echo >> '{0}/calls'; [ \"$(wc -l < '{0}/calls')\" -gt 1 ] || touch '{0}/first'; i=0; "
                    "while [ ! -e '{1}' ] && [ ! -e '{0}/first' ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done; "
                    "rm -f '{0}/first'; printf '0.9\\tHello\\n'",
                    calls.temp.path().string(), release.string()));
    const fs::path program = helper.program();
    // Counts the runs begun, not those finished, as the line is written before the wait.
    const auto ran = [&] {
        std::ifstream lines(calls.temp.path() / "calls");
        return static_cast<std::size_t>(std::count(std::istreambuf_iterator<char>(lines), {}, '\n'));
    };
    {
        auto handle = start_finding([program] { return std::optional(program); }, 2);
        // The first page read, the next two wait, one a reader.
        ASSERT_TRUE(velk_testing::eventually([&] { return ran() >= 3; }));
        // Stopping from a second thread leaves this one free to release the waiting runs, which a
        // stop may have to wait for. The thread is declared after the handle, so it is joined
        // before the handle is destroyed.
        std::jthread stopper([&] { handle.stop(); });
        ok(base::write_file_atomic(release, ""));
    }
    EXPECT_LT(ran(), pages) << "no page is asked once the stop comes";
    EXPECT_EQ(engine_of(id), std::nullopt) << "nothing of the document is stored";

    // The release file is still in place, so this time no page waits.
    auto handle = start_finding([program] { return std::optional(program); }, 2);
    ASSERT_TRUE(velk_testing::eventually([&] { return engine_of(id).has_value(); }));
    EXPECT_EQ(engine_of(id), "tesseract");
    const auto text =
        ok(db::stored_text::query_text(rows_.db, "SELECT full_text FROM file_content WHERE file_id = ?1", id));
    // Pages are joined by a blank line: 40 of them give "Hello" and 39 times "\n\nHello", 278
    // characters. A page lost, doubled or left over from the stopped run would change that.
    std::string whole = "Hello";
    for (std::size_t page = 2; page <= pages; ++page) whole += "\n\nHello";
    EXPECT_EQ(text, whole) << "every page, in order";
}

}  // namespace
}  // namespace korvex::recognition
