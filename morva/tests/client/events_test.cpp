#include "morva/client/events.hpp"

#include "client/order_fixtures.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morva::client {
namespace {

using testing::entry;
using testing::new_message;

Event message(std::string chat, std::uint64_t seq) { return Event{Event::Message{entry(std::move(chat), seq)}}; }

// The application keeps the events' resume point to start a later client: it must
// never pass an event the application has not been handed.
class EventsTest : public ::testing::Test {
protected:
    Resume start{.pts = 5, .seqs = {{"c", 2}}};
    Ordering ordering{start};
    std::pair<base::Sender<Batch>, Events> channel = open_events(start);
    base::Sender<Batch>& batches = channel.first;
    Events& events = channel.second;

    // Applies an update and emits its events as one batch.
    void push(const v0::Update& update) {
        auto made = ordering.with([&](Sync& sync) { return sync.apply(update, Instant{}); });
        ASSERT_TRUE(emit(std::move(made), ordering, batches));
    }
};

TEST_F(EventsTest, ResumePointMovesWithTheLastEventOfABatch) {
    ordering.with([](Sync& sync) { sync.advance_to(7); });
    ASSERT_TRUE(emit({message("c", 3), message("c", 4), message("c", 5)}, ordering, batches));
    ordering.with([](Sync& sync) { sync.advance_to(9); });
    ASSERT_TRUE(emit({message("c", 6)}, ordering, batches));

    for (std::uint64_t seq = 3; seq <= 4; ++seq) {
        ASSERT_EQ(events.next(), message("c", seq));
        EXPECT_EQ(events.resume(), start);
    }
    ASSERT_EQ(events.next(), message("c", 5));
    EXPECT_EQ(events.resume().pts, 7u);
    ASSERT_EQ(events.next(), message("c", 6));
    EXPECT_EQ(events.resume().pts, 9u);
}

TEST_F(EventsTest, EmptyBatchMovesTheResumePointAtOnce) {
    push(new_message(6, entry("c", 3)));
    push(new_message(7, entry("c", 5)));  // held above a gap: an empty batch
    push(new_message(8, entry("c", 4)));  // releases 4 and 5
    ordering.with([](Sync& sync) { sync.advance_to(9); });
    ASSERT_TRUE(emit({}, ordering, batches));
    { auto session_ends = std::move(batches); }

    ASSERT_EQ(events.next(), message("c", 3));
    EXPECT_EQ(events.resume(), (Resume{.pts = 6, .seqs = {{"c", 3}}}));
    // The empty batch of pts 7 still had the entry of pts 7 held: its point stays at 6.
    ASSERT_EQ(events.next(), message("c", 4));
    EXPECT_EQ(events.resume(), (Resume{.pts = 6, .seqs = {{"c", 3}}}));
    ASSERT_EQ(events.next(), message("c", 5));
    EXPECT_EQ(events.resume(), (Resume{.pts = 8, .seqs = {{"c", 5}}}));
    EXPECT_EQ(events.next(), std::nullopt);
    EXPECT_EQ(events.resume(), (Resume{.pts = 9, .seqs = {{"c", 5}}}));
}

TEST_F(EventsTest, EndsOnlyAfterEveryBatchSentIsRead) {
    ASSERT_TRUE(emit({message("c", 3)}, ordering, batches));
    ASSERT_TRUE(emit({}, ordering, batches));
    ASSERT_TRUE(emit({message("c", 4)}, ordering, batches));
    { auto session_ends = std::move(batches); }
    EXPECT_EQ(events.next(), message("c", 3));
    EXPECT_EQ(events.next(), message("c", 4));
    EXPECT_EQ(events.next(), std::nullopt);
    EXPECT_EQ(events.next(), std::nullopt);
}

TEST_F(EventsTest, DroppedEventsStopTheSession) {
    { auto application_gone = std::move(events); }
    const auto sent = emit({message("c", 3)}, ordering, batches);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind, Outcome::Kind::stop);
}

// A full channel holds the session back (here: a stopped emit gives up) rather
// than dropping or growing, and frees up as the application reads.
TEST_F(EventsTest, ChannelHoldsBatchCapacityBatches) {
    for (std::uint64_t seq = 3; seq < 3 + batch_capacity; ++seq) {
        ASSERT_TRUE(emit({message("c", seq)}, ordering, batches)) << seq;
    }
    std::stop_source stopped;
    stopped.request_stop();
    const auto full = emit({message("c", 9999)}, ordering, batches, stopped.get_token());
    ASSERT_FALSE(full);
    ASSERT_EQ(events.next(), message("c", 3));
    EXPECT_TRUE(emit({message("c", 9999)}, ordering, batches, stopped.get_token()));
}

TEST(EventKinds, KeepTheirFixedOrder) {
    const std::vector<std::pair<Event, int>> cases = {
        {{Event::Message{}}, 0},          {{Event::ReadUpTo{}}, 1},
        {{Event::ChatCreated{}}, 2},      {{Event::ContactAdded{}}, 3},
        {{Event::ContactRemoved{}}, 4},   {{Event::Blocked{}}, 5},
        {{Event::Unblocked{}}, 6},        {{Event::ChatStateChanged{}}, 7},
        {{Event::MessageEdited{}}, 8},    {{Event::MessageRedacted{}}, 9},
        {{Event::DeviceSignedIn{}}, 10},  {{Event::Typing{}}, 11},
        {{Event::AnswerPiece{}}, 12},     {{Event::Reload{}}, 13},
    };
    ASSERT_EQ(cases.size(), std::variant_size_v<Event::Value>);
    for (const auto& [event, number] : cases) {
        EXPECT_EQ(static_cast<int>(event.kind()), number);
        EXPECT_EQ(event.value.index(), static_cast<std::size_t>(number));
    }
}

}  // namespace
}  // namespace morva::client
