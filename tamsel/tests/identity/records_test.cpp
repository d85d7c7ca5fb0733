// The identity records' JSON forms: what the offer, membership and rotation
// readers accept, what they refuse and with which message and position, and
// that writing again always gives the table's order.

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "tamsel/identity/keys.hpp"
#include "tamsel/identity/roster.hpp"
#include "tamsel/identity/rotation.hpp"

namespace {

using namespace tamsel::identity;

// Reads the text as one kind of record and writes it again.
using Reread = std::function<base::Result<std::string>(const std::string&)>;

// Each of these three lambdas reads a record and writes back what it read. A refused read passes
// the reader's own error on, so the table below can compare its kind and message directly.
const Reread offer = [](const std::string& text) -> base::Result<std::string> {
    auto read = keys::read_offer(text);
    if (!read) return base::failed(read);
    return keys::write_offer(*read);
};
const Reread membership = [](const std::string& text) -> base::Result<std::string> {
    auto read = roster::read_membership(text);
    if (!read) return base::failed(read);
    return roster::write_membership(*read);
};
// This reader takes bytes where the other two take the string itself, hence the span over the
// text.
const Reread rotation = [](const std::string& text) -> base::Result<std::string> {
    auto read = rotation::read_rotation(base::byte_span(text));
    if (!read) return base::failed(read);
    return rotation::write_rotation(*read);
};

// Serves both as input and as expected output, so it has to keep the writer's key order and hold
// no spaces between tokens. Rows that give the same offer with shuffled keys, an extra key or as
// an array still expect exactly this text back.
const std::string offer_text = R"({"server":"https://relay.example","profile_id":"00112233445566778899aabbccddeeff",)"
                               R"("offer_id":"0123456789abcdef","secret_b64":"c2VjcmV0","expires_at":1767225600})";
// The version is 2^64 - 1, the largest unsigned 64-bit value, and enrolled_at is negative. The
// round trip would fail if either number went through a double or through a type of the wrong sign
// or width.
const std::string doc_text =
    R"({"profile_id":"p","root_pubkey_b64":"cm9vdA==","version":18446744073709551615,)"
    R"("devices":[{"device_id":"d1","pubkey_b64":"a2V5","enrolled_at":-86400,"sig_b64":"c2ln"}],"revocations":[]})";
// Also the expected output of the row that reverses the keys, both at the top level and inside the
// entry, so key order in the input must leave no trace in the output.
const std::string rotation_text =
    R"({"profile_id":"p","root_pubkey_b64":"cm9vdA==","epoch":2,)"
    R"("entries":[{"device_id":"d1","epk_b64":"ZXBr","wrapped_b64":"d3JhcA=="}],"sig_b64":"c2ln"})";

TEST(IdentityRecords, ReadWhatTheTablesAllowAndRefuseTheRestWithItsPlace) {
    const struct {
        const char* name;
        // Refers to one of the namespace-scope readers above, which outlive the table, so no
        // function object is copied for a row.
        const Reread& reread;
        std::string text;
        std::string written;  // empty when refused
        // Compared in full, position included, so changing the length of a refused text also means
        // recounting its column. In the UTF-8 row the lead byte 0xC3 is the 16th byte and needs a
        // continuation byte; 0x28 is not one, so the error names column 17.
        std::string error;
    } cases[] = {
        {"offer round trip", offer, offer_text, offer_text, ""},
        {"offer pasted with a line break", offer, " " + offer_text + "\n", offer_text, ""},
        {"offer followed by text", offer, offer_text + "\nx", "", "trailing characters at line 2 column 1"},
        {"offer with an extra key", offer,
         R"({"note":{"a":[1]},"expires_at":1767225600,"secret_b64":"c2VjcmV0","offer_id":"0123456789abcdef",)"
         R"("profile_id":"00112233445566778899aabbccddeeff","server":"https://relay.example"})",
         offer_text, ""},
        {"offer as an array", offer,
         R"(["https://relay.example","00112233445566778899aabbccddeeff","0123456789abcdef","c2VjcmV0",1767225600])",
         offer_text, ""},
        {"offer as an array of four", offer,
         R"(["https://relay.example","00112233445566778899aabbccddeeff","0123456789abcdef","c2VjcmV0"])", "",
         "invalid length 4, expected struct EnrollOffer with 5 elements at line 1 column 90"},
        {"offer as an array of six", offer, R"(["s","p","o","k",1,2])", "",
         "struct EnrollOffer: trailing characters at line 1 column 20"},
        {"offer expiring at true", offer,
         R"({"server":"s","profile_id":"p","offer_id":"o","secret_b64":"k","expires_at":true})", "",
         "struct EnrollOffer `expires_at`: invalid type: boolean `true`, expected i64 at line 1 column 80"},
        {"offer expiring at a fraction", offer,
         R"({"server":"s","profile_id":"p","offer_id":"o","secret_b64":"k","expires_at":1.5})", "",
         "struct EnrollOffer `expires_at`: invalid type: floating point `1.5`, expected i64 at line 1 column 79"},
        {"offer without its server", offer, R"({"profile_id":"p","offer_id":"o","secret_b64":"k","expires_at":1})", "",
         "struct EnrollOffer: missing field `server` at line 1 column 65"},
        {"offer with no text", offer, "", "",
         "parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; expected "
         "'[', '{', or a literal"},
        {"membership round trip", membership, doc_text, doc_text, ""},
        {"membership without revocations", membership,
         R"({"profile_id":"p","root_pubkey_b64":"r","version":0,"devices":[]})", "",
         "struct MembershipDoc: missing field `revocations` at line 1 column 65"},
        {"membership version of -1", membership,
         R"({"profile_id":"p","root_pubkey_b64":"r","version":-1,"devices":[],"revocations":[]})", "",
         "struct MembershipDoc `version`: invalid value: integer `-1`, expected u64 at line 1 column 52"},
        {"membership version of 2^64", membership,
         R"({"profile_id":"p","root_pubkey_b64":"r","version":18446744073709551616,"devices":[],"revocations":[]})", "",
         "struct MembershipDoc `version`: invalid value: integer `18446744073709551616`, expected u64 at line 1 column "
         "70"},
        {"membership revocation as a string", membership,
         R"({"profile_id":"p","root_pubkey_b64":"r","version":1,"devices":[],"revocations":["d"]})", "",
         "invalid type: string \"d\", expected struct RosterRevocation at line 1 column 83"},
        {"membership revocation written", membership,
         R"({"profile_id":"p","root_pubkey_b64":"r","version":1,"devices":[],)"
         R"("revocations":[["d","-5","s"]]})",
         "", "struct RosterRevocation `revoked_at`: invalid type: string \"-5\", expected i64 at line 1 column 89"},
        {"rotation round trip", rotation, rotation_text, rotation_text, ""},
        {"rotation in reverse key order", rotation,
         R"({"sig_b64":"c2ln","entries":[{"wrapped_b64":"d3JhcA==","epk_b64":"ZXBr","device_id":"d1"}],)"
         R"("epoch":2,"root_pubkey_b64":"cm9vdA==","profile_id":"p"})",
         rotation_text, ""},
        {"rotation without entries", rotation,
         R"({"profile_id":"p","root_pubkey_b64":"r","epoch":1,"entries":[],"sig_b64":"s"})",
         R"({"profile_id":"p","root_pubkey_b64":"r","epoch":1,"entries":[],"sig_b64":"s"})", ""},
        {"rotation entry naming its device twice", rotation,
         R"({"profile_id":"p","root_pubkey_b64":"r","epoch":1,)"
         "\n"
         R"("entries":[{"device_id":"a","epk_b64":"e","device_id":"b","wrapped_b64":"w"}],"sig_b64":"s"})",
         "", "struct RotationEntry: duplicate field `device_id` at line 2 column 53"},
        {"rotation that is not UTF-8", rotation,
         "{\"profile_id\":\"\xc3\x28\",\"root_pubkey_b64\":\"r\",\"epoch\":1,\"entries\":[],\"sig_b64\":\"s\"}", "",
         "parse error at line 1, column 17: syntax error while parsing value - invalid string: ill-formed UTF-8 "
         "byte"},
    };
    // The name is streamed into each check because the rows share these lines. A failed ASSERT
    // leaves the whole test, so the rows after it do not run.
    for (const auto& c : cases) {
        const auto result = c.reread(c.text);
        // An empty expected text can stand for refusal because a record that was written has at
        // least its braces.
        if (c.written.empty()) {
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error().kind, base::ErrorKind::invalid_input) << c.name;
            EXPECT_EQ(result.error().message, c.error) << c.name;
        } else {
            // The streamed message is evaluated only when the assertion fails, so error() is not
            // called on a successful result.
            ASSERT_TRUE(result) << c.name << ": " << result.error().message;
            EXPECT_EQ(*result, c.written) << c.name;
        }
    }
}

TEST(IdentityRecords, WritingEscapesOnlyWhatJsonNeeds) {
    // Mixes characters that JSON must escape (quote, backslash, newline) with one it need not (ü).
    // The server ends in a backslash, which would swallow the closing quote if it were written
    // bare.
    const keys::EnrollOffer written_offer{"https://relay/\"ü\"\\", "p", "o", "k\n", -1};
    const std::string written = keys::write_offer(written_offer);
    EXPECT_EQ(written,
              "{\"server\":\"https://relay/\\\"ü\\\"\\\\\",\"profile_id\":\"p\",\"offer_id\":\"o\",\"secret_b64\":"
              "\"k\\n\",\"expires_at\":-1}");
    // Reading the text back shows that the escapes undo exactly, which comparing the written text
    // alone would not.
    const auto read = keys::read_offer(written);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, written_offer);
}

}  // namespace
