// The envelope's written form, and how open and open_epoch word each refusal:
// the protocol check comes before any decoding.

#include <array>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/encoding.hpp"
#include "base/uuid.hpp"
#include "tamsel/envelope.hpp"

namespace {

using namespace tamsel;

std::array<std::uint8_t, 32> random_key() {
    std::array<std::uint8_t, 32> key{};
    base::random_bytes(key);
    return key;
}

TEST(EnvelopeTest, WritesTheFiveKeysInOrderAndOpensToWhatWasSealed) {
    const auto key = random_key();
    const auto sealed = envelope::seal_epoch("catalog.snapshot", 2, 3, key, base::byte_span("payload")).value();
    // Compared as text because key order is part of the written form and would be lost by parsing:
    // nlohmann::json keeps object keys sorted.
    EXPECT_TRUE(sealed.starts_with(R"({"protocol_version":1,"kind":"catalog.snapshot","app_version":2,"epoch":3,)"
                                   R"("sealed_b64":")"))
        << sealed;
    const auto parsed = nlohmann::json::parse(sealed);
    EXPECT_EQ(parsed.size(), 5u);
    // The seven bytes of "payload" grow by 28: a 12-byte nonce in front and a 16-byte tag behind.
    EXPECT_EQ(base::from_base64(parsed["sealed_b64"].get<std::string>())->size(), 7u + 28u);

    // Both ways of opening must agree on a good envelope; they differ in how they word refusals,
    // which the next test covers.
    for (const auto& opened : {envelope::open(sealed, key), envelope::open_epoch(sealed, key)}) {
        ASSERT_TRUE(opened) << opened.error().message;
        EXPECT_EQ(opened->kind, "catalog.snapshot");
        EXPECT_EQ(opened->app_version, 2);
        EXPECT_EQ(opened->epoch, 3u);
        EXPECT_EQ(std::string(opened->payload.begin(), opened->payload.end()), "payload");
    }
    // The epoch is read without a key, so the reader can pick the right one.
    EXPECT_EQ(envelope::epoch_of(sealed).value(), 3u);
    // A missing epoch is an error and is not read as 0, which is itself a valid epoch.
    EXPECT_FALSE(envelope::epoch_of(R"({"protocol_version":1,"kind":"k","app_version":2})"));
}

TEST(EnvelopeTest, RefusesWhatIsNotASoundEnvelopeOfThisProtocol) {
    const auto key = random_key();
    const auto good = nlohmann::json::parse(envelope::seal_epoch("k", 1, 0, key, base::byte_span("x")).value());
    const std::string decryption = "decryption failed — wrong key or tampered payload";
    const std::string mismatch = "tamsel protocol mismatch: peer speaks v2, this device v1 — update the older app";
    struct Case {
        std::string what;
        std::function<void(nlohmann::json&)> change;
        std::string open_message, open_epoch_message;  // prefixes
    };
    // Decodes the sealed bytes, edits them and encodes them again, so the Base64 stays valid and
    // the refusal has to come from the opening step.
    auto sealed_with = [&](nlohmann::json& e, auto&& edit) {
        auto bytes = base::from_base64(e["sealed_b64"].get<std::string>()).value();
        edit(bytes);
        e["sealed_b64"] = base::to_base64(bytes);
    };
    // An empty prefix matches any message and marks the rows compared more closely below. The
    // flipped byte is number 14 of 29, inside the tag, since the one-byte payload follows a
    // 12-byte nonce. The short row keeps 11 bytes, one less than a nonce.
    const Case cases[] = {
        {"protocol 2", [](nlohmann::json& e) { e["protocol_version"] = 2; }, mismatch, mismatch},
        {"protocol 2 and bad base64",
         [](nlohmann::json& e) {
             // Two faults at once: the version message must win, so a peer on another protocol is
             // told to update and does not see a confusing decoding error.
             e["protocol_version"] = 2;
             e["sealed_b64"] = "QR==";
         },
         mismatch, mismatch},
        {"no epoch", [](nlohmann::json& e) { e.erase("epoch"); }, "decode envelope: ", "parse envelope: "},
        {"text epoch", [](nlohmann::json& e) { e["epoch"] = "0"; }, "decode envelope: ", "parse envelope: "},
        {"non-canonical base64", [](nlohmann::json& e) { e["sealed_b64"] = "QR=="; }, "envelope base64: ", ""},
        {"url-safe base64",
         [](nlohmann::json& e) { e["sealed_b64"] = "-" + e["sealed_b64"].get<std::string>().substr(1); },
         "envelope base64: ", ""},
        {"flipped byte",
         [&](nlohmann::json& e) { sealed_with(e, [](std::vector<std::uint8_t>& b) { b[b.size() / 2] ^= 1; }); },
         decryption, decryption},
        {"short", [&](nlohmann::json& e) { sealed_with(e, [](std::vector<std::uint8_t>& b) { b.resize(11); }); },
         "sealed payload too short", "sealed payload too short"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row edits its own copy, so changes do not pile up from one case to the next.
        auto changed = good;
        c.change(changed);
        const auto text = changed.dump();
        const auto opened = envelope::open(text, key);
        const auto opened_epoch = envelope::open_epoch(text, key);
        ASSERT_FALSE(opened);
        ASSERT_FALSE(opened_epoch);
        EXPECT_TRUE(opened.error().message.starts_with(c.open_message)) << opened.error().message;
        EXPECT_TRUE(opened_epoch.error().message.starts_with(c.open_epoch_message)) << opened_epoch.error().message;
        // For bad Base64, open adds a label and open_epoch does not; putting the label in front of
        // the second message must give exactly the first.
        if (c.open_epoch_message.empty()) {
            EXPECT_EQ("envelope base64: " + opened_epoch.error().message, opened.error().message)
                << "open_epoch gives the decoder's words alone";
        }
    }

    auto extra = good;
    // A key added after sealing is ignored, so extra fields do not stop an envelope from opening.
    extra["relay_note"] = "ignored";
    EXPECT_TRUE(envelope::open(extra.dump(), key));
    // A wrong key and a changed payload give the same message, as the authentication tag cannot
    // tell them apart.
    EXPECT_EQ(envelope::open(good.dump(), random_key()).error().message, decryption);
}

}  // namespace
