#pragma once
// The one session through which this machine is signed in to the messaging
// service, kept in the platform secret store under the service "velk-chat".
//
// Items (the item's account is the name below):
// - "session": the current session as one compact JSON object;
// - "session-kept-{account_id}": a session set aside by a save for another
//   account or by a sign-out;
// - "session-kept-unreadable-{ms}": the raw text of a "session" item that could
//   not be used, named by the wall clock in ms since the Unix epoch.
// Set-aside items are never read back here; they keep a session from being
// lost for good. Only complete sessions are handed out. Errors are texts that
// may be shown as they are.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/sqlite.hpp"
#include "morva/client/device_key.hpp"
#include "morva/client/transport.hpp"
#include "morva/v0/account.morva.hpp"
#include "platform/secret_store.hpp"

namespace velk_terminal::velk_chat::account_link::session {

inline constexpr std::string_view keychain_service = "velk-chat";
inline constexpr std::string_view session_item = "session";
inline constexpr std::string_view kept_item_prefix = "session-kept-";
inline constexpr std::string_view unreadable_item_prefix = "session-kept-unreadable-";
inline constexpr std::size_t device_key_size = 32;

inline constexpr std::string_view not_a_session_text = "the keychain holds something that is not a Velk session";
inline constexpr std::string_view parts_missing_text = "the keychain holds a Velk session with parts missing";

struct Session {
    std::string account_id;
    std::string display_name;
    std::string session_token;
    std::vector<std::uint8_t> device_key;
    std::vector<std::uint8_t> cert_body;
    std::string cert_key_id;
    std::vector<std::uint8_t> cert_signature;
    bool by_person = false;  // a person signed in, rather than the machine with its key

    // Keys in the order of the fields above, bytes as lower-case hex.
    nlohmann::ordered_json to_json() const;
    std::string text() const;  // to_json() as compact text, the form kept

    // The first seven keys are required and by_person defaults to false;
    // unknown keys are ignored. A key given twice, a value of another type, or
    // hex with odd or foreign digits makes it unreadable: nullopt.
    static std::optional<Session> parse(std::string_view text);

    // An account, a token and a whole device key: enough to sign in again.
    bool complete() const;

    friend bool operator==(const Session&, const Session&) = default;
};

// The chat's view of the secret store: items of the "velk-chat" service.
class SecretStore {
public:
    virtual ~SecretStore() = default;
    virtual std::expected<std::optional<std::string>, std::string> get(std::string_view account) = 0;
    virtual std::expected<void, std::string> put(std::string_view account, std::string_view value) = 0;
    // Removing an absent item succeeds.
    virtual std::expected<void, std::string> remove(std::string_view account) = 0;
};

// The platform store under the "velk-chat" service; its error texts pass on unchanged.
class Keychain final : public SecretStore {
public:
    explicit Keychain(platform::SecretStore& platform_store) : platform_store_(platform_store) {}

    std::expected<std::optional<std::string>, std::string> get(std::string_view account) override;
    std::expected<void, std::string> put(std::string_view account, std::string_view value) override;
    std::expected<void, std::string> remove(std::string_view account) override;

private:
    platform::SecretStore& platform_store_;
};

// Asks the wrapped store about each item once: a keychain may prompt the
// person or answer slowly. Absence is remembered too; errors are not. Writes
// go to the wrapped store first and reach the cache only when they succeed;
// a read never replaces what a write cached while it was being answered.
class ReadOnce final : public SecretStore {
public:
    explicit ReadOnce(SecretStore& wrapped) : wrapped_(wrapped) {}

    std::expected<std::optional<std::string>, std::string> get(std::string_view account) override;
    std::expected<void, std::string> put(std::string_view account, std::string_view value) override;
    std::expected<void, std::string> remove(std::string_view account) override;

private:
    void remember(std::string_view account, std::optional<std::string> value);

    SecretStore& wrapped_;
    std::mutex lock_;
    std::map<std::string, std::optional<std::string>, std::less<>> cache_;  // nullopt: known to be absent
};

// The process's store: a ReadOnce over the session secret store of the data
// folder, made on first call and kept for the life of the process.
SecretStore& store();

// The kept session; nullopt when there is none.
std::expected<std::optional<Session>, std::string> load(SecretStore& store);

// Makes `session` the current one. An unusable item is set aside first, and so
// is a session of another account; a failure to set aside ends the save.
std::expected<void, std::string> save(SecretStore& store, const Session& session);

// Signs this machine out: sets the current session aside unless a person
// signed it in (then it is simply dropped) and removes it. True when a
// "session" item was there.
std::expected<bool, std::string> forget(SecretStore& store);

std::expected<void, std::string> keep_aside(SecretStore& store, const Session& session);

// Copies the raw "session" item, if any, to "session-kept-unreadable-{ms}".
// The clock's reading is taken as time since the Unix epoch; the real clock
// given by base::system_clock() is steady, so for it the wall clock is read.
std::expected<void, std::string> keep_unreadable(SecretStore& store, const base::Clock& clock = base::system_clock());

// Whether a complete session with exactly this token is kept.
bool is_kept(SecretStore& store, std::string_view token);

// The session the service's SignedIn answer gives to the device holding `key`.
std::expected<Session, std::string> kept(const morva::client::device_key::DeviceKey& key,
                                         const morva::proto::v0::SignedIn& signed_in);

// Why the service did not let us in, as the interface shows it.
struct Refused {
    std::string kind;  // "unreachable", "rate", "busy" or "said"
    std::int64_t wait_ms = 0;
    std::string text;

    nlohmann::ordered_json to_json() const;
    static Refused said(std::string text);

    friend bool operator==(const Refused&, const Refused&) = default;
};

Refused refused(const morva::client::Error& error);

// This installation's id, made on first call and kept in the application database.
std::expected<std::string, std::string> install_id(base::sqlite::Connection& conn);

struct Account {
    std::string account_id;
    std::string display_name;
    bool signed_in = false;  // a person signed in

    nlohmann::ordered_json to_json() const;
    static Account from(const Session& session);

    friend bool operator==(const Account&, const Account&) = default;
};

std::expected<std::optional<Account>, std::string> account(SecretStore& store);

}  // namespace velk_terminal::velk_chat::account_link::session
