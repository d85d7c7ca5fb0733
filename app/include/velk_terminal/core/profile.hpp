#pragma once
// Local profiles: Ed25519 identities the person makes on this machine, at most
// one active. Rows live in velk.db's user_profiles; every secret key lives in
// the keychain (service "velk-profile", account the pubkey) and the row keeps
// only the marker. Keys that older releases left in their rows are moved into
// the keychain once per process.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "platform/secret_store.hpp"

namespace velk_terminal::profile {

namespace store {

// One row of user_profiles.
struct ProfileRecord {
    std::string pubkey;      // 64 lower-case hex digits
    std::string secret_key;  // the keychain marker, or an older release's key in hex
    std::optional<std::string> display_name;
    std::optional<std::string> email;
    std::optional<std::string> phone;
    std::string avatar_seed;  // the pubkey at creation
    std::int64_t created_at = 0;
    std::optional<std::int64_t> last_used_at;

    bool operator==(const ProfileRecord&) const = default;
};

// The rows over a borrowed connection; errors are the database's own.
class ProfileStore {
public:
    explicit ProfileStore(base::sqlite::Connection& connection) : connection_(connection) {}

    base::Result<std::optional<ProfileRecord>> get(std::string_view pubkey);
    // Most recently used first, never-used ones after; ties newest first.
    base::Result<std::vector<ProfileRecord>> list();
    base::Result<std::optional<std::string>> get_active_pubkey();
    // Clears the active row and sets this one in one transaction; an unknown
    // pubkey changes nothing and fails.
    base::Result<void> set_active(std::string_view pubkey);
    base::Result<void> touch_last_used(std::string_view pubkey);

    // A new inactive row whose key is in the keychain.
    base::Result<void> insert(std::string_view pubkey, const std::optional<std::string>& display_name);
    // Replaces all three; an unknown pubkey fails.
    base::Result<void> update_details(std::string_view pubkey, const std::optional<std::string>& display_name,
                                      const std::optional<std::string>& email,
                                      const std::optional<std::string>& phone);
    base::Result<void> remove(std::string_view pubkey);

private:
    base::sqlite::Connection& connection_;
};

}  // namespace store

namespace keystore {

inline constexpr std::string_view keychain_service = "velk-profile";

using Secret = std::array<std::uint8_t, 32>;

// Where profile secret keys are kept, by pubkey.
class KeyVault {
public:
    virtual ~KeyVault() = default;
    virtual base::Result<void> put(std::string_view pubkey, const Secret& secret) = 0;
    // None when nothing is kept under the pubkey.
    virtual base::Result<std::optional<Secret>> get(std::string_view pubkey) = 0;
    // Nothing kept is no error.
    virtual base::Result<void> remove(std::string_view pubkey) = 0;
};

// The keychain's items: the password is the secret in lower-case hex.
class Keychain final : public KeyVault {
public:
    explicit Keychain(platform::SecretStore& secrets) : secrets_(secrets) {}

    base::Result<void> put(std::string_view pubkey, const Secret& secret) override;
    base::Result<std::optional<Secret>> get(std::string_view pubkey) override;
    base::Result<void> remove(std::string_view pubkey) override;

private:
    platform::SecretStore& secrets_;
};

struct Wrapped {
    std::size_t moved = 0;
    std::vector<std::pair<std::string, std::string>> kept;  // (pubkey, reason) of rows left as they were
};

// Trimmed hex of exactly 32 bytes, else none.
std::optional<Secret> secret_from_hex(std::string_view text);
// Whether the secret's Ed25519 public key, in lower-case hex, is `pubkey`.
bool belongs(const Secret& secret, std::string_view pubkey);
// Moves keys found in rows into the vault, each only once the vault gives it
// back; a row is marked only after that.
base::Result<Wrapped> wrap_plain(base::sqlite::Connection& connection, KeyVault& vault);

}  // namespace keystore

namespace avatar {

// A 5 x 5 mirrored identicon drawn from the first four bytes of a hex seed.
std::string identicon_svg(std::string_view seed);
// "#rrggbb" of a hue in degrees, saturation and lightness in 0..1, in 32-bit floats.
std::string hsl_to_hex(float hue, float saturation, float lightness);

}  // namespace avatar

// "pk_" + first four + "…" + last four; shorter than 8 bytes, the whole pubkey.
std::string short_fingerprint(std::string_view pubkey);

// What the interface receives for one profile.
struct ProfileSummary {
    std::string pubkey;
    std::string fingerprint;
    std::optional<std::string> display_name;
    std::optional<std::string> email;
    std::optional<std::string> phone;
    std::string avatar_svg;
    std::int64_t created_at = 0;
    std::optional<std::int64_t> last_used_at;
    bool is_active = false;

    static ProfileSummary from_record(const store::ProfileRecord& record, const std::optional<std::string>& active);
    // The keys in the order the interface expects.
    nlohmann::ordered_json to_json() const;

    bool operator==(const ProfileSummary&) const = default;
};

// The profile operations over the velk.db at `db_path` and a key vault. Each
// opens its own connection; the first open of an instance moves keys left in
// rows into the vault, and other openers wait for that.
class Profiles {
public:
    Profiles(std::filesystem::path db_path, keystore::KeyVault& vault)
        : db_path_(std::move(db_path)), vault_(vault) {}

    base::Result<base::sqlite::Connection> open_db();

    base::Result<std::vector<ProfileSummary>> list_profiles();
    base::Result<ProfileSummary> create_profile(const std::optional<std::string>& display_name);
    base::Result<std::optional<ProfileSummary>> get_active_profile();
    base::Result<ProfileSummary> switch_profile(std::string_view pubkey);
    base::Result<ProfileSummary> update_profile(std::string_view pubkey, const std::optional<std::string>& display_name,
                                                const std::optional<std::string>& email,
                                                const std::optional<std::string>& phone);
    base::Result<void> delete_profile(std::string_view pubkey);
    base::Result<std::string> get_profile_avatar(std::string_view pubkey);

private:
    void wrap_once(base::sqlite::Connection& connection);

    std::filesystem::path db_path_;
    keystore::KeyVault& vault_;
    std::once_flag wrapped_;
};

// The same operations on the process's velk.db and keychain.
base::Result<std::vector<ProfileSummary>> list_profiles();
base::Result<ProfileSummary> create_profile(const std::optional<std::string>& display_name);
base::Result<std::optional<ProfileSummary>> get_active_profile();
base::Result<ProfileSummary> switch_profile(std::string_view pubkey);
base::Result<ProfileSummary> update_profile(std::string_view pubkey, const std::optional<std::string>& display_name,
                                            const std::optional<std::string>& email,
                                            const std::optional<std::string>& phone);
base::Result<void> delete_profile(std::string_view pubkey);
base::Result<std::string> get_profile_avatar(std::string_view pubkey);

}  // namespace velk_terminal::profile
