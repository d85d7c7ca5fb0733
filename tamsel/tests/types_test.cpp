// The relay's wire records and the names allowed into its paths.

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tamsel/types.hpp"
#include "velk_testing/support.hpp"

namespace {

using namespace tamsel::types;
using testing::HasSubstr;

// Publish and register bodies are compared as exact text, so a changed field order or an added
// space fails here. The two responses are only written and read back, which pins that both
// directions agree but not the text between them.
TEST(WireRecordsTest, BodiesAreCompactInTableOrder) {
    EXPECT_EQ(write_publish({1, Retention::compact, ""}), R"({"seq":1,"retention":"compact","payload_b64":""})");
    EXPECT_EQ(write_register({"ab", "cd"}), R"({"device_id":"ab","pubkey_b64":"cd"})");
    const WaitResponse wait{7, {{"roster", 2}}};
    EXPECT_EQ(velk_testing::ok(read_wait_response(write_wait_response(wait))), wait);
    // The last value is negative, so it must survive the trip as a signed number.
    const PullResponse pull{{{"keys", 3, "eA==", -1}}};
    EXPECT_EQ(velk_testing::ok(read_pull_response(write_pull_response(pull))), pull);
}

TEST(WireRecordsTest, RepliesThatAreNotTheRecordAreRefused) {
    struct Case {
        std::string text;
        std::string says;
    };
    // Each row spoils one thing about a pull reply, and `says` is a fragment the message must
    // contain.
    for (const auto& [text, says] : std::vector<Case>{
             {R"({"segments":[],"segments":[]})", "duplicate field `segments`"},
             {R"({"segments":{}})", "invalid type: map, expected a sequence"},
             {R"({"segments":[{"channel":"keys","seq":1,"payload_b64":"","published_at":1,"seq":2}]})",
              "duplicate field `seq`"},
             {R"({"segments":[{"channel":"keys","seq":"1","payload_b64":"","published_at":1}]})",
              "invalid type: string \"1\""},
             {R"({"segments":[{"channel":"keys","seq":1,"payload_b64":""}]})", "missing field `published_at`"},
             {R"({"segments":[{"channel":"keys","seq":1.5,"payload_b64":"","published_at":1}]})", "invalid type"},
             {"", "parse error at line 1, column 1"},
         }) {
        const auto read = read_pull_response(text);
        // Stops the test when a bad reply was accepted, since there is then no error for the next
        // lines to look at.
        ASSERT_FALSE(read) << text;
        EXPECT_EQ(read.error().kind, base::ErrorKind::invalid_input);
        EXPECT_THAT(read.error().message, HasSubstr(says)) << text;
    }
    // A field the reader does not know is skipped, unlike a repeated or missing one.
    EXPECT_EQ(velk_testing::ok(read_pull_response(R"({"segments":[],"more":1})")).segments.size(), 0u);
    EXPECT_THAT(read_publish(R"({"seq":1,"retention":"forever","payload_b64":""})").error().message,
                HasSubstr("unknown variant `forever`"));
}

TEST(WireRecordsTest, OnlyKnownChannelsAndIdsGoIntoPaths) {
    const std::string device(32, 'c');
    struct Case {
        std::string channel;
        bool allowed;
    };
    // Behind `catalog.` and `vault.` the rows want exactly 32 lower-case characters: dropping one
    // leaves 31 and is refused. `enroll.` takes 16, so a seventeenth is refused as well.
    for (const auto& [channel, allowed] : std::vector<Case>{
             {"roster", true},
             {"keys", true},
             {"escrow", true},
             {"catalog." + device, true},
             {"vault." + device, true},
             {"enroll.0123456789abcdef", true},
             {"catalog." + std::string(32, 'C'), false},
             {"catalog." + device.substr(1), false},
             {"vault." + device + "/x", false},
             {"enroll.0123456789abcde?", false},
             {"enroll.0123456789abcdef0", false},
             {"roster/..", false},
             {"..", false},
             {"", false},
             {"Roster", false},
         })
        EXPECT_EQ(is_channel(channel), allowed) << channel;
    EXPECT_TRUE(is_profile_id(device));
    // Both refused ids are 32 characters long (31 + 1 and 30 + 2), so it is their characters that
    // fail them and not their length.
    EXPECT_FALSE(is_profile_id(std::string(31, 'c') + "G"));
    EXPECT_FALSE(is_device_id(std::string(30, 'c') + ".."));
}

}  // namespace
