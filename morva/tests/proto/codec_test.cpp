// The frame codec: worked bytes, the frame edge cases, hostile input, Status
// forms, the containers' arms, and agreement with libprotobuf.

#include "morva/proto/codec.hpp"

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.pb.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "morva/v0/frame.pb.h"
#include "morva/v0/frame.morva.hpp"
#include "morva/v0/account.morva.hpp"
#include "morva/v0/board.morva.hpp"

namespace {

namespace codec = morva::proto::codec;
namespace wire = morva::proto::wire;
namespace v0 = morva::proto::v0;
using Bytes = std::vector<std::uint8_t>;
using Code = v0::Status::Code;

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A refusal fails the test without stopping it: EXPECT records the error's message and a default
// Frame comes back, so the caller's comparison still runs. error() is read only when there is no
// value, and value() only when there is one.
v0::Frame decoded(const Bytes& bytes) {
    auto result = codec::decode_frame(bytes);
    EXPECT_TRUE(result) << (result ? "" : result.error().message);
    return result ? result.value() : v0::Frame{};
}

// The mirror of decoded: input that is accepted fails the test and yields a default Status, so the
// caller's checks on code and message run against that instead of calling error() on a result that
// holds a value.
v0::Status refused(const Bytes& bytes) {
    auto result = codec::decode_frame(bytes);
    EXPECT_FALSE(result);
    return result ? v0::Status{} : result.error();
}

// A key is the field number shifted left by three, plus the wire type. In {0x08, 0x07, 0x62, 0x02,
// 0x5A, 0x00}, 0x08 is field 1 as a varint, with value 7; 0x62 is field 12 as a record of 2 bytes;
// and 0x5A inside it is field 11 with length 0. An arm that was set is written even when it is
// empty, which is why a ping takes two bytes and a frame with no body takes none.
TEST(FrameCodec, WorkedBytes) {
    struct Case {
        const char* name;
        v0::Frame frame;
        Bytes bytes;
    };
    v0::Frame ping;
    ping.body.set_ping();
    v0::Frame reconnect;
    reconnect.body.set_reconnect();
    v0::Frame get_updates;
    get_updates.req_id = 7;
    get_updates.body.set_request().kind.set_get_updates();
    v0::Frame anonymous;
    anonymous.body.set_hello().auth.set_anonymous();
    const Case cases[] = {
        {"ping of time 0", ping, {0x7A, 0x00}},
        {"reconnect of 0 ms", reconnect, {0x8A, 0x01, 0x00}},
        {"request 7 with an empty get_updates", get_updates, {0x08, 0x07, 0x62, 0x02, 0x5A, 0x00}},
        {"hello with only the anonymous auth", anonymous, {0x52, 0x02, 0x62, 0x00}},
        {"empty frame", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes encoded = codec::encode_frame(c.frame);
        EXPECT_EQ(encoded, c.bytes);
        EXPECT_EQ(encoded.capacity(), encoded.size());  // one allocation of the exact size
        // The input is the literal bytes, not the encoder's output, so a mistake made alike in
        // both directions cannot cancel out.
        EXPECT_EQ(decoded(c.bytes), c.frame);
    }
}

TEST(FrameCodec, SizeLimitComesBeforeParsing) {
    // A welcome whose challenge fills the frame to exactly the limit.
    v0::Frame full;
    // The reference points into full, so each later change to welcome changes the frame that is
    // measured and encoded.
    auto& welcome = full.body.set_welcome();
    welcome.key_challenge.resize(codec::max_frame_bytes);
    // The overhead is the keys and length prefixes around the challenge. It is measured with the
    // challenge at the full limit and then taken off its size. A length prefix can shrink with its
    // payload, which would leave the frame short, so the loop below adds bytes until the limit is
    // met. Lengths near 1048576 take three varint bytes before and after the resize.
    const std::size_t overhead = wire::encoded_size(full) - codec::max_frame_bytes;
    welcome.key_challenge.resize(codec::max_frame_bytes - overhead);
    while (wire::encoded_size(full) < codec::max_frame_bytes) welcome.key_challenge.push_back(1);
    const Bytes at_limit = codec::encode_frame(full);
    // The size has to be exact: a frame one byte short would pass the decode below without testing
    // the boundary, and the extra byte pushed later would only reach the limit instead of passing
    // it.
    ASSERT_EQ(at_limit.size(), codec::max_frame_bytes);
    EXPECT_EQ(decoded(at_limit), full);

    // Larger frames encode but are refused, even when the bytes are garbage.
    welcome.key_challenge.push_back(2);
    const Bytes over = codec::encode_frame(full);
    // Both inputs are 1048577 bytes long, so one message fits both. A run of 0xFF is a varint that
    // does not end, which parsing would report as CODE_INVALID; CODE_TOO_LARGE shows that the
    // length was judged first.
    for (const Bytes& input : {over, Bytes(codec::max_frame_bytes + 1, 0xFF)}) {
        const v0::Status status = refused(input);
        EXPECT_EQ(status.code, Code::CODE_TOO_LARGE);
        EXPECT_EQ(status.retry_after_ms, 0u);
        EXPECT_EQ(status.message, "frame of 1048577 bytes; the limit is 1048576");
    }
}

TEST(FrameCodec, UnknownArmsMergesAndDefaults) {
    // req_id 5, then an arm numbered 18: the req_id and no body.
    const v0::Frame unknown_arm = decoded({0x08, 0x05, 0x92, 0x01, 0x00});
    EXPECT_EQ(unknown_arm.req_id, 5u);
    EXPECT_EQ(unknown_arm.body.which(), v0::Frame::Body::Case::none);

    // A request holding only arm 115: a request with no kind.
    const v0::Frame unknown_request = decoded({0x62, 0x03, 0x9A, 0x07, 0x00});
    // The record for field 12 selects the request arm by itself, whatever is inside it, so
    // request() is not null although its kind stays none.
    ASSERT_NE(unknown_request.body.request(), nullptr);
    EXPECT_EQ(unknown_request.body.request()->kind.which(), v0::Request::Kind::Case::none);
    // Unknown arms are dropped, not carried along: five bytes were read and two are written back.
    EXPECT_EQ(codec::encode_frame(unknown_request), (Bytes{0x62, 0x00}));

    // A hello whose auth arm is unknown decodes with no auth.
    const v0::Frame unknown_auth = decoded({0x52, 0x02, 0x72, 0x00});
    EXPECT_EQ(unknown_auth.body.hello()->auth.which(), v0::Hello::Auth::Case::none);

    // ping then pong: the pong.
    const v0::Frame pong = decoded({0x7A, 0x02, 0x08, 0x01, 0x82, 0x01, 0x02, 0x10, 0x02});
    // A different arm replaces the earlier one whole. The ping's record {0x08, 0x01} leaves no
    // trace, and {0x10, 0x02} sets field 2 of the pong.
    ASSERT_NE(pong.body.pong(), nullptr);
    EXPECT_EQ(pong.body.pong()->server_time_ms, 2);

    // two welcomes: one welcome with the fields of both, the later value winning.
    const v0::Frame welcome = decoded({0x5A, 0x05, 0x0A, 0x01, 'a', 0x18, 0x01, 0x5A, 0x04, 0x18, 0x02, 0x28, 0x03});
    // The same arm seen twice is merged instead of replaced. Field 1 comes from the first record
    // only, field 3 (0x18) goes from 1 to 2, and field 5 (0x28) comes from the second record only.
    ASSERT_NE(welcome.body.welcome(), nullptr);
    EXPECT_EQ(welcome.body.welcome()->principal_id, "a");
    EXPECT_EQ(welcome.body.welcome()->pts, 2u);
    EXPECT_EQ(welcome.body.welcome()->server_time_ms, 3);

    // Defaults stay off the wire: asks_only false, last_pts 0, kind development.
    v0::Frame hello;
    hello.body.set_hello().proto_version = 0;
    // The arm is still written, with length 0, because being set is information of its own; a
    // plain field set to its default is not told apart from one never set.
    EXPECT_EQ(codec::encode_frame(hello), (Bytes{0x52, 0x00}));
    v0::DeviceInfo development;
    development.name = "d";
    // The bytes begin at field 2, the name; kind is field 1 and would have been 0x08.
    EXPECT_EQ(wire::encode(development), (Bytes{0x12, 0x01, 'd'}));

    // An enum value the schema lacks survives.
    v0::DeviceInfo seven;
    seven.kind = static_cast<v0::DeviceKind>(7);
    EXPECT_EQ(wire::encode(seven), (Bytes{0x08, 0x07}));
    auto back = wire::decode<v0::DeviceInfo>(Bytes{0x08, 0x07});
    ASSERT_TRUE(back);
    EXPECT_EQ(static_cast<int>(back.value().kind), 7);
}

// Each message gives the reason, then the innermost field, then each enclosing field after "in",
// out to the frame; an arm is named in parentheses after its oneof. When the key itself is bad
// there is no field to name, so the place is just the message, as in "at Frame".
TEST(FrameCodec, HostileInputIsInvalidAndSaysWhere) {
    struct Case {
        const char* name;
        Bytes input;
        std::string message;
    };
    // Some rows sit right on a boundary. The key {0x80, 0x80, 0x80, 0x80, 0x10} is 0x10 shifted
    // left by 28, exactly 2^32. The long varint has ten bytes with the continuation bit set, so it
    // would need an eleventh. In the UTF-8 row 0xC3 opens a two-byte character, but 0x28 is no
    // continuation byte. In the last row the outer length 3 is right, while the inner one claims 5
    // bytes with 1 left.
    const Case cases[] = {
        {"wire type 6", {0x0E}, "not a frame: wire type 6 at Frame"},
        {"wire type 7", {0x0F, 0x00}, "not a frame: wire type 7 at Frame"},
        {"field 0", {0x00, 0x00}, "not a frame: field number 0 at Frame"},
        {"key above 2^32-1", {0x80, 0x80, 0x80, 0x80, 0x10, 0x00}, "not a frame: key above 2^32-1 at Frame"},
        {"truncated length", {0x52, 0x05, 0x00}, "not a frame: length runs past the end at Frame.body (hello)"},
        {"truncated varint", {0x08, 0x80}, "not a frame: truncated varint at Frame.req_id"},
        {"varint over 10 bytes", {0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
         "not a frame: varint over 10 bytes at Frame.req_id"},
        {"invalid UTF-8", {0x52, 0x06, 0x12, 0x04, 0x0A, 0x02, 0xC3, 0x28},
         "not a frame: invalid UTF-8 at ClientInfo.app in Hello.client in Frame.body (hello)"},
        {"arm as varint", {0x78, 0x00}, "not a frame: wire type 0 where 2 belongs at Frame.body (ping)"},
        {"known field as length", {0x0A, 0x00}, "not a frame: wire type 2 where 0 belongs at Frame.req_id"},
        {"nested field with the wrong wire type", {0x52, 0x02, 0x22, 0x00},
         "not a frame: wire type 2 where 0 belongs at Hello.asks_only in Frame.body (hello)"},
        {"response arm as varint", {0x6A, 0x02, 0x70, 0x00},
         "not a frame: wire type 0 where 2 belongs at Response.kind (ok) in Frame.body (response)"},
        {"truncated nested record", {0x6A, 0x03, 0x0A, 0x05, 0x08},
         "not a frame: length runs past the end at Response.kind (error) in Frame.body (response)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const v0::Status status = refused(c.input);
        EXPECT_EQ(status.code, Code::CODE_INVALID);
        EXPECT_EQ(status.retry_after_ms, 0u);
        EXPECT_EQ(status.message, c.message);
    }
}

// The two forms treat a code without a name differently: display falls back to CODE_UNSPECIFIED,
// while the debug form keeps the number, so 10 and -1 can still be told from a real 0. Quotes in
// the message are escaped in the debug form only, and only that form shows retry_after_ms.
TEST(StatusForms, DisplayAndDebug) {
    struct Case {
        std::int32_t code;
        std::string message;
        std::string display;
        std::string debug;
    };
    const Case cases[] = {
        {0, "m", "CODE_UNSPECIFIED: m", "Status { code: Unspecified, message: \"m\", retry_after_ms: 3 }"},
        {10, "m", "CODE_UNSPECIFIED: m", "Status { code: 10, message: \"m\", retry_after_ms: 3 }"},
        {-1, "m", "CODE_UNSPECIFIED: m", "Status { code: -1, message: \"m\", retry_after_ms: 3 }"},
        {3, "no \"such\" chat", "CODE_NOT_FOUND: no \"such\" chat",
         "Status { code: NotFound, message: \"no \\\"such\\\" chat\", retry_after_ms: 3 }"},
        {9, "update", "CODE_VERSION_UNSUPPORTED: update",
         "Status { code: VersionUnsupported, message: \"update\", retry_after_ms: 3 }"},
        {2, "", "CODE_FORBIDDEN: ", "Status { code: Forbidden, message: \"\", retry_after_ms: 3 }"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        v0::Status status;
        // The table holds plain integers so that it can carry 10 and -1, which have no named code.
        status.code = static_cast<Code>(c.code);
        status.message = c.message;
        status.retry_after_ms = 3;
        EXPECT_EQ(codec::display(status), c.display);
        EXPECT_EQ(codec::debug_string(status), c.debug);
    }
}

// An arm is shown as its own name around its message's type, so the two can differ: Error(Status
// ...), Session(SessionAuth ...). An unset oneof prints None. The token's ten characters must not
// appear in the text; only their count does.
TEST(StatusForms, ArmsAndSecretsInDebugForms) {
    v0::Response ok;
    ok.kind.set_ok();
    EXPECT_EQ(v0::debug_string(ok.kind), "Ok(Ok)");
    v0::Response error;
    error.kind.set_error().code = Code::CODE_FORBIDDEN;
    EXPECT_EQ(v0::debug_string(error.kind), "Error(Status { code: Forbidden, message: \"\", retry_after_ms: 0 })");
    EXPECT_EQ(v0::debug_string(v0::Response{}.kind), "None");

    v0::Frame hello;
    hello.req_id = 1;
    hello.body.set_hello().auth.set_session().token = "0123456789";
    EXPECT_EQ(wire::debug_string(hello),
              "Frame { req_id: 1, body: Some(Hello(Hello { proto_version: 0, client: None, last_pts: 0, "
              "asks_only: false, auth: Some(Session(SessionAuth { token: <redacted 10 bytes> })) })) }");
}

// Every arm of the containers, set to its default, is its key and a zero
// length (or a zero varint) and reads back as the same arm; walking the
// tables covers arms added to the schema later.
template <class Container>
void round_trip_every_arm() {
    const wire::MessageTable& table = Container::wire_table;
    // The code below uses oneofs[0] alone, so a second oneof would go untested. A failed ASSERT
    // returns from this function only, and the calling test goes on with the next container.
    ASSERT_EQ(table.oneofs.size(), 1u) << table.name;
    for (const wire::FieldInfo& f : table.fields) {
        if (f.oneof < 0) continue;  // Update's pts
        SCOPED_TRACE(std::string(table.name) + "." + f.name);
        Container message;
        // The oneof is reached through an untyped pointer, and f.ops then selects and sets the arm
        // for field f. That lets one loop serve arms of any type without naming them.
        void* arm = table.oneofs[0].mutable_get(&message);
        Bytes expected;
        // Writes the key as a varint, low seven bits first, with wire type 0 for now. Field 18
        // gives 144, so the bytes are 0x90 and 0x01; the |= 2 below turns them into 0x92 0x01. The
        // test sits at the end because the last byte, below 0x80, must be written too.
        for (std::uint64_t key = (static_cast<std::uint64_t>(f.number) << 3); ; key >>= 7) {
            expected.push_back(static_cast<std::uint8_t>(key | (key >= 0x80 ? 0x80 : 0)));
            if (key < 0x80) break;
        }
        if (f.type == wire::Type::Message) {
            f.ops->mutable_message(arm);
            // The wire type is the low three bits of the key and so lies in its first byte,
            // however many bytes the key takes. Type 2 marks a record with a length.
            expected[0] |= 2;
        } else if (f.type == wire::Type::String || f.type == wire::Type::Bytes) {
            f.ops->set_bytes(arm, {});
            expected[0] |= 2;
        } else {
            // A double or a float takes eight or four bytes on the wire, not a varint, so the
            // single zero byte expected below would be wrong for it.
            ASSERT_EQ(f.type != wire::Type::Double && f.type != wire::Type::Float, true);
            f.ops->set_scalar(arm, 0);
        }
        expected.push_back(0x00);
        const Bytes bytes = wire::encode(message);
        EXPECT_EQ(bytes, expected);
        auto back = wire::decode<Container>(bytes);
        ASSERT_TRUE(back);
        EXPECT_EQ(back.value(), message);
        // Equality would also hold if neither side had an arm, so this checks that one is really
        // set.
        EXPECT_NE(static_cast<int>(back.value().kind.which()), 0);
    }
}

TEST(Containers, EveryArmRoundTripsAtItsDefault) {
    round_trip_every_arm<v0::Request>();
    round_trip_every_arm<v0::Response>();
    round_trip_every_arm<v0::Push>();
    round_trip_every_arm<v0::Update>();
}

// ChangeBoard's oneof spans its field 5: field 1, then the arm, then field 5.
TEST(Containers, ChangeBoardWritesItsArmBetweenFieldsOneAndFive) {
    v0::ChangeBoard change;
    change.story_id = "s";
    change.client_msg_id = "c";
    change.change.set_add_thought(7);
    // 0x80 0x01 is field 16 as a varint and 0x2A is field 5 as a string, so the order is not by
    // field number: sorting by number would put the arm last.
    const Bytes bytes = {0x0A, 0x01, 's', 0x80, 0x01, 0x07, 0x2A, 0x01, 'c'};
    EXPECT_EQ(wire::encode(change), bytes);
    auto back = wire::decode<v0::ChangeBoard>(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back.value(), change);
}

// Checks both directions against an independent implementation: first the library's bytes against
// ours for a hello, then our bytes read and written again by the library for a response. The
// values reach past the easy cases: 300 needs two varint bytes, and 1 << 40 does not fit in 32
// bits.
TEST(Oracle, AgreesWithLibprotobufOnFrames) {
    morva::v0::Frame oracle;
    oracle.set_req_id(300);
    auto* hello = oracle.mutable_hello();
    hello->set_proto_version(1);
    hello->mutable_client()->set_app("velk");
    hello->mutable_client()->set_platform("linux");
    hello->set_last_pts(1ull << 40);
    hello->set_asks_only(true);
    hello->mutable_session()->set_token("tok");
    const Bytes oracle_bytes = bytes_of(oracle.SerializeAsString());

    v0::Frame ours;
    ours.req_id = 300;
    auto& h = ours.body.set_hello();
    h.proto_version = 1;
    // client is absent until emplace creates it, so this has to come before the access through ->
    // on the next line.
    h.client.emplace().app = "velk";
    h.client->platform = "linux";
    h.last_pts = 1ull << 40;
    h.asks_only = true;
    h.auth.set_session().token = "tok";
    EXPECT_EQ(codec::encode_frame(ours), oracle_bytes);
    EXPECT_EQ(decoded(oracle_bytes), ours);

    v0::Frame response;
    response.req_id = 9;
    auto& status = response.body.set_response().kind.set_error();
    status.code = Code::CODE_RATE_LIMITED;
    status.retry_after_ms = 250;
    morva::v0::Frame parsed;
    const Bytes ours_bytes = codec::encode_frame(response);
    ASSERT_TRUE(parsed.ParseFromArray(ours_bytes.data(), static_cast<int>(ours_bytes.size())));
    // The library keeps fields it does not know and writes them back, so equal bytes alone would
    // not prove that both sides number the fields alike. Reading the value by name does.
    EXPECT_EQ(parsed.response().error().retry_after_ms(), 250u);
    EXPECT_EQ(bytes_of(parsed.SerializeAsString()), ours_bytes);
}

TEST(Oracle, DescriptorSetHoldsTheSchema) {
    std::ifstream in(MORVA_DESCRIPTOR_SET, std::ios::binary);
    ASSERT_TRUE(in) << MORVA_DESCRIPTOR_SET;
    // The extra parentheses around the first argument are needed: without them this line would
    // declare a function called data.
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    google::protobuf::FileDescriptorSet set;
    ASSERT_TRUE(set.ParseFromString(data));
    std::vector<std::string> messages;
    // Only top-level messages are gathered here; nested ones are not in message_type() of the
    // file. The package is put in front to match the full names below.
    for (const auto& file : set.file())
        for (const auto& message : file.message_type()) messages.push_back(file.package() + "." + message.name());
    for (const char* wanted : {"morva.v0.Frame", "morva.v0.Status", "morva.v0.Entry", "morva.v0.Request"})
        EXPECT_NE(std::find(messages.begin(), messages.end(), wanted), messages.end()) << wanted;
}

}  // namespace
