/*
 * Drives the bridges that carry the engine's broadcast events to the interface, with a fake shell
 * recording what is emitted. The conversions are called directly and their payloads compared as
 * dumped text, so the order of the keys counts as well as the values. The two background bridges
 * run on a real thread over a channel of capacity two. Those tests send everything before the
 * thread starts and then drop the sender, so what the lag loses is fixed and a join that returns
 * proves that a closed channel ends the thread.
 */
#include "velk_terminal/startup/bridges.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/shell_fake.hpp"

namespace {

namespace bridges = velk_terminal::bridges;
namespace service = korvex::scanner::service;
using platform::shell::Json;

TEST(Bridges, ScanEventsBecomeTheirInterfaceEvents) {
    platform::shell::FakeShell shell;
    service::MetricsSnapshot report;
    report.files_discovered = 8;
    report.files_indexed = 2;
    report.files_validated = 1;
    report.discover_rate = 4.5;
    report.index_rate = 1.5;
    report.transient_errors = 2;
    report.permanent_errors = 3;
    report.unknown_errors = 7;
    bridges::forward_scanner_event(shell, service::Progress{report});
    bridges::forward_scanner_event(shell, service::Progress{});
    bridges::forward_scanner_event(shell, service::Complete{});
    bridges::forward_scanner_event(shell, service::Error{"disk gone"});
    const auto events = shell.emitted();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].event, "file_scan_progress");
    // 2 indexed of 8 discovered gives 25.0; the validated count does not enter into it. Errors are
    // 2 transient + 3 permanent = 5, with the 7 unknown ones left out.
    EXPECT_EQ(events[0].payload.dump(),
              R"({"files_scanned":8,"files_indexed":2,"files_validated":1,"percentage":25.0,"scan_rate":4.5,)"
              R"("index_rate":1.5,"errors":5,"queue_depth":0})");
    // The default report must come out as 0.0, which a plain 0/0 would not give.
    EXPECT_EQ(events[1].payload["percentage"], 0.0);
    EXPECT_EQ(events[2].event, "file_scan_complete");
    EXPECT_EQ(events[2].payload, Json(nullptr));
    EXPECT_EQ(events[3].event, "file_scan_error");
    EXPECT_EQ(events[3].payload, Json("disk gone"));
    for (const auto& event : events) EXPECT_EQ(event.label, std::nullopt);
}

TEST(Bridges, StageUpdatesCarryTheirCounts) {
    struct Case {
        bridges::StageUpdate update;
        std::string payload;
    };
    // A completed stage carries one count, which fills both selected and processed (7 and 7). A
    // failure carries none, so its counts are 0 and it alone has a message.
    const std::vector<Case> cases = {
        {korvex::stage::Complete{7, 1},
         R"({"stage":"ocr","kind":"complete","selected":7,"processed":7,"errors":1,"message":null})"},
        {korvex::stage::Progress{10, 4, 1},
         R"({"stage":"ocr","kind":"progress","selected":10,"processed":4,"errors":1,"message":null})"},
        {korvex::stage::Failed{"model missing"},
         R"({"stage":"ocr","kind":"error","selected":0,"processed":0,"errors":0,"message":"model missing"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(bridges::index_stage_event("ocr", c.update).to_json().dump(), c.payload);
}

TEST(Bridges, AForwarderRunsUntilItsChannelClosesAndLagsAreSkipped) {
    platform::shell::FakeShell shell;
    // Declared after the shell, so it is joined before the shell it emits to is destroyed, and
    // outside the block, so the sender can go first.
    std::jthread forwarder;
    {
        auto sender = base::broadcast<korvex::stage::Event>(2);
        auto receiver = sender.subscribe();
        for (std::uint64_t i = 1; i <= 5; ++i) sender.send(korvex::stage::Complete{i, 0});  // 3 lost to the lag
        forwarder = bridges::start_stage_forwarder(shell, std::move(receiver), "extract");
    }
    forwarder.join();  // the sender went: the channel closed and the bridge ended
    const auto events = shell.emitted();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].payload["processed"], 4);
    EXPECT_EQ(events[1].payload["processed"], 5);
}

// Past a capacity of two all but the last two events are lost to the lag.
template <class Finished, class Event>
int wakes_after(std::initializer_list<Event> events) {
    // Raised on the signal thread through a reference, so it is atomic and declared before that
    // thread.
    std::atomic<int> wakes{0};
    std::jthread signal;
    {
        auto sender = base::broadcast<Event>(2);
        auto receiver = sender.subscribe();
        for (const auto& event : events) sender.send(event);
        signal = bridges::start_pass_signal<Finished>(std::move(receiver), [&] { ++wakes; });
    }
    signal.join();  // only the closed channel ends it
    return wakes;
}

TEST(Bridges, AFinishedPassWakesTheFleetSyncAndALagCountsAsOne) {
    using Stage = korvex::stage::Event;
    // The first two events are lost and count as one wake, the failure as none and the last
    // completion as one: 2. The extra parentheses keep the macro from splitting at the template's
    // comma.
    EXPECT_EQ((wakes_after<korvex::stage::Complete, Stage>(
                  {korvex::stage::Progress{3, 1, 0}, korvex::stage::Complete{3, 0},
                   korvex::stage::Failed{"model missing"}, korvex::stage::Complete{2, 0}})),
              2);
    namespace scan = korvex::scanner::service;
    // Two lost completions still make one wake; counted singly they would bring the result to 3.
    EXPECT_EQ((wakes_after<scan::Complete, scan::ScannerEvent>(
                  {scan::Complete{}, scan::Complete{}, scan::Error{"gone"}, scan::Complete{}})),
              2)
        << "a scan that ends is a pass too";
}

}  // namespace
