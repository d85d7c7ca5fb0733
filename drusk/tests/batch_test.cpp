/*
 * Pins down the sync change batch on three levels. Encoding is compared with CBOR bytes spelled
 * out by hand. Decoding must turn different spellings of one batch into the same value and refuse
 * malformed input with one uniform error. Finally, changes_since must build batches from the
 * change log of an in-memory vault. The two tests of general forms share one History record, so
 * the values their writers emit have to agree with history_change_batch.
 */
#include "drusk/batch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/encoding.hpp"
#include "drusk/cbor.hpp"
#include "drusk/manager.hpp"
#include "vault_testing.hpp"

namespace drusk::batch {
namespace {

using base::byte_span;
using drusk::testing::error_of;
using drusk::testing::ok;
using vault::VaultErrorKind;

Bytes hex(std::string_view text) { return velk_testing::ok(base::from_hex(text)); }

// A short text string (under 24 bytes) in hex, to spell expected bytes readably.
std::string t(std::string_view text) {
    // CBOR puts the length of a short text in the low five bits of its first byte, so t("id")
    // gives "62" followed by "6964". From 24 bytes on, those bits announce a separate length field
    // and this sum would be wrong.
    std::string out = base::to_hex(Bytes{static_cast<std::uint8_t>(0x60 + text.size())});
    return out + base::to_hex(byte_span(text));
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// The parentheses matter: they make 24 bytes of 0x07, whereas braces would make a two-byte vector.
const Bytes nonce(24, 0x07);

// ---- writing ----

TEST(ChangeBatchWire, EmptyBatchIsExactlyTheKnownBytes) {
    const ChangeBatch empty{.format_version = 1, .cursor = 1000, .records = {}};
    // Reads as a3 for a map of three pairs, then each key with its value: 01 for the version,
    // 1903e8 for the cursor 1000 and 80 for an empty array. The sizes add up to 1 + 15 + 1 + 7 + 3
    // + 8 + 1 = 36 bytes.
    EXPECT_EQ(base::to_hex(empty.encode()), "a36e666f726d61745f76657273696f6e0166637572736f721903e8677265636f72647380");
    EXPECT_EQ(empty.encode().size(), 36U);
}

TEST(ChangeBatchWire, WritesEachKindWithItsKeysInTableOrder) {
    // The numbers sit at the edges of CBOR's integer sizes: 24 is the first value that needs an
    // extra byte (1818), and 256 the first that needs two (190100). Negative n is stored as -1 -
    // n, so -1 becomes 20 and -2 becomes 21.
    const ChangeBatch batch{
        .format_version = 1,
        .cursor = 5,
        .records = {
            record::Vault{.id = "default",
                          .name = "P",
                          .wrapped_vault_key = {{0x00, 0x18, 0xFF}, {}},
                          .created_at = -1,
                          .updated_at = 24,
                          .deleted_at = std::nullopt,
                          .revision = 0,
                          .origin_device = "d"},
            record::Entry{.id = "e",
                          .vault_id = "default",
                          .kind = "login",
                          .sealed = {{0x01}, {0x02}},
                          .created_at = 1,
                          .updated_at = 2,
                          .deleted_at = 3,
                          .revision = 4,
                          .origin_device = "d"},
            record::History{.id = "h", .entry_id = "e", .sealed = {{}, {0x19}}, .replaced_at = 256, .reason = "edit"},
            record::MatchIndex{.entry_id = "e", .entry_revision = -2, .rows = {{{0x00}, {}}}}}};
    // Byte sequences are written as arrays of integers and not as byte strings. The three nonce
    // bytes 00, 18 and ff therefore become 83, 00, 1818 and 18ff, and the empty ciphertext becomes
    // 80.
    const std::string sealed_vault = "a2" + t("nonce") + "8300181818ff" + t("ciphertext") + "80";
    // 84 opens an array of four records. Each record is a map with one pair, from the kind's name
    // to a map of its fields, so a1 comes before each name. An unset deleted_at is written as null
    // (f6) and not left out.
    const std::string expected =
        "a3" + t("format_version") + "01" + t("cursor") + "05" + t("records") + "84" +
        // Vault
        "a1" + t("Vault") + "a8" + t("id") + t("default") + t("name") + t("P") + t("wrapped_vault_key") + sealed_vault +
        t("created_at") + "20" + t("updated_at") + "1818" + t("deleted_at") + "f6" + t("revision") + "00" +
        t("origin_device") + t("d") +
        // Entry
        "a1" + t("Entry") + "a9" + t("id") + t("e") + t("vault_id") + t("default") + t("kind") + t("login") +
        t("sealed") + "a2" + t("nonce") + "8101" + t("ciphertext") + "8102" + t("created_at") + "01" + t("updated_at") +
        "02" + t("deleted_at") + "03" + t("revision") + "04" + t("origin_device") + t("d") +
        // History
        "a1" + t("History") + "a5" + t("id") + t("h") + t("entry_id") + t("e") + t("sealed") + "a2" + t("nonce") +
        "80" + t("ciphertext") + "811819" + t("replaced_at") + "190100" + t("reason") + t("edit") +
        // MatchIndex
        "a1" + t("MatchIndex") + "a3" + t("entry_id") + t("e") + t("entry_revision") + "21" + t("rows") + "81" + "a2" +
        t("domain_mac") + "8100" + t("exact_origin_mac") + "80";
    EXPECT_EQ(base::to_hex(batch.encode()), expected);
    EXPECT_EQ(ok(ChangeBatch::decode(batch.encode())), batch);
}

// ---- reading ----

// One History record, written through `write_record`, inside a batch with cursor 7.
Bytes history_batch(const std::function<void(cbor::Writer&)>& write_record) {
    cbor::Writer out;
    // The records array is the last value and is announced with one element, so write_record has
    // to supply exactly one item. It may also stop in the middle, provided the caller appends the
    // rest to the returned bytes.
    out.map_header(3).text("format_version").uint(1).text("cursor").uint(7).text("records").array_header(1);
    write_record(out);
    return std::move(out).take();
}

// The value that the accepted spellings below must decode to. A change here has to be repeated in
// the writers, in history_record, and in the cursor that history_batch writes.
const ChangeBatch history_change_batch{
    .format_version = 1,
    .cursor = 7,
    .records = {
        record::History{.id = "h", .entry_id = "e", .sealed = {nonce, {1, 2, 3}}, .replaced_at = 5, .reason = "edit"}}};

// The `what` text is printed when a case fails, since the cases run in one loop.
struct AcceptedCase {
    std::string what;
    Bytes bytes;
};

// The history batch written in each general form a reader must accept.
std::vector<AcceptedCase> general_forms_of_the_history_batch() {
    const Bytes ciphertext = {1, 2, 3};
    // Captures ciphertext by reference, which works because history_batch calls its argument
    // before it returns and doesn't keep it.
    const auto sealed_as_map = [&](cbor::Writer& w) {
        w.map_header(2).text("nonce").byte_array(nonce).text("ciphertext").byte_array(ciphertext);
    };
    const auto canonical_fields = [&](cbor::Writer& w) {
        w.text("id").text("h").text("entry_id").text("e").text("sealed");
        sealed_as_map(w);
        w.text("replaced_at").uint(5).text("reason").text("edit");
    };
    // The indefinite case is put together from pieces. Its first callback stops after the kind's
    // name, so the bytes that follow continue the same record: bf opens the field map, and the
    // final ff closes it in place of a pair count.
    return {
        {"writer's form", history_batch([&](cbor::Writer& w) {
             w.map_header(1).text("History").map_header(5);
             canonical_fields(w);
         })},
        {"byte strings for byte sequences", history_batch([&](cbor::Writer& w) {
             w.map_header(1).text("History").map_header(5).text("id").text("h").text("entry_id").text("e");
             // The same nonce and ciphertext as in sealed_as_map, but as CBOR byte strings. The
             // decoder has to take both forms although the encoder writes just the array form.
             w.text("sealed").map_header(2).text("nonce").byte_string(nonce).text("ciphertext").byte_string(ciphertext);
             w.text("replaced_at").uint(5).text("reason").text("edit");
         })},
        {"other key order and an unknown key", history_batch([&](cbor::Writer& w) {
             // Six pairs are the five fields plus the unknown "note". Its value is an array, so
             // the decoder must skip a complete nested item and not just a single byte or number.
             w.map_header(1).text("History").map_header(6).text("reason").text("edit").text("note");
             w.array_header(2).uint(1).text("x");
             w.text("replaced_at").uint(5).text("sealed");
             sealed_as_map(w);
             w.text("entry_id").text("e").text("id").text("h");
         })},
        {"field maps as arrays", history_batch([&](cbor::Writer& w) {
             // Without keys, position decides which field a value belongs to, so the order here is
             // fixed. The nested sealed pair is positional too, and mixes an integer array with a
             // byte string.
             w.map_header(1).text("History").array_header(5).text("h").text("e");
             w.array_header(2).byte_array(nonce).byte_string(ciphertext);
             w.uint(5).text("edit");
         })},
        {"byte-string keys and kind", history_batch([&](cbor::Writer& w) {
             // The kind and the "id" key are byte strings while the other keys stay text, so the
             // two sorts of key may be mixed within one map.
             w.map_header(1).byte_string(byte_span(std::string_view("History"))).map_header(5);
             w.byte_string(byte_span(std::string_view("id"))).text("h").text("entry_id").text("e").text("sealed");
             sealed_as_map(w);
             w.text("replaced_at").uint(5).text("reason").text("edit");
         })},
        {"indefinite field map, tags, a big number",
         concat({
             history_batch([&](cbor::Writer& w) { w.map_header(1).text("History"); }),
             hex("d9d9f7bf"),  // self-described tag, then an indefinite map
             cbor::Writer().text("id").text("h").text("entry_id").text("e").text("sealed").bytes(),
             hex("a2"),
             cbor::Writer().text("nonce").byte_array(nonce).text("ciphertext").byte_array(ciphertext).bytes(),
             cbor::Writer().text("replaced_at").bytes(),
             hex("c24105"),  // tag 2: the big number 5
             cbor::Writer().text("reason").text("edit").bytes(),
             hex("ff"),
         })},
        {"bytes after the batch", concat({history_batch([&](cbor::Writer& w) {
                                              // A complete batch followed by three stray bytes.
                                              // The decoder reads one item and ignores what comes
                                              // after it, so leftover input isn't a reason to
                                              // refuse.
                                              w.map_header(1).text("History").map_header(5);
                                              canonical_fields(w);
                                          }),
                                          hex("ffff00")})},
    };
}

TEST(ChangeBatchDecode, AcceptsTheGeneralFormsOfTheSameBatch) {
    for (const AcceptedCase& c : general_forms_of_the_history_batch()) {
        const auto decoded = ChangeBatch::decode(c.bytes);
        // An assertion and not an expectation, because the next line dereferences the result.
        ASSERT_TRUE(decoded.has_value()) << c.what;
        EXPECT_EQ(*decoded, history_change_batch) << c.what;
    }
}

Bytes history_record() {
    // Writes the same record as history_change_batch holds, but without the batch around it, so
    // that the outer framing can be varied on its own.
    cbor::Writer w;
    w.map_header(1).text("History").map_header(5).text("id").text("h").text("entry_id").text("e").text("sealed");
    w.map_header(2).text("nonce").byte_array(nonce).text("ciphertext").byte_array(Bytes{1, 2, 3});
    w.text("replaced_at").uint(5).text("reason").text("edit");
    return std::move(w).take();
}

TEST(ChangeBatchDecode, AcceptsTheGeneralFormsOfTheOuterMap) {
    const Bytes record = history_record();
    // Ends right after the "records" key, so whatever is appended must begin with the value of
    // that key.
    const std::string fields = t("format_version") + "01" + t("cursor") + "07" + t("records");
    struct Case {
        std::string what;
        Bytes bytes;
    };
    // In the array forms, 01 and 07 are the version and the cursor by position, and 81 opens a
    // list of one record. Where both levels are indefinite, the first ff closes the records and
    // the second the map. The last case puts the records before the cursor and the version, so the
    // decoder can't rely on having seen the version first.
    const std::vector<Case> cases = {
        {"batch as an array", concat({hex("830107"
                                          "81"),
                                      record})},
        {"indefinite map and records", concat({hex("bf" + fields + "9f"), record, hex("ffff")})},
        {"indefinite array form", concat({hex("9f0107"
                                              "81"),
                                          record, hex("ff")})},
        {"tags before the map and the records", concat({hex("d9d9f7a3" + fields + "c681"), record})},
        {"unknown outer key, keys reordered",
         concat({hex("a4" + t("note") + "a1" + t("x") + "80" + t("records") + "81"), record,
                 hex(t("cursor") + "07" + t("format_version") + "01")})},
    };
    for (const Case& c : cases) {
        const auto decoded = ChangeBatch::decode(c.bytes);
        ASSERT_TRUE(decoded.has_value()) << c.what;
        EXPECT_EQ(*decoded, history_change_batch) << c.what;
    }
}

TEST(ChangeBatchDecode, ReadsEveryFormOfDeletedAt) {
    struct Case {
        std::string what;
        std::optional<std::string> deleted_at_hex;  // nothing: the key is left out
        std::optional<std::int64_t> expected;
    };
    // Absent, null (f6) and undefined (f7) must all come out as no value. The integer 1a00bc614e
    // is 0x00bc614e, or 12,345,678, and 20 is -1, so a negative time is still a value.
    const Case cases[] = {
        {"absent", std::nullopt, std::nullopt}, {"null", "f6", std::nullopt}, {"undefined", "f7", std::nullopt},
        {"integer", "1a00bc614e", 12'345'678},  {"negative", "20", -1},
    };
    for (const Case& c : cases) {
        cbor::Writer w;
        w.map_header(3).text("format_version").uint(1).text("cursor").uint(0).text("records").array_header(1);
        // The pair count must match what follows: seven fields are written in any case, and
        // deleted_at makes eight.
        w.map_header(1).text("Vault").map_header(c.deleted_at_hex ? 8 : 7).text("id").text("v").text("name").text("n");
        w.text("wrapped_vault_key").map_header(2).text("nonce").byte_array(nonce).text("ciphertext").byte_array({});
        w.text("created_at").uint(1).text("updated_at").uint(2).text("revision").uint(3);
        w.text("origin_device").text("d");
        Bytes bytes = std::move(w).take();
        // The Vault's field map is the last thing in the batch, so bytes added at the end still
        // belong to it. That lets deleted_at be given as raw hex.
        if (c.deleted_at_hex)
            bytes = concat({bytes, cbor::Writer().text("deleted_at").bytes(), hex(*c.deleted_at_hex)});
        const ChangeBatch batch = ok(ChangeBatch::decode(bytes));
        ASSERT_EQ(batch.records.size(), 1U) << c.what;
        EXPECT_EQ(std::get<record::Vault>(batch.records[0]).deleted_at, c.expected) << c.what;
    }
}

struct RefusedCase {
    std::string what;
    Bytes bytes;
};

// Checks that a refusal has the same kind and text whatever the cause, so callers learn nothing
// about which part was wrong. A failed ASSERT leaves this function, and the remaining cases of the
// list don't run.
void expect_refused(const std::vector<RefusedCase>& cases) {
    for (const RefusedCase& c : cases) {
        const auto decoded = ChangeBatch::decode(c.bytes);
        ASSERT_FALSE(decoded.has_value()) << c.what;
        EXPECT_EQ(decoded.error().kind(), VaultErrorKind::bad_change_batch) << c.what;
        EXPECT_EQ(decoded.error().text(), "unreadable sync change batch") << c.what;
    }
}

TEST(ChangeBatchDecode, RefusesMalformedBatches) {
    // Stops after the "records" key, so a case built on it supplies just the records value and has
    // a sound outer map otherwise.
    const std::string header = "a3" + t("format_version") + "01" + t("cursor") + "00" + t("records");
    // The wide version 0x0000000100000001 has 1 in its low 32 bits, so a reader that cut it down
    // would take it for version 1. The large cursor is 2^63, one above the signed maximum. Kinds
    // are treated more strictly than fields: an unknown field is skipped, but an unknown kind is
    // refused, and so is a record or kind name of indefinite length.
    expect_refused({
        {"empty input", {}},
        {"format version 2", hex("a3" + t("format_version") + "02" + t("cursor") + "00" + t("records") + "80")},
        {"format version beyond 32 bits",
         hex("a3" + t("format_version") + "1b0000000100000001" + t("cursor") + "00" + t("records") + "80")},
        {"cursor beyond 64-bit signed",
         hex("a3" + t("format_version") + "01" + t("cursor") + "1b8000000000000000" + t("records") + "80")},
        {"batch missing its records", hex("a2" + t("format_version") + "01" + t("cursor") + "00")},
        {"records not an array", hex(header + "a0")},
        {"record map with two pairs", hex(header + "81a2" + t("Note") + "a0" + t("Vault") + "a0")},
        {"record named Note", hex(header + "81a1" + t("Note") + "a0")},
        {"record as an array", hex(header + "8182" + t("History") + "a0")},
        {"indefinite record map", hex(header + "81bf" + t("History") + "a0ff")},
        {"indefinite kind name", hex(header + "81a17f" + t("History") + "ff" + "a0")},
    });
}

// A batch of one History record whose field map, of `pairs` pairs, `fields` writes.
Bytes with_history(const std::function<void(cbor::Writer&)>& fields, std::uint64_t pairs) {
    // The pair count is passed separately from the fields. It has to equal the number of pairs
    // written, or the case would fail for its framing and not for the fault it is named after.
    return history_batch([&](cbor::Writer& w) {
        w.map_header(1).text("History").map_header(pairs);
        fields(w);
    });
}

void sealed(cbor::Writer& w) {
    w.text("sealed").map_header(2).text("nonce").byte_array(nonce).text("ciphertext").byte_array({});
}

TEST(ChangeBatchDecode, RefusesMalformedRecordFields) {
    expect_refused({
        {"missing field", with_history(
                              [&](cbor::Writer& w) {
                                  // Four pairs are announced and four written, so the framing is
                                  // sound and the missing "reason" is the only fault.
                                  w.text("id").text("h").text("entry_id").text("e");
                                  sealed(w);
                                  w.text("replaced_at").uint(5);
                              },
                              4)},
        {"repeated field", with_history(
                               [&](cbor::Writer& w) {
                                   w.text("id").text("h").text("entry_id").text("e");
                                   sealed(w);
                                   // The second "id" has the same value as the first, which shows
                                   // that repetition itself is refused and not just a
                                   // contradiction.
                                   w.text("replaced_at").uint(5).text("reason").text("edit").text("id").text("h");
                               },
                               6)},
        {"wrong type", with_history(
                           [&](cbor::Writer& w) {
                               // The id is the integer 1 where text is required.
                               w.text("id").uint(1).text("entry_id").text("e");
                               sealed(w);
                               w.text("replaced_at").uint(5).text("reason").text("edit");
                           },
                           5)},
        {"integer key", with_history(
                            [&](cbor::Writer& w) {
                                w.text("id").text("h").text("entry_id").text("e");
                                sealed(w);
                                // The pair 9: 9 has an integer as its key. An unknown text key
                                // would be skipped, but a key that is neither text nor bytes is
                                // refused.
                                w.text("replaced_at").uint(5).text("reason").text("edit").uint(9).uint(9);
                            },
                            6)},
        {"byte above 255", with_history(
                               [&](cbor::Writer& w) {
                                   w.text("id").text("h").text("entry_id").text("e").text("sealed").map_header(2);
                                   // 256 is the smallest integer that doesn't fit a byte, and
                                   // cutting it down would silently give 0.
                                   w.text("nonce").array_header(1).uint(256).text("ciphertext").byte_array({});
                                   w.text("replaced_at").uint(5).text("reason").text("edit");
                               },
                               5)},
        {"text not UTF-8", with_history(
                               [&](cbor::Writer& w) {
                                   // The byte ff can't occur anywhere in UTF-8, so this text has a
                                   // valid length but invalid content.
                                   w.text("id").text("\xff").text("entry_id").text("e");
                                   sealed(w);
                                   w.text("replaced_at").uint(5).text("reason").text("edit");
                               },
                               5)},
        {"field array one short", history_batch([&](cbor::Writer& w) {
             // The positional form can't leave out a field: four values are announced and written,
             // and the reason is missing at the end.
             w.map_header(1).text("History").array_header(4).text("h").text("e");
             w.array_header(2).byte_array(nonce).byte_array({});
             w.uint(5);
         })},
    });
}

// Depths and claimed sizes are bounded before anything is allocated; the outer
// framing is checked to its last byte.
TEST(ChangeBatchDecode, RefusesHostileSizesAndBrokenFraming) {
    const std::string header = "a3" + t("format_version") + "01" + t("cursor") + "00" + t("records");
    // Several cases would be valid but for the limit they test. The 100,000 tags, for example, end
    // in an empty records array, and a single tag in that place is accepted elsewhere. The size
    // claims have little or nothing behind them, so a reader that trusted the header would reserve
    // memory for data that never comes. The outer array form must have exactly three values, so
    // both two and four are refused.
    const std::vector<RefusedCase> cases = {
        {"arrays nested 100,000 deep", concat({hex(header + "81"), Bytes(100'000, 0x81), Bytes{0x80}})},
        {"maps nested deeply", concat({hex(header + "81a1" + t("Entry")), Bytes(50'000, 0xA1), Bytes{0x00}})},
        {"tags nested deeply", concat({hex(header), Bytes(100'000, 0xC6), Bytes{0x80}})},
        {"records claim 2^64-1 elements", hex(header + "9bffffffffffffffff")},
        {"byte string claims 4 GiB", hex(header + "815affffffff")},
        {"map claims 2^31 pairs", hex(header + "81bA80000000" + "00")},
        {"text chunk claims 2^63 bytes", hex(header + "81a17f7b7fffffffffffffff")},
        {"outer map claims 2^40 pairs", hex("bb0000010000000000")},
        {"outer key given twice",
         hex("a4" + t("format_version") + "01" + t("cursor") + "00" + t("records") + "80" + t("cursor") + "00")},
        {"array form with a fourth value", hex("8401008000")},
        {"array form with two values", hex("820100")},
        {"indefinite records without their break", concat({hex(header + "9f"), history_record()})},
        {"indefinite batch without its break", hex("bf" + t("format_version") + "01")},
        {"outer item a text", hex(t("records"))},
        {"tags only", Bytes(40, 0xC6)},
    };
    expect_refused(cases);
}

TEST(ChangeBatchDecode, RefusesEveryTruncation) {
    const Bytes whole = history_change_batch.encode();
    // Runs over each proper prefix, from empty input to one byte short. The headers announce their
    // sizes, so a cut at any position leaves an item unfinished.
    for (std::size_t length = 0; length < whole.size(); ++length) {
        EXPECT_FALSE(ChangeBatch::decode(std::span(whole).first(length)).has_value()) << length;
    }
}

// ---- building from the change log ----

const crypto::KdfParams small{.m_kib = 8, .t_cost = 1, .p_lanes = 1};
constexpr std::string_view master_password = "correct horse battery staple";

// Username and password are fixed because the tests below tell logins apart by id and by their
// match rows, not by their secrets.
entries::Login login_at(std::string name, std::vector<std::string> urls) {
    entries::Login login;
    login.name = std::move(name);
    login.username = "ada";
    login.password = "pw";
    login.urls = std::move(urls);
    return login;
}

// Picks out the records of one kind and keeps their order in the batch, so tests can also check
// how that kind is sorted.
template <class Kind>
std::vector<Kind> records_of(const ChangeBatch& batch) {
    std::vector<Kind> out;
    for (const ChangeRecord& change : batch.records) {
        if (const auto* record = std::get_if<Kind>(&change)) out.push_back(*record);
    }
    return out;
}

// The manager is built as a member, and SetUp then initialises it before each test, so the change
// log already has content when a test begins.
class ChangesSince : public ::testing::Test {
protected:
    void SetUp() override { ok(manager_.init(byte_span(master_password))); }
    // Goes past the manager and writes to the database directly, which the tests need for log rows
    // that name unusual tables or keys.
    void sql(std::string_view statement) { velk_testing::ok(manager_.engine().db().connection().execute(statement)); }

    manager::VaultManager manager_ = ok(manager::VaultManager::open_in_memory(manager::Options{.kdf = small}));
};

TEST(ChangesSinceEmptyLog, AnswersNoRecordsAndCursorZero) {
    // Builds its own manager and doesn't call init. The fixture's init would already have logged
    // the vault row, and the log would no longer be empty.
    manager::VaultManager fresh = ok(manager::VaultManager::open_in_memory(manager::Options{.kdf = small}));
    EXPECT_EQ(ok(fresh.changes_since(0)), (ChangeBatch{.format_version = 1, .cursor = 0, .records = {}}));
}

TEST_F(ChangesSince, ListsEachChangedRowOnceWithItsCurrentContent) {
    const std::string kept = ok(manager_.add_login(login_at("kept", {"https://kept.example"})));
    const std::string gone = ok(manager_.add_login(login_at("gone", {"https://gone.example"})));
    // Taken after both logins were added, so the next request covers just the edits to one of
    // them.
    const Cursor before_edits = ok(manager_.changes_since(0)).cursor;
    // The three updates write the same content again, and each one still leaves a prior version
    // behind. Together with the delete, that makes several log rows for one entry.
    for (int i = 0; i < 3; ++i) ok(manager_.update_login(gone, login_at("gone", {"https://gone.example"})));
    ok(manager_.delete_login(gone));
    // Deleting keeps the row, marked with deleted_at, so it can still be read here and compared
    // with what the batch carries.
    const db::EntryRow tombstone = db::entry::get(manager_.engine().db(), gone).value().value();

    const ChangeBatch since = ok(manager_.changes_since(before_edits));
    const auto changed = records_of<record::Entry>(since);
    // Four changes to the same entry come out as one record with its latest revision. The history
    // count of three below comes from the updates alone; the delete adds no version.
    ASSERT_EQ(changed.size(), 1U);
    EXPECT_EQ(changed[0].id, gone);
    EXPECT_EQ(changed[0].revision, tombstone.revision);
    EXPECT_EQ(changed[0].deleted_at, tombstone.deleted_at);
    EXPECT_EQ(records_of<record::History>(since).size(), 3U);
    const auto sets = records_of<record::MatchIndex>(since);
    ASSERT_EQ(sets.size(), 1U);
    // The set is sent although it is empty, under the revision of the deleted entry. That is how
    // the batch says that the entry has no match rows left.
    EXPECT_EQ(sets[0], (record::MatchIndex{gone, tombstone.revision, {}}));  // the last address went
    EXPECT_TRUE(records_of<record::Vault>(since).empty());

    // From the start: every row once, kinds in order, each kind by row key.
    const ChangeBatch all = ok(manager_.changes_since(0));
    std::vector<std::size_t> kinds;
    // index() is the position of the kind in the variant, so a sorted list of these numbers means
    // that each kind forms one block, in the variant's order.
    for (const ChangeRecord& change : all.records) kinds.push_back(change.index());
    EXPECT_TRUE(std::is_sorted(kinds.begin(), kinds.end()));
    EXPECT_EQ(records_of<record::Vault>(all).size(), 1U);
    const auto entries = records_of<record::Entry>(all);
    // The deleted entry is still listed from the start, next to the kept one, and each of the two
    // also has its match set.
    ASSERT_EQ(entries.size(), 2U);
    EXPECT_LT(entries[0].id, entries[1].id);
    EXPECT_EQ(records_of<record::MatchIndex>(all).size(), 2U);
    EXPECT_EQ(ok(ChangeBatch::decode(all.encode())), all);
    EXPECT_NE(std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.id == kept; }), entries.end());
}

TEST_F(ChangesSince, CursorIsTheHighWaterMarkWhateverIsAsked) {
    ok(manager_.add_login(login_at("one", {"https://one.example"})));
    const Cursor high_water = ok(manager_.changes_since(0)).cursor;
    ASSERT_GT(high_water, 0);
    struct Case {
        Cursor since;
        bool has_records;
    };
    // The request is exclusive: asking from one below the high-water mark still returns the last
    // change, and asking from the mark itself returns nothing. A number beyond the mark is
    // answered with the real mark and not echoed back.
    const Case cases[] = {{0, true}, {high_water - 1, true}, {high_water, false}, {high_water + 100, false}};
    for (const Case& c : cases) {
        const ChangeBatch batch = ok(manager_.changes_since(c.since));
        EXPECT_EQ(batch.cursor, high_water) << c.since;
        EXPECT_EQ(!batch.records.empty(), c.has_records) << c.since;
    }
}

TEST_F(ChangesSince, WorksWhileLocked) {
    ok(manager_.add_login(login_at("one", {"https://one.example"})));
    // Entries travel in sealed form, so building a batch must not need the vault key.
    manager_.lock();
    EXPECT_EQ(records_of<record::Entry>(ok(manager_.changes_since(0))).size(), 1U);
}

TEST_F(ChangesSince, HandlesLogRowsThatNameMissingOrUnknownRows) {
    const Cursor start = ok(manager_.changes_since(0)).cursor;
    // The two ghost rows are handled differently. A match set without an entry becomes an empty
    // set at revision 0, while a missing entry yields no record, which leaves one record in the
    // batch.
    sql("INSERT INTO sync_log (table_name, row_key) VALUES ('vault_match_index', 'ghost')");
    sql("INSERT INTO sync_log (table_name, row_key) VALUES ('vault_entry', 'ghost')");
    const ChangeBatch batch = ok(manager_.changes_since(start));
    ASSERT_EQ(batch.records.size(), 1U);
    EXPECT_EQ(std::get<record::MatchIndex>(batch.records[0]), (record::MatchIndex{"ghost", 0, {}}));

    // A table name the log reader doesn't know makes the whole call fail, even though the earlier
    // rows could still be answered.
    sql("INSERT INTO sync_log (table_name, row_key) VALUES ('vault_meta', '1')");
    const auto refused = manager_.changes_since(start);
    EXPECT_EQ(error_of(refused), VaultErrorKind::store);
    EXPECT_EQ(refused.error().text(), "corrupt vault data: sync_log names an unknown table");
}

}  // namespace
}  // namespace drusk::batch
