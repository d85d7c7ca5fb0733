/*
 * Runs a set of health checks over an opened vault and gathers them in a report. verify() first
 * tests that the vault key unwraps, then lists the entries once for both the entry check and the
 * history check. The logins decrypted by the entry check go on to the plaintext scan, which
 * searches the database files for their values, so the scan has to come later. Damage found by a
 * check sets ok to false and the run goes on, whereas an error while unwrapping the key, listing
 * entries or reading a schema ends it without a report.
 */
#include "drusk/verify.hpp"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/core.h>

#include "base/encoding.hpp"
#include "base/fs.hpp"

namespace drusk::verify {
namespace {

using base::byte_span;

// Holds a decrypted login until the plaintext scan is over. ScannedValue keeps views and pointers
// into these objects, so their vector must neither change nor go away while a scan list is in use.
struct Opened {
    std::string id;
    login::Login login;
};

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& item : items) {
        // The separator depends on the output so far, not on the position: {"a", "b"} gives "a,
        // b", while a leading empty item leaves no comma behind.
        if (!out.empty()) out += ", ";
        out += item;
    }
    return out;
}

// ---- entries ----

struct EntriesOutcome {
    Check check;
    std::vector<Opened> opened;
};

// A failure is recorded by id and the loop goes on, so one damaged entry doesn't hide the others.
// If one of three rows fails, opened holds two logins and the detail starts with "1 of 3 failed:".
// An empty list counts as a pass.
EntriesOutcome check_entries(const vault::OpenVault& open, const std::vector<db::EntryRow>& rows) {
    EntriesOutcome outcome;
    std::vector<std::string> failed;
    for (const db::EntryRow& row : rows) {
        auto login = entries::open_sealed(open, row.id, crypto::Sealed{row.ciphertext, row.nonce});
        if (login) {
            outcome.opened.push_back(Opened{row.id, std::move(*login)});
        } else {
            failed.push_back(row.id);
        }
    }
    outcome.check.name = "entries open";
    outcome.check.ok = failed.empty();
    outcome.check.detail = failed.empty()
                               ? fmt::format("{} entries decrypt", rows.size())
                               : fmt::format("{} of {} failed: {}", failed.size(), rows.size(), joined(failed));
    return outcome;
}

// ---- schema ----

std::vector<std::string> names_missing_from(const std::vector<SchemaObject>& from,
                                            const std::vector<SchemaObject>& in) {
    std::vector<std::string> names;
    // Compares whole objects, so a table whose SQL differs counts as missing even when its name
    // exists on both sides.
    for (const SchemaObject& object : from)
        if (std::ranges::find(in, object) == in.end()) names.push_back(std::get<1>(object));
    return names;
}

// The reference is whatever schema a new in-memory database comes up with, so there is no second
// copy of it here to maintain. An altered table t is reported in both lists, as "missing/changed:
// [t], unexpected: [t]", because the comparison runs in both directions.
vault::VaultResult<Check> check_schema(db::Db& db) {
    auto reference = db::Db::open_in_memory();
    if (!reference) return std::unexpected(vault::VaultError::store(reference.error()));
    auto expected_objects = schema_fingerprint(*reference);
    if (!expected_objects) return std::unexpected(vault::VaultError::store(expected_objects.error()));
    auto live_objects = schema_fingerprint(db);
    if (!live_objects) return std::unexpected(vault::VaultError::store(live_objects.error()));
    const std::vector<SchemaObject>& expected = *expected_objects;
    const std::vector<SchemaObject>& live = *live_objects;
    // Vector equality also needs the same order on both sides, which the ORDER BY in
    // schema_fingerprint provides.
    if (expected == live) return Check{"schema", true, fmt::format("{} objects match schema", live.size())};
    return Check{"schema", false,
                 fmt::format("does not match schema — missing/changed: [{}], unexpected: [{}]",
                             joined(names_missing_from(expected, live)), joined(names_missing_from(live, expected)))};
}

// ---- history ----

Check check_history(db::Db& db, const vault::OpenVault& open, const std::vector<db::EntryRow>& rows) {
    std::size_t versions = 0;
    std::size_t failed = 0;
    for (const db::EntryRow& row : rows) {
        auto history = db::history::list_for_entry(db, row.id);
        if (!history) continue;  // counts as no versions
        for (const db::HistoryRow& version : *history) {
            ++versions;
            // Prior versions are opened under the id of their entry, not an id of their own. The
            // resulting login is dropped at once, so old values take no part in the plaintext
            // scan.
            if (!entries::open_sealed(open, row.id, crypto::Sealed{version.ciphertext, version.nonce})) ++failed;
        }
    }
    if (failed == 0) return Check{"history opens", true, fmt::format("{} prior versions decrypt", versions)};
    return Check{"history opens", false, fmt::format("{} of {} prior versions failed to open", failed, versions)};
}

// ---- plaintext ----

std::string file_and_companions(const std::filesystem::path& path) {
    std::string joined_bytes;
    // In WAL mode SQLite keeps recent pages in the -wal file until a checkpoint, so a value may be
    // there and not yet in the main file. A companion that doesn't exist adds nothing to the
    // result.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        auto contents = base::read_file(path.string() + suffix, std::numeric_limits<std::size_t>::max());
        if (contents) joined_bytes += *contents;
    }
    return joined_bytes;
}

// Returns pointers into the login instead of copies, so the secrets aren't duplicated, but the
// login must outlive the result. An unset TOTP seed or note gets no pair, and each URL gets its
// own.
std::vector<std::pair<std::string_view, const std::string*>> labelled_values(const login::Login& login) {
    std::vector<std::pair<std::string_view, const std::string*>> values = {
        {"name", &login.name}, {"username", &login.username}, {"password", &login.password}};
    if (login.totp) values.emplace_back("totp seed", &*login.totp);
    if (login.note) values.emplace_back("note", &*login.note);
    for (const std::string& url : login.urls) values.emplace_back("url", &url);
    return values;
}

struct ScannedValue {
    std::string_view label;
    std::string_view text;
    const std::string* entry_id;
};

// Values and file contents are both read through this function, so the native byte order doesn't
// affect a match. memcpy copes with any alignment. The caller must make sure that eight bytes are
// available from `at`.
std::uint64_t window_at(std::string_view bytes, std::size_t at) {
    std::uint64_t window = 0;
    std::memcpy(&window, bytes.data() + at, sizeof window);
    return window;
}

// Which values occur anywhere in `contents`. One pass over the contents with
// the values keyed by their first 8 bytes, instead of one search per value:
// a vault of thousands of logins over a file of megabytes stays fast.
std::vector<bool> occurrences(std::string_view contents, const std::vector<ScannedValue>& values) {
    // The map key is a full window, so a shorter value would be read past its end. The assertion
    // ties the callers' length limit to the window size.
    static_assert(min_scanned_bytes == sizeof(std::uint64_t));
    std::unordered_map<std::uint64_t, std::vector<std::size_t>> by_prefix;
    for (std::size_t at = 0; at < values.size(); ++at) by_prefix[window_at(values[at].text, 0)].push_back(at);
    std::vector<bool> found(values.size(), false);
    // With the addition on the left, contents of fewer than eight bytes simply skip the loop;
    // subtracting from the unsigned size would wrap around.
    for (std::size_t at = 0; at + min_scanned_bytes <= contents.size(); ++at) {
        const auto candidates = by_prefix.find(window_at(contents, at));
        if (candidates == by_prefix.end()) continue;
        // An equal prefix is just a candidate: "password1" and "password2" share the key for
        // "password", so the full text is compared. An index already found isn't compared again.
        for (const std::size_t index : candidates->second)
            if (!found[index] && contents.substr(at).starts_with(values[index].text)) found[index] = true;
    }
    return found;
}

Check check_plaintext(const std::optional<std::filesystem::path>& path, const std::vector<Opened>& opened) {
    const std::string_view name = "no plaintext on disk";
    if (!path) return Check{std::string(name), true, "skipped — in-memory database"};
    std::string contents = file_and_companions(*path);
    std::size_t short_values = 0;
    std::vector<ScannedValue> scanned;
    for (const Opened& entry : opened) {
        for (const auto& [label, value] : labelled_values(entry.login)) {
            // A seven-byte password is counted here and not searched for, and the passing message
            // reports that count. Empty values land here too.
            if (value->size() < min_scanned_bytes) {
                ++short_values;
            } else {
                scanned.push_back(ScannedValue{label, *value, &entry.id});
            }
        }
    }
    const std::vector<bool> found = occurrences(contents, scanned);
    const std::size_t length = contents.size();
    // The contents hold clear secrets in exactly the case this check looks for, so they are
    // overwritten before the messages are built. The found flags don't refer to them.
    crypto::keys::wipe({reinterpret_cast<std::uint8_t*>(contents.data()), contents.size()});
    std::vector<std::string> findings;
    // A finding names the field and the entry but not the value, so the secret isn't copied into
    // the report.
    for (std::size_t at = 0; at < scanned.size(); ++at)
        if (found[at]) findings.push_back(fmt::format("{} of entry {}", scanned[at].label, *scanned[at].entry_id));
    if (!findings.empty()) return Check{std::string(name), false, "IN THE CLEAR: " + joined(findings)};
    return Check{std::string(name), true,
                 fmt::format("{} values absent from {} bytes ({} shorter than {} chars not scanned)", scanned.size(),
                             length, short_values, min_scanned_bytes)};
}

// ---- known answers ----

constexpr std::string_view test_password = "drusk self test";
// Each of these bytes is repeated to fill a whole salt, key or nonce. The expected values below
// depend on them, so changing one needs new vectors.
constexpr std::uint8_t test_salt_byte = 0x5a;
constexpr std::uint8_t test_key_byte = 0x42;
constexpr std::uint8_t test_nonce_byte = 0x24;
constexpr std::string_view test_plaintext = "drusk known answer!";
constexpr std::string_view test_aad = "drusk/selftest";
constexpr std::string_view wrong_aad = "drusk/wrong";
constexpr std::string_view test_domain = "example.com";
// Argon2 mixes its cost parameters into the output, so expected_kek holds for exactly these: 256
// KiB, one pass, one lane.
constexpr crypto::KdfParams test_kdf{.m_kib = 256, .t_cost = 1, .p_lanes = 1};
// From the reference implementations (the argon2 tool, libsodium via PyNaCl,
// Python's hmac), not from this code.
constexpr std::string_view expected_kek = "23e32013f59bf9172e9b4f9758a5bc85e8e39be716f264b754c3032fe3ab38cd";
// Nineteen plaintext bytes plus the 16-byte Poly1305 tag make 35 bytes, hence 70 hex digits.
constexpr std::string_view expected_ciphertext =
    "c12ca216050427c8cd58511a6fe67ebd5783afe0a3afb97bfc7c5c65343e206fe2f281";
constexpr std::string_view expected_mac = "2e7934b4d6e852bb2f3d8a1ef6e1944fa708131ea114361e8044e86a7f692a7c";

// Returns the first mismatch in a fixed order, or nothing. The cipher and index steps use a key
// filled with test_key_byte, not the derived one, so a wrong derivation doesn't disturb them. The
// returned view refers to a string literal and stays valid after the wipes.
std::optional<std::string_view> first_crypto_fault(const crypto::Kek& kek) {
    std::array<std::uint8_t, crypto::key_len> key_bytes{};
    key_bytes.fill(test_key_byte);
    crypto::Nonce nonce{};
    nonce.fill(test_nonce_byte);
    const crypto::VaultKey vault_key = crypto::VaultKey::from_bytes(key_bytes);
    crypto::keys::wipe(key_bytes);
    crypto::Bytes ciphertext =
        crypto::aead::seal(vault_key.bytes(), nonce, byte_span(test_aad), byte_span(test_plaintext));
    auto round_trip = crypto::aead::open(vault_key.bytes(), nonce, byte_span(test_aad), ciphertext);
    const bool wrong_aad_accepted =
        crypto::aead::open(vault_key.bytes(), nonce, byte_span(wrong_aad), ciphertext).has_value();
    crypto::Mac mac = crypto::index::mac(crypto::index::derive_match_key(vault_key), crypto::labels::domain_prefix,
                                         byte_span(test_domain));
    // The fault is stored and not returned from within the chain, so that every outcome passes
    // through the wipes below.
    std::optional<std::string_view> fault;
    if (hex_slice(kek.bytes()) != expected_kek) {
        fault = "Argon2id produced an unexpected key";
    } else if (hex_slice(ciphertext) != expected_ciphertext) {
        fault = "XChaCha20-Poly1305 produced unexpected ciphertext";
    } else if (!round_trip || !std::ranges::equal(*round_trip, byte_span(test_plaintext))) {
        fault = "AEAD did not round-trip";
    } else if (wrong_aad_accepted) {
        fault = "AEAD accepted the wrong AAD";
    } else if (hex_slice(mac) != expected_mac) {
        fault = "blind index produced an unexpected MAC";
    }
    crypto::keys::wipe(ciphertext);
    if (round_trip) crypto::keys::wipe(*round_trip);
    crypto::keys::wipe(mac);
    return fault;
}

}  // namespace

// A report without checks counts as ok.
bool Report::ok() const { return failures() == 0; }

std::size_t Report::failures() const {
    return static_cast<std::size_t>(std::ranges::count_if(checks, [](const Check& check) { return !check.ok; }));
}

// COALESCE turns the NULL that SQLite keeps for objects without SQL text into an empty string, so
// that a row fits three strings. The sort makes two fingerprints comparable whatever order the
// objects were created in.
db::StoreResult<std::vector<SchemaObject>> schema_fingerprint(db::Db& db) {
    auto rows = db.connection().query_all<std::string, std::string, std::string>(
        "SELECT type, name, COALESCE(sql, '') FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY type, name");
    if (!rows) return std::unexpected(db::StoreError{db::StoreErrorKind::sqlite, rows.error().message});
    return std::move(*rows);
}

// The expected vectors are lower-case and compared as text, so the digits produced here must be
// lower-case as well.
std::string hex_slice(crypto::ByteView bytes) { return base::to_hex(bytes); }

Check check_crypto_self_test() {
    crypto::Salt salt{};
    salt.fill(test_salt_byte);
    auto kek = crypto::kdf::derive_kek(byte_span(test_password), salt, test_kdf);
    // A failed derivation becomes a failed check and not an error, so verify still goes on to the
    // plaintext scan.
    if (!kek) return Check{"crypto self-test", false, "Argon2id failed: " + std::string(crypto::error::to_text(kek.error()))};
    if (auto fault = first_crypto_fault(*kek)) return Check{"crypto self-test", false, std::string(*fault)};
    return Check{"crypto self-test", true, "Argon2id, XChaCha20-Poly1305 and blind index match their vectors"};
}

vault::VaultResult<Report> verify(vault::Vault& vault, const vault::OpenVault& open) {
    // The key is unwrapped just to see whether it can be. Without this step a wrong key would show
    // up as entries failing to open, not as one clear error.
    if (auto key = open.account.unwrap_vault(open.wrapped_vault_key); !key) return std::unexpected(key.error());
    auto rows = db::entry::list_live(vault.db(), open.id);
    if (!rows) return std::unexpected(vault::VaultError::store(rows.error()));
    EntriesOutcome entries = check_entries(open, *rows);
    auto schema = check_schema(vault.db());
    if (!schema) return std::unexpected(schema.error());
    Report report;
    // The schema comes first in the report although the entries were opened before it was read.
    report.checks.push_back(std::move(*schema));
    report.checks.push_back(std::move(entries.check));
    report.checks.push_back(check_history(vault.db(), open, *rows));
    report.checks.push_back(check_crypto_self_test());
    // Only the check member was moved out of entries, so the opened logins are still intact here.
    report.checks.push_back(check_plaintext(vault.db().path(), entries.opened));
    return report;
}

}  // namespace drusk::verify
