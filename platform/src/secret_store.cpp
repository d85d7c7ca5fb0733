/*
 * Keeps passwords by service and account, in the desktop's Secret Service when one answers and
 * otherwise in files. session_secret_store chooses once per process: with a Secret Service it
 * layers that over the file store, so items saved earlier in files are still found and moved up.
 * In the stores, a missing item is a successful empty result, distinct from a failure. A further
 * store holds items in memory and can be told to fail or to drop writes.
 */
#include "platform/secret_store.hpp"

#include <libsecret/secret.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fmt/core.h>

#include "base/fs.hpp"
#include "base/hash.hpp"
#include "base/log.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view log_target = "platform::secret_store";
// Keychain passwords are short; anything longer is not one of ours.
constexpr std::size_t max_secret_bytes = 64 * 1024;

// ---- file store ----

base::Result<void> remove_file(const fs::path& path) {
    // A file that is already gone counts as removed, so removing twice succeeds.
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
    return std::unexpected(base::errno_error("remove", path.native(), errno));
}

// ---- libsecret ----

const SecretSchema* velk_schema() {
    // Static because callers receive a pointer to it. Stored items are found again by this schema
    // name and the two attributes, so changing any of them would hide existing passwords. The
    // entry with a null name ends the attribute list.
    static const SecretSchema schema = {
        "io.quillmarsh.velk.Password",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &schema;
}

struct GErrorFree {
    void operator()(GError* error) const noexcept { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

// Wipes the password before giving its memory back.
struct PasswordFree {
    void operator()(gchar* password) const noexcept { secret_password_free(password); }
};
using PasswordPtr = std::unique_ptr<gchar, PasswordFree>;

std::unexpected<base::Error> secret_service_error(GErrorPtr error) {
    // Copied out, because the error is freed when this function returns.
    const std::string message = error ? error->message : "the Secret Service failed without a reason";
    return base::fail(base::ErrorKind::unavailable, message);
}

// A session bus is there to ask; without one GIO would try to autolaunch a bus.
bool session_bus_configured() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // A set address is accepted without trying it; connecting shows whether it works.
    if (address != nullptr && *address != '\0') return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // Only an absolute path is used. With "/run/user/1000" the socket looked for is
    // "/run/user/1000/bus".
    if (runtime == nullptr || *runtime != '/') return false;
    std::error_code error;
    return fs::is_socket(fs::path(runtime) / "bus", error);
}

// The Secret Service over the file store of sessions that had none: an item
// found only in the files moves up on first read, so a key kept while no
// Secret Service answered is not taken for lost once one does.
class LayeredSecretStore final : public SecretStore {
public:
    LayeredSecretStore(std::unique_ptr<SecretStore> primary, std::unique_ptr<SecretStore> earlier)
        : primary_(std::move(primary)), earlier_(std::move(earlier)) {}

    base::Result<std::optional<std::string>> get(std::string_view service, std::string_view account) override {
        auto found = primary_->get(service, account);
        // A failure of the primary is returned as it is, not covered by the files, so that an
        // unreachable service is not mistaken for a missing item.
        if (!found || found->has_value()) return found;
        auto earlier = earlier_->get(service, account);
        // An earlier store that fails counts as having nothing, and the primary's empty answer
        // stands.
        if (!earlier || !earlier->has_value()) return found;
        // The old copy is removed only after the new one is stored, or a failed put would lose the
        // only one. If the removal fails, the next get finds the item in the primary anyway.
        if (primary_->put(service, account, **earlier)) (void)earlier_->remove(service, account);
        // Returned even when moving the item up failed; the next get then tries again.
        return earlier;
    }

    // If the primary fails, nothing is written to the files and any copy there stays.
    base::Result<void> put(std::string_view service, std::string_view account, std::string_view secret) override {
        auto kept = primary_->put(service, account, secret);
        if (kept) (void)earlier_->remove(service, account);  // no stale copy left behind
        return kept;
    }

    // Both layers must let go of the item: a copy left in the files would be moved back up by the
    // next get. That is why a failure of the second removal is reported too.
    base::Result<void> remove(std::string_view service, std::string_view account) override {
        auto removed = primary_->remove(service, account);
        if (!removed) return removed;
        return earlier_->remove(service, account);
    }

    std::string_view kind() const override { return primary_->kind(); }

private:
    std::unique_ptr<SecretStore> primary_;
    std::unique_ptr<SecretStore> earlier_;
};

std::unique_ptr<SecretStore> choose_store(const fs::path& file_store_folder) {
    // Built first because it is needed either way, as the fallback or as the lower layer.
    auto files = std::make_unique<FileSecretStore>(file_store_folder);
    if (!session_bus_configured()) return files;
    auto service = LibsecretStore::connect();
    if (!service) {
        base::log::info(log_target, "no Secret Service: {}", service.error().message);
        return files;
    }
    return std::make_unique<LayeredSecretStore>(std::move(*service), std::move(files));
}

}  // namespace

// ---- FileSecretStore ----

fs::path FileSecretStore::item_path(std::string_view service, std::string_view account) const {
    // The service's length keeps ("ab", "c") and ("a", "bc") apart.
    return folder_ / base::blake3_hex(fmt::format("{}:{}{}", service.size(), service, account));
}

base::Result<std::optional<std::string>> FileSecretStore::get(std::string_view service, std::string_view account) {
    // item_path hashes "2:abc" for ("ab", "c") and "1:abc" for ("a", "bc"), so the file name is
    // plain hex whatever characters the inputs contain.
    auto secret = base::read_file(item_path(service, account), max_secret_bytes);
    if (secret) return std::optional<std::string>(std::move(*secret));
    // A missing file, unlike other read errors, means that no such secret was stored.
    if (secret.error().kind == base::ErrorKind::not_found) return std::optional<std::string>();
    return base::failed(secret);
}

base::Result<void> FileSecretStore::put(std::string_view service, std::string_view account, std::string_view secret) {
    // Only put creates the folder; get and remove treat a missing one as a missing item.
    if (auto folder = base::ensure_private_dir(folder_); !folder) return folder;
    // Written atomically, so a reader sees the old secret or the new one, never a part. Mode 0600
    // limits the file to its owner.
    return base::write_file_atomic(item_path(service, account), secret, 0600);
}

base::Result<void> FileSecretStore::remove(std::string_view service, std::string_view account) {
    return remove_file(item_path(service, account));
}

// ---- LibsecretStore ----

base::Result<std::unique_ptr<LibsecretStore>> LibsecretStore::connect() {
    GError* raw_error = nullptr;
    // Opening the session here brings out an unusable service at connect time, while choose_store
    // can still fall back to files.
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw_error);
    if (service == nullptr) return secret_service_error(GErrorPtr(raw_error));
    // The handle only served to show that the service answers; the secret_password functions used
    // later take none.
    g_object_unref(service);
    return std::unique_ptr<LibsecretStore>(new LibsecretStore());
}

base::Result<std::optional<std::string>> LibsecretStore::get(std::string_view service, std::string_view account) {
    const std::string service_text(service);
    const std::string account_text(account);
    GError* raw_error = nullptr;
    PasswordPtr password(secret_password_lookup_sync(velk_schema(), nullptr, &raw_error, "service",
                                                     service_text.c_str(), "account", account_text.c_str(),
                                                     nullptr));
    // Checked before the pointer, since a null password means either a failure or no match, and
    // only the error tells them apart.
    if (raw_error != nullptr) return secret_service_error(GErrorPtr(raw_error));
    if (!password) return std::optional<std::string>();
    return std::optional<std::string>(password.get());
}

base::Result<void> LibsecretStore::put(std::string_view service, std::string_view account, std::string_view secret) {
    const std::string service_text(service);
    const std::string account_text(account);
    // The human-readable name of the item, for example "mail (work)"; lookups use the attributes
    // instead.
    const std::string label = fmt::format("{} ({})", service, account);
    std::string password(secret);
    GError* raw_error = nullptr;
    // An item with the same attributes in the collection is updated, so a second put replaces the
    // first.
    const bool stored = secret_password_store_sync(velk_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                   password.c_str(), nullptr, &raw_error, "service",
                                                   service_text.c_str(), "account", account_text.c_str(),
                                                   nullptr);
    std::fill(password.begin(), password.end(), '\0');
    if (!stored) return secret_service_error(GErrorPtr(raw_error));
    return {};
}

base::Result<void> LibsecretStore::remove(std::string_view service, std::string_view account) {
    const std::string service_text(service);
    const std::string account_text(account);
    GError* raw_error = nullptr;
    // FALSE without an error only means nothing matched.
    (void)secret_password_clear_sync(velk_schema(), nullptr, &raw_error, "service", service_text.c_str(),
                                     "account", account_text.c_str(), nullptr);
    if (raw_error != nullptr) return secret_service_error(GErrorPtr(raw_error));
    return {};
}

// ---- MemorySecretStore ----

base::Result<void> MemorySecretStore::fault(Operation operation) const {
    // Reads faults_ without locking, so the caller must hold lock_. A fault stays in force for
    // every later call of that operation until clear_faults.
    if (auto found = faults_.find(operation); found != faults_.end()) {
        return base::fail(base::ErrorKind::unavailable, found->second);
    }
    return {};
}

base::Result<std::optional<std::string>> MemorySecretStore::get(std::string_view service, std::string_view account) {
    std::lock_guard guard(lock_);
    if (auto failed = fault(Operation::get); !failed) return base::failed(failed);
    auto found = items_.find(Key(service, account));
    if (found == items_.end()) return std::optional<std::string>();
    return std::optional<std::string>(found->second);
}

base::Result<void> MemorySecretStore::put(std::string_view service, std::string_view account, std::string_view secret) {
    std::lock_guard guard(lock_);
    if (auto failed = fault(Operation::put); !failed) return failed;
    // With forget_puts_ set, the put reports success but changes nothing, so an earlier value for
    // the key remains.
    if (!forget_puts_) items_.insert_or_assign(Key(service, account), std::string(secret));
    return {};
}

base::Result<void> MemorySecretStore::remove(std::string_view service, std::string_view account) {
    std::lock_guard guard(lock_);
    // An injected failure returns before the erase, leaving the item in place.
    if (auto failed = fault(Operation::remove); !failed) return failed;
    items_.erase(Key(service, account));
    return {};
}

void MemorySecretStore::fail(Operation operation, std::string message) {
    // Holds one message per operation: a second call for the same operation replaces the first,
    // and other operations are unaffected.
    std::lock_guard guard(lock_);
    faults_.insert_or_assign(operation, std::move(message));
}

void MemorySecretStore::clear_faults() {
    std::lock_guard guard(lock_);
    faults_.clear();
}

void MemorySecretStore::forget_puts(bool forget) {
    std::lock_guard guard(lock_);
    forget_puts_ = forget;
}

// Skips the fault check, so the contents can be inspected even while get is set to fail.
std::optional<std::string> MemorySecretStore::peek(std::string_view service, std::string_view account) const {
    std::lock_guard guard(lock_);
    auto found = items_.find(Key(service, account));
    if (found == items_.end()) return std::nullopt;
    return found->second;
}

std::size_t MemorySecretStore::size() const {
    std::lock_guard guard(lock_);
    return items_.size();
}

// ---- the session's store ----

SecretStore& session_secret_store(const fs::path& file_store_folder) {
    // A function-local static is initialised once, even with concurrent first callers. Only the
    // first call's folder counts; later calls get the same store whatever they pass.
    static const std::unique_ptr<SecretStore> chosen = [&] {
        auto store = choose_store(file_store_folder);
        base::log::info(log_target, "secrets are kept in the {}", store->kind());
        return store;
    }();
    return *chosen;
}

}  // namespace platform
