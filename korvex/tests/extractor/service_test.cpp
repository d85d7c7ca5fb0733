#include "korvex/extractor/service.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "archive_fixtures.hpp"
#include "base/runtime.hpp"
#include "korvex/extractor/procedure.hpp"
#include "korvex/scanner/never_read.hpp"
#include "korvex/scanner/skipped.hpp"
#include "korvex/scanner/watched.hpp"
#include "velk_testing/engine_rows.hpp"
#include "velk_testing/pdf_writer.hpp"
#include "velk_testing/peak_memory.hpp"

namespace {

namespace service = korvex::extractor::service;
namespace pool = korvex::extractor::reader_pool;
namespace never_read = korvex::scanner::never_read;
using service::Complete;
using service::ExtractorEvent;
using service::Failed;
using service::Progress;
using velk_testing::ok;

// Long enough for a loaded machine; every wait ends as soon as its event comes.
constexpr auto patience = std::chrono::seconds(60);

// Tests send a file to a test reader by naming it so.
pool::ReadRequest retarget(pool::ReadRequest request) {
    const std::string name = request.path.filename().string();
    if (name.starts_with("crash.")) request.reader = "test_crash";
    if (name.starts_with("hang.")) request.reader = "test_hang";
    if (name.starts_with("bad-exif.") && request.reader == "exif") request.reader = "test_crash";
    if (name.starts_with("boom.")) throw std::runtime_error("boom");
    return request;
}

// How many readings of each kind ran at once, at most. Each reading lingers a
// moment so that readings overlap as far as they may.
struct Overlap {
    std::mutex mutex;
    std::map<std::string, int> now;
    std::map<std::string, int> most;

    static std::function<pool::ReadRequest(pool::ReadRequest)> retarget(
        std::shared_ptr<Overlap> overlap, std::function<std::string(const pool::ReadRequest&)> kind) {
        return [overlap, kind](pool::ReadRequest request) {
            const std::string key = kind(request);
            {
                const std::lock_guard lock(overlap->mutex);
                overlap->most[key] = std::max(overlap->most[key], ++overlap->now[key]);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
            const std::lock_guard lock(overlap->mutex);
            --overlap->now[key];
            return request;
        };
    }
};

class ExtractionServiceTest : public ::testing::Test, protected korvex_testing::EngineRows {
protected:
    base::ManualClock ticks;  // never moved: no timed pass interferes

    service::ExtractorOptions options() const {
        service::ExtractorOptions o;
        o.db_path = db_path;
        o.light_permits = 3;
        o.heavy_permits = 1;
        o.batch_size = 2;  // several batches even for a few files
        o.reader_program = KORVEX_READER_PATH;
        o.reader_time_limit = std::chrono::milliseconds(1500);
        o.test_readers = true;
        o.retarget = retarget;
        o.clock = &ticks;
        return o;
    }

    std::string on_disk(const std::string& name, std::string_view bytes) {
        const auto path = temp.path() / "docs" / name;
        std::filesystem::create_directories(path.parent_path());
        ok(base::write_file_atomic(path, bytes));
        return file(path.string());
    }

    // Events up to and including the next Complete or Failed.
    static std::vector<ExtractorEvent> until_done(base::BroadcastReceiver<ExtractorEvent>& events) {
        std::vector<ExtractorEvent> seen;
        const auto deadline = base::system_clock().now() + patience;
        for (;;) {
            auto event = events.recv_until(base::system_clock(), deadline);
            if (!event) {
                ADD_FAILURE() << "no end of pass";
                return seen;
            }
            seen.push_back(*event);
            if (!std::holds_alternative<Progress>(*event)) return seen;
        }
    }

    static ExtractorEvent last(base::BroadcastReceiver<ExtractorEvent>& events) { return until_done(events).back(); }

    std::optional<std::string> status(const std::string& id) {
        return ok(
            db.query_row<std::string>("SELECT index_status || ':' || COALESCE(index_error, '') FROM files "
                                      "WHERE id = ?1",
                                      id));
    }

    std::optional<std::string> text(const std::string& id) {
        return ok(db.query_row<std::string>("SELECT full_text FROM file_content WHERE file_id = ?1", id));
    }

    std::optional<double> number(const std::string& id, std::string_view key) {
        return ok(db.query_row<std::optional<double>>(
                      "SELECT value_num FROM file_fields WHERE file_id = ?1 AND key = ?2", id, key))
            .value_or(std::nullopt);
    }
};

TEST_F(ExtractionServiceTest, AnEmptyCatalogueCompletesWithNothingAndNoProgress) {
    auto handle = service::start_extractor_configured(options());
    auto events = handle.subscribe();
    ok(handle.run_pass(false));
    EXPECT_EQ(until_done(events), (std::vector<ExtractorEvent>{Complete{0, 0}}));
}

TEST_F(ExtractionServiceTest, APassReadsEveryFileAndAReaderThatCrashesOrHangsFailsOnlyItsFile) {
    const auto a = on_disk("a.txt", "alpha words");
    const auto crash = on_disk("crash.txt", "never parsed");
    const auto hang = on_disk("hang.md", "never parsed");
    const auto b = on_disk("b.md", "beta words");
    auto handle = service::start_extractor_configured(options());
    auto events = handle.subscribe();
    const auto seen = until_done(events);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), ExtractorEvent(Complete{4, 0}));
    EXPECT_EQ(seen.at(seen.size() - 2), ExtractorEvent(Progress{4, 4, 0}));

    EXPECT_EQ(text(a), "alpha words");
    EXPECT_EQ(text(b), "beta words");
    EXPECT_EQ(status(a), "indexed:");
    EXPECT_EQ(text(crash), "crash.txt " + (temp.path() / "docs").string());
    EXPECT_TRUE(status(crash)->starts_with("failed:the reader crashed")) << *status(crash);
    EXPECT_TRUE(status(hang)->starts_with("failed:reading took longer than 1.5 s")) << *status(hang);
}

TEST_F(ExtractionServiceTest, DocumentsAndOtherFilesRunUnderTheirOwnPermits) {
    for (int i = 0; i < 8; ++i) {
        on_disk(fmt::format("paper{}.pdf", i), "%PDF");
        on_disk(fmt::format("note{}.txt", i), "words");
    }
    auto gauge = std::make_shared<Overlap>();
    auto o = options();
    o.batch_size = 20;
    o.retarget =
        Overlap::retarget(gauge, [](const pool::ReadRequest& request) { return request.path.extension().string(); });
    auto handle = service::start_extractor_configured(std::move(o));
    auto events = handle.subscribe();
    EXPECT_EQ(last(events), ExtractorEvent(Complete{16, 0}));
    EXPECT_LE(gauge->most.at(".pdf"), 1);
    EXPECT_LE(gauge->most.at(".txt"), 3);
    EXPECT_GE(gauge->most.at(".txt"), 1);
}

TEST_F(ExtractionServiceTest, BatchesAreReadOnTheBlockingPoolTheServiceIsGiven) {
    for (int i = 0; i < 3; ++i) {
        on_disk(fmt::format("paper{}.pdf", i), "%PDF");
        on_disk(fmt::format("note{}.txt", i), "words");
    }
    auto gauge = std::make_shared<Overlap>();
    auto o = options();
    o.batch_size = 20;
    o.retarget = Overlap::retarget(gauge, [](const pool::ReadRequest&) { return "any"; });
    // One thread that stays: the permits would allow four readings at once.
    const auto blocking = std::make_shared<base::BlockingPool>(1, std::chrono::hours(1));
    o.blocking = blocking;
    auto handle = service::start_extractor_configured(std::move(o));
    auto events = handle.subscribe();
    EXPECT_EQ(last(events), ExtractorEvent(Complete{6, 0}));
    EXPECT_EQ(blocking->thread_count(), 1u);
    EXPECT_EQ(gauge->most.at("any"), 1);
}

// A restart with nothing new to read starts no thread for the readings: the
// start of a pass over a catalogue that is all read costs only its query.
TEST_F(ExtractionServiceTest, APassWithNothingToReadStartsNoReadingThread) {
    const auto pass_with_its_own_pool = [&](ExtractorEvent expected) {
        auto o = options();
        const auto blocking = std::make_shared<base::BlockingPool>(8, std::chrono::hours(1));
        o.blocking = blocking;
        auto handle = service::start_extractor_configured(std::move(o));
        auto events = handle.subscribe();
        EXPECT_EQ(last(events), expected);
        return blocking->thread_count();
    };
    EXPECT_EQ(pass_with_its_own_pool(Complete{0, 0}), 0u) << "an empty catalogue";
    on_disk("a.txt", "alpha words");
    on_disk("b.md", "beta words");
    EXPECT_GE(pass_with_its_own_pool(Complete{2, 0}), 1u) << "files to read";
    EXPECT_EQ(pass_with_its_own_pool(Complete{0, 0}), 0u) << "every file read before";
}

TEST_F(ExtractionServiceTest, PassRequestsQueuedDuringAPassRunAsOnePassARedoIfAnyAskedForOne) {
    const auto id = on_disk("gate.txt", "words");
    // The first reading waits until the test has queued its requests.
    struct Gate {
        std::atomic<bool> met{false};
        std::promise<void> entered;
        std::promise<void> open;
        std::shared_future<void> opened = open.get_future().share();
    };
    auto gate = std::make_shared<Gate>();
    auto in_pass = gate->entered.get_future();
    auto o = options();
    o.retarget = [gate](pool::ReadRequest request) {
        if (!gate->met.exchange(true)) {
            gate->entered.set_value();
            gate->opened.wait();
        }
        return request;
    };
    auto handle = service::start_extractor_configured(std::move(o));
    auto events = handle.subscribe();
    // No early return until the gate opens: the service would wait on it for good.
    EXPECT_EQ(in_pass.wait_for(patience), std::future_status::ready);
    EXPECT_TRUE(handle.run_pass(false).has_value());
    EXPECT_TRUE(handle.run_pass(true).has_value());
    EXPECT_TRUE(handle.run_pass(false).has_value());
    gate->open.set_value();

    EXPECT_EQ(last(events), ExtractorEvent(Complete{1, 0})) << "the pass the service starts with";
    EXPECT_EQ(last(events), ExtractorEvent(Complete{1, 0})) << "one redo pass for the three requests";
    ok(handle.run_pass(false));
    EXPECT_EQ(last(events), ExtractorEvent(Complete{0, 0})) << "nothing left of the requests";
    EXPECT_EQ(text(id), "words");
}

TEST_F(ExtractionServiceTest, AFailedFileWaitsTwoThenFourPassesAndIsNotExtractedTwiceInOnePass) {
    const auto id = on_disk("bad-exif.png", "pixels");
    auto handle = service::start_extractor_configured(options());
    auto events = handle.subscribe();
    std::vector<ExtractorEvent> ends{last(events)};  // pass 1 fails
    for (int pass = 2; pass <= 7; ++pass) {
        ok(handle.run_pass(true));
        ends.push_back(last(events));
    }
    const std::vector<ExtractorEvent> expected = {Complete{0, 1}, Complete{0, 0}, Complete{0, 1}, Complete{0, 0},
                                                  Complete{0, 0}, Complete{0, 0}, Complete{0, 1}};
    EXPECT_EQ(ends, expected);
    EXPECT_TRUE(status(id)->starts_with("failed:exif task: ")) << *status(id);
}

TEST_F(ExtractionServiceTest, AnExtractionThatThrowsLeavesAnEmptyMarkerRowAndIsNotOfferedAgain) {
    const auto id = on_disk("boom.zip", "whatever");
    auto handle = service::start_extractor_configured(options());
    auto events = handle.subscribe();
    EXPECT_EQ(last(events), ExtractorEvent(Complete{0, 1}));
    EXPECT_EQ(ok(db.query_row<std::string>("SELECT full_text || '|' || extraction_type FROM file_content "
                                           "WHERE file_id = ?1",
                                           id)),
              "|archive_extract");
    ok(handle.run_pass(false));
    EXPECT_EQ(last(events), ExtractorEvent(Complete{0, 0}));
}

TEST_F(ExtractionServiceTest, ASingleFileRequestReadsTextAtOnceAndLeavesAudioToThePass) {
    auto handle = service::start_extractor_configured(options());
    auto events = handle.subscribe();
    EXPECT_EQ(last(events), ExtractorEvent(Complete{0, 0}));
    const auto song = on_disk("song.mp3", "not really audio");
    const auto note = on_disk("note.txt", "read at once");
    ok(handle.extract_file(song));
    ok(handle.extract_file(note));
    ok(handle.extract_file("no-such-id"));
    // The loop handles one thing at a time: the pass runs after the requests.
    // Its count shows what the requests left to it.
    ok(handle.run_pass(false));
    EXPECT_EQ(last(events), ExtractorEvent(Complete{1, 0}));
    EXPECT_EQ(text(note), "read at once");
    EXPECT_TRUE(text(song).has_value());
}

// The cataloguer hands on every file it writes: such requests queued together
// are read at once under the pass's permits, not one after another.
TEST_F(ExtractionServiceTest, SingleFileRequestsQueuedTogetherAreReadTogetherUnderThePermits) {
    // Each text reading waits, for a while at most, until as many are read at
    // once as the permits allow; read one at a time, none would ever see more.
    struct Crowd {
        std::mutex mutex;
        std::condition_variable changed;
        std::map<std::string, int> now;
        std::map<std::string, int> most;
        std::map<std::string, int> reads;
    };
    auto crowd = std::make_shared<Crowd>();
    auto o = options();
    o.retarget = [crowd, light = static_cast<int>(o.light_permits)](pool::ReadRequest request) {
        const std::string kind = request.path.extension().string();
        std::unique_lock lock(crowd->mutex);
        ++crowd->reads[request.path.filename().string()];
        crowd->most[kind] = std::max(crowd->most[kind], ++crowd->now[kind]);
        crowd->changed.notify_all();
        if (kind == ".txt") {
            crowd->changed.wait_for(lock, std::chrono::seconds(5), [&] { return crowd->most[kind] >= light; });
        }
        --crowd->now[kind];
        return request;
    };
    auto handle = service::start_extractor_configured(std::move(o));
    auto events = handle.subscribe();
    EXPECT_EQ(last(events), ExtractorEvent(Complete{0, 0}));
    std::vector<std::string> notes;
    for (int i = 0; i < 4; ++i) notes.push_back(on_disk(fmt::format("note{}.txt", i), fmt::format("note {}", i)));
    const auto papers = {on_disk("paper0.pdf", "%PDF"), on_disk("paper1.pdf", "%PDF")};
    const auto song = on_disk("song.mp3", "not really audio");
    const auto held = on_disk("secret/plan.txt", "must not be read");
    never_read::set({temp.path() / "docs" / "secret"});
    for (const auto& id : notes) ok(handle.extract_file(id));
    for (const auto& id : papers) ok(handle.extract_file(id));
    for (const auto& id : {song, held, std::string("no-such-id"), notes.front()}) ok(handle.extract_file(id));
    ok(handle.run_pass(false));
    // No event of the requests' own: the first is the pass's, which finds only
    // the recording left to it (a held place is not selected at all).
    EXPECT_EQ(last(events), ExtractorEvent(Complete{1, 0}));
    never_read::set({});

    const std::lock_guard lock(crowd->mutex);
    EXPECT_EQ(crowd->most[".txt"], 3);
    EXPECT_EQ(crowd->most[".pdf"], 1);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(text(notes[i]), fmt::format("note {}", i));
        EXPECT_EQ(crowd->reads[fmt::format("note{}.txt", i)], 1) << "asked for twice, read once";
    }
    EXPECT_EQ(crowd->reads.count("plan.txt"), 0u);
    EXPECT_EQ(text(held), std::nullopt);
}

// The cataloguer sends each batch's files as it writes them: a request that
// comes while earlier ones are read is read beside them, not after them.
TEST_F(ExtractionServiceTest, ARequestThatComesWhileOthersAreReadIsReadBesideThem) {
    struct Meeting {
        std::mutex mutex;
        std::condition_variable changed;
        bool first_reading = false;
        bool second_reading = false;
        bool met = false;  // the second began while the first was read
    };
    auto meeting = std::make_shared<Meeting>();
    auto o = options();
    o.retarget = [meeting](pool::ReadRequest request) {
        std::unique_lock lock(meeting->mutex);
        if (request.path.filename() == "first.txt") {
            meeting->first_reading = true;
            meeting->changed.notify_all();
            meeting->met =
                meeting->changed.wait_for(lock, std::chrono::seconds(5), [&] { return meeting->second_reading; });
        } else if (request.path.filename() == "second.txt") {
            meeting->second_reading = true;
            meeting->changed.notify_all();
        }
        return request;
    };
    auto handle = service::start_extractor_configured(std::move(o));
    auto events = handle.subscribe();
    EXPECT_EQ(last(events), ExtractorEvent(Complete{0, 0}));
    const auto first = on_disk("first.txt", "one");
    const auto second = on_disk("second.txt", "two");
    ok(handle.extract_file(first));
    {
        std::unique_lock lock(meeting->mutex);
        ASSERT_TRUE(meeting->changed.wait_for(lock, patience, [&] { return meeting->first_reading; }));
    }
    ok(handle.extract_file(second));
    ok(handle.run_pass(false));
    EXPECT_EQ(last(events), ExtractorEvent(Complete{0, 0}));
    EXPECT_TRUE(meeting->met);
    EXPECT_EQ(text(first), "one");
    EXPECT_EQ(text(second), "two");
}

TEST_F(ExtractionServiceTest, IdsFromTheExtraSourceAreSingleFileRequestsAndItsEndStopsNothing) {
    auto [ids, source] = base::unbounded_channel<std::string>();
    auto o = options();
    o.ids = std::move(source);
    auto handle = service::start_extractor_configured(std::move(o));
    auto events = handle.subscribe();
    EXPECT_EQ(last(events), ExtractorEvent(Complete{0, 0}));
    const auto note = on_disk("note.txt", "came by id");
    ok(ids.send(note));
    { auto closed = std::move(ids); }
    for (int tries = 0; tries < 6000 && !text(note); ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(text(note), "came by id");
    ok(handle.run_pass(false));
    EXPECT_EQ(last(events), ExtractorEvent(Complete{0, 0}));
}

TEST_F(ExtractionServiceTest, TheTimerRunsAPassEachPeriod) {
    auto handle = service::start_extractor_configured(options());
    auto events = handle.subscribe();
    EXPECT_EQ(last(events), ExtractorEvent(Complete{0, 0}));
    const auto note = on_disk("note.txt", "found by the timer");
    ticks.wait_for_sleepers(1);
    ticks.advance(std::chrono::seconds(299));
    EXPECT_TRUE(std::holds_alternative<base::RecvFailure>(
        events.recv_until(base::system_clock(), base::system_clock().now() + std::chrono::milliseconds(200)).error()));
    ticks.advance(std::chrono::seconds(1));
    EXPECT_EQ(last(events), ExtractorEvent(Complete{1, 0}));
    EXPECT_EQ(text(note), "found by the timer");
}

TEST_F(ExtractionServiceTest, HeldPlacesAreNeverRead) {
    const auto held = on_disk("secret/plan.txt", "must not be read");
    const auto open = on_disk("plan.txt", "fine to read");
    never_read::set({temp.path() / "docs" / "secret"});
    auto handle = service::start_extractor_configured(options());
    auto events = handle.subscribe();
    const auto end = last(events);
    never_read::set({});
    EXPECT_EQ(end, ExtractorEvent(Complete{1, 0}));
    EXPECT_EQ(text(held), std::nullopt);
    EXPECT_EQ(text(open), "fine to read");
}

// The scanner judged each link when it catalogued it; a link can be turned
// since, up to the moment its reader opens it, so it is judged again then.
TEST_F(ExtractionServiceTest, ALinkIsReadOnlyWhileItLeadsIntoAWatchedFolder) {
    namespace fs = std::filesystem;
    const fs::path docs = temp.path() / "docs";
    const auto outside = ok(base::PrivateTempDir::create());
    const fs::path secret = outside.path() / "shadow.txt";
    ok(base::write_file_atomic(secret, "outside secret words"));
    on_disk("real.txt", "inside words");
    const korvex::scanner::watched::Hold watching(docs);

    struct Case {
        std::string name;
        fs::path target;
        std::string status;  // index_status:index_error
    };
    const std::string outside_reason(korvex::scanner::skipped::link_leads_outside);
    const std::vector<Case> cases = {
        {"in.txt", docs / "real.txt", "indexed:"},
        {"out.txt", secret, "failed:" + outside_reason},
        {"nowhere.txt", docs / "missing.txt", "failed:" + std::string(korvex::scanner::skipped::link_leads_nowhere)},
        {"turned.txt", docs / "real.txt", "failed:" + outside_reason},  // turned out as its reading starts
    };
    std::map<std::string, std::string> ids;
    for (const auto& c : cases) {
        fs::create_symlink(c.target, docs / c.name);
        ids[c.name] = file((docs / c.name).string());
    }
    auto o = options();
    o.retarget = [&](pool::ReadRequest request) {
        if (request.path.filename() == "turned.txt") {
            fs::remove(request.path);
            fs::create_symlink(secret, request.path);
        }
        return request;
    };
    auto handle = service::start_extractor_configured(std::move(o));
    auto events = handle.subscribe();
    ASSERT_TRUE(std::holds_alternative<Complete>(last(events)));

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(status(ids[c.name]), c.status);
        EXPECT_EQ(text(ids[c.name]).value_or("").find("secret"), std::string::npos);
    }
    EXPECT_EQ(text(ids["in.txt"]), "inside words");
}

TEST_F(ExtractionServiceTest, StartMarksInterruptedReadingsAndBringsMailDatesAndExifForward) {
    const auto interrupted = on_disk("killer.txt", "this file crashed the application");
    ok(service::create_journal(db));
    // Read once more after one death already: this is the second in a row.
    ok(db.execute("INSERT INTO extraction_journal (file_id, started_at, deaths, reading) VALUES (?1, 1, 1, 1)",
                  interrupted));
    const auto mail = on_disk("hello.eml", "Date: Tue, 1 Dec 2026 10:00:00 +0000\r\nSubject: Hi\r\n\r\nbody\r\n");
    const auto undated = on_disk("undated.eml", "Subject: none\r\n\r\nbody\r\n");
    const auto photo = on_disk("photo.jpg", "no exif at all");
    // Kept after every start-up step's cut-off, so only the bring-forward steps touch them.
    // A mail that is gone from disk stays selectable; a batch of only such mails ends the step.
    const auto gone = file((temp.path() / "gone.eml").string());
    for (const auto& id : {mail, undated, photo, gone}) content(id, "kept earlier", 1'900'000'000);

    auto handle = service::start_extractor_configured(options());
    auto events = handle.subscribe();
    EXPECT_EQ(last(events), ExtractorEvent(Complete{0, 0}));
    EXPECT_EQ(text(interrupted), "killer.txt " + (temp.path() / "docs").string());
    EXPECT_EQ(status(interrupted), "failed:" + std::string(service::interrupted_reason));
    EXPECT_EQ(number(mail, "sent_at"), 1'796'119'200.0);
    EXPECT_EQ(number(mail, "mail_read"), 1.0);
    EXPECT_EQ(number(undated, "sent_at"), std::nullopt);
    EXPECT_EQ(number(undated, "mail_read"), 1.0);
    EXPECT_EQ(number(photo, "exif_read"), 1.0);
    EXPECT_EQ(number(gone, "mail_read"), std::nullopt);
}

TEST_F(ExtractionServiceTest, StartReadsAgainAPdfReadBeforeThatHidesAScan) {
    const std::vector<std::string> prose = {"The quarterly report shows steady growth in every region.",
                                            "Revenue rose by twelve percent over the previous year."};
    const std::string scan = velk_testing::pdf_picture_content() + velk_testing::pdf_text_content(prose, 3);
    const auto hidden = on_disk("hidden.pdf", velk_testing::pdf_document({{scan, ""}}));
    const auto typed = on_disk("typed.pdf", velk_testing::pdf_document({{velk_testing::pdf_text_content(prose), ""}}));
    // Kept after the other start-up steps' cut-offs and before the scan check's.
    for (const auto& id : {hidden, typed}) content(id, "read before", 1'794'000'000, "pdf_native");

    auto handle = service::start_extractor_configured(options());
    auto events = handle.subscribe();
    last(events);
    EXPECT_NE(text(hidden), "read before");
    EXPECT_EQ(number(hidden, "scan_checked"), std::nullopt);
    EXPECT_EQ(text(typed), "read before");
    EXPECT_EQ(number(typed, "scan_checked"), static_cast<double>(korvex::db::content_store::scan_check_mark));
}

TEST_F(ExtractionServiceTest, AStopDuringAReadingRecordsNoFailureAndLeavesNoJournal) {
    // The last handle dropped, or a stop asked for while others hold it (a quitting application).
    for (const bool dropped : {true, false}) {
        SCOPED_TRACE(dropped ? "dropped" : "stopped");
        const auto hang = on_disk(dropped ? "hang.txt" : "hang.md", "never parsed");
        auto reading = std::make_shared<std::promise<void>>();
        auto in_reading = reading->get_future();
        auto o = options();
        o.retarget = [reading](pool::ReadRequest request) {
            request = retarget(std::move(request));
            if (request.reader == "test_hang") reading->set_value();
            return request;
        };
        {
            auto handle = service::start_extractor_configured(std::move(o));
            ASSERT_EQ(in_reading.wait_for(patience), std::future_status::ready);
            if (!dropped) {
                handle.stop();
                EXPECT_FALSE(handle.run_pass(false).has_value());
            }
        }  // the handle goes while the reader hangs
        EXPECT_EQ(status(hang), "pending:");
        EXPECT_EQ(text(hang), std::nullopt);
        EXPECT_EQ(ok(db.query_row<std::int64_t>("SELECT COUNT(*) FROM extraction_journal")), 0);

        // The next start reads it as if nothing had happened.
        auto handle = service::start_extractor_configured(options());
        auto events = handle.subscribe();
        EXPECT_EQ(last(events), ExtractorEvent(Complete{1, 0}));
        EXPECT_TRUE(status(hang)->starts_with("failed:reading took longer than 1.5 s")) << *status(hang);
    }
}

// A batch is stored at once: files already read wait for the rest of their
// batch, and a stop before it is stored keeps none of them.
TEST_F(ExtractionServiceTest, AStopBeforeABatchIsStoredLeavesAllItsFilesPending) {
    std::vector<std::string> ids;
    for (int i = 0; i < 4; ++i) ids.push_back(on_disk(fmt::format("note{}.txt", i), "plain words"));
    ids.push_back(on_disk("hang.txt", "never parsed"));
    auto o = options();
    o.batch_size = 8;  // one batch for all five
    // The hanging reading holds the batch open this long, far past reading
    // four small files on a loaded machine; the stop waits it out.
    o.reader_time_limit = std::chrono::seconds(10);
    ok(service::create_journal(db));  // watched before the service has made it
    {
        auto handle = service::start_extractor_configured(std::move(o));
        // Every file is being read or waits, read, for the one that hangs:
        // each keeps its journal entry until its batch is stored.
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (ok(db.query_row<std::int64_t>("SELECT COUNT(*) FROM extraction_journal")) != 5) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the files were never all read";
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }  // the handle goes while the batch waits
    for (const auto& id : ids) {
        EXPECT_EQ(status(id), "pending:");
        EXPECT_EQ(text(id), std::nullopt);
    }
    EXPECT_EQ(ok(db.query_row<std::int64_t>("SELECT COUNT(*) FROM extraction_journal")), 0);
}

// Readings wait for the one writer rather than pile up ahead of it: while a
// long text is stored, the small files beside it are read only a few batches
// ahead. Counted at each reading's start against the texts stored so far.
TEST_F(ExtractionServiceTest, ReadingsRunOnlyAFewBatchesAheadOfTheWriter) {
    std::string long_text;
    for (int i = 0; long_text.size() < (std::size_t{6} << 20); ++i) long_text += fmt::format("w{} ", i);
    constexpr int small = 240;
    for (int i = 0; i < small; ++i) {
        // Long texts spread through the queue, whatever order it takes.
        if (i % 80 == 0) on_disk(fmt::format("long{}.txt", i), long_text);
        on_disk(fmt::format("note{}.txt", i), "plain words");
    }
    auto watch = ok(korvex::db::open_sync_ro(db_path));
    std::mutex counting;
    std::int64_t started = 0;
    std::int64_t most_ahead = 0;
    auto o = options();
    o.retarget = [&](pool::ReadRequest request) {
        const std::lock_guard lock(counting);
        const auto stored = ok(watch.query_row<std::int64_t>("SELECT COUNT(*) FROM file_content")).value_or(0);
        most_ahead = std::max(most_ahead, ++started - stored);
        return request;
    };
    auto handle = service::start_extractor_configured(std::move(o));
    auto events = handle.subscribe();
    EXPECT_EQ(last(events), ExtractorEvent(Complete{small + 3, 0}));
    // The batch being stored, the next waiting for it, two held, and one in
    // the hands of each of the four readers.
    const std::lock_guard lock(counting);
    EXPECT_LE(most_ahead, 2 + 2 + 2 * 2 + 4);
    EXPECT_EQ(started, small + 3);
}

// Long texts read together are stored a few at a time, though the batch has
// room for every file: one stored batch, one progress report.
TEST_F(ExtractionServiceTest, ABatchEndsOnceItsTextsAreLong) {
    std::string long_text;
    for (int i = 0; long_text.size() < (std::size_t{5} << 20); ++i) long_text += fmt::format("w{} ", i);
    for (int i = 0; i < 5; ++i) on_disk(fmt::format("long{}.txt", i), long_text);
    auto o = options();
    o.batch_size = 20;
    auto handle = service::start_extractor_configured(std::move(o));
    auto events = handle.subscribe();
    const auto seen = until_done(events);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), ExtractorEvent(Complete{5, 0}));
    EXPECT_GE(seen.size() - 1, 3u) << "batches of at most two long texts";
}

// Long texts read at once cost this process little more than their size, not
// every copy each passes through times the readers: the peak it reaches
// while six texts of 8 MiB are read by six readers and stored.
TEST_F(ExtractionServiceTest, LongTextsReadTogetherHoldLittleMoreThanTheirSize) {
    std::string long_text;
    for (std::uint32_t i = 0; long_text.size() < (std::size_t{8} << 20); ++i) {
        long_text += fmt::format("word{} ", (i * 7919u) % 20011u);
    }
    constexpr int count = 6;
    for (int i = 0; i < count; ++i) on_disk(fmt::format("long{}.txt", i), long_text + std::to_string(i));
    auto o = options();
    o.light_permits = count;
    o.batch_size = 20;
    ASSERT_TRUE(velk_testing::reset_peak_memory());
    const std::uint64_t before = velk_testing::peak_memory_kib();
    auto handle = service::start_extractor_configured(std::move(o));
    auto events = handle.subscribe();
    EXPECT_EQ(last(events), ExtractorEvent(Complete{count, 0}));
    // Over 300 MiB when each text passed through four whole copies.
    EXPECT_LT((velk_testing::peak_memory_kib() - before) / 1024, 160u);
}

// Long files are read only a few at once, though readers are free: their
// texts would all be in this process together.
TEST_F(ExtractionServiceTest, LongFilesAreReadOnlyAFewAtOnce) {
    const std::string long_text(std::size_t{12} << 20, 'w');
    constexpr int count = 5;
    for (int i = 0; i < count; ++i) on_disk(fmt::format("long{}.txt", i), long_text);
    auto overlap = std::make_shared<Overlap>();
    auto o = options();
    o.light_permits = count;
    o.batch_size = 20;
    o.retarget = Overlap::retarget(overlap, [](const pool::ReadRequest&) { return "long"; });
    auto handle = service::start_extractor_configured(std::move(o));
    auto events = handle.subscribe();
    EXPECT_EQ(last(events), ExtractorEvent(Complete{count, 0}));
    const std::lock_guard lock(overlap->mutex);
    // 32 MiB of long files at once: two of 12 MiB.
    EXPECT_LE(overlap->most["long"], 2);
}

TEST_F(ExtractionServiceTest, AStartThatFailsSaysWhyIsShownAndIsTriedAgainWithCommandsKept) {
    const auto folder = temp.path() / "later";
    auto o = options();
    o.db_path = folder / "korvex.db";
    auto handle = service::start_extractor_configured(std::move(o));
    auto events = handle.subscribe();
    const auto end = last(events);
    ASSERT_TRUE(std::holds_alternative<Failed>(end));
    EXPECT_TRUE(std::get<Failed>(end).message.starts_with("open database: ")) << std::get<Failed>(end).message;
    EXPECT_EQ(handle.start_failure(), std::get<Failed>(end).message);
    ok(handle.run_pass(false));  // waits in the queue for the service

    std::filesystem::create_directories(folder);
    // Other waits share the clock, so it is moved until the next try has run.
    std::optional<ExtractorEvent> after;
    for (int i = 0; i < 100 && !after; ++i) {
        ticks.advance(korvex::stage::first_retry);
        auto event = events.recv_until(base::system_clock(), base::system_clock().now() + std::chrono::milliseconds(100));
        if (event) after = *event;
    }
    EXPECT_EQ(after, ExtractorEvent(Complete{0, 0}));
    EXPECT_EQ(handle.start_failure(), std::nullopt);
}

}  // namespace
