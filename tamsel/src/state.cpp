/*
 * Keeps a courier's lasting state in two places: cursors, sequence numbers, rosters and other
 * documents in one SQLite file, and secret keys in a SecretStore. Opening builds the tables and
 * then moves keys still held in the file to the store, so the loading methods look for keys in the
 * store alone. A key epoch spans both: its number is a row in key_epoch, its key a store entry
 * tagged with the profile id, and loading matches the two. A store entry is an id, a zero byte and
 * the secret, joined by make_blob and parted by split_blob.
 */
#include "tamsel/state.hpp"

#include <algorithm>
#include <chrono>

#include "base/utf8.hpp"

namespace tamsel::state {
namespace {

using base::ErrorKind;
using base::Result;
namespace keys = identity::keys;

// Runs at each open, and IF NOT EXISTS leaves a table that is already there as it is, so editing a
// column here does not change existing files. CHECK (id = 1) limits a table to one row, and the
// primary keys are the conflict targets of the upserts below. device_key and profile_identity must
// stay because migrate_secrets reads them.
constexpr const char* schema = R"(
CREATE TABLE IF NOT EXISTS applied_cursors (
    profile TEXT NOT NULL, channel TEXT NOT NULL, applied_seq INTEGER NOT NULL, PRIMARY KEY (profile, channel));
CREATE TABLE IF NOT EXISTS publish_seq (
    profile TEXT NOT NULL, channel TEXT NOT NULL, seq INTEGER NOT NULL, PRIMARY KEY (profile, channel));
CREATE TABLE IF NOT EXISTS device_key (
    id INTEGER PRIMARY KEY CHECK (id = 1), device_id TEXT NOT NULL, secret BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS profile_identity (profile_id TEXT PRIMARY KEY, secret BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS home_server (id INTEGER PRIMARY KEY CHECK (id = 1), url TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS key_epoch (profile TEXT PRIMARY KEY, epoch INTEGER NOT NULL, segment BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS roster_doc (profile TEXT PRIMARY KEY, json TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS pending_membership (profile TEXT PRIMARY KEY, doc TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS published_mark (
    profile TEXT NOT NULL, channel TEXT NOT NULL, mark TEXT NOT NULL, PRIMARY KEY (profile, channel));
CREATE TABLE IF NOT EXISTS unfinished_unlink (profile TEXT PRIMARY KEY);
CREATE TABLE IF NOT EXISTS accepted_seq (
    profile TEXT NOT NULL, channel TEXT NOT NULL, seq INTEGER NOT NULL, PRIMARY KEY (profile, channel));
)";

// Catalogue snapshots have always carried their publisher's sequence number,
// which honest relays number their segments by: a file from before the
// accepted numbers were kept starts from its applied cursors.
constexpr std::string_view seed_accepted =
    "INSERT OR IGNORE INTO accepted_seq (profile, channel, seq) "
    "SELECT profile, channel, applied_seq FROM applied_cursors WHERE channel LIKE 'catalog.%'";

// Replaced epoch keys are packed end to end in one secret, each as an 8-byte epoch with the
// highest byte first, followed by its key. With 32-byte keys an entry takes 40 bytes.
constexpr std::size_t epoch_bytes = 8;
constexpr std::size_t epoch_entry_bytes = epoch_bytes + keys::key_size;

using Bytes = std::vector<std::uint8_t>;

// Wipes a buffer that held a secret when it goes out of scope.
struct WipeOnExit {
    // Held by reference, so the destructor wipes whatever buffer the vector has at that moment;
    // keep_older_epoch relies on this by guarding its pairs while they are still empty. Declare
    // the vector before its guard, so that it is destroyed after it.
    Bytes& bytes;
    ~WipeOnExit() { keys::wipe(bytes.data(), bytes.size()); }
};

// Drops the count that execute returns, for statements where changing no row is also a success.
// take_unfinished_unlink needs the count and so does not go through here.
Result<void> done(Result<int> executed) {
    if (!executed) return base::failed(executed);
    return {};
}

template <class T>
Result<T> labelled(Result<T> result, std::string_view label) {
    return base::with_context(std::move(result), label);
}

// The pairs of a "tamsel.key_epochs" secret, as epoch and key offset.
std::optional<std::size_t> find_epoch(std::span<const std::uint8_t> pairs, std::uint64_t epoch) {
    // Compares whole entries only, so a cut-off tail is ignored. With 40-byte entries, a match on
    // the second one starts at 40 and the result is 48, where its key begins.
    for (std::size_t at = 0; at + epoch_entry_bytes <= pairs.size(); at += epoch_entry_bytes) {
        std::uint64_t stored = 0;
        // Epoch 258 is stored as six zero bytes, then 1 and 2, and is rebuilt here as (1 << 8) |
        // 2.
        for (std::size_t i = 0; i < epoch_bytes; ++i) stored = (stored << 8) | pairs[at + i];
        if (stored == epoch) return at + epoch_bytes;
    }
    return std::nullopt;
}

// Writes the layout that find_epoch reads, so the two must change together. It does not look for
// an existing entry; keep_older_epoch does that first, to hold one entry per epoch.
void append_epoch(Bytes& pairs, std::uint64_t epoch, std::span<const std::uint8_t> key) {
    for (std::size_t i = 0; i < epoch_bytes; ++i)
        pairs.push_back(static_cast<std::uint8_t>(epoch >> (8 * (epoch_bytes - 1 - i))));
    pairs.insert(pairs.end(), key.begin(), key.end());
}

Result<keys::Secret<keys::key_size>> segment_key_of(std::span<const std::uint8_t> bytes) {
    // The size must be checked before the copy, because the target is a fixed array and a longer
    // input would run past its end.
    if (bytes.size() != keys::key_size) return base::fail(ErrorKind::invalid_input, "segment must be 32 bytes");
    keys::Secret<keys::key_size> key;
    std::ranges::copy(bytes, key.bytes.begin());
    return key;
}

Result<void> create_schema(base::sqlite::Connection& db) {
    // The write lock is taken before the look at sqlite_master, so two processes opening the same
    // new file cannot both find accepted_seq absent and both seed it.
    auto transaction = db.begin_immediate();
    if (!transaction) return base::failed(transaction);
    // Asked before the batch runs, since afterwards the table exists in every case and an older
    // file could no longer be told apart.
    auto had_accepted =
        db.query_row<std::int64_t>("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'accepted_seq'");
    if (!had_accepted) return base::failed(had_accepted);
    if (auto made = db.execute_batch(schema); !made) return made;
    // Seeding happens just once, when the table is first made. A catalog channel applied up to 7
    // then starts with 7 as its accepted number; other channels start with none.
    if (!*had_accepted)
        if (auto seeded = done(db.execute(seed_accepted)); !seeded) return seeded;
    return transaction->commit();
}

}  // namespace

// Decides whether a segment may replace the last accepted one. With nothing accepted yet, any
// segment passes, even one without a sealed number. Once 5 is accepted, 6 passes, while 5 and a
// missing number are refused, so a replay or an unnumbered segment cannot take its place.
bool newer_than_accepted(std::optional<std::uint64_t> accepted, std::optional<std::uint64_t> sealed) {
    if (!accepted) return true;
    return sealed && *sealed > *accepted;
}

Bytes make_blob(std::string_view id, std::span<const std::uint8_t> secret) {
    Bytes blob(id.begin(), id.end());
    // Reserving the full size before the secret goes in means the vector does not grow afterwards,
    // which would leave a copy of the secret in freed memory. Callers wipe the returned blob
    // themselves.
    blob.reserve(id.size() + 1 + secret.size());
    blob.push_back(0);
    blob.insert(blob.end(), secret.begin(), secret.end());
    return blob;
}

Result<Blob> split_blob(std::span<const std::uint8_t> blob) {
    // The first zero ends the id, so the id must not contain one, while zeros inside the secret
    // are kept. An entry of "ab", 0, 9, 0 gives the id "ab" and the secret 9, 0. An empty secret
    // is accepted here; its length is checked where it is used.
    const auto zero = std::ranges::find(blob, std::uint8_t{0});
    if (zero == blob.end()) return base::fail(ErrorKind::invalid_input, "malformed keychain entry");
    std::string id(blob.begin(), zero);
    if (!base::is_valid_utf8(id)) return base::fail(ErrorKind::invalid_input, "keychain entry id is not valid UTF-8");
    return Blob{std::move(id), Bytes(zero + 1, blob.end())};
}

Result<CourierState> CourierState::open_with_secrets(const std::filesystem::path& path,
                                                     std::unique_ptr<SecretStore> secrets) {
    auto db = base::sqlite::Connection::open(path, {.busy_timeout = std::chrono::milliseconds(5000)});
    if (!db) return std::unexpected(std::move(db.error()).context("open courier state db"));
    // Deleted secrets are overwritten, not left in free pages.
    if (auto secure = db->execute_batch("PRAGMA secure_delete = ON;"); !secure) return base::failed(secure);
    if (auto made = create_schema(*db); !made) return base::failed(made);
    // The state takes over the connection and the store first because migration works through its
    // members. If migration fails, the open fails too, and no state is handed out with keys still
    // waiting in the file.
    CourierState state(std::move(*db), std::move(secrets));
    if (auto moved = state.migrate_secrets(); !moved) return base::failed(moved);
    return state;
}

// Keeps three outcomes apart: a failure, an empty optional for no entry, and the split entry. A
// malformed entry is a failure and not an absence, so device_key does not generate a new key over
// it.
Result<std::optional<Blob>> CourierState::read_item(std::string_view name) {
    auto item = secrets_->get(name);
    if (!item) return base::failed(item);
    if (!*item) return std::optional<Blob>{};
    // split_blob copies the secret out, so this raw buffer can be wiped on every path from here.
    // The copy in the returned Blob is the caller's to wipe.
    WipeOnExit wipe{**item};
    auto blob = split_blob(**item);
    if (!blob) return base::failed(blob);
    return std::optional<Blob>(std::move(*blob));
}

// Can be run again after stopping at any step: a key is stored before its row is cleared, so a
// stop in between leaves both copies, and the next open finds the store's entry and just clears
// the row. Once the rows are cleared, it finds nothing to do.
Result<void> CourierState::migrate_secrets() {
    // Each legacy secret goes to the store unless the store already holds
    // one, which then wins; only then is the file's copy removed.
    const auto move_item = [&](std::string_view name, const std::string& id, Bytes secret) -> Result<void> {
        WipeOnExit wipe{secret};
        auto held = secrets_->get(name);
        if (!held) return base::failed(held);
        if (*held) {
            keys::wipe((*held)->data(), (*held)->size());
            return {};
        }
        auto blob = make_blob(id, secret);
        WipeOnExit wipe_blob{blob};
        return secrets_->set(name, blob);
    };

    auto device = db_.query_row<std::string, Bytes>("SELECT device_id, secret FROM device_key WHERE id = 1");
    if (!device) return base::failed(device);
    if (*device) {
        auto& [device_id, secret] = **device;
        if (auto moved = move_item(device_key_item, device_id, std::move(secret)); !moved) return moved;
        if (auto deleted = done(db_.execute("DELETE FROM device_key")); !deleted) return deleted;
    }
    auto identity = db_.query_row<std::string, Bytes>("SELECT profile_id, secret FROM profile_identity LIMIT 1");
    if (!identity) return base::failed(identity);
    if (*identity) {
        auto& [profile_id, secret] = **identity;
        if (auto moved = move_item(profile_identity_item, profile_id, std::move(secret)); !moved) return moved;
        if (auto deleted = done(db_.execute("DELETE FROM profile_identity")); !deleted) return deleted;
    }
    auto epoch =
        db_.query_row<std::string, Bytes>("SELECT profile, segment FROM key_epoch WHERE length(segment) > 0 LIMIT 1");
    if (!epoch) return base::failed(epoch);
    if (*epoch) {
        auto& [profile, segment] = **epoch;
        if (auto moved = move_item(key_epoch_item, profile, std::move(segment)); !moved) return moved;
        if (auto emptied = done(db_.execute("UPDATE key_epoch SET segment = X''")); !emptied) return emptied;
    }
    return {};
}

// Returns the stored key under its stored id; device_id is used only when there is no entry and a
// key has to be generated.
Result<auth::DeviceKey> CourierState::device_key(std::string_view device_id) {
    auto stored = read_item(device_key_item);
    if (!stored) return base::failed(stored);
    if (*stored) {
        WipeOnExit wipe{(*stored)->secret};
        return auth::DeviceKey::from_bytes(std::move((*stored)->id), (*stored)->secret);
    }
    auto key = auth::DeviceKey::generate(std::string(device_id));
    auto blob = make_blob(key.device_id(), key.secret());
    WipeOnExit wipe{blob};
    // The key is handed out only after it has been stored. Otherwise the device could use a key
    // that the next start would not find.
    if (auto kept = secrets_->set(device_key_item, blob); !kept) return base::failed(kept);
    return key;
}

Result<std::optional<keys::ProfileIdentity>> CourierState::load_profile_identity() {
    auto stored = read_item(profile_identity_item);
    if (!stored) return base::failed(stored);
    if (!*stored) return std::optional<keys::ProfileIdentity>{};
    WipeOnExit wipe{(*stored)->secret};
    auto identity = keys::ProfileIdentity::from_secret_bytes(std::move((*stored)->id), (*stored)->secret);
    if (!identity) return base::failed(identity);
    return std::optional<keys::ProfileIdentity>(std::move(*identity));
}

Result<void> CourierState::save_profile_identity(const keys::ProfileIdentity& identity) {
    const auto secret = identity.to_secret_bytes();
    auto blob = make_blob(identity.profile_id(), secret.bytes);
    WipeOnExit wipe{blob};
    return secrets_->set(profile_identity_item, blob);
}

// Removes the identity and both epoch entries for whichever profile they belong to, but leaves the
// device key, cursors and roster. The first failure stops it, and calling it again takes up the
// rest.
Result<void> CourierState::clear_identity() {
    for (const auto name : {profile_identity_item, key_epoch_item, key_epochs_item})
        if (auto removed = secrets_->remove(name); !removed) return removed;
    if (auto cleared = done(db_.execute("DELETE FROM profile_identity")); !cleared) return cleared;
    // The epoch number has to go with its key, since load_key_epoch treats a number without a
    // matching key as an error.
    return done(db_.execute("DELETE FROM key_epoch"));
}

Result<std::optional<std::string>> CourierState::home_server() {
    return labelled(db_.query_row<std::string>("SELECT url FROM home_server WHERE id = 1"), "load home server");
}

Result<void> CourierState::save_home_server(std::string_view url) {
    return done(
        db_.execute("INSERT INTO home_server (id, url) VALUES (1, ?1) ON CONFLICT (id) DO UPDATE SET url = ?1", url));
}

// An empty result means no cursor was ever set, which is different from a cursor at 0. SQLite
// integers are signed, so numbers are cast on the way in and back here, which returns the same 64
// bits.
Result<std::optional<std::uint64_t>> CourierState::applied_seq(std::string_view profile, std::string_view channel) {
    auto seq = db_.query_row<std::int64_t>(
        "SELECT applied_seq FROM applied_cursors WHERE profile = ?1 AND channel = ?2", profile, channel);
    if (!seq) return base::failed(seq);
    if (!*seq) return std::optional<std::uint64_t>{};
    return std::optional<std::uint64_t>(static_cast<std::uint64_t>(**seq));
}

Result<void> CourierState::set_applied_seq(std::string_view profile, std::string_view channel, std::uint64_t seq) {
    return done(
        db_.execute("INSERT INTO applied_cursors (profile, channel, applied_seq) VALUES (?1, ?2, ?3) "
                    "ON CONFLICT (profile, channel) DO UPDATE SET applied_seq = ?3",
                    profile, channel, static_cast<std::int64_t>(seq)));
}

Result<std::optional<std::uint64_t>> CourierState::accepted_seq(std::string_view profile, std::string_view channel) {
    auto seq = db_.query_row<std::int64_t>("SELECT seq FROM accepted_seq WHERE profile = ?1 AND channel = ?2", profile,
                                           channel);
    if (!seq) return base::failed(seq);
    if (!*seq) return std::optional<std::uint64_t>{};
    return std::optional<std::uint64_t>(static_cast<std::uint64_t>(**seq));
}

// Moves both cursors in one transaction, so a crash cannot leave one ahead of the other. The
// numbers are written as given, even if lower; the comparison is newer_than_accepted's job and
// belongs before this call. Without a sealed number, the accepted one stays as it was.
Result<void> CourierState::set_accepted(std::string_view profile, std::string_view channel, std::uint64_t applied_seq,
                                        std::optional<std::uint64_t> sealed_seq) {
    auto transaction = db_.begin_immediate();
    if (!transaction) return base::failed(transaction);
    if (sealed_seq)
        if (auto kept = done(db_.execute("INSERT INTO accepted_seq (profile, channel, seq) VALUES (?1, ?2, ?3) "
                                         "ON CONFLICT (profile, channel) DO UPDATE SET seq = ?3",
                                         profile, channel, static_cast<std::int64_t>(*sealed_seq)));
            !kept)
            return kept;
    // Runs on the same connection, so this write is part of the open transaction.
    if (auto set = set_applied_seq(profile, channel, applied_seq); !set) return set;
    return transaction->commit();
}

// The first call for a profile and channel returns 1 and the next returns 2. The number is used up
// as soon as it is returned, so a publish that then fails leaves a gap.
Result<std::uint64_t> CourierState::next_publish_seq(std::string_view profile, std::string_view channel) {
    // One statement: two connections can never be handed the same number.
    auto seq = db_.query_row<std::int64_t>(
        "INSERT INTO publish_seq (profile, channel, seq) VALUES (?1, ?2, 1) "
        "ON CONFLICT (profile, channel) DO UPDATE SET seq = seq + 1 RETURNING seq",
        profile, channel);
    if (!seq) return base::failed(seq);
    if (!*seq) return base::fail(ErrorKind::database, "no publish sequence was returned");
    return static_cast<std::uint64_t>(**seq);
}

Result<std::optional<std::string>> CourierState::published_mark(std::string_view profile, std::string_view channel) {
    return labelled(db_.query_row<std::string>("SELECT mark FROM published_mark WHERE profile = ?1 AND channel = ?2",
                                               profile, channel),
                    "load published mark");
}

Result<void> CourierState::set_published_mark(std::string_view profile, std::string_view channel,
                                              std::string_view mark) {
    return done(
        db_.execute("INSERT INTO published_mark (profile, channel, mark) VALUES (?1, ?2, ?3) "
                    "ON CONFLICT (profile, channel) DO UPDATE SET mark = ?3",
                    profile, channel, mark));
}

Result<std::optional<identity::roster::Roster>> CourierState::load_roster(std::string_view profile) {
    auto json =
        labelled(db_.query_row<std::string>("SELECT json FROM roster_doc WHERE profile = ?1", profile), "load roster");
    if (!json) return base::failed(json);
    if (!*json) return std::optional<identity::roster::Roster>{};
    // A stored roster that cannot be read is reported as a failure, so the caller does not mistake
    // it for a profile that has none.
    auto roster = identity::roster::read_roster(**json);
    if (!roster) return base::failed(roster);
    return std::optional<identity::roster::Roster>(std::move(*roster));
}

Result<void> CourierState::save_roster(std::string_view profile, const identity::roster::Roster& roster) {
    return done(db_.execute(
        "INSERT INTO roster_doc (profile, json) VALUES (?1, ?2) ON CONFLICT (profile) DO UPDATE SET json = ?2", profile,
        identity::roster::write_roster(roster)));
}

Result<std::optional<KeyEpoch>> CourierState::load_key_epoch(std::string_view profile) {
    auto epoch = db_.query_row<std::int64_t>("SELECT epoch FROM key_epoch WHERE profile = ?1", profile);
    if (!epoch) return base::failed(epoch);
    if (!*epoch) return std::optional<KeyEpoch>{};
    auto stored = read_item(key_epoch_item);
    if (!stored) return base::failed(stored);
    // The store has a single current entry for all profiles, so it may belong to another one,
    // whose key must not be returned under this profile's epoch.
    if (!*stored || (*stored)->id != profile) return base::fail(ErrorKind::invalid_input, "segment must be 32 bytes");
    WipeOnExit wipe{(*stored)->secret};
    auto key = segment_key_of((*stored)->secret);
    if (!key) return base::failed(key);
    return std::optional<KeyEpoch>(KeyEpoch{static_cast<std::uint64_t>(**epoch), std::move(*key)});
}

// Copies the current key into the older-keys entry before save_key_epoch overwrites it, so that
// epoch_key can still find it. Does nothing when there is no current epoch or no usable key of
// this profile.
Result<void> CourierState::keep_older_epoch(std::string_view profile, std::uint64_t new_epoch) {
    auto epoch = db_.query_row<std::int64_t>("SELECT epoch FROM key_epoch WHERE profile = ?1", profile);
    if (!epoch) return base::failed(epoch);
    // Saving the same epoch again replaces its key in place, so there is no older key to keep.
    if (!*epoch || static_cast<std::uint64_t>(**epoch) == new_epoch) return {};
    auto current = read_item(key_epoch_item);
    if (!current) return base::failed(current);
    if (!*current || (*current)->id != profile || (*current)->secret.size() != keys::key_size) return {};
    WipeOnExit wipe_current{(*current)->secret};
    auto older = read_item(key_epochs_item);
    if (!older) return base::failed(older);
    Bytes pairs;
    WipeOnExit wipe_pairs{pairs};
    // Another profile's keys are of no use once this one's are kept.
    if (*older && (*older)->id == profile) {
        pairs = std::move((*older)->secret);
        // Cuts off a partial last entry, because appending after it would put every later entry
        // out of step. With 40-byte entries, 85 bytes become 80.
        pairs.resize(pairs.size() - pairs.size() % epoch_entry_bytes);
    }
    const auto old_epoch = static_cast<std::uint64_t>(**epoch);
    // An epoch already in the list gets its key overwritten, since find_epoch stops at the first
    // match and would not reach a second entry.
    if (const auto at = find_epoch(pairs, old_epoch))
        std::ranges::copy((*current)->secret, pairs.begin() + static_cast<std::ptrdiff_t>(*at));
    else
        append_epoch(pairs, old_epoch, (*current)->secret);
    auto blob = make_blob(profile, pairs);
    WipeOnExit wipe_blob{blob};
    return secrets_->set(key_epochs_item, blob);
}

Result<void> CourierState::save_key_epoch(std::string_view profile, std::uint64_t epoch, keys::Key segment_key) {
    // Must come first: the set below replaces the only entry that holds the current key. If
    // keeping it fails, nothing has been overwritten yet.
    if (auto kept = keep_older_epoch(profile, epoch); !kept) return kept;
    auto blob = make_blob(profile, segment_key);
    WipeOnExit wipe{blob};
    if (auto stored = secrets_->set(key_epoch_item, blob); !stored) return stored;
    return done(
        db_.execute("INSERT INTO key_epoch (profile, epoch, segment) VALUES (?1, ?2, X'') "
                    "ON CONFLICT (profile) DO UPDATE SET epoch = ?2, segment = X''",
                    profile, static_cast<std::int64_t>(epoch)));
}

// Looks at the current epoch first and then through the kept older ones. An epoch found in neither
// gives an empty result, not a failure.
Result<std::optional<keys::Secret<keys::key_size>>> CourierState::epoch_key(std::string_view profile,
                                                                            std::uint64_t epoch) {
    using Found = std::optional<keys::Secret<keys::key_size>>;
    auto current = load_key_epoch(profile);
    if (!current) return base::failed(current);
    if (*current && (*current)->epoch == epoch) return Found(std::move((*current)->segment_key));
    auto older = read_item(key_epochs_item);
    if (!older) return base::failed(older);
    if (!*older || (*older)->id != profile) return Found{};
    WipeOnExit wipe{(*older)->secret};
    const auto at = find_epoch((*older)->secret, epoch);
    if (!at) return Found{};
    auto key = segment_key_of(std::span((*older)->secret).subspan(*at, keys::key_size));
    if (!key) return base::failed(key);
    return Found(std::move(*key));
}

Result<void> CourierState::save_pending_membership(std::string_view profile, std::string_view doc) {
    return done(db_.execute(
        "INSERT INTO pending_membership (profile, doc) VALUES (?1, ?2) ON CONFLICT (profile) DO UPDATE SET doc = ?2",
        profile, doc));
}

Result<std::optional<std::string>> CourierState::pending_membership(std::string_view profile) {
    return db_.query_row<std::string>("SELECT doc FROM pending_membership WHERE profile = ?1", profile);
}

// Matches the text as well as the profile. If A was sent and B was saved meanwhile, dropping A
// deletes no row, and B stays pending.
Result<void> CourierState::drop_pending_membership(std::string_view profile, std::string_view sent) {
    return done(db_.execute("DELETE FROM pending_membership WHERE profile = ?1 AND doc = ?2", profile, sent));
}

// The row's presence is the whole flag, so setting it twice is harmless.
Result<void> CourierState::save_unfinished_unlink(std::string_view profile) {
    return done(db_.execute("INSERT OR IGNORE INTO unfinished_unlink (profile) VALUES (?1)", profile));
}

Result<bool> CourierState::unfinished_unlink(std::string_view profile) {
    auto found = db_.query_row<std::int64_t>("SELECT 1 FROM unfinished_unlink WHERE profile = ?1", profile);
    if (!found) return base::failed(found);
    return found->has_value();
}

// Reads and clears the flag in one DELETE, so of two callers only one gets true. unfinished_unlink
// looks without clearing.
Result<bool> CourierState::take_unfinished_unlink(std::string_view profile) {
    auto deleted = db_.execute("DELETE FROM unfinished_unlink WHERE profile = ?1", profile);
    if (!deleted) return base::failed(deleted);
    return *deleted > 0;
}

}  // namespace tamsel::state
