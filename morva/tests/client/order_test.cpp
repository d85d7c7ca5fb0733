/*
 * Feeds a Sync by hand with updates, pages, history entries and chat summaries, and checks which
 * events come out and what state stays behind. An entry that is next in its chat comes out at
 * once; one further ahead waits in the chat's ahead until later input closes the gap. Time is
 * passed in as an Instant, so the age of a gap is exact and nothing sleeps. pts() tells how far
 * updates have been applied, while state() gives the point to resume from, which can lie lower.
 */
#include "morva/client/order.hpp"

#include "client/order_fixtures.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace morva::client {
namespace {

using namespace std::chrono_literals;
using testing::chat_created;
using testing::entry;
using testing::names;
using testing::new_message;
using testing::summary;

const Instant t0{};

// An unknown chat gives the same empty list as a chat that holds nothing.
std::vector<std::uint64_t> held_seqs(const Sync& sync, const std::string& chat_id) {
    std::vector<std::uint64_t> seqs;
    if (const Chat* chat = sync.chat(chat_id)) {
        for (const auto& [seq, held] : chat->ahead) seqs.push_back(seq);
    }
    return seqs;
}

// Pushed messages, one update each with rising pts: what each one releases.
TEST(Order, MessagesAreReleasedOnceInSeqOrder) {
    struct Message {
        std::string chat;
        std::uint64_t seq;
        std::string id;
    };
    struct Case {
        const char* name;
        Resume from;
        std::vector<Message> pushed;
        // Needs one list for each pushed message, empty where nothing comes out, because the loop
        // reads released[i] for every push.
        std::vector<std::vector<std::string>> released;  // per push
        std::vector<std::uint64_t> still_held;           // of chat "c"
    };
    // Chat "c" counts as delivered up to 3, so 4 is the next seq it releases.
    const Resume at_3{.pts = 0, .seqs = {{"c", 3}}};
    // In the gap case 1 comes out, 3 is held, and 2 then releases both 2 and 3. A chat not seen
    // before starts at 0, so seq 1 passes while seq 7 is held.
    const std::vector<Case> cases = {
        {"in order", {}, {{"c", 1, ""}, {"c", 2, ""}}, {{"c#1"}, {"c#2"}}, {}},
        {"gap filled by a later push", {}, {{"c", 1, ""}, {"c", 3, ""}, {"c", 2, ""}},
         {{"c#1"}, {}, {"c#2", "c#3"}}, {}},
        {"repeat of a delivered seq", {}, {{"c", 1, ""}, {"c", 1, "again"}}, {{"c#1"}, {}}, {}},
        {"seq equal to the resumed one", at_3, {{"c", 3, ""}}, {{}}, {}},
        {"seq below the resumed one", at_3, {{"c", 2, ""}}, {{}}, {}},
        {"first held entry of a seq stays", at_3,
         {{"c", 5, "first"}, {"c", 5, "second"}, {"c", 4, ""}}, {{}, {}, {"c#4", "first"}}, {}},
        {"unknown chat at seq 1", {}, {{"c", 1, ""}}, {{"c#1"}}, {}},
        {"unknown chat at seq 7", {}, {{"c", 7, ""}}, {{}}, {7}},
        {"other chats do not fill the gap", at_3, {{"c", 5, ""}, {"d", 4, ""}}, {{}, {}}, {5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sync sync(c.from);
        std::uint64_t pts = 0;
        for (std::size_t i = 0; i < c.pushed.size(); ++i) {
            const auto& m = c.pushed[i];
            // Each push gets a fresh pts, so a repeated message is dropped because of its seq and
            // not because its update looks old.
            EXPECT_EQ(names(sync.apply(new_message(++pts, entry(m.chat, m.seq, m.id)), t0)), c.released[i]);
        }
        // Dropped and held messages count as applied too.
        EXPECT_EQ(sync.pts(), pts);
        EXPECT_EQ(held_seqs(sync, "c"), c.still_held);
        // The chat is dereferenced unchecked, so each case must make "c" known through its resume
        // point or a push. gap_since is set exactly while something is held.
        EXPECT_EQ(sync.chat("c")->gap_since.has_value(), !c.still_held.empty());
    }
}

Event::ChatStateChanged state_change(v0::ChatState state) { return {"c", state}; }

// Every arm, with and without its payload: the pts always counts as applied.
TEST(Order, EachUpdateArmMakesItsEvents) {
    v0::Contact contact;
    contact.account_id = "acc";
    v0::Blocked blocked;
    blocked.account_id = "acc";
    blocked.blocked_at_ms = 7;
    v0::Device device;
    device.device_id = "dev";
    v0::ChatState muted;
    muted.muted_until_ms = 9;

    struct Case {
        const char* name;
        v0::Update::Kind kind;
        std::vector<Event> events;
    };
    // Takes a setter so that a case can build its kind in one expression; the lambda is generic
    // because the setters are themselves generic lambdas.
    auto arm = [](auto set) {
        v0::Update::Kind kind;
        set(kind);
        return kind;
    };
    // An arm that lacks its payload makes no event, except chat_state_changed, which still reports
    // the chat with an empty state.
    const std::vector<Case> cases = {
        {"none", {}, {}},
        {"new_message without entry", arm([](auto& k) { k.set_new_message(); }), {}},
        {"read_up_to", arm([](auto& k) { k.set_read_up_to({"c", "m", 4}); }), {{Event::ReadUpTo{"c", "m", 4}}}},
        {"chat_created without chat", arm([](auto& k) { k.set_chat_created(); }), {}},
        {"contact_added", arm([&](auto& k) { k.set_contact_added({contact}); }), {{Event::ContactAdded{contact}}}},
        {"contact_added without contact", arm([](auto& k) { k.set_contact_added(); }), {}},
        {"contact_removed", arm([](auto& k) { k.set_contact_removed({"acc"}); }), {{Event::ContactRemoved{"acc"}}}},
        {"blocked", arm([&](auto& k) { k.set_blocked(blocked); }), {{Event::Blocked{blocked}}}},
        {"unblocked", arm([](auto& k) { k.set_unblocked({"acc"}); }), {{Event::Unblocked{"acc"}}}},
        {"chat_state_changed", arm([&](auto& k) { k.set_chat_state_changed({"c", muted}); }),
         {{state_change(muted)}}},
        {"chat_state_changed without state", arm([](auto& k) { k.set_chat_state_changed({"c", {}}); }),
         {{state_change({})}}},
        {"message_edited", arm([](auto& k) { k.set_message_edited({entry("c", 9)}); }),
         {{Event::MessageEdited{entry("c", 9)}}}},
        {"message_edited without entry", arm([](auto& k) { k.set_message_edited(); }), {}},
        {"message_redacted", arm([](auto& k) { k.set_message_redacted({"c", 2}); }),
         {{Event::MessageRedacted{"c", 2}}}},
        {"device_signed_in", arm([&](auto& k) { k.set_device_signed_in({device}); }),
         {{Event::DeviceSignedIn{device}}}},
        {"device_signed_in without device", arm([](auto& k) { k.set_device_signed_in(); }), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sync sync(Resume{.pts = 0, .seqs = {{"c", 1}}});
        v0::Update update;
        // Jumps from 0 straight to 41: the pts of an update need not follow the last one directly.
        update.pts = 41;
        update.kind = c.kind;
        EXPECT_EQ(sync.apply(update, t0), c.events);
        EXPECT_EQ(sync.pts(), 41u);
        // Edits are not ordered: the chat is untouched.
        EXPECT_EQ(sync.chat("c")->seq, 1u);
        EXPECT_TRUE(sync.chat("c")->ahead.empty());
    }
}

// With 4 missing, 5 to 12 are all held. The created chat's last_seq of 10 moves "c" from 3 to 10,
// which drops 5 to 10 without events and lets 11 and 12 follow on. The chat_created event comes
// before the messages it releases.
TEST(Order, ChatCreatedMovesTheChatPastItsHeldEntries) {
    Sync sync(Resume{.pts = 0, .seqs = {{"c", 3}}});
    std::uint64_t pts = 0;
    for (std::uint64_t seq = 5; seq <= 12; ++seq) sync.apply(new_message(++pts, entry("c", seq)), t0);
    const auto events = sync.apply(chat_created(++pts, "c", 10), t0);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].kind(), EventKind::chat_created);
    EXPECT_EQ(names({events[1], events[2]}), (std::vector<std::string>{"c#11", "c#12"}));
    EXPECT_EQ(sync.chat("c")->seq, 12u);
    EXPECT_FALSE(sync.chat("c")->gap_since);
}

// The update at pts 8 is already covered by the resume point and is skipped. Had it been applied,
// "stale" would have taken seq 1 and the entry at pts 9 would have been dropped as a repeat. The
// step from 9 to 12 holds nothing back.
TEST(Order, PageAppliesOnlyUpdatesAboveTheAppliedPts) {
    Sync sync(Resume{.pts = 8, .seqs = {}});
    const auto answer = testing::answer_updates(
        {new_message(8, entry("c", 1, "stale")), new_message(9, entry("c", 1)), new_message(12, entry("c", 2))}, true);
    const auto page = sync.page(*answer.kind.updates(), t0);
    EXPECT_EQ(names(page.events), (std::vector<std::string>{"c#1", "c#2"}));
    EXPECT_TRUE(page.more);
    EXPECT_EQ(sync.pts(), 12u);
}

TEST(Order, FillHoldsOnlyThisChatsNewEntries) {
    Sync sync(Resume{.pts = 0, .seqs = {{"c", 3}}});
    sync.apply(new_message(1, entry("c", 5)), t0);
    // Seq 2 is already delivered, "other" belongs to another chat and must not create one, and
    // "late copy" loses to the entry held for seq 5. Seq 4 closes the gap and releases the held 5
    // with it.
    const auto events = sync.fill("c", {entry("c", 2), entry("other", 4), entry("c", 5, "late copy"), entry("c", 4)}, t0);
    EXPECT_EQ(names(events), (std::vector<std::string>{"c#4", "c#5"}));
    EXPECT_EQ(sync.chat("other"), nullptr);
    EXPECT_FALSE(sync.chat("c")->gap_since);
}

TEST(Order, ReloadRaisesListedChatsWithoutCreatingEvents) {
    Sync sync(Resume{.pts = 0, .seqs = {{"c", 1}, {"quiet", 4}}});
    sync.apply(new_message(1, entry("c", 5)), t0);
    sync.apply(new_message(2, entry("c", 6)), t0);
    // Raising "c" from 1 to 4 makes the held 5 and 6 next in line, so they come out. "new" is
    // taken up at 2 without an event, and "quiet" keeps 4 because a lower last_seq does not pull a
    // chat back.
    const auto events = sync.reload({summary("c", 4), summary("new", 2), summary("quiet", 1)}, t0);
    EXPECT_EQ(names(events), (std::vector<std::string>{"c#5", "c#6"}));
    EXPECT_EQ(sync.state().seqs, (std::map<std::string, std::uint64_t, std::less<>>{{"c", 6}, {"new", 2}, {"quiet", 4}}));
}

TEST(Order, HolesAreOverdueGapsSortedByIdBytes) {
    Sync sync(Resume{});
    sync.apply(new_message(1, entry("b", 3)), t0);
    sync.apply(new_message(2, entry("ab", 501)), t0 + 1s);
    sync.apply(new_message(3, entry("a", 2)), t0 + 2s);
    sync.apply(new_message(4, entry("late", 9)), t0 + 5s);
    sync.apply(new_message(5, entry("\xc3\xa9", 9)), t0 + 2s);  // a byte above every ASCII one

    // A gap exactly 2s old counts as overdue, as for "a", while "late" began after the time asked
    // about. The last number is how many entries are missing below the held one, capped at 200:
    // "b" holds 3 and lacks 1 and 2, "ab" lacks 500 and asks for 200.
    EXPECT_EQ(sync.holes(t0 + 4s, 2s), (std::vector<Hole>{{"a", 2, 1}, {"ab", 501, 200}, {"b", 3, 2},
                                                          {"\xc3\xa9", 9, 8}}));
    // Here the oldest gap, in "b", is just 1s old.
    EXPECT_TRUE(sync.holes(t0 + 1s, 2s).empty());
    // A clock that went backwards counts as no time passed.
    EXPECT_TRUE(sync.holes(t0 - 10s, 1ns).empty());
}

// The gap clock runs from the moment the chat first held something, even when
// part of the gap has been filled since.
TEST(Order, GapClockRunsUntilTheChatIsInOrder) {
    Sync sync(Resume{});
    sync.apply(new_message(1, entry("c", 3)), t0);
    sync.apply(new_message(2, entry("c", 5)), t0 + 1s);
    sync.apply(new_message(3, entry("c", 1)), t0 + 2s);
    sync.apply(new_message(4, entry("c", 2)), t0 + 3s);
    // Seqs 1 to 3 are out by now and 5 waits for 4 alone. The gap is 3s old because it still
    // counts from t0; had a later push or a partial fill restarted it, nothing would be overdue
    // yet.
    EXPECT_EQ(sync.holes(t0 + 3s, 3s), (std::vector<Hole>{{"c", 5, 1}}));
    sync.apply(new_message(5, entry("c", 4)), t0 + 3s);
    EXPECT_FALSE(sync.chat("c")->gap_since);
    // Even a minimum age of zero reports no hole once the chat is in order.
    EXPECT_TRUE(sync.holes(t0 + 10s, 0s).empty());
}

// A long gap closes from its top down, 200 entries a history answer.
TEST(Order, LongGapClosesTwoHundredAtATime) {
    Sync sync(Resume{});
    sync.apply(new_message(1, entry("c", 501)), t0);
    // With 501 held and nothing delivered, 500 entries are missing. The answers cover 301 to 500,
    // then 101 to 300, then 1 to 100, each hole ending at the lowest seq held so far.
    const std::vector<Hole> expected = {{"c", 501, 200}, {"c", 301, 200}, {"c", 101, 100}};
    std::vector<std::string> last;
    for (const Hole& want : expected) {
        const auto holes = sync.holes(t0 + 1s, 1s);
        ASSERT_EQ(holes, std::vector<Hole>{want});
        std::vector<v0::Entry> page;
        // The page runs from before_seq - limit up to before_seq - 1, so for 501 and 200 it is 301
        // to 500.
        for (std::uint64_t seq = want.before_seq - want.limit; seq < want.before_seq; ++seq) page.push_back(entry("c", seq));
        last = names(sync.fill("c", page, t0 + 1s));
    }
    // The last fill releases all 501 at once, since nothing could come out while seq 1 was
    // missing.
    ASSERT_EQ(last.size(), 501u);
    EXPECT_EQ(last.front(), "c#1");
    EXPECT_EQ(last.back(), "c#501");
}

// In the second case the updates at 40, 42 and 45 are all still held, so the resume point is 39
// and a client resuming there is given 40 again instead of losing it. Entries held from history
// came with no update, so they do not lower the point.
TEST(Order, ResumePointStaysBelowTheOldestUpdateStillHeld) {
    struct Case {
        const char* name;
        std::vector<v0::Update> updates;
        std::vector<v0::Entry> from_history;
        std::uint64_t pts;
    };
    const std::vector<Case> cases = {
        {"nothing held", {new_message(45, entry("c", 1))}, {}, 45},
        {"held by updates", {new_message(40, entry("c", 3)), new_message(42, entry("d", 5)), new_message(45, entry("c", 4))},
         {}, 39},
        {"held from history only", {new_message(45, entry("c", 1))}, {entry("c", 3), entry("c", 4)}, 45},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sync sync(Resume{});
        for (const auto& update : c.updates) sync.apply(update, t0);
        sync.fill("c", c.from_history, t0);
        EXPECT_EQ(sync.state().pts, c.pts);
        // The applied pts is 45 in each case, whatever is held.
        EXPECT_EQ(sync.pts(), 45u);
    }
}

TEST(Order, StreamJumpNeverGoesBack) {
    Sync sync(Resume{.pts = 100, .seqs = {}});
    // A target below the current pts is ignored, and the value returned is the pts then in force.
    EXPECT_EQ(sync.advance_to(90), 100u);
    EXPECT_EQ(sync.advance_to(120), 120u);
}

}  // namespace
}  // namespace morva::client
