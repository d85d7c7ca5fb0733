// Receiving mail from Dovecot on loopback over TLS, against mbsync (Debian's
// isync) on the same Maildir: the first sync of 500 messages (about 25 MB),
// a pass with nothing new, and the peak memory of a first sync of 50
// messages of 20 MB each. Each sync runs in a child process of its own, so
// its time and peak resident size are its alone (our reader process, which
// parses each new message, is not counted; mbsync parses nothing).
//
//   bench_mail_sync               prints the table
//   bench_mail_sync --sync PORT CA FOLDER   one of our syncs (used by the table)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "base/fs.hpp"
#include "velk_terminal/core/db.hpp"
#include "velk_terminal/mail/fetch.hpp"
#include "velk_terminal/mail/imap.hpp"
#include "velk_terminal/mail/reading.hpp"
#include "velk_testing/dovecot.hpp"

#include "child_measure.hpp"

namespace {

namespace fs = std::filesystem;
namespace imap = velk_terminal::mail::imap;
namespace fetch = velk_terminal::mail::fetch;
using bench::measured;
using bench::Measured;

// Text of about `size` bytes in lines, different for each seed.
std::string body_of(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string body;
    body.reserve(size + 80);
    while (body.size() < size) {
        for (int word = 0; word < 10; ++word) body += fmt::format("w{:x} ", random() % 100000);
        body += "\r\n";
    }
    return body;
}

std::string message(unsigned n, std::size_t size) {
    return fmt::format("From: \"Sender {0}\" <s{0}@example.org>\r\nTo: alice@example.test\r\nSubject: message {0}\r\n"
                       "Message-ID: <m{0}@example.org>\r\nDate: Tue, 01 Dec 2026 10:00:00 +0000\r\n\r\n{1}",
                       n, body_of(size, n));
}

int sync_once(std::uint16_t port, const fs::path& ca, const fs::path& folder) {
    auto connection = imap::connect("localhost", port, {.limits = {}, .trusted_roots = ca});
    if (!connection) return 2;
    auto session = imap::open_over(std::move(*connection), velk_testing::Dovecot::user, "secret");
    if (!session) return 3;
    velk_terminal::db::AppDatabase velk_db(folder / "velk.db");
    if (!velk_db.init()) return 4;
    auto db = velk_db.open();
    if (!db) return 4;
    fetch::PassDatabase database{{}, std::move(*db)};
    velk_terminal::mail::reading::ReaderProcess reader(KORVEX_READER_PATH);
    auto synced = fetch::fetch_folder(*session, database, reader, {folder / "mail", velk_testing::Dovecot::user, "INBOX", "INBOX"});
    (void)session->logout();
    return synced ? 0 : 5;
}

std::string mbsync_config(std::uint16_t port, const fs::path& ca, const fs::path& maildir) {
    return fmt::format(R"(IMAPAccount bench
Host localhost
Port {}
User {}
Pass secret
SSLType IMAPS
CertificateFile {}

IMAPStore remote
Account bench

MaildirStore local
Path {}/
Inbox {}/INBOX

Channel bench
Far :remote:
Near :local:
Patterns INBOX
Sync Pull
Create Near
Expunge None
SyncState *
)",
                       port, velk_testing::Dovecot::user, ca.string(), maildir.string(), maildir.string());
}

void row(std::string_view what, const Measured& ours, const Measured& peer) {
    std::printf("%-34s %9.3f s %9.3f s %7.2fx %9ld KiB %9ld KiB   (exit %d / %d)\n", std::string(what).c_str(),
                ours.seconds, peer.seconds, peer.seconds > 0 ? ours.seconds / peer.seconds : 0.0, ours.max_rss_kib,
                peer.max_rss_kib, ours.status, peer.status);
}

struct Run {
    Measured first;
    Measured again;
};

Run ours(const std::string& self, const velk_testing::Dovecot& dovecot, const fs::path& folder) {
    const std::vector<std::string> argv{self, "--sync", std::to_string(dovecot.port()), dovecot.ca_file().string(),
                                        folder.string()};
    fs::create_directories(folder);
    Run run;
    run.first = measured(argv);
    run.again = measured(argv);
    return run;
}

Run mbsync(const velk_testing::Dovecot& dovecot, const fs::path& folder, bool again = true) {
    fs::create_directories(folder / "maildir");
    const fs::path config = folder / "mbsyncrc";
    (void)base::write_file_atomic(config, mbsync_config(dovecot.port(), dovecot.ca_file(), folder / "maildir"));
    const std::vector<std::string> argv{"/usr/bin/mbsync", "-q", "-c", config.string(), "bench"};
    Run run;
    run.first = measured(argv);
    if (again) run.again = measured(argv);
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string_view(argv[1]) == "--sync")
        return sync_once(static_cast<std::uint16_t>(std::stoi(argv[2])), argv[3], argv[4]);
    const std::string self = fs::canonical("/proc/self/exe").string();
    std::printf("%-34s %11s %11s %8s %13s %13s\n", "", "ours", "mbsync", "ratio", "ours peak", "mbsync peak");
    {
        velk_testing::Dovecot dovecot;
        // 500 messages of mixed sizes, 2 KB to 98 KB, about 25 MB in all.
        for (unsigned n = 0; n < 500; ++n) dovecot.add("INBOX", message(n, 2'000 + (n * 7919) % 96'000));
        dovecot.start();
        const auto folder = velk_testing::ok(base::PrivateTempDir::create());
        const Run velk = ours(self, dovecot, folder.path() / "ours");
        const Run peer = mbsync(dovecot, folder.path() / "peer");
        row("first sync, 500 messages (25 MB)", velk.first, peer.first);
        row("a pass with nothing new", velk.again, peer.again);
    }
    {
        velk_testing::Dovecot dovecot;
        for (unsigned n = 0; n < 50; ++n) dovecot.add("INBOX", message(n, 20u << 20));
        dovecot.start();
        // One copy on disk at a time beside the server's: 1 GB each.
        const auto folder = velk_testing::ok(base::PrivateTempDir::create());
        const std::vector<std::string> sync{self, "--sync", std::to_string(dovecot.port()), dovecot.ca_file().string(),
                                            (folder.path() / "ours").string()};
        fs::create_directories(folder.path() / "ours");
        const Measured velk = measured(sync);
        fs::remove_all(folder.path() / "ours");
        const Run peer = mbsync(dovecot, folder.path() / "peer", false);
        row("first sync, 50 messages of 20 MB", velk, peer.first);
    }
    return 0;
}
