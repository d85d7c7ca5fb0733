// Sending and listing mail. A 20 MiB message (two 10 MiB files) built and
// handed to the SMTP sink over TLS, in a child of its own, beside the curl
// program sending the same bytes (which it does not have to build); time and
// peak resident size, median of three. Then one page of mail_messages (the
// table brought up to date from disk, then 50 lines) over 2k, 20k and 50k
// kept .eml files, beside find and the sqlite3 shell doing the same: listing
// the files, asking the table which it lacks, reading the page.
//
//   bench_mail_send                        prints the table
//   bench_mail_send --send PORT CA A B     one of our sends (used by the table)

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "base/fs.hpp"
#include "velk_terminal/core/db.hpp"
#include "velk_terminal/mail/messages.hpp"
#include "velk_terminal/mail/send.hpp"
#include "velk_testing/smtp_sink.hpp"

#include "child_measure.hpp"

namespace {

namespace fs = std::filesystem;
namespace send = velk_terminal::mail::send;
namespace messages = velk_terminal::mail::messages;
using velk_terminal::mail::accounts::Account;

// Serves as sender, as folder name under the mail root and as the address column of the rows. The
// listing finds its files and rows only while these agree.
constexpr const char* address = "alice@example.test";

Account account(std::uint16_t port) {
    return {.address = address, .name = "Alice", .imap_host = "localhost", .imap_port = 993,
            .smtp_host = "localhost", .smtp_port = port, .smtp_starttls = false};
}

send::Draft draft(std::vector<std::string> files) {
    return {.to = {"bob@example.org"}, .cc = {}, .subject = "figures", .text = "Both files.",
            .in_reply_to = std::nullopt, .references = {}, .attachments = std::move(files)};
}

// The work of the measured child: reading the files, building the message and sending it. Its
// result becomes the exit code shown in the table: 0 sent, 2 not built, 3 built but not sent.
int send_once(std::uint16_t port, const fs::path& ca, std::vector<std::string> files) {
    const auto built = send::message(account(port), draft(std::move(files)), "1.bench@example.test", 0);
    if (!built) return 2;
    const auto sent = send::send(send::transport(account(port), {velk_terminal::mail::accounts::SignIn::By::password,
                                                                  "secret"}, {.limits = {}, .trusted_roots = ca}),
                                 account(port), *built);
    return sent ? 0 : 3;
}

// Picks a whole run by its time, so the memory printed is that of the run with the middle time and
// not the middle of the memory figures.
bench::Measured median(std::vector<bench::Measured> runs) {
    std::ranges::sort(runs, {}, &bench::Measured::seconds);
    return runs[runs.size() / 2];
}

// The seed fixes the bytes, so each run of the benchmark sends the same files. One 64-bit draw is
// made per byte and its low eight bits are kept.
std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937_64 random(seed);
    std::string out(size, '\0');
    for (auto& c : out) c = static_cast<char>(random());
    return out;
}

void sending(const fs::path& self, const fs::path& temp) {
    velk_testing::SmtpSink sink;
    std::vector<std::string> files;
    for (unsigned i = 0; i < 2; ++i) {
        const fs::path file = temp / fmt::format("part{}.bin", i);
        // 10u << 20 is 10,485,760 bytes. The file's index is its seed, so the two attachments
        // differ.
        velk_testing::ok(base::write_file_atomic(file, random_bytes(10u << 20, i)));
        files.push_back(file.string());
    }
    // Built once here, outside the timed runs, with the same message id and time argument as in
    // the child. It gives curl its file to upload and the table its size.
    const auto built = send::message(account(sink.port()), draft(files), "1.bench@example.test", 0);
    if (!built) return;
    const fs::path eml = temp / "message.eml";
    velk_testing::ok(base::write_file_atomic(eml, built->bytes));

    // The order must match what main reads after --send: port, CA file, then the two attachments.
    const std::vector<std::string> ours{self.string(), "--send", std::to_string(sink.port()), sink.ca_file().string(),
                                        files[0], files[1]};
    const std::vector<std::string> curl{"/usr/bin/curl", "--silent", "--show-error", "--ssl-reqd",
                                        "--cacert", sink.ca_file().string(),
                                        "--url", fmt::format("smtps://localhost:{}", sink.port()),
                                        "--user", fmt::format("{}:secret", address), "--mail-from", address,
                                        "--mail-rcpt", "bob@example.org", "--upload-file", eml.string()};
    std::vector<bench::Measured> velk_runs, curl_runs;
    // The two programs take turns, so a slow spell of the machine falls on both and not on one
    // side's three runs.
    for (int i = 0; i < 3; ++i) {
        velk_runs.push_back(bench::measured(ours));
        curl_runs.push_back(bench::measured(curl));
    }
    const auto velk = median(velk_runs);
    const auto peer = median(curl_runs);
    fmt::print("20 MiB message ({:.1f} MB on the wire), median of 3\n", static_cast<double>(built->bytes.size()) / 1e6);
    fmt::print("  {:<26} {:>9} {:>12}\n", "", "seconds", "peak RSS MB");
    // The exit code stands beside the time so that a run that failed early is not taken for a fast
    // one.
    fmt::print("  {:<26} {:>9.3f} {:>12.1f}   exit {}\n", "velk (build + send)", velk.seconds, velk.max_rss_kib / 1024.0,
               velk.status);
    fmt::print("  {:<26} {:>9.3f} {:>12.1f}   exit {}\n", "curl (send only)", peer.seconds, peer.max_rss_kib / 1024.0,
               peer.status);
    // The floor of 1 keeps the division defined if no peak size was recorded for curl.
    fmt::print("  ratio velk / curl: time {:.2f}, memory {:.2f}\n\n", velk.seconds / peer.seconds,
               static_cast<double>(velk.max_rss_kib) / static_cast<double>(std::max(1L, peer.max_rss_kib)));
}

// `count` kept files, each with its row, as a first catch_up leaves them.
void keep(base::sqlite::Connection& connection, const fs::path& root, std::size_t count) {
    const fs::path folder = root / address / "INBOX";
    fs::create_directories(folder);
    (void)connection.execute("BEGIN");
    // The rows go in as one transaction. Without it SQLite would commit each insert by itself,
    // which for 50,000 rows would take far longer.
    for (std::size_t i = 0; i < count; ++i) {
        const fs::path file = folder / fmt::format("1-{}.eml", i + 1);
        velk_testing::ok(base::write_file_atomic(file, fmt::format("Subject: m{}\r\n\r\nhello\r\n", i)));
        // Each mail is one second later than the one before, so no two share a date and the order
        // is fixed. With 2,000 files the first page runs from 1-2000.eml down to 1-1951.eml.
        const velk_terminal::mail::reading::Mail mail{.date = 1'765'000'000 + static_cast<std::int64_t>(i),
                                                      .subject = fmt::format("m{}", i), .from = "Ann <ann@x>",
                                                      .to = {}, .text = "hello", .attachments = {}, .references = {},
                                                      .message_id = std::nullopt, .reply_to = std::nullopt};
        velk_testing::ok(messages::record(connection, address, "INBOX", file, mail));
    }
    (void)connection.execute("COMMIT");
}

void listing(const fs::path& temp) {
    fmt::print("one mail_messages page (50 lines), median of 5 ms\n");
    fmt::print("  {:>8} {:>10} {:>16} {:>8}\n", "files", "velk", "find + sqlite3", "ratio");
    for (const std::size_t count : {2'000u, 20'000u, 50'000u}) {
        const fs::path folder = temp / fmt::format("list{}", count);
        const fs::path root = folder / "mail";
        velk_terminal::db::AppDatabase database(folder / "velk.db");
        velk_testing::ok(database.init());
        auto connection = velk_testing::ok(database.open());
        keep(connection, root, count);
        // The path names no program, which does no harm while catch_up finds no new file to read.
        // The check in the loop reports any other outcome.
        velk_terminal::mail::reading::ReaderProcess reader("/nonexistent");  // every file has its row
        std::vector<double> ours;
        for (int i = 0; i < 5; ++i) {
            const auto start = std::chrono::steady_clock::now();
            const auto added = messages::catch_up(connection, reader, root, address);
            const auto page = messages::list(connection, address, 0, 50);
            ours.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
            // Runs after the clock has stopped. The smallest table has 2,000 rows, so a page that
            // is not exactly 50 lines is wrong, as is any file counted as added.
            if (!added || *added != 0 || !page || page->size() != 50) fmt::print("  (the page came out wrong)\n");
        }
        const fs::path script = folder / "page.sql";
        // .import is a command of the sqlite3 shell and not SQL, so the script is fed to that
        // program. The table is TEMP, so it vanishes when the shell exits. In a lasting table the
        // second run would fail on CREATE and find the paths of the first.
        velk_testing::ok(base::write_file_atomic(script, fmt::format(
            "CREATE TEMP TABLE disk(path TEXT);\n.import {0} disk\n"
            "SELECT count(*) FROM disk WHERE NOT EXISTS (SELECT 1 FROM velk_mail_messages m WHERE m.path = disk.path);\n"
            "SELECT path, folder, sender, subject, sent_s, preview, attachments FROM velk_mail_messages "
            "WHERE address = '{1}' ORDER BY sent_s DESC, path DESC LIMIT 50 OFFSET 0;\n",
            (folder / "files.txt").string(), address)));
        // Under the address folder INBOX is at depth 1 and the mails at depth 2, which is all find
        // looks at. The list is written anew each run, and sqlite3 starts only if find succeeded.
        // Starting the processes is part of the peer's time, while our side runs in this one.
        const std::vector<std::string> peer_command{
            "/bin/sh", "-c",
            fmt::format("find '{0}' -mindepth 2 -maxdepth 2 -name '*.eml' > '{1}/files.txt' && "
                        "/usr/bin/sqlite3 '{1}/velk.db' < '{2}' > /dev/null",
                        (root / address).string(), folder.string(), script.string())};
        std::vector<double> peer;
        for (int i = 0; i < 5; ++i) peer.push_back(bench::measured(peer_command).seconds * 1000);
        std::ranges::sort(ours);
        std::ranges::sort(peer);
        // Index 2 of five sorted times is the median. A ratio below 1 means our page came faster.
        fmt::print("  {:>8} {:>10.1f} {:>16.1f} {:>8.2f}\n", count, ours[2], peer[2], ours[2] / peer[2]);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Six arguments are the program's name, the flag and its four values. Any other call prints
    // the table, and that run starts this branch in its children.
    if (argc == 6 && std::string_view(argv[1]) == "--send")
        return send_once(static_cast<std::uint16_t>(std::stoi(argv[2])), argv[3], {argv[4], argv[5]});
    const auto temp = velk_testing::ok(base::PrivateTempDir::create());
    // On Linux this link names the running program's file, so the child is the same build however
    // the benchmark was called.
    sending(fs::read_symlink("/proc/self/exe"), temp.path());
    listing(temp.path());
    return 0;
}
