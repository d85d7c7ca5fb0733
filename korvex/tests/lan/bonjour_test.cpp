/*
 * Runs the browse logic against a scripted client on a manual clock, so seconds of browsing pass
 * at once and elapsed time can be checked exactly. A test fills in the events and answers, calls
 * the fixture's browse, then looks at the result, the clock and the list of names asked for. The
 * client and the code under test share one clock, which the client moves forward as it processes.
 * Browsing comes first and has to be ended before a resolve can be answered.
 */
#include "korvex/lan/bonjour.hpp"

#include <map>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

namespace bonjour = korvex::lan::bonjour;
using bonjour::Resolved;
using bonjour::Seen;
using std::chrono::milliseconds;
using namespace std::chrono_literals;

// A DNS-SD client whose replies are scripted on a manual clock: browse
// events at times after the browse starts, and per name the delay after
// which a resolve answers (none: it never does).
class ScriptedClient final : public bonjour::Client {
public:
    // Times count from the start of the browse. Events have to be listed in ascending order,
    // because delivery stops at the first one not yet due and sets the clock to each in turn.
    struct Event {
        milliseconds at;
        Seen seen;
        bool added = true;
    };
    struct Answer {
        milliseconds after;
        std::string host;
        std::uint16_t port;
    };

    explicit ScriptedClient(base::ManualClock& clock) : clock_(clock) {}

    std::vector<Event> events;
    // Looked up by name alone, so the interface makes no difference to the answer.
    std::map<std::string, Answer> answers;
    std::vector<std::string> resolved;  // "name@interface", in the order asked
    bool browse_started = false;

    bool browse(std::string_view, int, OnBrowse on_event) override {
        browse_started = true;
        on_browse_ = std::move(on_event);
        started_ = clock_.now();
        return true;
    }
    // Clearing the callback also switches process() over to answering resolves. While it is set,
    // only browse events are delivered.
    void end_browse() override { on_browse_ = nullptr; }
    bool resolve(const Seen& seen, OnResolve on_found) override {
        resolved.push_back(seen.name + "@" + std::to_string(seen.interface));
        on_resolve_ = std::move(on_found);
        // The same start time serves browse and resolve, so an answer's delay counts from this
        // call.
        started_ = clock_.now();
        resolving_ = answers.contains(seen.name) ? std::optional(answers.at(seen.name)) : std::nullopt;
        return true;
    }
    void end_resolve() override { on_resolve_ = nullptr; }

    // Plays whatever falls within the wait. With a wait of 2000 ms, events at 100 and 300 ms are
    // delivered at those times, one at 2500 ms is held back, and the clock ends at 2000 ms.
    bool process(milliseconds wait) override {
        const auto until = clock_.now() + wait;
        if (on_browse_) {
            for (; next_ < events.size(); ++next_) {
                const auto due = started_ + events[next_].at;
                if (due > until) break;
                clock_.set(due);
                on_browse_(events[next_].seen, events[next_].added);
            }
        } else if (on_resolve_ && resolving_ && started_ + resolving_->after <= until) {
            // Stops the clock at the answer instead of using up the wait, so a resolve costs just
            // its own delay.
            clock_.set(started_ + resolving_->after);
            on_resolve_(resolving_->host, resolving_->port);
            return true;
        }
        clock_.set(until);
        return true;
    }

private:
    base::ManualClock& clock_;
    OnBrowse on_browse_;
    OnResolve on_resolve_;
    base::Clock::time_point started_{};
    std::size_t next_ = 0;
    std::optional<Answer> resolving_;
};

Seen seen(std::string name, int interface = 2) {
    return Seen{.name = std::move(name), .type = "_smb._tcp", .domain = "local", .interface = interface, .protocol = 0};
}

class BonjourBrowse : public ::testing::Test {
protected:
    // Declared before the client, which keeps a reference to it.
    base::ManualClock clock;
    ScriptedClient client{clock};

    std::vector<Resolved> browse(milliseconds time = 2000ms) {
        return bonjour::browse_with(client, "_smb._tcp", bonjour::any_interface, time, clock);
    }
};

TEST_F(BonjourBrowse, NothingAnnouncedEndsAtTheBrowseTime) {
    const auto start = clock.now();
    EXPECT_TRUE(browse().empty());
    EXPECT_EQ(clock.now() - start, 2000ms);
}

TEST_F(BonjourBrowse, ResolvesWhatWasSeenInTheOrderFirstSeen) {
    // The late service has an answer ready, so it can be missing only because it was announced
    // after the 2000 ms.
    client.events = {{100ms, seen("Office")}, {300ms, seen("Attic")}, {2500ms, seen("Too late")}};
    client.answers = {{"Office", {50ms, "office.local.", 445}}, {"Attic", {10ms, "attic.local", 4450}},
                      {"Too late", {10ms, "late.local", 445}}};
    EXPECT_THAT(browse(), ::testing::ElementsAre(Resolved{"Office", "office.local.", 445}, Resolved{"Attic", "attic.local", 4450}));
}

TEST_F(BonjourBrowse, AWithdrawnServiceIsNotResolved) {
    client.events = {{100ms, seen("Gone")}, {200ms, seen("Stays")}, {900ms, seen("Gone"), false}};
    client.answers = {{"Gone", {10ms, "gone.local", 445}}, {"Stays", {10ms, "stays.local", 445}}};
    EXPECT_THAT(browse(), ::testing::ElementsAre(Resolved{"Stays", "stays.local", 445}));
    // The withdrawn name would have been answered too, so this list shows it was not even asked
    // for.
    EXPECT_THAT(client.resolved, ::testing::ElementsAre("Stays@2"));
}

TEST_F(BonjourBrowse, OneNameOnTwoInterfacesIsTriedOnTheFirstOnly) {
    client.events = {{100ms, seen("Office", 2)}, {150ms, seen("Office", 3)}};
    client.answers = {{"Office", {10ms, "office.local", 445}}};
    EXPECT_EQ(browse().size(), 1u);
    EXPECT_THAT(client.resolved, ::testing::ElementsAre("Office@2"));
}

TEST_F(BonjourBrowse, AResolveThatNeverAnswersCostsOneSecond) {
    client.events = {{100ms, seen("Silent")}, {200ms, seen("Office")}};
    client.answers = {{"Office", {20ms, "office.local", 445}}};
    const auto start = clock.now();
    EXPECT_THAT(browse(), ::testing::ElementsAre(Resolved{"Office", "office.local", 445}));
    // The full browse, then one second before giving up on Silent, then the 20 ms Office takes:
    // 3020 ms.
    EXPECT_EQ(clock.now() - start, 2000ms + 1000ms + 20ms);
}

TEST_F(BonjourBrowse, TextsHoldingNulAreRefused) {
    // The length is given because a plain C string would end at the NUL and pass as "_smb". The
    // refusal comes before the client is touched, which leaves it unused for the browse further
    // down.
    EXPECT_TRUE(bonjour::browse_with(client, std::string_view("_smb\0x", 6), bonjour::any_interface, 2000ms, clock).empty());
    EXPECT_FALSE(client.browse_started);
    EXPECT_TRUE(bonjour::browse(std::string_view("_smb\0x", 6), bonjour::any_interface, 10ms).empty());

    client.events = {{100ms, seen(std::string("Bad\0name", 8))}, {200ms, seen("Good")}};
    client.answers = {{"Good", {10ms, "good.local", 445}}};
    EXPECT_THAT(browse(), ::testing::ElementsAre(Resolved{"Good", "good.local", 445}));
}

}  // namespace
