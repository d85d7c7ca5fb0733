#include "velk_terminal/mail/fetch.hpp"

#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <vector>

#include <fmt/core.h>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "velk_terminal/mail/accounts.hpp"
#include "velk_terminal/mail/attachments.hpp"
#include "velk_terminal/mail/messages.hpp"

namespace velk_terminal::mail::fetch {
namespace {

namespace fs = std::filesystem;

constexpr const char* log_target = "velk_terminal::mail::fetch";

constexpr std::string_view create_state = R"(CREATE TABLE IF NOT EXISTS velk_mail_state (
    address TEXT NOT NULL,
    folder TEXT NOT NULL,
    uid_validity INTEGER NOT NULL,
    last_uid INTEGER NOT NULL,
    PRIMARY KEY (address, folder)
))";

base::Error errno_of(std::string_view operation, const fs::path& path) {
    return base::errno_error(operation, path.string(), errno);
}

void sync_folder(const fs::path& folder) {
    base::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) (void)::fsync(fd.get());
}

// Moves `from` to `to` unless `to` exists; false then.
base::Result<bool> rename_no_replace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno == EEXIST) return false;
    if (errno != EINVAL && errno != ENOSYS) return std::unexpected(errno_of("rename", to));
    // A file system without the flag: a hard link never replaces either.
    if (::link(from.c_str(), to.c_str()) != 0) {
        if (errno == EEXIST) return false;
        return std::unexpected(errno_of("link", to));
    }
    (void)::unlink(from.c_str());
    return true;
}

// The files of a folder kept under other UIDVALIDITYs, by size, read only
// when a fetched message has the same size.
class EarlierCopies {
public:
    EarlierCopies(fs::path folder, std::uint32_t uid_validity)
        : folder_(std::move(folder)), current_(fmt::format("{}-", uid_validity)) {}

    bool holds(std::string_view bytes) {
        if (!listed_) list();
        const auto [first, last] = by_size_.equal_range(bytes.size());
        return std::any_of(first, last, [&](const auto& entry) {
            auto kept = base::read_file(entry.second, bytes.size() + 1);
            return kept && *kept == bytes;
        });
    }

private:
    void list() {
        listed_ = true;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(folder_, error)) {
            const std::string name = entry.path().filename().string();
            if (entry.path().extension() != ".eml" || name.starts_with(current_)) continue;
            if (!entry.is_regular_file(error)) continue;
            by_size_.emplace(entry.file_size(error), entry.path());
        }
    }

    fs::path folder_;
    std::string current_;
    bool listed_ = false;
    std::multimap<std::uintmax_t, fs::path> by_size_;
};

struct Pass {
    imap::Session& session;
    PassDatabase& database;
    reading::MailReader& reader;
    const Target& target;
    std::uint32_t uid_validity = 0;
    std::uint32_t count = 0;
    EarlierCopies earlier;
};

// Writes, records and unpacks one fetched message; only a write error stops.
imap::Outcome<void> handle(Pass& pass, std::uint32_t uid, const std::string& body) {
    const Target& t = pass.target;
    if (t.local != "INBOX" && sent_from_velk(pass.reader, t.mail_dir, t.address, body)) return {};
    if (pass.earlier.holds(body)) return {};
    const fs::path path = message_path(t.mail_dir, t.address, t.local, pass.uid_validity, uid);
    auto written = keep_once(path, body);
    if (!written) return std::unexpected(imap::Refused{"other", written.error().message});
    if (!*written) return {};
    ++pass.count;
    if (const auto mail = pass.reader.parse(path)) {
        std::lock_guard lock(pass.database.lock);
        (void)messages::record(pass.database.connection, t.address, t.local, path, *mail);
    }
    if (auto unpacked = attachments::unpack(pass.reader, path); !unpacked)
        base::log::warn(log_target, "[mail] {}: a message's files were not kept: {}", t.address,
                        unpacked.error().message);
    return {};
}

base::Result<void> keep_state(Pass& pass, std::uint32_t last) {
    std::lock_guard lock(pass.database.lock);
    return set_state(pass.database.connection, pass.target.address, pass.target.folder, pass.uid_validity, last);
}

// One batch: the refusal that ended it, if any, after its state is kept.
imap::Outcome<void> fetch_batch(Pass& pass, const std::vector<std::uint32_t>& uids, std::uint32_t& last) {
    if (auto started = pass.session.uid_fetch(uids); !started) return std::unexpected(imap::refusal(started.error()));
    std::optional<imap::Refused> stopped;
    for (;;) {
        auto answer = pass.session.next_fetched();
        if (!answer) {
            stopped = imap::refusal(answer.error());
            break;
        }
        if (!*answer) break;
        auto& fetched = **answer;
        if (!fetched.uid || !fetched.body) continue;
        if (auto handled = handle(pass, *fetched.uid, *fetched.body); !handled) return handled;
        last = std::max(last, *fetched.uid);
    }
    auto kept = keep_state(pass, last);
    if (stopped) return std::unexpected(std::move(*stopped));
    if (!kept) return std::unexpected(imap::Refused{"other", kept.error().message});
    return {};
}

}  // namespace

base::Result<bool> keep_once(const fs::path& path, std::string_view bytes) {
    std::error_code error;
    if (fs::symlink_status(path, error).type() != fs::file_type::not_found) {
        if (error) return base::fail(base::ErrorKind::io, fmt::format("{}: {}", path.string(), error.message()));
        return false;
    }
    fs::create_directories(path.parent_path(), error);
    if (error) return base::fail(base::ErrorKind::io, fmt::format("{}: {}", path.parent_path().string(), error.message()));
    std::string temporary = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX.part")).string();
    base::UniqueFd fd(::mkostemps(temporary.data(), 5, O_CLOEXEC));
    if (!fd) return std::unexpected(errno_of("create", temporary));
    base::TempFileGuard guard(temporary);
    if (!base::write_all(fd.get(), bytes) || ::fsync(fd.get()) != 0) return std::unexpected(errno_of("write", temporary));
    fd.reset();
    auto moved = rename_no_replace(temporary, path);
    if (!moved) return base::failed(moved);
    if (*moved) {
        guard.keep();
        sync_folder(path.parent_path());
    }
    return *moved;
}

fs::path message_path(const fs::path& mail_dir, std::string_view address, std::string_view local,
                      std::uint32_t uid_validity, std::uint32_t uid) {
    return mail_dir / address / local / fmt::format("{}-{}.eml", uid_validity, uid);
}

bool sent_from_velk(reading::MailReader& reader, const fs::path& mail_dir, std::string_view address,
                    std::string_view bytes) {
    // Nothing sent from here yet: no message can be one of ours.
    const fs::path sent = mail_dir / address / "Sent";
    std::error_code error;
    if (fs::is_empty(sent, error) || error) return false;
    auto folder = base::PrivateTempDir::create();
    if (!folder) return false;
    const fs::path copy = folder->path() / "message.eml";
    if (!base::write_file_atomic(copy, bytes)) return false;
    const auto mail = reader.parse(copy);
    if (!mail || !mail->message_id) return false;
    const std::string id = mail->message_id->substr(0, mail->message_id->find('@'));
    if (id.empty() || id.find_first_of("/\\") != std::string::npos || id == "." || id == "..") return false;
    return fs::is_regular_file(fs::symlink_status(sent / (id + ".eml"), error));
}

base::Result<std::optional<std::pair<std::uint32_t, std::uint32_t>>> state(base::sqlite::Connection& connection,
                                                                           std::string_view address,
                                                                           std::string_view folder) {
    if (auto made = connection.execute_batch(create_state); !made) return base::failed(made);
    auto row = connection.query_row<std::uint32_t, std::uint32_t>(
        "SELECT uid_validity, last_uid FROM velk_mail_state WHERE address = ?1 AND folder = ?2", address, folder);
    if (!row) return base::failed(row);
    if (!*row) return std::optional<std::pair<std::uint32_t, std::uint32_t>>{};
    return std::optional(std::pair{std::get<0>(**row), std::get<1>(**row)});
}

base::Result<void> set_state(base::sqlite::Connection& connection, std::string_view address, std::string_view folder,
                             std::uint32_t uid_validity, std::uint32_t last_uid) {
    if (auto made = connection.execute_batch(create_state); !made) return made;
    auto written = connection.execute(
        "INSERT INTO velk_mail_state (address, folder, uid_validity, last_uid) VALUES (?1, ?2, ?3, ?4) "
        "ON CONFLICT(address, folder) DO UPDATE SET uid_validity = ?3, last_uid = ?4",
        address, folder, std::int64_t{uid_validity}, std::int64_t{last_uid});
    if (!written) return base::failed(written);
    return {};
}

imap::Outcome<std::uint32_t> fetch_folder(imap::Session& session, PassDatabase& database,
                                          reading::MailReader& reader, const Target& target) {
    if (!accounts::usable_address(target.address)) return std::unexpected(accounts::unusable_address(target.address));
    auto examined = session.examine(target.folder);
    if (!examined) return std::unexpected(imap::refusal(examined.error()));
    const std::uint32_t uid_validity = examined->uid_validity.value_or(0);
    Pass pass{session, database, reader, target, uid_validity, 0,
              EarlierCopies(target.mail_dir / target.address / target.local, uid_validity)};

    std::uint32_t last = 0;
    {
        std::lock_guard lock(database.lock);
        auto kept = state(database.connection, target.address, target.folder);
        if (!kept) return std::unexpected(imap::Refused{"other", kept.error().message});
        if (*kept && (*kept)->first == uid_validity) last = (*kept)->second;
        if (*kept && (*kept)->first != uid_validity) {
            base::log::warn(log_target,
                            "[mail] {}: the folder {} has a new UIDVALIDITY ({}, was {}); its messages are read again "
                            "and each is kept once",
                            target.address, target.local, uid_validity, (*kept)->first);
            // Kept at once, so the change is told once however this pass ends.
            if (auto reset = set_state(database.connection, target.address, target.folder, uid_validity, 0); !reset)
                return std::unexpected(imap::Refused{"other", reset.error().message});
        }
    }
    if (examined->exists == 0) {
        if (auto kept = keep_state(pass, last); !kept) return std::unexpected(imap::Refused{"other", kept.error().message});
        return 0;
    }
    auto found = session.uid_search_from(last + 1);
    if (!found) return std::unexpected(imap::refusal(found.error()));
    std::vector<std::uint32_t> uids;
    std::ranges::copy_if(*found, std::back_inserter(uids), [&](std::uint32_t uid) { return uid > last; });
    std::ranges::sort(uids);
    if (last == 0 && uids.size() > first_sync_most) uids.erase(uids.begin(), uids.end() - first_sync_most);

    std::uint32_t new_last = last;
    for (std::size_t at = 0; at < uids.size(); at += batch_size) {
        const std::vector<std::uint32_t> batch(uids.begin() + at, uids.begin() + std::min(uids.size(), at + batch_size));
        if (auto done = fetch_batch(pass, batch, new_last); !done) return std::unexpected(std::move(done.error()));
    }
    return pass.count;
}

}  // namespace velk_terminal::mail::fetch
