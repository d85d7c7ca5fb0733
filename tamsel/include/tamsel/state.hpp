#pragma once
// What one device remembers of its sync group between runs, in courier.db:
// applied cursors, publish sequences, the relay's address, the current key
// epoch, the accepted roster, a queued membership document, the mark of what
// was last published per channel and, per channel, the publisher's own
// sequence number sealed in the newest snapshot applied from it. The secrets
// (this device's key, the profile identity, the epochs' segment keys) live in
// a SecretStore, never in the file; an older file that still holds them is
// emptied into the store at open, each row deleted only once its secret is
// stored, so an interrupted move is repeated at the next open.
//
// Items in the store are blobs: an id as UTF-8, one zero byte, then the
// secret. "tamsel.key_epoch" holds the current epoch's key; a key about to be
// replaced is first added to "tamsel.key_epochs" (profile id, zero byte, then
// pairs of an 8-byte big-endian epoch and its 32-byte key), so segments
// sealed under an older epoch can still be opened.
//
// One thread uses a state at a time; several states may hold the same file,
// each waiting up to 5 s for another's lock.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "tamsel/auth.hpp"
#include "tamsel/identity/keys.hpp"
#include "tamsel/identity/roster.hpp"

namespace tamsel::state {

inline constexpr std::string_view device_key_item = "tamsel.device_key";
inline constexpr std::string_view profile_identity_item = "tamsel.profile_identity";
inline constexpr std::string_view key_epoch_item = "tamsel.key_epoch";
inline constexpr std::string_view key_epochs_item = "tamsel.key_epochs";

class SecretStore {
public:
    virtual ~SecretStore() = default;
    // Nothing when there is no such item.
    virtual base::Result<std::optional<std::vector<std::uint8_t>>> get(std::string_view name) = 0;
    // Stores or replaces the item.
    virtual base::Result<void> set(std::string_view name, std::span<const std::uint8_t> value) = 0;
    // The store's delete; an absent item is no error.
    virtual base::Result<void> remove(std::string_view name) = 0;
};

struct Blob {
    std::string id;
    std::vector<std::uint8_t> secret;
};

// Id, zero byte, secret.
std::vector<std::uint8_t> make_blob(std::string_view id, std::span<const std::uint8_t> secret);
// At the first zero byte: "malformed keychain entry" without one; the id must be UTF-8.
base::Result<Blob> split_blob(std::span<const std::uint8_t> blob);

struct KeyEpoch {
    std::uint64_t epoch = 0;
    identity::keys::Secret<identity::keys::key_size> segment_key;
};

// Whether a snapshot whose seal holds the publisher's sequence number
// `sealed` (none: sealed by a build that put none in) may be applied after
// `accepted`, the newest number applied from that publisher. The relay
// numbers segments as it likes, so only the sealed number can show a replay:
// it must grow, and a snapshot without one is taken only while nothing
// numbered was.
bool newer_than_accepted(std::optional<std::uint64_t> accepted, std::optional<std::uint64_t> sealed);

class CourierState {
public:
    // "open courier state db: <cause>" when the file cannot be opened.
    static base::Result<CourierState> open_with_secrets(const std::filesystem::path& path,
                                                        std::unique_ptr<SecretStore> secrets);

    // This device's relay key, made and stored on first need; the stored id
    // wins over `device_id`.
    base::Result<auth::DeviceKey> device_key(std::string_view device_id);

    base::Result<std::optional<identity::keys::ProfileIdentity>> load_profile_identity();
    base::Result<void> save_profile_identity(const identity::keys::ProfileIdentity& identity);
    // The identity and every epoch key, store items first; the device key,
    // cursors, sequences, marks, rosters and a queued document stay.
    base::Result<void> clear_identity();

    base::Result<std::optional<std::string>> home_server();
    base::Result<void> save_home_server(std::string_view url);

    base::Result<std::optional<std::uint64_t>> applied_seq(std::string_view profile, std::string_view channel);
    base::Result<void> set_applied_seq(std::string_view profile, std::string_view channel, std::uint64_t seq);
    // The sealed sequence number last accepted from the channel's publisher.
    base::Result<std::optional<std::uint64_t>> accepted_seq(std::string_view profile, std::string_view channel);
    // The applied cursor and, when the snapshot carried one, its sealed
    // number, in one transaction.
    base::Result<void> set_accepted(std::string_view profile, std::string_view channel, std::uint64_t applied_seq,
                                    std::optional<std::uint64_t> sealed_seq);
    // 1 for a new channel, then one more each call, across connections too.
    base::Result<std::uint64_t> next_publish_seq(std::string_view profile, std::string_view channel);

    base::Result<std::optional<std::string>> published_mark(std::string_view profile, std::string_view channel);
    base::Result<void> set_published_mark(std::string_view profile, std::string_view channel, std::string_view mark);

    base::Result<std::optional<identity::roster::Roster>> load_roster(std::string_view profile);
    base::Result<void> save_roster(std::string_view profile, const identity::roster::Roster& roster);

    base::Result<std::optional<KeyEpoch>> load_key_epoch(std::string_view profile);
    base::Result<void> save_key_epoch(std::string_view profile, std::uint64_t epoch, identity::keys::Key segment_key);
    // The key of any epoch this device has held for the profile.
    base::Result<std::optional<identity::keys::Secret<identity::keys::key_size>>> epoch_key(std::string_view profile,
                                                                                            std::uint64_t epoch);

    // The membership the relay has yet to be sent. It stays queued until it is
    // sent: dropping it names the document sent, so one queued meanwhile stays.
    base::Result<void> save_pending_membership(std::string_view profile, std::string_view doc);
    base::Result<std::optional<std::string>> pending_membership(std::string_view profile);
    base::Result<void> drop_pending_membership(std::string_view profile, std::string_view sent);

    // An unlink the relay was not fully told of: the sealed roster or the new
    // key epoch for the devices left is still to be published. It is taken
    // only once that is done, so a stop midway leaves it to the next try.
    base::Result<void> save_unfinished_unlink(std::string_view profile);
    base::Result<bool> unfinished_unlink(std::string_view profile);
    base::Result<bool> take_unfinished_unlink(std::string_view profile);

    base::sqlite::Connection& connection() { return db_; }

private:
    CourierState(base::sqlite::Connection db, std::unique_ptr<SecretStore> secrets)
        : db_(std::move(db)), secrets_(std::move(secrets)) {}
    base::Result<void> migrate_secrets();
    base::Result<std::optional<Blob>> read_item(std::string_view name);
    base::Result<void> keep_older_epoch(std::string_view profile, std::uint64_t new_epoch);

    base::sqlite::Connection db_;
    std::unique_ptr<SecretStore> secrets_;
};

}  // namespace tamsel::state
