/*
 * Drives catch_up, list_chats, fill_holes and the delay rules on one thread, with no network and
 * no real waiting. A test queues answers in a scripted service, passes its Ask with an Ordering, a
 * batch sender and a jumping clock through a Context, and runs the code under test. It then
 * compares three records: the requests asked, the batches sent, and the state left in the
 * Ordering. The script is consumed in order, so answers must be queued before the call that uses
 * them.
 */
#include "morva/client/catch_up.hpp"

#include "morva/client/answer.hpp"

#include "client/order_fixtures.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <string>
#include <vector>

namespace morva::client {
namespace {

using namespace std::chrono_literals;
using testing::entry;
using testing::new_message;
using testing::summary;
using Code = v0::Status::Code;
using Answer = Result<v0::Response::Kind>;

Answer updates(std::vector<v0::Update> page, bool more) { return testing::answer_updates(std::move(page), more).kind; }

// With retry_after_ms left at 0 the service names no pause, so the waits asserted below come from
// the doubling alone.
Answer refused(Code code, std::uint32_t retry_after_ms = 0) {
    return std::unexpected(Error::status(v0::Status{.code = code, .message = "refused", .retry_after_ms = retry_after_ms}));
}

// An empty cursor marks the last page; any other cursor is expected back in the next request.
Answer chats(std::vector<v0::ChatSummary> list, std::string cursor) {
    v0::Response::Kind kind;
    kind.set_chats(v0::Chats{.chats = std::move(list), .cursor = std::move(cursor)});
    return kind;
}

Answer too_far_behind(std::uint64_t pts) {
    v0::Response::Kind kind;
    kind.set_difference_too_long(v0::DifferenceTooLong{.pts = pts});
    return kind;
}

Answer history(std::vector<v0::Entry> entries) {
    v0::Response::Kind kind;
    kind.set_history(v0::History{.entries = std::move(entries)});
    return kind;
}

// "updates 7", "chats a", "history c 5 1": what each request asked.
std::string describe(const v0::Request::Kind& request) {
    if (const auto* get = request.get_updates()) return "updates " + std::to_string(get->since_pts);
    if (const auto* list = request.list_chats()) return "chats " + list->cursor;
    if (const auto* get = request.get_history()) {
        // before_seq is the held message and limit the number missing below it: with 3 delivered
        // and 5 held, the text is "history c 5 1".
        return "history " + get->chat_id + " " + std::to_string(get->before_seq) + " " + std::to_string(get->limit);
    }
    return "other";
}

// A service that answers from a script, in order, and records what was asked.
// Asked past its script, it answers `otherwise`: by default as a closed connection.
class ScriptedService {
public:
    void then(Answer answer) { script_.push_back(std::move(answer)); }
    void otherwise(Answer answer) { otherwise_ = std::move(answer); }
    // The returned function keeps a pointer to this service, so the service must outlive it and
    // stay where it is.
    Ask ask() {
        return [this](v0::Request::Kind request) -> Answer {
            // Recorded before the script is looked at, so a request past the end of the script
            // still counts in `asked`.
            asked.push_back(describe(request));
            if (script_.empty()) return otherwise_;
            Answer answer = std::move(script_.front());
            script_.pop_front();
            return answer;
        };
    }
    bool finished() const { return script_.empty(); }

    std::vector<std::string> asked;

private:
    std::deque<Answer> script_;
    // A surplus request thus fails the call under test as a lost connection instead of letting it
    // go on.
    Answer otherwise_ = std::unexpected(Error::closed());
};

class CatchUpTest : public ::testing::Test {
protected:
    // Replaces the whole Ordering, so it must come before anything is held or applied.
    void start_from(const Resume& resume) { ordering.emplace(resume); }

    Context context() { return Context{service.ask(), *ordering, channel.first, clock}; }

    // Every batch emitted so far, as event names.
    std::vector<std::vector<std::string>> batches() {
        // Reading drains the channel: a second call returns only the batches sent since the first.
        std::vector<std::vector<std::string>> read;
        while (auto batch = receiver().try_recv()) read.push_back(testing::names(batch->events));
        return read;
    }

    ScriptedService service;
    testing::JumpingClock clock;
    std::optional<Ordering> ordering{std::in_place, Resume{}};
    // Tests read the channel only after the call under test has returned, so a script's batches
    // have to fit in batch_capacity.
    std::pair<base::Sender<Batch>, base::Receiver<Batch>> channel = base::bounded_channel<Batch>(batch_capacity);

private:
    base::Receiver<Batch>& receiver() { return channel.second; }
};

TEST_F(CatchUpTest, PagesUntilNoMoreFollow) {
    start_from(Resume{.pts = 4, .seqs = {}});
    service.then(updates({new_message(5, entry("c", 1)), new_message(6, entry("c", 2))}, true));
    // Pts 6 is repeated and is not delivered twice. Pts 7 carries c#4 while c#3 is missing, so it
    // is held and this page's batch is empty.
    service.then(updates({new_message(6, entry("c", 2)), new_message(7, entry("c", 4))}, true));
    service.then(updates({}, false));
    auto ctx = context();
    ASSERT_TRUE(catch_up(4, ctx));
    // The next request starts from the highest pts seen on the page, held or not: 7 here, although
    // the state below stays at 6.
    EXPECT_EQ(service.asked, (std::vector<std::string>{"updates 4", "updates 6", "updates 7"}));
    // One batch is sent for each page, even when the page released nothing.
    EXPECT_EQ(batches(), (std::vector<std::vector<std::string>>{{"c#1", "c#2"}, {}, {}}));
    EXPECT_EQ(ordering->with([](const Sync& sync) { return sync.state().pts; }), 6u) << "c#4 is still held";
}

// The doubling is 100 ms times 2 to the power of retries, capped at 30 s: 8 retries give 25.6 s,
// and 9 would give 51.2 s and so give 30 s. The service's pause is a lower bound that the cap does
// not touch: 5 retries with 2 s asked give 3.2 s, 9 with 45 s asked give 45 s. UINT32_MAX checks
// that a huge count does not overflow the doubling.
TEST(ThrottleDelay, DoublesFromATenthOfASecondUpToHalfAMinute) {
    struct Case {
        std::uint32_t retries;
        std::uint32_t retry_after_ms;
        Duration delay;
    };
    const std::vector<Case> cases = {
        {0, 0, 100ms},    {1, 0, 200ms},        {2, 0, 400ms},   {8, 0, 25'600ms},
        {9, 0, 30s},      {19, 0, 30s},         {20, 0, 30s},    {UINT32_MAX, 0, 30s},
        {0, 2000, 2s},    {5, 2000, 3'200ms},   {9, 45'000, 45s},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(throttle_delay(c.retries, c.retry_after_ms), c.delay) << c.retries << " " << c.retry_after_ms;
    }
}

// The named pause of 2 s outweighs 100, 200 and 400 ms, so it is waited out unchanged three times.
// In the last case the page resets the retry count, so the wait after it is 100 ms again and not
// 400 ms.
TEST_F(CatchUpTest, ThrottledAnswersAreWaitedOutAndAskedAgain) {
    struct Case {
        const char* name;
        std::vector<Answer> before_last_page;
        std::vector<Duration> waits;
    };
    const std::vector<Case> cases = {
        {"the service's pause", {refused(Code::CODE_RATE_LIMITED, 2000), refused(Code::CODE_RATE_LIMITED, 2000),
                                 refused(Code::CODE_UNAVAILABLE, 2000)}, {2s, 2s, 2s}},
        {"doubling", {refused(Code::CODE_RATE_LIMITED), refused(Code::CODE_UNAVAILABLE), refused(Code::CODE_RATE_LIMITED)},
         {100ms, 200ms, 400ms}},
        {"a page starts the doubling again",
         {refused(Code::CODE_RATE_LIMITED), refused(Code::CODE_RATE_LIMITED), updates({new_message(1, entry("c", 1))}, true),
          refused(Code::CODE_RATE_LIMITED)},
         {100ms, 200ms, 100ms}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh clock for each case, since waits() is compared as the full list of sleeps.
        testing::JumpingClock case_clock;
        ScriptedService case_service;
        for (const auto& answer : c.before_last_page) case_service.then(answer);
        case_service.then(updates({}, false));
        Ordering case_ordering{Resume{}};
        Context ctx{case_service.ask(), case_ordering, channel.first, case_clock};
        ASSERT_TRUE(catch_up(0, ctx));
        EXPECT_EQ(case_clock.waits(), c.waits);
        EXPECT_TRUE(case_service.finished());
    }
}

// None of these is retried, which the request counts show. In the fifth case the first page moves
// from pts 0 to 1 and the second stays at 1 while promising more; without that check the loop
// would ask from 1 forever.
TEST_F(CatchUpTest, EveryOtherFailureLosesTheConnection) {
    struct Case {
        const char* name;
        std::vector<Answer> answers;
        Error why;
        std::size_t asked;
    };
    const std::vector<Case> cases = {
        {"a refusal", {refused(Code::CODE_FORBIDDEN)}, Error::status({.code = Code::CODE_FORBIDDEN, .message = "refused", .retry_after_ms = 0}), 1},
        {"the connection closed", {std::unexpected(Error::closed())}, Error::closed(), 1},
        {"no answer in time", {std::unexpected(Error::timeout())}, Error::timeout(), 1},
        {"another answer", {chats({}, "")}, unexpected("Updates", *chats({}, "")), 1},
        {"more without moving on", {updates({new_message(1, entry("c", 1))}, true), updates({new_message(1, entry("c", 1))}, true)},
         Error::protocol("the update stream did not move past pts 1"), 2},
        {"an empty page asking for more", {updates({}, true)}, Error::protocol("the update stream did not move past pts 0"), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedService case_service;
        for (const auto& answer : c.answers) case_service.then(answer);
        Ordering case_ordering{Resume{}};
        Context ctx{case_service.ask(), case_ordering, channel.first, clock};
        const auto done = catch_up(0, ctx);
        ASSERT_FALSE(done);
        // A lost outcome is told apart from stop, which is what a dropped receiver gives in the
        // last test.
        EXPECT_EQ(done.error().kind, Outcome::Kind::lost);
        EXPECT_EQ(done.error().why, c.why);
        EXPECT_EQ(case_service.asked.size(), c.asked);
    }
}

TEST_F(CatchUpTest, TooFarBehindReloadsTheChatListInstead) {
    start_from(Resume{.pts = 100, .seqs = {{"c", 1}}});
    // c#3 is held because only c#1 was delivered; the reload has to release it.
    ordering->with([](Sync& sync) { sync.apply(new_message(101, entry("c", 3)), Instant{}); });
    service.then(too_far_behind(90));
    service.then(chats({summary("a", 4)}, "page 2"));
    service.then(chats({summary("c", 2)}, "page 3"));
    // An empty page is no end in itself; the empty cursor is what ends the listing.
    service.then(chats({}, ""));
    auto ctx = context();
    ASSERT_TRUE(catch_up(101, ctx));
    EXPECT_EQ(service.asked, (std::vector<std::string>{"updates 101", "chats ", "chats page 2", "chats page 3"}));
    // The reload event goes out first. The listed summary then puts chat c at seq 2, which closes
    // the gap, and the held c#3 follows in its own batch.
    EXPECT_EQ(batches(), (std::vector<std::vector<std::string>>{{"kind 13"}, {"c#3"}}));
    // The service's pts of 90 does not pull the state back, and c ends at 3, above the 2 its
    // summary gave.
    EXPECT_EQ(ordering->with([](const Sync& sync) { return sync.state(); }),
              (Resume{.pts = 101, .seqs = {{"a", 4}, {"c", 3}}}));
}

TEST_F(CatchUpTest, ReloadEventCarriesThePtsReached) {
    start_from(Resume{.pts = 100, .seqs = {}});
    service.then(too_far_behind(90));
    service.then(chats({}, ""));
    auto ctx = context();
    ASSERT_TRUE(catch_up(100, ctx));
    auto batch = channel.second.try_recv();
    ASSERT_TRUE(batch);
    ASSERT_EQ(batch->events.size(), 1u);
    // The event carries the client's own position, 100, and not the lower 90 of the service's
    // answer.
    EXPECT_EQ(batch->events[0], (Event{Event::Reload{100}}));
}

// The cursors run x, y, x, so comparing with the previous cursor alone would miss the loop; all
// those seen so far have to be remembered.
TEST(ListChats, RefusesACursorThatComesBack) {
    ScriptedService service;
    service.then(chats({summary("a", 1)}, "x"));
    service.then(chats({summary("b", 1)}, "y"));
    service.then(chats({summary("c", 1)}, "x"));
    const auto listed = list_chats(service.ask());
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), Error::protocol("the chat list did not end: a cursor came back"));
    EXPECT_TRUE(service.finished());
}

// Even an unavailable service is not asked again by list_chats, and chat a from the first page is
// not returned as a partial list.
TEST(ListChats, FailingPageEndsTheListing) {
    ScriptedService service;
    service.then(chats({summary("a", 1)}, "x"));
    service.then(refused(Code::CODE_UNAVAILABLE));
    const auto listed = list_chats(service.ask());
    ASSERT_FALSE(listed);
    ASSERT_TRUE(listed.error().service_status());
    EXPECT_EQ(service.asked.size(), 2u);
}

class FillHolesTest : public CatchUpTest {
protected:
    // Holds `seq` of `chat` above a gap at the clock's present.
    void hold(const std::string& chat, std::uint64_t seq) {
        // Each message takes a new pts, so none is mistaken for a repeat. The message is held only
        // if its seq leaves a gap, and the clock's time given here is what the grace is measured
        // from.
        ordering->with([&](Sync& sync) { sync.apply(new_message(++pts_, entry(chat, seq)), clock.now()); });
    }
    // The Context is new for each pass, but `backoff` belongs to the fixture, so refusals counted
    // in one pass delay the next ones.
    Finished pass() {
        auto ctx = context();
        return fill_holes(ctx, grace, backoff);
    }

    static constexpr Duration grace = 1s;
    HoleBackoff backoff{7};

private:
    std::uint64_t pts_ = 0;
};

TEST_F(FillHolesTest, OverdueGapIsFilledFromHistory) {
    start_from(Resume{.pts = 0, .seqs = {{"c", 3}}});
    hold("c", 5);
    ASSERT_TRUE(pass());
    EXPECT_TRUE(service.asked.empty()) << "not overdue yet";
    // A gap exactly as old as the grace is already overdue.
    clock.advance(grace);
    service.then(history({entry("c", 4)}));
    ASSERT_TRUE(pass());
    EXPECT_EQ(service.asked, (std::vector<std::string>{"history c 5 1"}));
    EXPECT_EQ(batches(), (std::vector<std::vector<std::string>>{{"c#4", "c#5"}}));
}

// Holes are asked in order of chat id, not in the order they were held. The refusal of a leaves no
// batch and does not stop the pass. The empty history for b sends an empty batch and leaves its
// hole open.
TEST_F(FillHolesTest, RefusedHoleIsAskedAgainWhileOthersGoOn) {
    hold("b", 2);
    hold("a", 3);
    hold("ab", 2);
    clock.advance(grace);
    service.then(refused(Code::CODE_FORBIDDEN));
    service.then(history({entry("ab", 1)}));
    service.then(history({}));
    ASSERT_TRUE(pass());
    EXPECT_EQ(service.asked, (std::vector<std::string>{"history a 3 2", "history ab 2 1", "history b 2 1"}));
    EXPECT_EQ(batches(), (std::vector<std::vector<std::string>>{{"ab#1", "ab#2"}, {}}));

    // The next pass asks both again at once: a first refusal waits for no one.
    service.asked.clear();
    service.then(history({entry("a", 1), entry("a", 2)}));
    service.then(history({entry("b", 1)}));
    ASSERT_TRUE(pass());
    EXPECT_EQ(service.asked, (std::vector<std::string>{"history a 3 2", "history b 2 1"}));
    EXPECT_EQ(batches(), (std::vector<std::vector<std::string>>{{"a#1", "a#2", "a#3"}, {"b#1", "b#2"}}));
}

// Unlike a refusal, a timeout says nothing about the one hole, so the pass ends there and b is not
// asked.
TEST_F(FillHolesTest, TransportFailureEndsThePass) {
    hold("a", 2);
    hold("b", 2);
    clock.advance(grace);
    service.then(std::unexpected(Error::timeout()));
    const auto done = pass();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().why, Error::timeout());
    EXPECT_EQ(service.asked, (std::vector<std::string>{"history a 2 1"}));
}

// A hole the service keeps refusing (the chat was cleared elsewhere, say) is
// asked less and less often instead of at every pass forever.
TEST_F(FillHolesTest, UnfillableHoleBacksOff) {
    // Every request in the loop is refused without a script, so the number of requests may vary
    // with the random waits.
    service.otherwise(refused(Code::CODE_NOT_FOUND));
    hold("c", 5);
    clock.advance(grace);
    std::vector<std::size_t> asked_at;  // pass numbers, one pass a second
    for (std::size_t second = 0; second < 40; ++second) {
        const std::size_t before = service.asked.size();
        ASSERT_TRUE(pass());
        if (service.asked.size() > before) asked_at.push_back(second);
        clock.advance(1s);
    }
    // Asked at 0, again at 1, then after waits of 0.5-1 s, 1-2 s, 2-4 s, 4-8 s, 8-16 s.
    ASSERT_GE(asked_at.size(), 6u);
    // Passes fall on whole seconds, so a wait of 1.3 s ends at the second pass after it. The
    // shortest draws ask at about 0, 1, 2, 4, 7, 12, 21 and 38, the longest at 0, 1, 2, 4, 8, 16
    // and 32; both counts lie within these bounds.
    ASSERT_LE(asked_at.size(), 9u);
    EXPECT_EQ(asked_at[0], 0u);
    EXPECT_EQ(asked_at[1], 1u);
    // Starts at 3 because the wait before the third request is at most 1 s, so that one may come
    // at the very next pass.
    for (std::size_t i = 3; i < asked_at.size(); ++i) EXPECT_GT(asked_at[i] - asked_at[i - 1], 1u) << i;

    // Filled at last: the chat is in order and a new gap starts from nothing.
    clock.advance(60s);
    // The clock has moved on by 60 s, the longest wait there is, so the hole is due whatever was
    // drawn before.
    service.then(history({entry("c", 1), entry("c", 2), entry("c", 3), entry("c", 4)}));
    ASSERT_TRUE(pass());
    hold("c", 7);
    clock.advance(grace);
    const std::size_t before = service.asked.size();
    ASSERT_TRUE(pass());
    ASSERT_TRUE(pass());
    // Both passes ask with no time between them, which happens only if filling the hole cleared
    // its count: a first refusal costs no wait, while an old count would have delayed the second
    // request.
    EXPECT_EQ(service.asked.size(), before + 2);
}

// From the second failure on, the upper bound is 1 s doubled for each further failure and the
// delay lies between half of it and all of it. Seven failures give 16 to 32 s; eight would give 64
// s, so the cap of 60 s makes it 30 to 60 s.
TEST(HoleBackoff, DelaysStayInTheirRangeOverManyDraws) {
    struct Case {
        std::uint32_t unfilled;
        Duration low;
        Duration high;
    };
    const std::vector<Case> cases = {
        {1, 0s, 0s},       {2, 500ms, 1s},   {3, 1s, 2s},       {4, 2s, 4s},
        {7, 16s, 32s},     {8, 30s, 60s},    {9, 30s, 60s},     {UINT32_MAX, 30s, 60s},
    };
    HoleBackoff backoff(12345);
    for (const auto& c : cases) {
        for (int draw = 0; draw < 2000; ++draw) {
            const Duration delay = backoff.delay(c.unfilled);
            ASSERT_GE(delay, c.low) << c.unfilled;
            ASSERT_LE(delay, c.high) << c.unfilled;
        }
    }
}

TEST_F(CatchUpTest, DroppedEventsStopTheCatchUp) {
    { auto application_gone = std::move(channel.second); }
    // The page promises more, so a catch-up that overlooked the failed send would ask a second
    // time and break the count below.
    service.then(updates({new_message(1, entry("c", 1))}, true));
    auto ctx = context();
    const auto done = catch_up(0, ctx);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind, Outcome::Kind::stop);
    EXPECT_EQ(service.asked.size(), 1u);
}

}  // namespace
}  // namespace morva::client
