/*
 * Copies a vault into a new file under a new password. The copy is built in a temporary file
 * beside the destination: fill creates the target vault, opens each live entry and its history
 * with the source vault and stores them through the target. Only a finished copy is renamed to its
 * final name, so a failed copy puts nothing at the destination, and the temporary files are
 * unlinked on the way out.
 */
#include "drusk/migrate.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "base/error.hpp"
#include "base/uuid.hpp"

namespace drusk::migrate {
namespace {

using vault::VaultError;
using vault::VaultErrorKind;
using vault::VaultResult;

VaultError io_failed(std::string_view what, const std::filesystem::path& path, int err) {
    return VaultError::store(
        db::StoreError{db::StoreErrorKind::io, base::errno_error(what, path.string(), err).message});
}

// stat follows links, so a dangling one looks like nothing; lstat still finds the link itself.
bool something_at(const std::filesystem::path& path) {
    struct stat info {};
    struct stat link_info {};
    return ::stat(path.c_str(), &info) == 0 || ::lstat(path.c_str(), &link_info) == 0;
}

// The temporary file and its journal companions go on every failure path.
class Scratch {
public:
    explicit Scratch(std::filesystem::path path) : path_(std::move(path)) {}
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    ~Scratch() {
        if (!kept_) remove_all_of(path_);
    }
    const std::filesystem::path& path() const { return path_; }
    void keep() { kept_ = true; }

private:
    static void remove_all_of(const std::filesystem::path& path) {
        // Results are ignored, since a companion file that never existed is a normal case.
        for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((path.string() + suffix).c_str());
    }
    std::filesystem::path path_;
    bool kept_ = false;
};

VaultResult<std::uint64_t> copy_history(vault::Vault& source, const vault::OpenVault& from, vault::Vault& target,
                                        const vault::OpenVault& to, const std::string& entry_id) {
    auto versions = db::history::list_for_entry(source.db(), entry_id);
    if (!versions) return std::unexpected(VaultError::store(versions.error()));
    // Stored oldest first, whatever order the query gives: replaced_at of 30, 10, 20 becomes 10,
    // 20, 30. Stable sorting keeps the query's order for equal times.
    std::ranges::stable_sort(*versions, {}, &db::HistoryRow::replaced_at);
    for (const db::HistoryRow& version : *versions) {
        auto login = entries::open_sealed(from, entry_id, crypto::Sealed{version.ciphertext, version.nonce});
        if (!login) return std::unexpected(login.error());
        if (auto put = entries::put_history_verbatim(target, to, version, *login); !put) return std::unexpected(put.error());
    }
    return versions->size();
}

VaultResult<MigrationReport> fill(vault::Vault& source, const vault::OpenVault& from, vault::Vault& target,
                                  crypto::ByteView new_password, const crypto::KdfParams& params) {
    auto session = target.init_with_kdf(new_password, params);
    if (!session) return std::unexpected(session.error());
    auto to = target.open_default_vault(*session);
    if (!to) return std::unexpected(to.error());
    auto recovery_key = session->export_recovery_key(target.collaborators().recovery);
    if (!recovery_key) return std::unexpected(recovery_key.error());
    MigrationReport report{.recovery_key = std::move(*recovery_key)};
    auto rows = db::entry::list_live(source.db(), from.id);
    if (!rows) return std::unexpected(VaultError::store(rows.error()));
    // A failure on one row ends the whole migration, so the counts in a returned report cover
    // every row listed.
    for (const db::EntryRow& row : *rows) {
        auto login = entries::open_sealed(from, row.id, crypto::Sealed{row.ciphertext, row.nonce});
        if (!login) return std::unexpected(login.error());
        if (auto put = entries::put_entry_verbatim(target, *to, row, *login); !put) return std::unexpected(put.error());
        auto versions = copy_history(source, from, target, *to, row.id);
        if (!versions) return std::unexpected(versions.error());
        report.versions_moved += *versions;
        ++report.entries_moved;
    }
    session->lock();
    return report;
}

}  // namespace

VaultResult<MigrationReport> migrate_to_with_kdf(vault::Vault& source, const vault::Session& session,
                                                 const std::filesystem::path& dest, crypto::ByteView new_password,
                                                 const crypto::KdfParams& params) {
    // Opened first, so a session that cannot open the vault is reported before the destination is
    // looked at.
    auto from = source.open_default_vault(session);
    if (!from) return std::unexpected(from.error());
    if (something_at(dest)) return std::unexpected(VaultErrorKind::destination_exists);
    // The same directory keeps both names on one filesystem, which rename needs. A dest without a
    // directory part, such as new.db, gives a relative name in the current directory.
    Scratch scratch(dest.parent_path() / (".migrating-" + base::uuid_v4_simple() + ".db"));
    VaultResult<MigrationReport> report = [&]() -> VaultResult<MigrationReport> {
        auto target = vault::Vault::open_file_as(scratch.path(), source.origin_device(), source.collaborators());
        if (!target) return std::unexpected(target.error());
        return fill(source, *from, *target, new_password, params);
    }();  // the target's connection closes here, folding its journal into the file
    if (!report) return report;
    // Never replaces what appeared at `dest` meanwhile, nor follows a link there.
    if (::renameat2(AT_FDCWD, scratch.path().c_str(), AT_FDCWD, dest.c_str(), RENAME_NOREPLACE) != 0) {
        // The earlier check cannot see a file made during the copy; the kernel reports it here and
        // the caller gets the same error.
        if (errno == EEXIST) return std::unexpected(VaultErrorKind::destination_exists);
        return std::unexpected(io_failed("rename", dest, errno));
    }
    // Set only after the rename has succeeded; the failure returns above still remove the
    // temporary files.
    scratch.keep();
    return report;
}

}  // namespace drusk::migrate
