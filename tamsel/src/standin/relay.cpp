/*
 * Keeps the relay's state in one SQLite database and answers requests with an HTTP status and a
 * body. A device registers a key, then a membership document pins the profile's root key and
 * replaces its member list. Publish, pull and wait all pass through admit, which checks signature,
 * revocation and membership in that order. A publish moves the channel's head and the profile's
 * event counter in one transaction; a waiting caller watches that counter through event and then
 * fetches the heads with events. Enrolment channels are short-lived: they go once read or once
 * their lifetime runs out.
 */
#include "tamsel/standin/relay.hpp"

#include <charconv>

#include "base/encoding.hpp"
#include "base/log.hpp"
#include "tamsel/auth.hpp"
#include "tamsel/identity/roster.hpp"
#include "tamsel/types.hpp"

namespace tamsel::standin {
namespace {

using base::Result;
namespace roster = identity::roster;

constexpr const char* log_target = "tamsel::standin";

// A publish can create a profile row before a membership document arrives, hence the nullable
// root_pubkey and version. No statement here deletes from registered or revoked, while members is
// rebuilt by each accepted document.
constexpr const char* schema = R"(
CREATE TABLE IF NOT EXISTS profiles (
    profile TEXT PRIMARY KEY, root_pubkey TEXT, version INTEGER, event INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS registered (
    profile TEXT NOT NULL, device_id TEXT NOT NULL, pubkey TEXT NOT NULL, PRIMARY KEY (profile, device_id));
CREATE TABLE IF NOT EXISTS members (
    profile TEXT NOT NULL, device_id TEXT NOT NULL, pubkey TEXT NOT NULL, PRIMARY KEY (profile, device_id));
CREATE TABLE IF NOT EXISTS revoked (profile TEXT NOT NULL, pubkey TEXT NOT NULL, PRIMARY KEY (profile, pubkey));
CREATE TABLE IF NOT EXISTS channels (
    profile TEXT NOT NULL, channel TEXT NOT NULL, head_seq INTEGER NOT NULL, PRIMARY KEY (profile, channel));
CREATE TABLE IF NOT EXISTS segments (
    profile TEXT NOT NULL, channel TEXT NOT NULL, seq INTEGER NOT NULL, payload_b64 TEXT NOT NULL,
    published_at INTEGER NOT NULL, PRIMARY KEY (profile, channel, seq));
)";

Answer says(int status, std::string text) { return Answer{status, std::move(text)}; }

// The database's message goes to the log, and the client gets a fixed text instead.
Answer failed_inside(const base::Error& error) {
    base::log::warn(log_target, "a request failed inside: {}", error.message);
    return says(500, "the relay failed inside");
}

bool is_enrolment(std::string_view channel) { return channel.starts_with("enroll."); }

// The whole text must be a decimal number: "1700" parses, while "1700x", "+5", " 5" and an empty
// string give nullopt, since from_chars skips neither a plus sign nor spaces.
std::optional<std::int64_t> parse_ts(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// The registered key of the device, when the signature holds.
std::optional<std::string> checked_key(base::sqlite::Connection& db, std::string_view profile,
                                       const Signature& signature, std::string_view path, std::string_view body,
                                       std::int64_t now, std::chrono::seconds window, Result<void>& failure) {
    // Two kinds of nullopt leave this function. With failure set, the database broke and admit
    // answers 500; with failure untouched, the request is refused and admit answers 401 without
    // saying which check it missed.
    if (!types::is_device_id(signature.device_id)) return std::nullopt;
    const auto ts = parse_ts(signature.ts);
    // Both ends of the window count. With now 1000 and a window of 300 seconds, 700 to 1300 pass,
    // while 699 and 1301 are refused.
    if (!ts || *ts < now - window.count() || *ts > now + window.count()) return std::nullopt;
    auto pubkey = db.query_row<std::string>("SELECT pubkey FROM registered WHERE profile = ?1 AND device_id = ?2",
                                            profile, signature.device_id);
    if (!pubkey) {
        failure = base::failed(pubkey);
        return std::nullopt;
    }
    if (!*pubkey) return std::nullopt;
    const auto key = base::from_base64(**pubkey);
    // The span below has a fixed extent, so a shorter key would let it reach past the buffer; the
    // size has to be tested first.
    if (!key || key->size() != auth::public_key_size) return std::nullopt;
    if (!auth::verify(std::span<const std::uint8_t, auth::public_key_size>(key->data(), auth::public_key_size),
                      signature.sig, path, body, *ts))
        return std::nullopt;
    return std::move(**pubkey);
}

// A failed query and a missing row both give false, so code that must answer 500 has to test the
// Result itself.
template <class T>
bool exists(Result<std::optional<T>>& row) {
    return row && row->has_value();
}

}  // namespace

// A Relay is returned only after WAL and the tables are in place. The busy timeout lets a
// statement wait up to five seconds for another connection's lock before it fails.
Result<Relay> Relay::open(const std::filesystem::path& database, RelayOptions options) {
    auto db = base::sqlite::Connection::open(database, {.busy_timeout = std::chrono::milliseconds(5000)});
    if (!db) return base::failed(db);
    if (auto wal = base::sqlite::ensure_wal(*db); !wal) return base::failed(wal);
    if (auto made = db->execute_batch(schema); !made) return base::failed(made);
    return Relay(std::move(*db), options);
}

// The first key registered for a device id holds. Sending the same key again answers 200 and
// changes nothing, so a client may retry; another key gets 409. The comparison is on the Base64
// text as stored.
Answer Relay::register_device(std::string_view profile, std::string_view body) {
    auto asked = types::read_register(body);
    if (!asked) return says(400, asked.error().message);
    if (!types::is_device_id(asked->device_id)) return says(400, "device_id is not 32 lower-case hex digits");
    const auto key = base::from_base64(asked->pubkey_b64);
    if (!key || key->size() != auth::public_key_size) return says(400, "pubkey_b64 is not a 32-byte key");
    auto held = db_.query_row<std::string>("SELECT pubkey FROM registered WHERE profile = ?1 AND device_id = ?2",
                                           profile, asked->device_id);
    if (!held) return failed_inside(held.error());
    if (*held) {
        if (**held != asked->pubkey_b64) return says(409, "this device id is registered with another key");
        return says(200, "");
    }
    auto added = db_.execute("INSERT INTO registered (profile, device_id, pubkey) VALUES (?1, ?2, ?3)", profile,
                             asked->device_id, asked->pubkey_b64);
    if (!added) return failed_inside(added.error());
    return says(200, "");
}

// Works in three stages: check the document by itself, compare it with the pinned root key and
// version, then replace the member list. Nothing is written until the first two have passed.
Answer Relay::put_membership(std::string_view profile, std::string_view body) {
    auto doc = roster::read_membership(body);
    if (!doc) return says(400, doc.error().message);
    // Without this test, a valid document of one profile could overwrite the members of another.
    if (doc->profile_id != profile) return says(400, "the document is for another profile");
    roster::Roster as_roster{doc->profile_id, doc->root_pubkey_b64, doc->version, {}, doc->revocations};
    for (const auto& device : doc->devices)
        as_roster.devices.push_back({device.device_id, "", "", device.pubkey_b64, device.enrolled_at, device.sig_b64});
    if (auto verified = as_roster.verify(); !verified) return says(409, verified.error().message);

    // Both columns are read as optionals because a publish may have left them NULL. Such a row
    // counts as unpinned, so the next document that verifies sets the root key.
    auto pinned = db_.query_row<std::optional<std::string>, std::optional<std::int64_t>>(
        "SELECT root_pubkey, version FROM profiles WHERE profile = ?1", profile);
    if (!pinned) return failed_inside(pinned.error());
    if (*pinned && std::get<0>(**pinned)) {
        if (*std::get<0>(**pinned) != doc->root_pubkey_b64) return says(409, "the document names another root key");
        // Versions must rise: with 3 held, 2 and 3 are refused and 4 or 7 is taken. An old
        // document therefore cannot bring a removed device back.
        if (doc->version <= static_cast<std::uint64_t>(std::get<1>(**pinned).value_or(0)))
            return says(409, "the document is not newer than the one held");
    }

    auto transaction = db_.begin_immediate();
    if (!transaction) return failed_inside(transaction.error());
    // Every failing statement returns through this lambda to one place that answers 500. The
    // commit comes last and its failure takes the same way, so a 200 means the document was
    // committed.
    const auto run = [&]() -> Result<void> {
        if (auto pin = db_.execute(
                "INSERT INTO profiles (profile, root_pubkey, version) VALUES (?1, ?2, ?3) ON CONFLICT (profile) "
                "DO UPDATE SET root_pubkey = ?2, version = ?3",
                profile, doc->root_pubkey_b64, static_cast<std::int64_t>(doc->version));
            !pin)
            return base::failed(pin);
        // Members are replaced, not merged: a device left out of the new document loses its place
        // even without a revocation.
        if (auto cleared = db_.execute("DELETE FROM members WHERE profile = ?1", profile); !cleared)
            return base::failed(cleared);
        for (const auto* device : as_roster.active_devices())
            if (auto added = db_.execute("INSERT INTO members (profile, device_id, pubkey) VALUES (?1, ?2, ?3)",
                                         profile, device->device_id, device->pubkey_b64);
                !added)
                return base::failed(added);
        // A key enrolled before its device's revocation stays refused, whatever later documents say.
        for (const auto& device : doc->devices)
            for (const auto& revocation : doc->revocations)
                if (revocation.device_id == device.device_id && revocation.revoked_at >= device.enrolled_at)
                    if (auto added = db_.execute("INSERT OR IGNORE INTO revoked (profile, pubkey) VALUES (?1, ?2)",
                                                 profile, device.pubkey_b64);
                        !added)
                        return base::failed(added);
        return transaction->commit();
    };
    if (auto stored = run(); !stored) return failed_inside(stored.error());
    return says(200, "");
}

// Gives nullopt when the request may go on and an Answer when it must stop. Revocation is tested
// before the founding and membership checks, because either of those can end the method by
// admitting the key.
std::optional<Answer> Relay::admit(std::string_view profile, std::string_view channel, Use use, std::string_view path,
                                   const Signature& signature, std::string_view body, std::int64_t now) {
    Result<void> failure;
    const auto pubkey = checked_key(db_, profile, signature, path, body, now, options_.signature_window, failure);
    if (!failure) return failed_inside(failure.error());
    if (!pubkey) return says(401, "the request is not signed by a registered key within the time window");
    // Pulling the roster stays open to revoked keys and to non-members; publishing to it does not.
    const bool reads_roster = use == Use::pull && channel == "roster";
    auto revoked =
        db_.query_row<std::int64_t>("SELECT 1 FROM revoked WHERE profile = ?1 AND pubkey = ?2", profile, *pubkey);
    if (!revoked) return failed_inside(revoked.error());
    // put_membership records a key as revoked when revoked_at is at or after enrolled_at: enrolled
    // at 100 and revoked at 100 or 150 counts, enrolled at 200 and revoked at 150 does not.
    if (*revoked && !reads_roster) return says(403, "this device was removed from the profile");
    auto founded =
        db_.query_row<std::int64_t>("SELECT 1 FROM profiles WHERE profile = ?1 AND root_pubkey IS NOT NULL", profile);
    if (!founded) return failed_inside(founded.error());
    // Before a root key is pinned there is no member list to check against, so a registered key is
    // enough.
    if (!*founded) return std::nullopt;
    // Id and key must match together: a device listed with one key but signing with another is not
    // a member.
    auto member =
        db_.query_row<std::int64_t>("SELECT 1 FROM members WHERE profile = ?1 AND device_id = ?2 AND pubkey = ?3",
                                    profile, signature.device_id, *pubkey);
    if (!member) return failed_inside(member.error());
    if (*member) return std::nullopt;
    // A device still waiting to join is not a member yet, so it may pull the roster and enrolment
    // channels, but not publish or wait.
    if (use == Use::pull && (reads_roster || is_enrolment(channel))) return std::nullopt;
    return says(403, "this device is not a member of the profile");
}

// No timer runs this. Pull and events call it before they read, so expired offers stay stored
// until the profile's next such request.
Result<void> Relay::sweep_enrolments(std::string_view profile, std::int64_t now) {
    // With now 1000 and a lifetime of 600 seconds, oldest is 400: a segment published at 400 goes,
    // one from 401 stays.
    const std::int64_t oldest = now - options_.enroll_lifetime.count();
    auto gone = db_.execute(
        "DELETE FROM segments WHERE profile = ?1 AND channel LIKE 'enroll.%' AND published_at <= ?2", profile, oldest);
    if (!gone) return base::failed(gone);
    // Has to follow the first delete, which is what empties the channels. Once the head row is
    // gone, a new publish there may start from any seq.
    auto emptied = db_.execute(
        "DELETE FROM channels WHERE profile = ?1 AND channel LIKE 'enroll.%' AND NOT EXISTS (SELECT 1 FROM segments "
        "s WHERE s.profile = channels.profile AND s.channel = channels.channel)",
        profile);
    if (!emptied) return base::failed(emptied);
    return {};
}

Answer Relay::publish(std::string_view profile, std::string_view channel, std::string_view path,
                      const Signature& signature, std::string_view body, std::int64_t now) {
    if (auto refused = admit(profile, channel, Use::publish, path, signature, body, now)) return *refused;
    auto asked = types::read_publish(body);
    if (!asked) return says(400, asked.error().message);
    if (!base::from_base64(asked->payload_b64)) return says(400, "payload_b64 is not Base64");
    // SQLite integers are signed 64-bit; a larger seq would turn negative in the cast below.
    if (asked->seq > static_cast<std::uint64_t>(INT64_MAX)) return says(400, "seq is out of range");
    const auto seq = static_cast<std::int64_t>(asked->seq);

    // The immediate transaction takes the write lock before the head is read, so no other
    // connection can move the head between the check and the insert.
    auto transaction = db_.begin_immediate();
    if (!transaction) return failed_inside(transaction.error());
    auto head = db_.query_row<std::int64_t>("SELECT head_seq FROM channels WHERE profile = ?1 AND channel = ?2",
                                            profile, channel);
    if (!head) return failed_inside(head.error());
    // Gaps are allowed: with head 5, seq 5 is refused and 6 or 9 is taken. A channel without a
    // head row takes any seq. Repeating a publish that was already stored gives 409.
    if (*head && seq <= **head) return says(409, "seq is not above the channel's head");
    const auto run = [&]() -> Result<void> {
        if (auto added = db_.execute(
                "INSERT INTO segments (profile, channel, seq, payload_b64, published_at) VALUES (?1, ?2, ?3, ?4, ?5)",
                profile, channel, seq, asked->payload_b64, now);
            !added)
            return base::failed(added);
        // The strict comparison spares the segment just inserted: a compact publish of seq 9
        // removes 8 and below.
        if (asked->retention == types::Retention::compact)
            if (auto older = db_.execute("DELETE FROM segments WHERE profile = ?1 AND channel = ?2 AND seq < ?3",
                                         profile, channel, seq);
                !older)
                return base::failed(older);
        if (auto moved = db_.execute("INSERT INTO channels (profile, channel, head_seq) VALUES (?1, ?2, ?3) "
                                     "ON CONFLICT (profile, channel) DO UPDATE SET head_seq = ?3",
                                     profile, channel, seq);
            !moved)
            return base::failed(moved);
        // Counts once per publish in any channel of the profile. A new row starts at 1 with no
        // root key, so admit still treats the profile as unfounded; the conflict branch leaves
        // root key and version alone.
        if (auto counted = db_.execute("INSERT INTO profiles (profile, event) VALUES (?1, 1) "
                                       "ON CONFLICT (profile) DO UPDATE SET event = event + 1",
                                       profile);
            !counted)
            return base::failed(counted);
        return transaction->commit();
    };
    if (auto stored = run(); !stored) return failed_inside(stored.error());
    return says(200, "");
}

Answer Relay::pull(std::string_view profile, std::string_view channel, std::string_view path,
                   const Signature& signature, std::uint64_t after_seq, std::int64_t now) {
    if (auto refused = admit(profile, channel, Use::pull, path, signature, "", now)) return *refused;
    if (auto swept = sweep_enrolments(profile, now); !swept) return failed_inside(swept.error());
    types::PullResponse response;
    // Clamping keeps a huge after_seq from wrapping to a negative number, which would return the
    // whole channel. At INT64_MAX no seq is greater, so the list comes back empty.
    const auto after = static_cast<std::int64_t>(std::min<std::uint64_t>(after_seq, INT64_MAX));
    auto walked = db_.for_each(
        "SELECT seq, payload_b64, published_at FROM segments WHERE profile = ?1 AND channel = ?2 AND seq > ?3 "
        "ORDER BY seq",
        [&](const base::sqlite::Statement& row) -> Result<void> {
            auto values = row.row<std::int64_t, std::string, std::int64_t>();
            if (!values) return base::failed(values);
            auto& [seq, payload, published_at] = *values;
            response.segments.push_back(
                {std::string(channel), static_cast<std::uint64_t>(seq), std::move(payload), published_at});
            return {};
        },
        profile, channel, after);
    if (!walked) return failed_inside(walked.error());
    // An offer carries the profile's secret: it is read once, then gone.
    if (is_enrolment(channel) && !response.segments.empty()) {
        // An empty pull deletes nothing, so a device may poll until the offer arrives. The head
        // row goes too, so events stops listing the channel.
        auto gone = db_.execute("DELETE FROM segments WHERE profile = ?1 AND channel = ?2", profile, channel);
        if (!gone) return failed_inside(gone.error());
        auto head = db_.execute("DELETE FROM channels WHERE profile = ?1 AND channel = ?2", profile, channel);
        if (!head) return failed_inside(head.error());
    }
    return says(200, types::write_pull_response(response));
}

// The empty channel name matches neither the roster nor the enrolment exception, so in a founded
// profile a waiter must be a member.
std::optional<Answer> Relay::admit_wait(std::string_view profile, std::string_view path, const Signature& signature,
                                        std::int64_t now) {
    return admit(profile, "", Use::wait, path, signature, "", now);
}

// A missing profile and a failed query both read as 0, which a waiter takes as nothing new, since
// the first publish already brings the counter to 1.
std::uint64_t Relay::event(std::string_view profile) {
    auto event = db_.query_row<std::int64_t>("SELECT event FROM profiles WHERE profile = ?1", profile);
    if (!exists(event)) return 0;
    return static_cast<std::uint64_t>(**event);
}

// Checks no signature itself; the caller must have passed admit_wait first.
Answer Relay::events(std::string_view profile, std::int64_t now) {
    if (auto swept = sweep_enrolments(profile, now); !swept) return failed_inside(swept.error());
    // The counter is read before the heads. If another connection publishes in between, the client
    // holds the lower number and its next wait returns at once, so no publish is missed.
    types::WaitResponse response{.event = event(profile), .heads = {}};
    auto walked = db_.for_each(
        "SELECT channel, head_seq FROM channels WHERE profile = ?1 ORDER BY channel",
        [&](const base::sqlite::Statement& row) -> Result<void> {
            auto values = row.row<std::string, std::int64_t>();
            if (!values) return base::failed(values);
            response.heads.push_back(
                {std::move(std::get<0>(*values)), static_cast<std::uint64_t>(std::get<1>(*values))});
            return {};
        },
        profile);
    if (!walked) return failed_inside(walked.error());
    return says(200, types::write_wait_response(response));
}

}  // namespace tamsel::standin
