/*
 * Tests the engine from its small parts up to whole starts. The seam pump, the wake rule and the
 * chains run on scripted channels and a manual clock, so their timing is exact and a test decides
 * when each report arrives. The start tests then run a full engine over a temporary home, folder
 * and database, and look at the result through search or a second database connection. The work
 * happens on other threads, so expected results are polled for, and subscriptions are taken before
 * the pass whose completion is awaited.
 */
#include "korvex/engine/engine.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "base/utf8.hpp"
#include "korvex/browsing/store.hpp"
#include "korvex/db/database.hpp"
#include "korvex/db/text_index.hpp"
#include "korvex/scanner/skipped.hpp"
#include "velk_testing/log_capture.hpp"
#include "velk_testing/onnx_models.hpp"
#include "velk_testing/stage_reports.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace engine = korvex::engine;
namespace extraction = korvex::extractor::service;
namespace stage = korvex::stage;
using namespace std::chrono_literals;

// A timeout fails the test but returns only from this helper, so the calling test runs on. Lines
// after a call must bear that the awaited state never came.
template <class Predicate>
void eventually(Predicate done) {
    ASSERT_TRUE(velk_testing::eventually(done));
}

// The quiet is 1500 ms. Ids arrive one second apart, so each comes before the quiet has passed and
// starts it again: nine seconds go by without a pass, though every id is extracted on arrival.
TEST(SeamPump, IdsAreExtractedAtOnceAndOnePassFollowsTheQuiet) {
    base::ManualClock clock;
    auto [seam, seam_rx] = base::unbounded_channel<std::string>();
    auto events = base::broadcast<extraction::ExtractorEvent>(16);
    // Guards the list, which the callback fills while the test thread reads its size.
    std::mutex lock;
    std::vector<std::string> extracted;
    std::atomic<int> passes{0};
    std::atomic<int> downstream{0};
    // Declared after the counters, the lock and the clock that its callbacks refer to, so it is
    // destroyed before them.
    auto pump = engine::spawn_seam_pump(
        std::move(seam_rx),
        {.extract_file =
             [&](std::string id) {
                 std::scoped_lock held(lock);
                 extracted.push_back(std::move(id));
             },
         .run_pass =
             [&] {
                 ++passes;
                 return true;
             }},
        events.subscribe(), {[&] { ++downstream; }, [&] { ++downstream; }, [&] { ++downstream; }}, clock);

    const auto extracted_count = [&] {
        std::scoped_lock held(lock);
        return extracted.size();
    };
    for (std::size_t i = 0; i < 10; ++i) {
        ASSERT_TRUE(seam.send("file" + std::to_string(i)));
        eventually([&] { return extracted_count() == i + 1; });
        // The clock may move only once the pump is asleep on it. Moved earlier, the step would be
        // over before the wait began, and the pump would count its quiet from the later time.
        clock.wait_for_sleepers(1);  // gathering: waiting for the next id
        // No step after the tenth id, so the quiet is measured from that id: 1499 ms is too early
        // and one more millisecond is enough.
        if (i < 9) clock.advance(1s);
    }
    EXPECT_EQ(passes, 0);
    clock.advance(1499ms);
    EXPECT_EQ(passes, 0);
    clock.advance(1ms);
    eventually([&] { return passes == 1; });

    // The progress report adds nothing to the expected count: 3 is one call to each of the three
    // requesters, made for the completion.
    events.send(extraction::Progress{5, 2, 0});
    events.send(extraction::Complete{10, 0});
    eventually([&] { return downstream == 3; });
    // The completion wakes the later stages but does not make the pump ask for another pass.
    EXPECT_EQ(passes, 1);
    EXPECT_EQ(extracted_count(), 10u);
}

// A pass already running when the pump asks ends first; the pass asked for
// ends after it, having read what the requests left. Both wake the later
// stages, or files the second one stored would wait for a timer.
TEST(SeamPump, ThePassAskedForWakesTheLaterStagesAfterARunningOne) {
    base::ManualClock clock;
    auto [seam, seam_rx] = base::unbounded_channel<std::string>();
    auto events = base::broadcast<extraction::ExtractorEvent>(16);
    std::atomic<int> passes{0};
    std::atomic<int> downstream{0};
    auto pump = engine::spawn_seam_pump(std::move(seam_rx),
                                        {.extract_file = [](std::string) {},
                                         .run_pass =
                                             [&] {
                                                 ++passes;
                                                 return true;
                                             }},
                                        events.subscribe(), {[&] { ++downstream; }, [&] { ++downstream; }}, clock);
    ASSERT_TRUE(seam.send("scan.pdf"));
    clock.wait_for_sleepers(1);
    clock.advance(engine::seam_quiet);
    eventually([&] { return passes == 1; });
    // Two requesters for each completion give 2 and then 4. The second completion read nothing and
    // would wake nobody on its own; it counts because the pump had asked for a pass.
    events.send(extraction::Complete{3, 0});  // the pass that was running
    eventually([&] { return downstream == 2; });
    events.send(extraction::Complete{0, 0});  // the pass asked for
    eventually([&] { return downstream == 4; });
}

// Which completions wake the later stages, by the pump's asks and what each
// pass read.
TEST(ExtractionWakes, AskedPassesAndPassesThatReadWake) {
    struct Case {
        std::string_view name;
        std::string_view steps;  // a: the pump asks; 0 or 5: a pass completes having read that many
        std::string_view woken;  // per completion, 'w' woken or '-'
    };
    // An ask makes the next two completions wake whatever they read, since the first may belong to
    // a pass already running. In "a000" the two owed completions wake and the third does not. In
    // "a0a00" the first completion uses one of the two, and without the second ask the last one
    // would stay silent. In "a0005" the debt is used up, yet the final pass wakes because it read
    // files.
    const Case cases[] = {
        {"an unchanged start's pass", "0", "-"},
        {"a timer's pass that read files", "5", "w"},
        {"the pass asked for", "a5", "w"},
        {"the pass asked for, its files read as requests", "a0", "w"},
        {"a running pass, then the one asked for", "a50", "ww"},
        {"two after an ask, then no more", "a000", "ww-"},
        {"asks between passes owe two again", "a0a00", "www"},
        {"a pass that read files after the owed ones", "a0005", "ww-w"},
    };
    for (const auto& c : cases) {
        engine::ExtractionWakes wakes;
        std::string woken;
        for (const char step : c.steps) {
            if (step == 'a') {
                wakes.asked();
            } else {
                // A step is one digit, so its character minus '0' is the number of files read.
                woken += wakes.on_complete(static_cast<std::uint64_t>(step - '0')) ? 'w' : '-';
            }
        }
        EXPECT_EQ(woken, c.woken) << c.name;
    }
}

TEST(SeamPump, EndsWhenTheScannerIsGoneOrTheExtractorRefusesAPass) {
    base::ManualClock clock;
    auto events = base::broadcast<extraction::ExtractorEvent>(4);
    {
        // Moving the sender into a local that dies at once closes the channel, and join() returns
        // only if the pump takes that as its end.
        auto [seam, seam_rx] = base::unbounded_channel<std::string>();
        auto pump = engine::spawn_seam_pump(std::move(seam_rx), {[](std::string) {}, [] { return true; }},
                                            events.subscribe(), {}, clock);
        { auto gone = std::move(seam); }
        pump.join();  // the seam closed: no wait for a stop request
    }
    auto [seam, seam_rx] = base::unbounded_channel<std::string>();
    // The sender stays open in this half, so only the false from run_pass can end the pump; if
    // that were ignored, join() would never return.
    auto pump = engine::spawn_seam_pump(std::move(seam_rx), {[](std::string) {}, [] { return false; }},
                                        events.subscribe(), {}, clock);
    ASSERT_TRUE(seam.send("a"));
    clock.wait_for_sleepers(1);
    clock.advance(2s);
    pump.join();
}

// The gap is 3000 ms and is measured from the last firing: after the one at 0 ms, 2500 ms is too
// early and 3000 ms is just enough. A completion with new work does not wait for it, so 4200 ms
// fires only 1200 ms after the firing before.
TEST(Chain, FiresForNewWorkAtMostEveryGapAndOnceMoreAtTheEnd) {
    const base::Clock::time_point start{};
    struct Step {
        std::chrono::milliseconds at;
        // Empty stands for a report that carries no reading, such as a failure; it must neither
        // fire nor change what counts as new.
        std::optional<engine::ChainReading> reading;
        bool fires;
    };
    // The steps share one Chain, so each expectation depends on those before it. The count 3 at
    // 6000 ms is new although 8 was reached earlier, because a completion starts the count over
    // for the next pass.
    const std::vector<Step> steps = {
        {0ms, engine::ChainReading{1, false}, true},      // new work: at once
        {500ms, engine::ChainReading{2, false}, false},   // within the gap
        {2500ms, engine::ChainReading{6, false}, false},
        {3000ms, engine::ChainReading{7, false}, true},   // the gap passed
        {3500ms, engine::ChainReading{7, false}, false},  // nothing new
        {4000ms, std::nullopt, false},                    // an error reads as nothing
        {4200ms, engine::ChainReading{8, true}, true},    // done, and 8 is new
        {5000ms, engine::ChainReading{0, true}, false},   // an empty pass asks nothing
        {6000ms, engine::ChainReading{3, false}, false},  // new work, but within the gap of the last firing
        {6100ms, engine::ChainReading{3, true}, true},    // so the completion asks
        {9500ms, engine::ChainReading{2, false}, true},   // the highest was reset: 2 is new
        {9600ms, engine::ChainReading{2, true}, false},   // nothing new since it fired
    };
    engine::Chain chain;
    for (const auto& step : steps) {
        EXPECT_EQ(chain.on_event(step.reading, start + step.at), step.fires) << step.at.count() << " ms";
    }
    // An empty completion asked nothing at 5000 ms. After on_lag() the same reading fires, and
    // only 500 ms after the last firing: reports were missed, and they may have held new work.
    chain.on_lag();
    EXPECT_TRUE(chain.on_event(engine::ChainReading{0, true}, start + 10s));
}

TEST(Chain, AStageBroadcastDrivesItsRequestersUntilItCloses) {
    base::ManualClock clock;
    std::atomic<int> requested{0};
    // Lives outside the block so that it outlasts the sender. Leaving the block drops the sender
    // and closes the broadcast, which is what lets join() return.
    std::jthread chain;
    {
        auto events = base::broadcast<stage::Event>(16);
        chain = engine::spawn_chain<stage::Event>(events.subscribe(), engine::chain_reading,
                                                  {[&] { ++requested; }, [&] { ++requested; }}, clock);
        events.send(stage::Progress{4, 1, 0});
        events.send(stage::Failed{"no model"});
        events.send(stage::Complete{4, 0});
    }
    // Joining first makes the count final, so it can be compared once without polling.
    chain.join();
    // The first report counts 1 and the completion 4, both new, so each calls two requesters; the
    // failure between them calls none.
    EXPECT_EQ(requested, 4);  // two requesters, fired at the first report and at the completion
}

// A stage whose queue the test reads and whose reports the test makes.
template <class Handle, class Cmd>
struct ScriptedStage {
    // The handle gets the sending end of the queue and the test keeps the receiving end, so a
    // request made through the handle waits here until it is counted. The empty jthread stands
    // where a service's worker would be, and nothing answers by itself.
    ScriptedStage() {
        auto [sender, receiver] = base::unbounded_channel<Cmd>();
        requests.emplace(std::move(receiver));
        handle = std::make_shared<Handle>(std::move(sender), events, std::jthread{});
    }
    // Empties the queue without blocking, so a second call counts only what came since. What each
    // command asks for is not looked at.
    int take_requests() {
        int taken = 0;
        while (requests->try_recv()) ++taken;
        return taken;
    }

    base::BroadcastSender<stage::Event> events = base::broadcast<stage::Event>(16);
    // Optional so that a test can reset it: dropping the receiver makes the handle behave as if
    // its service had ended.
    std::optional<base::Receiver<Cmd>> requests;
    std::shared_ptr<Handle> handle;
};

// The order recognition, enrichment, embedding is the same in stages() and in the counts of
// take_requests(), and the expected arrays below rely on it.
struct ScriptedLaterStages {
    ScriptedStage<korvex::recognition::OcrHandle, korvex::recognition::OcrCmd> ocr;
    ScriptedStage<korvex::enricher::service::EnricherHandle, korvex::enricher::service::EnricherCmd> enricher;
    ScriptedStage<korvex::embed::service::EmbedHandle, korvex::embed::service::EmbedCmd> embedder;
    engine::LaterStages stages() const { return {ocr.handle, enricher.handle, embedder.handle}; }
    std::array<int, 3> take_requests() { return {ocr.take_requests(), enricher.take_requests(), embedder.take_requests()}; }
};

TEST(StageChains, RecognitionFeedsEnrichmentAndEmbeddingAndEnrichmentFeedsEmbedding) {
    ScriptedLaterStages later;
    base::ManualClock clock;
    auto chains = engine::spawn_stage_chains(later.stages(), clock);

    // Each report waits for its effect, so the chains read them in order.
    const auto expect_requests = [&](std::array<int, 3> expected, const char* after) {
        // Counts are added up over the polls because take_requests() empties the queues and the
        // requests of one report may arrive in different polls. The loop ends only on an exact
        // match: too many requests never equal the expectation, so it runs out and the check
        // fails.
        std::array<int, 3> seen{};
        for (int i = 0; i < 5000 && seen != expected; ++i) {
            const auto taken = later.take_requests();
            for (std::size_t s = 0; s < 3; ++s) seen[s] += taken[s];
            if (seen != expected) std::this_thread::sleep_for(1ms);
        }
        EXPECT_EQ(seen, expected) << after;
    };
    // Recognised text is new input for both later stages, so enrichment and embedding are each
    // asked once and recognition itself is not.
    later.ocr.events.send(stage::Progress{10, 2, 0});
    expect_requests({0, 1, 1}, "recognition progress");
    later.enricher.events.send(stage::Complete{3, 0});
    expect_requests({0, 0, 1}, "enrichment completion");
    // Embedding is the last stage, so its completion must ask nobody, even with nine files done.
    later.embedder.events.send(stage::Complete{9, 0});
    later.ocr.events.send(stage::Complete{0, 0});  // nothing new since its last request
    later.enricher.events.send(stage::Failed{"no model"});
    // That nothing happens cannot be polled for, so a short wait gives a wrong request time to
    // show before the queues are read.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(later.take_requests(), (std::array<int, 3>{0, 0, 0})) << "embedding reports, empty completions, errors";
}

TEST(StageChains, AnExtractionPassAsksEveryLaterStageAndSkipsOneThatIsGone) {
    ScriptedLaterStages later;
    const auto requesters = engine::downstream_of_extraction(later.stages());
    ASSERT_EQ(requesters.size(), 3u);
    // Called directly, without a clock or chain, so each requester puts exactly one command in its
    // stage's queue.
    for (const auto& request : requesters) request();
    EXPECT_EQ(later.take_requests(), (std::array<int, 3>{1, 1, 1}));

    later.ocr.requests.reset();  // recognition has ended
    // The request to the ended stage fails inside its requester, and the two after it must still
    // go out. They count 1 and not 2 because the check above emptied the queues.
    for (const auto& request : requesters) request();
    EXPECT_EQ(later.enricher.take_requests(), 1);
    EXPECT_EQ(later.embedder.take_requests(), 1);

    // Each service names itself when it is gone.
    later.enricher.requests.reset();
    later.embedder.requests.reset();
    EXPECT_TRUE(later.ocr.handle->run_pass(false).error().message.starts_with("ocr service is gone: "));
    EXPECT_TRUE(later.enricher.handle->run_pass().error().message.starts_with("enricher service is gone: "));
    EXPECT_TRUE(later.embedder.handle->run_pass(false).error().message.starts_with("embed service is gone: "));
}

}  // namespace

namespace {

using velk_testing::ok;

// The engine on `db_path`, reading only `folder`, with the real reader program.
engine::EngineOptions reading_only(const std::filesystem::path& db_path, const std::filesystem::path& folder,
                                   bool watching) {
    // Discovery, the home folder and volumes are all switched off, so the walk covers only
    // `folder` and the tests can expect exact file counts. Watching is the one scanner setting
    // that varies: with it off, a file must exist before the start to be catalogued.
    engine::EngineOptions options;
    options.db_path = db_path;
    options.extractor = extraction::application_options(KORVEX_READER_PATH);
    options.search.translate = false;
    korvex::scanner::config::ScannerConfig scanning;
    scanning.enable_auto_discovery = false;
    scanning.read_home = false;
    scanning.read_volumes = false;
    scanning.enable_watching = watching;
    scanning.scan_directories = {{folder}};
    options.scanner = std::move(scanning);
    return options;
}

TEST(EngineStart, WithoutADatabasePathNothingStarts) {
    // The path is fixed for the whole process. Once another test has set it, a start without
    // options would find that path, so this case can only be tried before then.
    if (korvex::db::try_get_db_path()) GTEST_SKIP() << "this test program fixed the engine's path already";
    auto started = engine::Engine::start({});
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().message.starts_with("no db_path set")) << started.error().message;
}

TEST(EngineStart, CataloguedFilesAreReadThroughTheSeam) {
    // Declared before the engine so that it is destroyed after it; the folder and the database
    // must outlast every thread that uses them.
    const auto home = ok(base::PrivateTempDir::create());
    velk_testing::ScopedEnv isolated_home("HOME", home.path().string());
    const auto folder = home.path() / "notes";
    std::filesystem::create_directories(folder);
    for (const std::string name : {"a.txt", "b.md", "c.txt"}) {
        ok(base::write_file_atomic(folder / name, "words of " + name));
    }

    auto running = ok(engine::Engine::start(reading_only(home.path() / "korvex.db", folder, false)));

    // A connection of its own, so the counts show committed rows and do not depend on the engine's
    // objects.
    auto reader = ok(korvex::db::open_sync(home.path() / "korvex.db"));
    const auto read_files = [&] {
        // Matching the text and not just counting rows means that an empty or wrong content row
        // keeps the wait going.
        return ok(reader.query_row<std::int64_t>("SELECT COUNT(*) FROM file_content WHERE full_text LIKE 'words of %'"))
            .value_or(0);
    };
    eventually([&] { return read_files() == 3; });
    // The text reaches the full-text index in its own step after the content row.
    eventually([&] { return ok(running.search->query_with_filters("words", 10, {})).size() == 3; });
}

// The integrity check reads every index whole, and only a run that died can
// leave one unsound: a start after a clean stop leaves the index be, one
// after a death mends it.
TEST(EngineStart, TheIndexCheckFollowsOnlyAStopThatWasNotClean) {
    struct Case {
        const char* name;
        bool clean;
        bool mended;
    };
    const Case cases[] = {{"after a clean stop", true, false}, {"after a death", false, true}};
    namespace ti = korvex::db::text_index;
    for (const auto& c : cases) {
        const auto home = ok(base::PrivateTempDir::create());
        velk_testing::ScopedEnv isolated_home("HOME", home.path().string());
        const auto folder = home.path() / "notes";
        std::filesystem::create_directories(folder);
        for (const std::string name : {"a.txt", "b.txt", "c.txt"}) {
            ok(base::write_file_atomic(folder / name, "words of " + name));
        }
        const auto db_path = home.path() / "korvex.db";
        {
            auto running = ok(engine::Engine::start(reading_only(db_path, folder, false)));
            // All three files must be in the index before it is damaged, or there would be little
            // to damage.
            eventually([&] { return ok(running.search->query_with_filters("words", 10, {})).size() == 3; });
            // The mark is refused until the engine is ready to give it, hence the polling. Without
            // it the engine is still destroyed in the normal way at the end of the block, but the
            // next start finds no mark, just as after a death.
            if (c.clean) eventually([&] { return ok(running.record_clean_stop()); });
        }
        {
            auto db = ok(korvex::db::open_sync(db_path));
            // Each block keeps its length and loses its contents, and rows up to id 10 stay as
            // they are. The source text in the content table is untouched, so the index can be
            // built again from it.
            ok(db.execute("UPDATE file_content_fts_data SET block = zeroblob(length(block)) WHERE id > 10"));
            // The damage must be real before the second start, or the clean case would prove
            // nothing.
            ASSERT_FALSE(ti::sound(db, ti::file_content_fts)) << c.name;
        }
        auto running = ok(engine::Engine::start(reading_only(db_path, folder, false)));
        eventually([&] { return ok(running.record_clean_stop()); });  // this start's check has ended
        auto db = ok(korvex::db::open_sync(db_path));
        // After a clean stop the index must still be unsound, which shows that no check ran; after
        // a death it must be sound again.
        EXPECT_EQ(ti::sound(db, ti::file_content_fts), c.mended) << c.name;
    }
}

// This process's children: the reader processes and helpers a start began.
std::size_t children() {
    std::size_t count = 0;
    // Linux lists children under the thread that started them, so the lists of all threads are
    // added up. One that cannot be opened adds nothing.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream listed(task.path() / "children");
        for (pid_t child = 0; listed >> child;) ++count;
    }
    return count;
}

// A start over files already read has nothing to read: no stage reads a file,
// and no reader process is started for one.
TEST(EngineStart, AnUnchangedRestartStartsNoReader) {
    const auto home = ok(base::PrivateTempDir::create());
    velk_testing::ScopedEnv isolated_home("HOME", home.path().string());
    const auto folder = home.path() / "notes";
    std::filesystem::create_directories(folder);
    for (int i = 0; i < 20; ++i) {
        ok(base::write_file_atomic(folder / fmt::format("{}.txt", i), fmt::format("words of note {}", i)));
    }
    const auto db_path = home.path() / "korvex.db";
    {
        auto running = ok(engine::Engine::start(reading_only(db_path, folder, false)));
        // The limit of 50 is above the 20 files, so it cannot cut the answer short.
        eventually([&] { return ok(running.search->query_with_filters("words", 50, {})).size() == 20; });
        eventually([&] { return ok(running.record_clean_stop()); });
    }
    // The first engine's helpers must be gone by now, or the count at the end could not be laid to
    // the second start.
    ASSERT_EQ(children(), 0u);

    // Opened before the start, so the line that is waited for next cannot be logged too early to
    // be seen.
    velk_testing::LogCapture log("info");
    auto running = ok(engine::Engine::start(reading_only(db_path, folder, false)));
    eventually([&] { return log.has("Scanner service started"); });
    // Subscribed before the pass is asked for; a completion sent earlier than the subscription
    // would not be received.
    auto events = running.extractor->subscribe();
    ok(running.extractor->run_pass(false));
    // Both counts are zero: the pass found nothing to read in the twenty files stored by the first
    // run.
    EXPECT_EQ(velk_testing::next_completion(events), (stage::Complete{0, 0}));
    EXPECT_EQ(children(), 0u);
    EXPECT_EQ(running.start_failures(), std::vector<engine::StartFailure>{});
}

TEST(EngineStart, SearchAsksTheModelServiceAndAnswersByWordsWithoutIt) {
    struct Case {
        const char* name;
        bool models;
    };
    for (const Case& c : {Case{"models in the cache", true}, Case{"no models anywhere", false}}) {
        SCOPED_TRACE(c.name);
        const auto home = ok(base::PrivateTempDir::create());
        velk_testing::ScopedEnv isolated_home("HOME", home.path().string());
        const auto folder = home.path() / "notes";
        std::filesystem::create_directories(folder);
        ok(base::write_file_atomic(folder / "a.txt", "words of a cat"));
        auto options = reading_only(home.path() / "korvex.db", folder, false);
        // The cache folder is filled and named only in the first case. In the second the option
        // keeps its default, and HOME points at a fresh temporary folder.
        if (c.models) {
            velk_testing::cache_engine_models(home.path() / "model-cache");
            options.vector.cache_dir = home.path() / "model-cache";
        }

        auto running = ok(engine::Engine::start(std::move(options)));
        ASSERT_TRUE(running.vectors);
        // Returns when loading has ended either way. A failed load is an answer here, not a failed
        // test, so the result is not passed through ok().
        const auto loaded = running.vectors->wait_loaded();
        EXPECT_EQ(loaded.has_value(), c.models) << (loaded ? "" : loaded.error().message);
        EXPECT_EQ(running.vectors->query_ready(), c.models);
        if (c.models) {
            EXPECT_EQ(ok(running.vectors->embed_text("cat")).size(), velk_testing::onnx_text_width);
        } else {
            EXPECT_EQ(loaded.error().message, "models failed to load: text, clip-text, image");
        }
        // Runs in both cases: the file holds the word itself, so it must be found whether or not
        // there are vectors.
        eventually([&] { return ok(running.search->query_with_filters("cat", 10, {})).size() == 1; });
    }
}

// A database written under an older text rule: opening it empties the
// pages' entries, and the engine's check after the start writes them again
// from the copies beside it, so a kept page is found by its words.
TEST(EngineStart, KeptPagesAreFoundByTheirWordsAfterATextRuleChange) {
    const auto home = ok(base::PrivateTempDir::create());
    velk_testing::ScopedEnv isolated_home("HOME", home.path().string());
    const auto folder = home.path() / "notes";
    std::filesystem::create_directories(folder);
    const auto db_path = home.path() / "korvex.db";
    // Takes the connection as a parameter because it is used on two: the one that prepares the
    // database and the one that watches the running engine.
    const auto pages_hits = [&](korvex::db::Connection& db) {
        return ok(db.query_row<std::int64_t>("SELECT COUNT(*) FROM pages_fts WHERE pages_fts MATCH 'lighthouses'"))
            .value_or(0);
    };
    {
        auto db = ok(korvex::db::open_sync(db_path));
        ok(korvex::db::schema::init(db));
        ok(korvex::browsing::keep_page(db, home.path(), {"https://read.test/", "Harbours", "quiet lighthouses", 1}));
        // Setting the version back makes the database look as if an older rule had written it, so
        // bring_forward() empties the page entries. The zero asserted below means that a later hit
        // can only come from the engine.
        ok(db.execute_batch("PRAGMA user_version = 1"));
        ok(korvex::db::text_index::bring_forward(db));
        ASSERT_EQ(pages_hits(db), 0);
    }

    // The preparing connection was closed with its block, so the engine opens the file without
    // another user.
    auto running = ok(engine::Engine::start(reading_only(db_path, folder, false)));
    auto reader = ok(korvex::db::open_sync(db_path));
    eventually([&] { return pages_hits(reader) == 1; });
}

// The embedding pass end to end: files read from a watched folder get their
// vectors, and a question in words no file holds finds the file whose words
// the meaning model places with it.
TEST(EngineStart, FilesGetTheirVectorsAndAreFoundByMeaning) {
    const auto home = ok(base::PrivateTempDir::create());
    velk_testing::ScopedEnv isolated_home("HOME", home.path().string());
    const auto folder = home.path() / "notes";
    std::filesystem::create_directories(folder);
    ok(base::write_file_atomic(folder / "car.txt", "the car"));
    ok(base::write_file_atomic(folder / "report.txt", "quarterly report"));
    // The picture is made by an outside program, so this test needs /usr/bin/convert on the
    // machine.
    ok(velk_testing::run_tool("/usr/bin/convert", {"-size", "32x24", "xc:red", (folder / "red.png").string()}));
    auto options = reading_only(home.path() / "korvex.db", folder, false);
    velk_testing::cache_engine_models(home.path() / "model-cache", true);
    options.vector.cache_dir = home.path() / "model-cache";
    auto running = ok(engine::Engine::start(std::move(options)));

    auto reader = ok(korvex::db::open_sync(home.path() / "korvex.db"));
    const auto count = [&](const std::string& sql) { return ok(reader.query_row<std::int64_t>(sql)).value_or(0); };
    // Waits for every vector at once: the two text files get 1024 numbers each from the text model
    // and the picture 512 from the image model. Passages are counted by distinct file, since one
    // file may have several.
    eventually([&] {
        return count("SELECT COUNT(*) FROM embeddings WHERE model_name = 'bge_m3_int8' AND dimensions = 1024") == 2 &&
               count("SELECT COUNT(*) FROM embeddings WHERE model_name = 'clip_vit_b_32' AND dimensions = 512") == 1 &&
               count("SELECT COUNT(DISTINCT file_id) FROM passages WHERE dimensions = 1024") == 2;
    });

    // "automobile" is in no file; the meaning model places it with "car".
    std::vector<korvex::search::SearchHit> hits;
    // Each poll overwrites `hits`, so the checks below look at the answer that ended the wait.
    eventually([&] {
        hits = ok(running.search->query_with_filters("automobile", 10, {}));
        return !hits.empty();
    });
    // Needed although the wait asked for the same: a timeout there does not stop the test, and
    // front() on an empty vector is undefined.
    ASSERT_FALSE(hits.empty());
    ASSERT_TRUE(hits.front().path && hits.front().path->ends_with("car.txt"));
    // These two checks together show how the file was found: meaning is among the reasons and the
    // words gave no evidence. Finding car.txt first would not show that alone.
    EXPECT_NE(std::ranges::find(hits.front().why, korvex::search::Why::meaning), hits.front().why.end());
    EXPECT_FALSE(hits.front().words_evidence);

    // The pass that wrote the last rows may still be ending; the one asked
    // for here runs after it.
    auto events = running.embedder->subscribe();
    ok(running.embedder->run_pass(false));
    const stage::Complete nothing_left{0, 0};
    std::vector<stage::Complete> done;
    // One or two completions can arrive. If the first carries counts, say {3, 0}, it belongs to
    // the pass that was ending and the wait goes on; {0, 0} or a second completion ends it. The
    // last one must then be empty.
    eventually([&] {
        while (auto event = events.try_recv()) {
            if (std::holds_alternative<stage::Complete>(*event)) done.push_back(std::get<stage::Complete>(*event));
        }
        return !done.empty() && (done.back() == nothing_left || done.size() == 2);
    });
    ASSERT_FALSE(done.empty());
    EXPECT_EQ(done.back(), nothing_left) << "a second pass embeds nothing";
}

// The real walk, watcher, cataloguer and extraction meet links leading out of
// the watched folder and names that are not UTF-8, at start and after it:
// none is read, and the file really named with U+FFFD keeps its own text.
TEST(EngineStart, LinksOutOfTheWatchedFolderAndNamesThatAreNotUtf8AreNeverRead) {
    namespace fs = std::filesystem;
    namespace skipped = korvex::scanner::skipped;
    const auto home = ok(base::PrivateTempDir::create());
    velk_testing::ScopedEnv isolated_home("HOME", home.path().string());
    const auto outside = ok(base::PrivateTempDir::create());
    const fs::path secret = outside.path() / "shadow.txt";
    ok(base::write_file_atomic(secret, "outside secret"));
    // Made canonical because the list of skipped files is compared by exact path, and a link in
    // the path of the temporary folder would make the two spellings differ.
    const fs::path folder = fs::canonical(home.path()) / "notes";
    fs::create_directories(folder / "dir\xff");
    ok(base::write_file_atomic(folder / "real.txt", "inside words"));
    fs::create_symlink(folder / "real.txt", folder / "in.txt");
    fs::create_symlink(secret, folder / "out.txt");
    fs::create_symlink(secret, folder / "hop.txt");
    // Leads to the outside file in two steps: its direct target lies inside the folder, so judging
    // by the first step alone would let it through.
    fs::create_symlink(folder / "hop.txt", folder / "chain.txt");
    fs::create_symlink(folder / "missing.txt", folder / "dangling.txt");
    // The lone byte E9 is not valid UTF-8, and replacing it with U+FFFD gives exactly the name of
    // the next file, whose bytes EF BF BD are U+FFFD. If names were repaired, both files would
    // share one path and one could take the other's text.
    ok(base::write_file_atomic(folder / "caf\xe9.txt", "contents alpha"));
    ok(base::write_file_atomic(folder / "caf\xef\xbf\xbd.txt", "contents beta"));
    // The file's own name is valid; only the folder above it is not, so the path as a whole cannot
    // be stored as UTF-8.
    ok(base::write_file_atomic(folder / "dir\xff" / "inner.txt", "contents gamma"));

    auto running = ok(engine::Engine::start(reading_only(home.path() / "korvex.db", folder, true)));

    auto reader = ok(korvex::db::open_sync(home.path() / "korvex.db"));
    const auto count = [&](const std::string& sql) { return ok(reader.query_row<std::int64_t>(sql)).value_or(0); };
    const auto text_of = [&](const fs::path& path) {
        return ok(reader.query_row<std::string>("SELECT c.full_text FROM file_content c JOIN files f ON f.id = c.file_id "
                                                "WHERE f.path = ?1",
                                                path.string()));
    };
    // Asks for exactly one entry, so a path skipped twice fails as well as one never listed.
    const auto passed_over = [](const fs::path& path, std::string_view reason) {
        return std::ranges::count(skipped::list(), skipped::Skip{path, std::string(reason)}) == 1;
    };
    // The three are real.txt, the link in.txt that stays inside the folder, and the file really
    // named with U+FFFD.
    eventually([&] { return count("SELECT COUNT(*) FROM file_content") == 3; });

    // After the start, through the watcher.
    ok(base::write_file_atomic(folder / "late\xe9.txt", "contents delta"));
    fs::create_symlink(secret, folder / "late-out.txt");
    // An ordinary file written last: its text arriving shows that the watcher's files are being
    // read.
    ok(base::write_file_atomic(folder / "marker.txt", "marker words"));
    eventually([&] { return count("SELECT COUNT(*) FROM file_content WHERE full_text = 'marker words'") == 1; });
    // The marker's row does not prove that the link has been judged yet, so its entry is waited
    // for separately.
    eventually([&] { return passed_over(folder / "late-out.txt", skipped::link_leads_outside); });

    EXPECT_EQ(text_of(folder / "in.txt"), "inside words");
    EXPECT_EQ(text_of(folder / "caf\xef\xbf\xbd.txt"), "contents beta");
    // The list is compared whole, so a forbidden file that was catalogued but never read would
    // also show up here.
    EXPECT_EQ(ok(reader.query_all<std::string>("SELECT filename FROM files ORDER BY filename")),
              (std::vector<std::string>{"caf\xef\xbf\xbd.txt", "in.txt", "marker.txt", "real.txt"}));
    // Each word occurs in the text of a file that must not be read: the outside file, the two with
    // bad names and the one in the badly named folder.
    EXPECT_EQ(count("SELECT COUNT(*) FROM file_content WHERE full_text LIKE '%secret%' OR full_text LIKE '%alpha%' "
                    "OR full_text LIKE '%gamma%' OR full_text LIKE '%delta%'"),
              0);
    // For the badly named folder the entry is the folder itself, not the file inside it.
    for (const auto& [path, reason] : std::vector<std::pair<fs::path, std::string_view>>{
             {folder / "out.txt", skipped::link_leads_outside},
             {folder / "chain.txt", skipped::link_leads_outside},
             {folder / "dangling.txt", skipped::link_leads_nowhere},
             {folder / "caf\xe9.txt", skipped::name_not_utf8},
             {folder / "dir\xff", skipped::name_not_utf8},
             {folder / "late\xe9.txt", skipped::name_not_utf8},
         }) {
        // The path may hold bytes that are not UTF-8, so it is made printable for the failure
        // message.
        EXPECT_TRUE(passed_over(path, reason)) << base::to_valid_utf8(path.native());
    }
    EXPECT_TRUE(ok(running.search->query_with_filters("secret", 10, {})).empty());
}

// Every start after a stop, with files still waiting to be read, finds the
// scanner running: a start step that met another service's write lock once
// left nothing catalogued or watched for the whole session.
TEST(EngineStart, EveryRestartWithReadingUnderWayCataloguesAgain) {
    const auto home = ok(base::PrivateTempDir::create());
    velk_testing::ScopedEnv isolated_home("HOME", home.path().string());
    const auto folder = home.path() / "notes";
    std::filesystem::create_directories(folder);
    // Enough files that reading is still under way when a round ends, which is the state the next
    // start has to cope with.
    for (int i = 0; i < 400; ++i) ok(base::write_file_atomic(folder / fmt::format("{}.txt", i), "words of a note"));

    const auto db_path = home.path() / "korvex.db";
    // Opens a connection for each count and closes it again, so no reader of the test's own stays
    // open across a stop and a start.
    const auto count = [&](const std::string& sql) {
        auto reader = ok(korvex::db::open_sync(db_path));
        return ok(reader.query_row<std::int64_t>(sql)).value_or(0);
    };
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        // A new name in each round: its row cannot come from an earlier run, so finding it shows
        // that this start did catalogue. The slash in the query makes the whole file name match.
        const std::string fresh = fmt::format("fresh-{}.txt", round);
        ok(base::write_file_atomic(folder / fresh, "a fresh note"));
        auto running = ok(engine::Engine::start(reading_only(db_path, folder, true)));
        // Taken after the start, so the wait at the end of the round sees reading done by this
        // engine. The engine is then destroyed with the loop body, whatever is still unread.
        const auto read_before = count("SELECT COUNT(*) FROM file_content");
        eventually([&] {
            return count(fmt::format("SELECT COUNT(*) FROM files WHERE path LIKE '%/{}'", fresh)) == 1;
        });
        EXPECT_EQ(running.start_failures(), std::vector<engine::StartFailure>{});
        // Stopped while it reads, so the next start meets a backlog.
        eventually([&] { return count("SELECT COUNT(*) FROM file_content") > read_before; });
    }
}

}  // namespace
