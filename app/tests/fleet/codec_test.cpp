// The vault and catalogue codecs: what they seal opens to an equal value, and
// each claim of the envelope (kind, schema, protocol, key) is checked before
// the payload is read; a vault batch's stamp is read strictly.

#include <array>
#include <string>

#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "base/uuid.hpp"
#include "drusk/cbor.hpp"
#include "tamsel/envelope.hpp"
#include "velk_terminal/fleet/envelope.hpp"
#include "velk_terminal/fleet/vault_codec.hpp"

namespace {

namespace catalog = velk_terminal::fleet::envelope;
namespace vault_codec = velk_terminal::fleet::vault_codec;

// Each call draws a fresh key, so two keys in one test differ for all practical purposes; the
// wrong-key checks at the end of the second test rest on that.
std::array<std::uint8_t, 32> random_key() {
    std::array<std::uint8_t, 32> key{};
    base::random_bytes(key);
    return key;
}

// Built from constants alone, so two calls give equal batches and a test may seal one and compare
// with another.
drusk::batch::ChangeBatch sample_batch() {
    drusk::batch::ChangeBatch batch;
    batch.cursor = 42;
    drusk::batch::record::Vault vault;
    vault.id = "v1";
    vault.name = "Personal";
    vault.created_at = 100;
    vault.revision = 3;
    vault.origin_device = "desk";
    batch.records.push_back(vault);
    return batch;
}

korvex::partition::format::PartitionSnapshot sample_snapshot() {
    korvex::partition::format::PartitionSnapshot snapshot;
    snapshot.seq = 7;
    // The braces fill the device by position, so these values must stay in the order in which the
    // struct declares its members; the last, optional one is left empty.
    snapshot.device = {"desk", "Desk", "desktop", "linux", 100, 200, std::nullopt};
    return snapshot;
}

TEST(CodecTest, SealedBatchesAndSnapshotsOpenToEqualValues) {
    const auto key = random_key();
    const auto batch = sample_batch();
    // 2^40 does not fit in 32 bits: a seq narrowed on its way through seal and open would come
    // back as 0, and the comparison of the opened value would fail.
    const vault_codec::Stamp stamp{"desk", std::uint64_t{1} << 40};
    const auto sealed_batch = vault_codec::seal_epoch(batch, stamp, 3, key);
    ASSERT_TRUE(sealed_batch) << sealed_batch.error().message;
    EXPECT_EQ(vault_codec::open(*sealed_batch, key).value(), (vault_codec::Opened{batch, stamp}));
    // Reads the same envelope one layer down, past the vault codec, to pin the kind string that
    // seal_epoch writes; the two codecs tell their payloads apart by it.
    EXPECT_EQ(tamsel::envelope::open_epoch(*sealed_batch, key)->kind, "vault.snapshot");
    // As earlier builds sealed a batch: no stamp.
    const auto unstamped = tamsel::envelope::seal_epoch("vault.snapshot", 1, 3, key, batch.encode()).value();
    // A schema 1 payload is the batch alone. It still opens, with nullopt in place of the stamp,
    // so a caller can tell an unnumbered batch from one that carries a number.
    EXPECT_EQ(vault_codec::open(unstamped, key).value(), (vault_codec::Opened{batch, std::nullopt}));

    const auto snapshot = sample_snapshot();
    const auto sealed_snapshot = catalog::seal_epoch(snapshot, 2, 3, key);
    ASSERT_TRUE(sealed_snapshot) << sealed_snapshot.error().message;
    // The catalogue codec is told the schema by its caller, at the seal and again at the open; the
    // vault codec's open takes only the envelope and the key.
    EXPECT_EQ(catalog::open(*sealed_snapshot, 2, key).value(), snapshot);
}

TEST(CodecTest, RefusesEnvelopesThatClaimAnotherKindSchemaOrKey) {
    const auto key = random_key();
    const auto epoch_two_key = random_key();
    // Goes around both codecs, so a case can claim a kind or schema that does not fit its payload.
    // The key is the one the envelopes are opened with, so decryption is not what refuses these
    // cases.
    const auto seal = [&](std::string_view kind, std::int64_t schema, std::string_view payload) {
        return tamsel::envelope::seal_epoch(kind, schema, 3, key, base::byte_span(payload)).value();
    };
    const auto batch = sample_batch().encode();
    const std::string batch_bytes(batch.begin(), batch.end());
    // A stamp in front of the batch, and a stamp alone.
    using Cbor = drusk::cbor::Writer;
    const auto stamp_text = [](const Cbor& stamp) { return std::string(stamp.bytes().begin(), stamp.bytes().end()); };
    // A schema 2 payload is two CBOR items end to end, first the stamp and then the batch, with
    // nothing around them. These cases spoil only the stamp and keep the batch behind it whole.
    const auto stamped = [&](const Cbor& stamp) { return seal("vault.snapshot", 2, stamp_text(stamp) + batch_bytes); };
    const auto snapshot_text = korvex::partition::format::encode(sample_snapshot());
    const std::string decryption = "decryption failed — wrong key or tampered payload";
    // The message is the start of the expected error. Entries that end in a colon and a space
    // leave open what the decoder underneath adds after it.
    struct Case {
        std::string what;
        std::string envelope;
        bool vault;  // else the catalogue codec, expecting schema 2
        std::string message;
    };
    // Each case breaks one claim and keeps the others acceptable, so the message can have only one
    // cause. The snapshot handed to the vault, for example, says schema 1, which the vault codec
    // reads, and so only its kind is wrong. For the vault, schemas 0 and 3 are refused by number,
    // while 1 and 2 go on to the decoding of the payload.
    const Case cases[] = {
        {"snapshot to the vault", seal("catalog.snapshot", 1, snapshot_text), true,
         R"(expected a vault.snapshot payload, got "catalog.snapshot")"},
        {"batch to the catalogue", seal("vault.snapshot", 2, batch_bytes), false,
         R"(expected a catalog.snapshot payload, got "vault.snapshot")"},
        {"hostile kind", seal("x\"\ny", 1, batch_bytes), true, R"(expected a vault.snapshot payload, got "x\"\ny")"},
        {"vault schema 3", seal("vault.snapshot", 3, batch_bytes), true,
         "vault sync format mismatch: peer at v3, this device at v2 — update the older app"},
        {"vault schema 0", seal("vault.snapshot", 0, batch_bytes), true,
         "vault sync format mismatch: peer at v0, this device at v2 — update the older app"},
        {"schema 2 without a stamp", seal("vault.snapshot", 2, batch_bytes), true, "decode vault stamp: "},
        {"stamp without a seq", stamped(Cbor().map_header(1).text("device").text("desk")), true,
         "decode vault stamp: expected a map of device and seq"},
        {"negative seq", stamped(Cbor().map_header(2).text("device").text("desk").text("seq").int64(-1)), true,
         "decode vault stamp: expected a map of device and seq"},
        {"seq given twice", stamped(Cbor().map_header(2).text("seq").uint(1).text("seq").uint(2)), true,
         "decode vault stamp: "},
        {"a device that is no text", stamped(Cbor().map_header(2).text("device").uint(1).text("seq").uint(1)), true,
         "decode vault stamp: expected a map of device and seq"},
        {"another key", stamped(Cbor().map_header(3).text("device").text("d").text("seq").uint(1).text("x").uint(1)),
         true, "decode vault stamp: expected a map of device and seq"},
        {"no map", stamped(Cbor().array_header(2).text("desk").uint(1)), true,
         "decode vault stamp: expected a map of device and seq"},
        {"a stamp and no batch",
         seal("vault.snapshot", 2, stamp_text(Cbor().map_header(2).text("device").text("d").text("seq").uint(1))), true,
         "decode vault batch: "},
        {"catalogue schema 1", seal("catalog.snapshot", 1, snapshot_text), false,
         "schema version mismatch: peer at v1, this device at v2 — refusing to apply"},
        {"catalogue schema 3", seal("catalog.snapshot", 3, snapshot_text), false,
         "schema version mismatch: peer at v3, this device at v2 — refusing to apply"},
        {"not a batch", seal("vault.snapshot", 1, "not cbor"), true, "decode vault batch: "},
        {"not a snapshot", seal("catalog.snapshot", 2, "{}"), false, "decode snapshot: "},
        {"vault protocol 2",
         R"({"protocol_version":2,"kind":"vault.snapshot","app_version":1,"epoch":0,"sealed_b64":""})", true,
         "tamsel protocol mismatch: peer speaks v2, this device v1 — update the older app"},
        {"catalogue protocol 2",
         R"({"protocol_version":2,"kind":"catalog.snapshot","app_version":2,"epoch":0,"sealed_b64":""})", false,
         "tamsel protocol mismatch: peer speaks v2, this device v1 — update the older app"},
        {"no epoch", R"({"protocol_version":1,"kind":"vault.snapshot","app_version":1,"sealed_b64":""})", true,
         "parse envelope: "},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        const auto message = test.vault ? vault_codec::open(test.envelope, key).error().message
                                        : catalog::open(test.envelope, 2, key).error().message;
        // Prints the whole message on a mismatch; together with the trace above, that names the
        // case and shows what was said instead.
        EXPECT_TRUE(message.starts_with(test.message)) << message;
    }

    // Sealed at epoch 3, opened with epoch 2's key: the envelope still says 3.
    const auto at_three = catalog::seal_epoch(sample_snapshot(), 2, 3, key).value();
    // Kind and schema are right here, so the refusal comes from the decryption itself. Neither
    // open looks for a key by epoch: choosing the key that fits the envelope's epoch is left to
    // the caller.
    EXPECT_EQ(catalog::open(at_three, 2, epoch_two_key).error().message, decryption);
    EXPECT_EQ(vault_codec::open(vault_codec::seal_epoch(sample_batch(), {"desk", 1}, 3, key).value(), epoch_two_key)
                  .error()
                  .message,
              decryption);
    // With the right key the envelope gives back the epoch it was sealed under.
    EXPECT_EQ(tamsel::envelope::open_epoch(at_three, key)->epoch, 3u);
}

}  // namespace
