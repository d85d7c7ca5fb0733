/*
 * Checks that version 7 ids strictly increase, both as bytes and as text, within one millisecond,
 * when the clock steps back, and across threads. Most tests feed chosen times to their own
 * ClockSequence and read the time back out of the id; the last one calls new_id from many threads
 * at once and compares the result with the system clock.
 */
#include "morva/proto/ids.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/time.hpp"
#include "base/uuid.hpp"

namespace {

using morva::proto::ids::ClockSequence;
using morva::proto::ids::Id;

// The first six bytes hold the time in milliseconds, highest byte first: 01 7F 22 E2 79 B0 reads
// back as 0x017F22E279B0.
std::int64_t millis_of(const Id& id) {
    std::int64_t ms = 0;
    for (int i = 0; i < 6; ++i) ms = (ms << 8) | id[i];
    return ms;
}

// The standard text form with version 7 and the RFC variant.
void expect_v7_text(const std::string& text) {
    // The length must hold before text[14] and text[19] are read below; on failure only this
    // helper returns.
    ASSERT_EQ(text.size(), 36u) << text;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            EXPECT_EQ(text[i], '-') << text;
        } else {
            EXPECT_TRUE((text[i] >= '0' && text[i] <= '9') || (text[i] >= 'a' && text[i] <= 'f')) << text;
        }
    }
    // Character 14 opens the third group and is the version. Character 19 opens the fourth; its
    // top two bits are 10, which leaves 8, 9, a or b.
    EXPECT_EQ(text[14], '7') << text;
    EXPECT_NE(std::string_view("89ab").find(text[19]), std::string_view::npos) << text;
}

TEST(ProtoIds, IdsOfOneMillisecondIncreaseAsBytesAndText) {
    // The time of the version 7 example of RFC 9562, Appendix A.6.
    const std::int64_t ms = 0x017F22E279B0;
    ClockSequence sequence;
    const Id first = sequence.next(ms);
    const Id second = sequence.next(ms);
    EXPECT_LT(first, second);
    const std::string first_text = base::uuid_text(first);
    const std::string second_text = base::uuid_text(second);
    EXPECT_LT(first_text, second_text);
    for (const auto& text : {first_text, second_text}) {
        expect_v7_text(text);
        // These 15 characters are the twelve digits of the time, two hyphens and the version; what
        // follows may differ between the two ids.
        EXPECT_EQ(text.substr(0, 15), "017f22e2-79b0-7") << text;
    }
}

// The counter starts at a random point each millisecond, so ids are not guessable
// from the time alone.
TEST(ProtoIds, SequencesStartAtDifferentPoints) {
    ClockSequence one;
    ClockSequence other;
    EXPECT_NE(one.next(1'000), other.next(1'000));
}

TEST(ProtoIds, ClockSteppingBackNeitherRepeatsNorGoesBack) {
    struct Reading {
        std::int64_t clock_ms;
        std::int64_t id_ms;  // the time the id carries
    };
    const Reading readings[] = {
        {1'000, 1'000}, {1'000, 1'000},               // one millisecond
        {999, 1'000},   {0, 1'000},     {-5, 1'000},  // the clock stepped back
        {1'001, 1'001}, {1'001, 1'001},               // caught up
        {2'000, 2'000}, {1'500, 2'000},               // a jump forward, then back again
    };
    // One sequence takes all the readings in order, because the expected time depends on the
    // highest one seen so far: after 2000, a clock of 1500 still gives 2000.
    ClockSequence sequence;
    Id previous{};
    for (const auto& reading : readings) {
        const Id id = sequence.next(reading.clock_ms);
        EXPECT_GT(id, previous) << "clock " << reading.clock_ms;
        EXPECT_GT(base::uuid_text(id), base::uuid_text(previous)) << "clock " << reading.clock_ms;
        EXPECT_EQ(millis_of(id), reading.id_ms) << "clock " << reading.clock_ms;
        previous = id;
    }
}

TEST(ProtoIds, ManyThreadsGetDistinctIncreasingIds) {
    constexpr int threads = 16;
    constexpr int per_thread = 5'000;
    const std::int64_t before = base::unix_millis();
    std::vector<std::vector<Id>> made(threads);
    {
        // The inner scope joins the threads when workers is destroyed, so made is complete and
        // after is read once the last id exists. Each thread fills only its own vector.
        std::vector<std::jthread> workers;
        for (auto& ids : made) {
            workers.emplace_back([&ids] {
                ids.reserve(per_thread);
                for (int i = 0; i < per_thread; ++i) ids.push_back(morva::proto::ids::new_id());
            });
        }
    }
    const std::int64_t after = base::unix_millis();

    std::vector<Id> all;
    for (const auto& ids : made) {
        // greater_equal finds a neighbour that is equal as well as one that is smaller.
        EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end(), std::greater_equal<>{}), ids.end())
            << "a thread's ids did not increase";
        all.insert(all.end(), ids.begin(), ids.end());
    }
    // Sorting brings equal ids from different threads together, where adjacent_find can see them.
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "an id was made twice";

    // Text order is byte order, so ids sorted as bytes are sorted as text too.
    std::vector<std::string> texts;
    texts.reserve(all.size());
    for (const auto& id : all) texts.push_back(base::uuid_text(id));
    EXPECT_TRUE(std::is_sorted(texts.begin(), texts.end()));
    for (const auto& text : texts) expect_v7_text(text);

    EXPECT_GE(millis_of(all.front()), before);
    EXPECT_LE(millis_of(all.back()), after);
}

}  // namespace
