/*
 * Exposes the password vault to the router: a command reads its arguments, does its work on the
 * VaultManager under the vault lock, and answers with JSON or an error text. Arguments are checked
 * and files read before the lock is taken. Commands that hand out secrets first ask for a recent
 * proof of identity, and several that succeed signal the fleet once the lock is free. Biometric
 * unlock is split in two, a key in the keychain and a wrap of it in the vault, and much of the
 * ordering here serves to keep those halves in step.
 */
#include "velk_terminal/commands/vault/commands.hpp"

#include <filesystem>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "base/encoding.hpp"
#include "base/log.hpp"
#include "drusk/biometric.hpp"
#include "drusk/generator.hpp"
#include "drusk/totp.hpp"
#include "velk_terminal/commands/vault/dto.hpp"
#include "velk_terminal/commands/vault/import_file.hpp"
#include "velk_terminal/core/constants.hpp"
#include "velk_terminal/service_bus/bus.hpp"
#include "velk_terminal/service_bus/vault.hpp"

namespace velk_terminal::commands::vault {
namespace {

using drusk::manager::VaultManager;
using drusk::vault::VaultError;
using nlohmann::ordered_json;
using router::Answer;
using router::Args;

constexpr std::string_view log_target = "velk_terminal::commands::vault";
// Length of one code period in seconds, the usual TOTP default; totp() uses it to tell how long a
// code still lasts.
constexpr std::int64_t totp_step = 30;

// Calls such as err(VaultErrorKind::locked) also land here, through the conversion from a kind to
// a VaultError.
Answer err(const VaultError& error) { return std::unexpected(error.text()); }
Answer err(const vault_keychain::KeychainError& error) { return std::unexpected(error.text()); }

// to_json runs only on success and gets a reference into result, so it must build its JSON without
// keeping that reference.
template <class T>
Answer answer_or_err(const drusk::vault::VaultResult<T>& result, auto&& to_json) {
    if (!result) return err(result.error());
    return to_json(*result);
}

// Success without a value is answered as JSON null.
Answer null_or_err(const drusk::vault::VaultResult<void>& result) {
    if (!result) return err(result.error());
    return nullptr;
}

// A view, not a copy: text has to outlive its use. The commands keep the password in a local
// outside the lambda, so it lasts through the whole locked call. A temporary would leave the view
// dangling.
drusk::crypto::ByteView bytes_of(const std::string& text) { return base::byte_span(text); }

}  // namespace

// Does nothing when there is no app or the signal has no sender yet. The message carries no data
// and the result is dropped, so a failed nudge never turns a finished command into an error.
void nudge_fleet(const AppState* app) {
    if (!app) return;
    if (auto sender = app->fleet_signal.get()) (void)sender->try_send(std::monostate{});
}

namespace {

// One constant instance serves all bound commands. It keeps no vault state of its own; what
// changes lives in the manager, behind the lock.
class Commands {
public:
    explicit Commands(Services services) : s_(std::move(services)) {}

    // The vault lock around `work(manager)`; a lock that a failed holder left
    // broken stays broken for the rest of the run.
    template <class F>
    Answer locked(F&& work) const {
        // There are two layers of failure. done is empty when the lock is broken or the work
        // failed while holding it; an ordinary vault error is a value inside done and passes
        // through unchanged.
        auto done = s_.vault->with(std::forward<F>(work));
        if (done) return std::move(*done);
        // Logged by the call whose work failed. Later calls find the lock already broken and only
        // return the message, so the log is not filled with repeats.
        if (!done.error().broken_before)
            base::log::error(log_target, "vault work failed while holding the lock: {}", done.error().failure);
        return std::unexpected(std::string(poisoned));
    }

    // The qualified name is needed, since this method hides the free function of the same name.
    void nudge_fleet() const { vault::nudge_fleet(s_.app.get()); }

    // Runs after `answer` succeeded, with the lock already released.
    Answer nudging(Answer answer) const {
        // The answer is a finished argument by now, so locked() has returned before the signal
        // goes out.
        if (answer) nudge_fleet();
        return answer;
    }

    // Tells two refusals apart: an unlocked vault whose proof is too old gives step_up_required,
    // and a locked one gives the locked error. Call it inside the same locked() block as the work
    // it guards, so the vault cannot be locked in between.
    static std::expected<void, std::string> require_fresh(VaultManager& manager, std::uint64_t window) {
        if (manager.authenticated_within(window)) return {};
        if (manager.is_unlocked()) return std::unexpected(std::string(step_up_required));
        return std::unexpected(VaultError(drusk::vault::VaultErrorKind::locked).text());
    }

    // A clock before 1970 counts as 0. totp() relies on this, because a negative time would give a
    // negative remainder.
    std::int64_t now() const { return std::max<std::int64_t>(0, s_.clock()); }

    // Built anew for each use. presence can be dereferenced here because register_vault_commands
    // refuses a null one.
    vault_keychain::BiometricKeyStore keychain() const { return {s_.secrets, *s_.presence}; }

    Answer reprove_biometric(VaultManager& manager) const {
        // Asked first so that a locked vault is refused before the keychain is read.
        if (!manager.is_unlocked()) return err(drusk::vault::VaultErrorKind::locked);
        auto key = keychain().load();
        if (!key) return err(key.error());
        return null_or_err(manager.reprove_with_biometric(key->bytes()));
    }

    // ---- state, set-up and locking ----

    Answer status(const Args&) const {
        return locked([&](VaultManager& manager) -> Answer {
            auto initialized = manager.is_initialized();
            if (!initialized) return err(initialized.error());
            ordered_json out{{"initialized", *initialized}, {"unlocked", manager.is_unlocked()}};
            // Added only when opening the vault failed, so its mere presence tells the caller that
            // something is wrong; the other two fields are still reported.
            if (s_.open_error) out["unavailable"] = *s_.open_error;
            return out;
        });
    }

    Answer init(const Args& args) const {
        router::ArgReader read(args);
        const auto password = read.required<std::string>("masterPassword");
        if (read.failed()) return read.error();
        // Creating the vault and exporting its recovery key share one hold of the lock, so no
        // other command can lock or change the vault between them.
        return locked([&](VaultManager& manager) -> Answer {
            if (auto made = manager.init(bytes_of(password)); !made) return err(made.error());
            return answer_or_err(manager.export_recovery_key(),
                                 [](const std::string& key) { return ordered_json(key); });
        });
    }

    // Takes the new master password together with an existing recovery key, where init makes a key
    // and returns it.
    Answer enroll(const Args& args) const {
        router::ArgReader read(args);
        const auto password = read.required<std::string>("masterPassword");
        const auto recovery_key = read.required<std::string>("recoveryKey");
        if (read.failed()) return read.error();
        return nudging(locked(
            [&](VaultManager& manager) { return null_or_err(manager.enroll(bytes_of(password), recovery_key)); }));
    }

    Answer unlock(const Args& args) const {
        router::ArgReader read(args);
        const auto password = read.required<std::string>("masterPassword");
        if (read.failed()) return read.error();
        // A successful unlock signals the fleet too, although no login has changed.
        return nudging(locked([&](VaultManager& manager) { return null_or_err(manager.unlock(bytes_of(password))); }));
    }

    Answer lock(const Args&) const {
        return locked([](VaultManager& manager) -> Answer {
            manager.lock();
            return nullptr;
        });
    }

    // Asks for a new proof on the spot, by password if one is given and by biometric key
    // otherwise. A recent proof within the step-up window is not enough here.
    Answer export_recovery_key(const Args& args) const {
        router::ArgReader read(args);
        const auto password = read.optional<std::string>("masterPassword");
        if (read.failed()) return read.error();
        return locked([&](VaultManager& manager) -> Answer {
            // Proof and export run under one lock, so the vault that was proven is the one that is
            // exported.
            Answer proven = password ? null_or_err(manager.reprove(bytes_of(*password))) : reprove_biometric(manager);
            if (!proven) return proven;
            return answer_or_err(manager.export_recovery_key(),
                                 [](const std::string& key) { return ordered_json(key); });
        });
    }

    Answer change_master_password(const Args& args) const {
        router::ArgReader read(args);
        const auto old_password = read.required<std::string>("oldPassword");
        const auto new_password = read.required<std::string>("newPassword");
        if (read.failed()) return read.error();
        Answer changed = locked([&](VaultManager& manager) {
            return null_or_err(manager.change_master_password(bytes_of(old_password), bytes_of(new_password)));
        });
        // The keychain is touched only after the change has succeeded. Deleting the key first
        // would cost the user a working biometric unlock whenever the old password was wrong.
        if (!changed) return changed;
        // The header keeps no biometric wrap after a change: the stored key opens nothing.
        if (auto removed = keychain().delete_in(); !removed)
            return std::unexpected(fmt::format(
                "master password changed, but the stale biometric key could not be removed from the keychain ({}). "
                "It opens nothing on its own — the wrap it needs is gone — but remove it manually if that matters.",
                removed.error().text()));
        return nullptr;
    }

    Answer reset_master_password(const Args& args) const {
        router::ArgReader read(args);
        const auto recovery_key = read.required<std::string>("recoveryKey");
        const auto new_password = read.required<std::string>("newPassword");
        if (read.failed()) return read.error();
        Answer reset = locked([&](VaultManager& manager) {
            return null_or_err(manager.reset_master_password(recovery_key, bytes_of(new_password)));
        });
        if (!reset) return reset;
        // Unlike change_master_password, a key that cannot be removed is only logged, and the
        // reset is still answered as a success.
        if (auto removed = keychain().delete_in(); !removed)
            base::log::warn(log_target,
                            "master password reset, but the stale biometric key could not be removed from the "
                            "keychain: {}",
                            removed.error().text());
        return nullptr;
    }

    // ---- step-up and auto-lock ----

    Answer step_up_status(const Args&) const {
        return locked(
            [](VaultManager& manager) -> Answer { return manager.authenticated_within(constants::step_up_secs()); });
    }

    Answer step_up_expires_in(const Args&) const {
        return locked([&](VaultManager& manager) -> Answer {
            const std::uint64_t window = constants::step_up_secs();
            const std::int64_t at = now();
            const auto proof = manager.last_proof();
            // Covers a locked vault, an old proof and no proof at all. The test of proof also
            // guards the dereference below.
            if (!manager.authenticated_within(window) || !proof) return std::uint64_t{0};
            // With a window of 300, a proof at 1000 and the time 1100, 200 seconds remain. If the
            // clock was set back to 900 the sum gives 400, and the clamp below holds it to 300. A
            // negative rest becomes 0 before the cast to unsigned.
            const std::int64_t remaining = proof->proven_at + static_cast<std::int64_t>(window) - at;
            return std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max<std::int64_t>(remaining, 0)), window);
        });
    }

    Answer reprove(const Args& args) const {
        router::ArgReader read(args);
        const auto password = read.required<std::string>("masterPassword");
        if (read.failed()) return read.error();
        return locked([&](VaultManager& manager) { return null_or_err(manager.reprove(bytes_of(password))); });
    }

    Answer reprove_biometric_command(const Args&) const {
        // The same proof as in export_recovery_key, offered as a command of its own.
        return locked([&](VaultManager& manager) { return reprove_biometric(manager); });
    }

    Answer arm_auto_lock(const Args& args) const {
        router::ArgReader read(args);
        const auto timeout = read.required<std::uint64_t>("timeoutSecs");
        if (read.failed()) return read.error();
        // The current time goes along as the starting point of the idle period; touch passes a
        // later one on activity.
        return locked([&](VaultManager& manager) { return null_or_err(manager.arm_auto_lock(timeout, now())); });
    }

    Answer arm_max_lifetime(const Args& args) const {
        router::ArgReader read(args);
        const auto max_secs = read.required<std::uint64_t>("maxSecs");
        if (read.failed()) return read.error();
        return locked([&](VaultManager& manager) { return null_or_err(manager.arm_max_lifetime(max_secs)); });
    }

    Answer touch(const Args&) const {
        return locked([&](VaultManager& manager) -> Answer {
            manager.touch(now());
            return nullptr;
        });
    }

    Answer enforce_auto_lock(const Args&) const {
        // This class runs no timer of its own. The command passes the current time and returns
        // what the manager decided.
        return locked([&](VaultManager& manager) -> Answer { return manager.enforce_auto_lock(now()); });
    }

    // ---- biometric ----

    Answer biometric_status(const Args&) const {
        return locked([&](VaultManager& manager) -> Answer {
            // Read from the vault's own record. The keychain is not opened, so asking for the
            // status does not read the key.
            auto enrolled_at = drusk::vault::biometric::biometric_enrolled_at(manager.engine());
            if (!enrolled_at) return err(enrolled_at.error());
            // enrolled_at and expires_at follow the same optional: both are numbers when enrolled
            // and both are null when not. The expiry is worked out here as the enrolment time plus
            // the fixed lifetime.
            const auto& at = *enrolled_at;
            return ordered_json{{"supported", s_.biometric_supported},
                                {"enrolled", at.has_value()},
                                {"enrolled_at", at ? ordered_json(*at) : ordered_json()},
                                {"expires_at", at ? ordered_json(*at + biometric_lifetime_secs) : ordered_json()}};
        });
    }

    Answer biometric_enroll(const Args&) const {
        return locked([&](VaultManager& manager) -> Answer {
            // Checked before the keychain is touched: storing replaces the working key.
            if (!manager.is_unlocked()) return err(drusk::vault::VaultErrorKind::locked);
            if (!s_.biometric_supported)
                return std::unexpected(std::string("biometric unlock is not available on this system"));
            // A new key is made for every enrolment; an earlier one is never used again.
            const drusk::crypto::SecretKey key = drusk::crypto::keys::generate_biometric_key();
            vault_keychain::BiometricKeyStore store = keychain();
            // The key goes into the keychain before the vault wraps it. In the other order a
            // failed store would leave a wrap that no stored key can open.
            if (auto stored = store.store(key.bytes()); !stored) return enrolment_lost(manager, stored.error());
            // When wrapping fails, the key just stored is useless and is deleted again. The
            // original error is returned, and the results of the clean-up are ignored.
            if (auto enrolled = manager.enroll_biometric(key.bytes()); !enrolled) {
                (void)store.delete_in();
                (void)manager.disenroll_biometric();  // an earlier wrap's key is gone with the replaced item
                return err(enrolled.error());
            }
            return nullptr;
        });
    }

    // Handles a failed store. The attempt may already have replaced the earlier key, so an
    // existing wrap can no longer be relied on and is removed as well.
    static Answer enrolment_lost(VaultManager& manager, const vault_keychain::KeychainError& error) {
        auto had = manager.has_biometric();
        // Without an earlier enrolment, or when that cannot be read, nothing was lost and the
        // keychain error is enough.
        if (!had || !*had) return err(error);
        (void)manager.disenroll_biometric();
        return std::unexpected(error.text() +
                               ". The previous Touch ID enrolment was removed as well; enrol again once the keychain "
                               "is available.");
    }

    Answer biometric_unlock(const Args&) const {
        return nudging(locked([&](VaultManager& manager) -> Answer {
            // The key is loaded while the vault lock is held, so other locked commands wait until
            // the keychain answers.
            auto key = keychain().load();
            if (!key) return err(key.error());
            return null_or_err(manager.unlock_with_biometric(key->bytes()));
        }));
    }

    Answer biometric_disenroll(const Args&) const {
        return locked([&](VaultManager& manager) -> Answer {
            // The wrap goes first. If deleting the key then fails, the command reports an error,
            // but biometric unlock is already off, because the key left behind has no wrap to
            // open.
            if (auto removed = manager.disenroll_biometric(); !removed) return err(removed.error());
            if (auto deleted = keychain().delete_in(); !deleted) return err(deleted.error());
            return nullptr;
        });
    }

    // ---- logins ----

    Answer list(const Args&) const {
        return locked([](VaultManager& manager) { return answer_or_err(manager.list_logins(), summary_dtos); });
    }

    Answer get(const Args& args) const {
        router::ArgReader read(args);
        const auto id = read.required<std::string>("id");
        if (read.failed()) return read.error();
        // Uses entry_dto and asks for no recent proof, whereas reveal answers with login_dto and
        // does. Any field added to entry_dto is handed out without that step.
        return locked([&](VaultManager& manager) { return answer_or_err(manager.get_login(id), entry_dto); });
    }

    Answer reveal(const Args& args) const {
        router::ArgReader read(args);
        const auto id = read.required<std::string>("id");
        if (read.failed()) return read.error();
        return locked([&](VaultManager& manager) -> Answer {
            // Tested before the login is read, in the same lock, so a refused request fetches
            // nothing.
            if (auto fresh = require_fresh(manager, constants::step_up_secs()); !fresh)
                return std::unexpected(fresh.error());
            return answer_or_err(manager.get_login(id), login_dto);
        });
    }

    // Shared by add and update. The login arrives as raw JSON and is converted in a second step,
    // so an error from the conversion has to be given the command and argument name by hand.
    static std::expected<drusk::login::Login, std::string> read_login(const Args& args) {
        router::ArgReader read(args);
        const auto value = read.required<nlohmann::json>("login");
        if (read.failed()) return read.error();
        auto login = login_from_dto(value);
        if (!login)
            return std::unexpected(
                fmt::format("invalid args `login` for command `{}`: {}", args.command(), login.error()));
        return login;
    }

    Answer add(const Args& args) const {
        auto login_arg = read_login(args);
        if (!login_arg) return std::unexpected(std::move(login_arg.error()));
        // Refers into login_arg, which stays in scope until the locked work is done.
        const auto& login = *login_arg;
        return nudging(locked([&](VaultManager& manager) {
            return answer_or_err(manager.add_login(login), [](const std::string& id) { return ordered_json(id); });
        }));
    }

    Answer update(const Args& args) const {
        router::ArgReader read(args);
        const auto id = read.required<std::string>("id");
        if (read.failed()) return read.error();
        // The id and the login are both checked before the lock is taken, so a malformed update
        // never waits for the vault.
        auto login_arg = read_login(args);
        if (!login_arg) return std::unexpected(std::move(login_arg.error()));
        const auto& login = *login_arg;
        return nudging(locked([&](VaultManager& manager) { return null_or_err(manager.update_login(id, login)); }));
    }

    // Bound as "vault_delete"; delete is a C++ keyword and cannot name a method.
    Answer remove(const Args& args) const {
        router::ArgReader read(args);
        const auto id = read.required<std::string>("id");
        if (read.failed()) return read.error();
        return nudging(locked([&](VaultManager& manager) { return null_or_err(manager.delete_login(id)); }));
    }

    Answer match_origin(const Args& args) const {
        router::ArgReader read(args);
        const auto url = read.required<std::string>("url");
        if (read.failed()) return read.error();
        return locked([&](VaultManager& manager) {
            // Shares its conversion with the service bus, so changing that function changes the
            // answer of this command too.
            return answer_or_err(manager.match_origin(url), service_bus::vault::to_match_dtos);
        });
    }

    Answer totp(const Args& args) const {
        router::ArgReader read(args);
        const auto id = read.required<std::string>("id");
        if (read.failed()) return read.error();
        return locked([&](VaultManager& manager) -> Answer {
            // Read once, so that the code and the seconds left describe the same moment even when
            // a period ends during the call.
            const std::int64_t at = now();
            if (auto fresh = require_fresh(manager, constants::step_up_secs()); !fresh)
                return std::unexpected(fresh.error());
            auto login = manager.get_login(id);
            if (!login) return err(login.error());
            auto code = drusk::totp::totp_code(*login, at);
            // The result has two layers: an empty outer one means the login has no seed, and an
            // error in the inner one means a seed is there but gave no code.
            if (!code) return std::unexpected(fmt::format("`{}` has no 2FA seed stored", login->name));
            if (!*code) return std::unexpected(code->error().text());
            // At time 95 the remainder is 5, so 25 seconds are left; at 90 a new period starts and
            // the result is 30. It is never 0.
            return totp_dto(**code, static_cast<std::uint64_t>(totp_step - at % totp_step));
        });
    }

    // Takes no lock: it works on a locked vault and never waits for one.
    static Answer generate(const Args& args) {
        router::ArgReader read(args);
        const auto words = read.optional<std::uint64_t>("words");
        const auto length = read.optional<std::uint64_t>("length");
        if (read.failed()) return read.error();
        // Without either argument the generator picks its own memorable form. When both are given,
        // words wins and length is ignored.
        if (!words && !length) return drusk::generator::memorable();
        auto made = words ? drusk::generator::passphrase(*words, "-")
                          : drusk::generator::password(
                                *length, {.lower = true, .upper = true, .digits = true, .symbols = false});
        if (!made) return std::unexpected(drusk::generator::text(made.error()));
        return std::move(*made);
    }

    // ---- history ----

    Answer history(const Args& args) const {
        router::ArgReader read(args);
        const auto id = read.required<std::string>("id");
        if (read.failed()) return read.error();
        // Lists the versions through history_dtos without a recent proof; the full content of one
        // version comes from history_version, which asks for one.
        return locked([&](VaultManager& manager) { return answer_or_err(manager.entry_history(id), history_dtos); });
    }

    Answer history_version(const Args& args) const {
        router::ArgReader read(args);
        const auto id = read.required<std::string>("id");
        const auto history_id = read.required<std::string>("historyId");
        if (read.failed()) return read.error();
        return locked([&](VaultManager& manager) -> Answer {
            // An old version is returned as login_dto, just like the current login in reveal, so
            // it needs the same proof.
            if (auto fresh = require_fresh(manager, constants::step_up_secs()); !fresh)
                return std::unexpected(fresh.error());
            return answer_or_err(manager.history_version(id, history_id), login_dto);
        });
    }

    Answer history_restore(const Args& args) const {
        router::ArgReader read(args);
        const auto id = read.required<std::string>("id");
        const auto history_id = read.required<std::string>("historyId");
        if (read.failed()) return read.error();
        // Answers only null or an error, not the restored login, and signals the fleet because the
        // entry has changed.
        return nudging(
            locked([&](VaultManager& manager) { return null_or_err(manager.restore_history(id, history_id)); }));
    }

    // ---- import, audit, verification, migration ----

    Answer import_preview(const Args& args) const {
        router::ArgReader read(args);
        const auto path = read.required<std::string>("path");
        if (read.failed()) return read.error();
        // The file is read and parsed before the lock is taken, so a slow disk or a bad file does
        // not hold up other vault commands.
        auto file = read_import_file(path);
        if (!file) return std::unexpected(std::move(file.error()));
        return locked([&](VaultManager& manager) {
            // The true sets this apart from import, which passes false. The last argument of the
            // report is false as well, because a preview is never asked to delete the file.
            return answer_or_err(manager.import_logins(file->logins, true),
                                 [&](const auto& report) { return import_report_dto(report, file->source, false); });
        });
    }

    Answer import(const Args& args) const {
        router::ArgReader read(args);
        const auto path = read.required<std::string>("path");
        const auto delete_after = read.required<bool>("deleteAfter");
        if (read.failed()) return read.error();
        auto file = read_import_file(path);
        if (!file) return std::unexpected(std::move(file.error()));
        // Lives outside the lambda because it is needed after the lock is released. It is filled
        // only on success, so the early return below makes later dereferences valid.
        std::optional<drusk::import::ImportReport> report;
        Answer imported = locked([&](VaultManager& manager) -> Answer {
            auto done = manager.import_logins(file->logins, false);
            if (!done) return err(done.error());
            report = std::move(*done);
            return nullptr;
        });
        if (!imported) return imported;
        // The file is deleted only if asked for and if no login failed. With one failure among 50
        // it stays, since it may hold the only copy of that login.
        const bool wipe = delete_after && report->failed.empty();
        if (wipe) {
            // The identity noted when the file was read goes along with the path, and the file
            // goes only after the logins are in the vault.
            if (auto wiped = wipe_and_remove(path, file->identity); !wiped)
                return std::unexpected(fmt::format("imported, but could not delete {}: {}", path, wiped.error()));
        }
        nudge_fleet();
        // The last value is true when deletion was asked for but the file was kept because of
        // failures, so the caller can tell the user that it is still there.
        return import_report_dto(*report, file->source, delete_after && !wipe);
    }

    Answer audit(const Args&) const {
        // The current time is passed in, so the audit uses the same clock as the rest of the
        // commands.
        return locked([&](VaultManager& manager) { return answer_or_err(manager.audit(now()), audit_report_dto); });
    }

    Answer verify(const Args&) const {
        return locked([](VaultManager& manager) { return answer_or_err(manager.verify(), verify_report_dto); });
    }

    // A full copy under a password the caller chooses: as sensitive as the
    // Recovery Key, so it needs the same fresh proof. A relative destination
    // would land in whatever folder the app happened to start in.
    Answer migrate(const Args& args) const {
        router::ArgReader read(args);
        const auto dest = read.required<std::string>("dest");
        const auto new_password = read.required<std::string>("newPassword");
        if (read.failed()) return read.error();
        // Tested before the lock is taken and before any proof is asked for.
        if (!std::filesystem::path(dest).is_absolute())
            return std::unexpected(std::string("the destination must be an absolute path"));
        return locked([&](VaultManager& manager) -> Answer {
            if (auto fresh = require_fresh(manager, constants::step_up_secs()); !fresh)
                return std::unexpected(fresh.error());
            return answer_or_err(manager.migrate_to(dest, bytes_of(new_password)), migration_report_dto);
        });
    }

    // ---- sync ----

    Answer changes_since(const Args& args) const {
        router::ArgReader read(args);
        const auto cursor = read.optional<std::int64_t>("cursor");
        if (read.failed()) return read.error();
        // Taken out of the locked block so that encoding and base64 run after the lock is free; a
        // large batch then does not hold up other commands.
        std::optional<drusk::batch::ChangeBatch> batch;
        Answer built = locked([&](VaultManager& manager) -> Answer {
            // A caller without a cursor starts from 0. The answer carries the new cursor to pass
            // next time, and a flag that says whether the batch was empty.
            auto made = manager.changes_since(cursor.value_or(0));
            if (!made) return err(made.error());
            batch = std::move(*made);
            return nullptr;
        });
        if (!built) return built;
        return change_batch_dto(base::to_base64(batch->encode()), batch->cursor, batch->records.empty());
    }

    Answer apply(const Args& args) const {
        router::ArgReader read(args);
        const auto text = read.required<std::string>("batch");
        if (read.failed()) return read.error();
        // Text is undone in two steps, base64 and then the batch format, each with its own error.
        // Both come before the lock, so a damaged batch never reaches the vault.
        auto bytes = base::from_base64(text);
        if (!bytes) return std::unexpected(std::string("sync batch is not valid base64"));
        auto batch = drusk::batch::ChangeBatch::decode(*bytes);
        if (!batch) return err(batch.error());
        return locked([&](VaultManager& manager) { return answer_or_err(manager.apply(*batch), merge_report_dto); });
    }

    // ---- the service bus ----

    Answer internal_api_config(const Args&) const {
        // Needs no vault lock, as it reads only the app state. A null app is an expected state
        // here and gets a message of its own.
        if (!s_.app) return std::unexpected(std::string("internal service bus is still starting"));
        auto config = service_bus::get_internal_api_config(*s_.app);
        if (!config) return std::unexpected(std::move(config.error().message));
        return config->to_json();
    }

private:
    // Set once in the constructor. The methods are const and may run for several commands at the
    // same time, so nothing here should be changed afterwards.
    Services s_;
};

// The strings are the names callers use, so renaming a method is harmless while changing a string
// breaks its callers. generate is missing because it is static and does not fit a table of member
// functions; it is registered separately below.
constexpr router::ConstBinding<Commands> bindings[] = {
    {"vault_status", &Commands::status},
    {"vault_init", &Commands::init},
    {"vault_enroll", &Commands::enroll},
    {"vault_unlock", &Commands::unlock},
    {"vault_lock", &Commands::lock},
    {"vault_export_recovery_key", &Commands::export_recovery_key},
    {"vault_change_master_password", &Commands::change_master_password},
    {"vault_reset_master_password", &Commands::reset_master_password},
    {"vault_step_up_status", &Commands::step_up_status},
    {"vault_step_up_expires_in", &Commands::step_up_expires_in},
    {"vault_reprove", &Commands::reprove},
    {"vault_reprove_biometric", &Commands::reprove_biometric_command},
    {"vault_arm_auto_lock", &Commands::arm_auto_lock},
    {"vault_arm_max_lifetime", &Commands::arm_max_lifetime},
    {"vault_touch", &Commands::touch},
    {"vault_enforce_auto_lock", &Commands::enforce_auto_lock},
    {"vault_biometric_status", &Commands::biometric_status},
    {"vault_biometric_enroll", &Commands::biometric_enroll},
    {"vault_biometric_unlock", &Commands::biometric_unlock},
    {"vault_biometric_disenroll", &Commands::biometric_disenroll},
    {"vault_list", &Commands::list},
    {"vault_get", &Commands::get},
    {"vault_reveal", &Commands::reveal},
    {"vault_add", &Commands::add},
    {"vault_update", &Commands::update},
    {"vault_delete", &Commands::remove},
    {"vault_match_origin", &Commands::match_origin},
    {"vault_totp", &Commands::totp},
    {"vault_history", &Commands::history},
    {"vault_history_version", &Commands::history_version},
    {"vault_history_restore", &Commands::history_restore},
    {"vault_import_preview", &Commands::import_preview},
    {"vault_import", &Commands::import},
    {"vault_audit", &Commands::audit},
    {"vault_verify", &Commands::verify},
    {"vault_migrate", &Commands::migrate},
    {"vault_changes_since", &Commands::changes_since},
    {"vault_apply", &Commands::apply},
    {"get_internal_api_config", &Commands::internal_api_config},
};

}  // namespace

base::Result<void> register_vault_commands(router::Router& router, Services services) {
    // locked() and keychain() dereference these two without a test. The app may be null, and its
    // users check for that themselves.
    if (!services.vault || !services.presence)
        return base::fail(base::ErrorKind::invalid_input, "vault commands need the vault and a presence check");
    const auto commands = std::make_shared<const Commands>(std::move(services));
    // The table goes in first, and a failure there ends the registration before vault_generate is
    // added.
    if (auto installed = router::handle_all(router, commands, bindings); !installed) return installed;
    // Captures nothing, as generate uses neither the vault nor the services.
    return router.handle("vault_generate", [](const Args& args) { return Commands::generate(args); });
}

}  // namespace velk_terminal::commands::vault
