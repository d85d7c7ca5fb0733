#pragma once
// The keychain's place on Linux: small secrets kept by (service, account),
// as generic password items are. Back-ends: the freedesktop Secret Service
// through libsecret when the session bus answers, else private files in the
// data folder; an in-memory double stands in for tests.
//
// An absent item is an empty optional, never an error; error messages are the
// back-end's own texts. No back-end ever logs a secret.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"

namespace platform {

class SecretStore {
public:
    virtual ~SecretStore() = default;

    virtual base::Result<std::optional<std::string>> get(std::string_view service, std::string_view account) = 0;
    // Replaces what is kept under (service, account).
    virtual base::Result<void> put(std::string_view service, std::string_view account, std::string_view secret) = 0;
    // Removing an absent item succeeds.
    virtual base::Result<void> remove(std::string_view service, std::string_view account) = 0;
    // What the log says was chosen: "Secret Service", "file store", ...
    virtual std::string_view kind() const = 0;
};

// One 0600 file per item in a 0700 folder, written under a temporary name and
// renamed into place. File names are derived from (service, account), so
// neither can reach outside the folder.
class FileSecretStore final : public SecretStore {
public:
    explicit FileSecretStore(std::filesystem::path folder) : folder_(std::move(folder)) {}

    base::Result<std::optional<std::string>> get(std::string_view service, std::string_view account) override;
    base::Result<void> put(std::string_view service, std::string_view account, std::string_view secret) override;
    base::Result<void> remove(std::string_view service, std::string_view account) override;
    std::string_view kind() const override { return "file store"; }

    std::filesystem::path item_path(std::string_view service, std::string_view account) const;

private:
    std::filesystem::path folder_;
};

// Items in the default collection of the Secret Service, found by the
// attributes "service" and "account".
class LibsecretStore final : public SecretStore {
public:
    // Succeeds when a Secret Service answers on the session bus.
    static base::Result<std::unique_ptr<LibsecretStore>> connect();

    base::Result<std::optional<std::string>> get(std::string_view service, std::string_view account) override;
    base::Result<void> put(std::string_view service, std::string_view account, std::string_view secret) override;
    base::Result<void> remove(std::string_view service, std::string_view account) override;
    std::string_view kind() const override { return "Secret Service"; }

private:
    LibsecretStore() = default;
};

// The test double: items in memory, and faults on demand.
class MemorySecretStore final : public SecretStore {
public:
    enum class Operation : std::uint8_t { get, put, remove };

    base::Result<std::optional<std::string>> get(std::string_view service, std::string_view account) override;
    base::Result<void> put(std::string_view service, std::string_view account, std::string_view secret) override;
    base::Result<void> remove(std::string_view service, std::string_view account) override;
    std::string_view kind() const override { return "memory"; }

    // Every later call of `operation` fails with `message` until cleared.
    void fail(Operation operation, std::string message);
    void clear_faults();
    // Puts succeed but keep nothing, as a keychain that loses items would.
    void forget_puts(bool forget);
    // The item as kept, without faults; for checking what a test left behind.
    std::optional<std::string> peek(std::string_view service, std::string_view account) const;
    std::size_t size() const;

private:
    using Key = std::pair<std::string, std::string>;
    base::Result<void> fault(Operation operation) const;

    mutable std::mutex lock_;
    std::map<Key, std::string, std::less<>> items_;
    std::map<Operation, std::string> faults_;
    bool forget_puts_ = false;
};

// The store of this session, chosen by the first call and logged: the Secret
// Service when it answers, else a FileSecretStore in `file_store_folder`.
// With the Secret Service, items still in that folder move into it when read.
// Later calls answer the same store whatever folder they name.
SecretStore& session_secret_store(const std::filesystem::path& file_store_folder);

}  // namespace platform
