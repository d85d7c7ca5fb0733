// Worked bytes of the protocol's messages beyond the frame: each encodes to
// exactly these bytes and decodes back to the same value, so a peer speaking
// the same schema reads what we write.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "morva/proto/wire.hpp"
#include "morva/v0/approval.morva.hpp"
#include "morva/v0/board.morva.hpp"
#include "morva/v0/chat.morva.hpp"
#include "morva/v0/entry.morva.hpp"
#include "morva/v0/people.morva.hpp"
#include "morva/v0/profile.morva.hpp"

namespace {

namespace wire = morva::proto::wire;
namespace v0 = morva::proto::v0;
using Bytes = std::vector<std::uint8_t>;

template <class T>
T decoded(const Bytes& bytes) {
    auto result = wire::decode<T>(bytes);
    EXPECT_TRUE(result) << (result ? "" : result.error().describe());
    return result ? result.value() : T{};
}

template <class T>
void expect_golden(const T& message, const Bytes& bytes, const char* what) {
    EXPECT_EQ(wire::encode(message), bytes) << what;
    EXPECT_EQ(decoded<T>(bytes), message) << what;
}

v0::SetChatState chat_state(auto set_arm) {
    v0::SetChatState state{.chat_id = "c"};
    set_arm(state.change);
    return state;
}

TEST(MessageBytes, SetArmsTravelEvenWhenOff) {
    expect_golden(chat_state([](auto& change) { change.set_pinned(false); }), {0x0A, 0x01, 0x63, 0x18, 0x00},
                  "pinned false");
    expect_golden(chat_state([](auto& change) { change.set_muted_until_ms(0); }), {0x0A, 0x01, 0x63, 0x20, 0x00},
                  "muted until 0");
    v0::SetChatState deleted;
    deleted.change.set_deleted(true);
    expect_golden(deleted, {0x38, 0x01}, "deleted");
    // A negative int64 is a ten-byte varint.
    expect_golden(chat_state([](auto& change) { change.set_muted_until_ms(-1); }),
                  {0x0A, 0x01, 0x63, 0x20, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
                  "muted until -1");
    expect_golden(v0::SetChatState{}, {}, "no change says nothing");

    v0::FindAccount by_handle;
    by_handle.by.set_handle("@ab");
    expect_golden(by_handle, {0x12, 0x03, 0x40, 0x61, 0x62}, "find by handle");

    v0::Body text;
    text.kind.set_text();
    expect_golden(text, {0x52, 0x00}, "empty text arm");
    v0::Body location;
    location.kind.set_location();
    expect_golden(location, {0x82, 0x01, 0x00}, "empty location arm");
    // A text arm and then a media arm: the later arm wins.
    EXPECT_TRUE(decoded<v0::Body>({0x52, 0x00, 0x62, 0x00}).kind.media());
}

TEST(MessageBytes, ScalarsAndPackedLists) {
    expect_golden(v0::MarkRead{.chat_id = "c", .seq = 5}, {0x0A, 0x01, 0x63, 0x10, 0x05}, "mark read");
    expect_golden(v0::MarkRead{}, {}, "defaults write nothing");
    // sint32: zigzag.
    expect_golden(v0::GetBoard{.utc_offset_minutes = 480}, {0x08, 0xC0, 0x07}, "offset 480");
    expect_golden(v0::GetBoard{.utc_offset_minutes = -300}, {0x08, 0xD7, 0x04}, "offset -300");
    expect_golden(v0::GetBoard{}, {}, "offset 0");

    // Numbers are written packed and read packed or one record each.
    expect_golden(v0::Report{.seqs = {1, 300}}, {0x1A, 0x03, 0x01, 0xAC, 0x02}, "report seqs");
    EXPECT_EQ(decoded<v0::Report>({0x18, 0x01, 0x18, 0xAC, 0x02}).seqs, (std::vector<std::uint64_t>{1, 300}));
    expect_golden(v0::BoardStory{.sources = {5, 300}}, {0x2A, 0x03, 0x05, 0xAC, 0x02}, "story sources");

    // Strings are one record each, an empty one included.
    expect_golden(v0::Contact{.tags = {"a", ""}}, {0x3A, 0x01, 0x61, 0x3A, 0x00}, "contact tags");

    // A state this build does not know keeps its number.
    const Bytes unknown_state = {0x10, 0x07};
    EXPECT_EQ(wire::encode(decoded<v0::ApprovalState>(unknown_state)), unknown_state);
}

}  // namespace
