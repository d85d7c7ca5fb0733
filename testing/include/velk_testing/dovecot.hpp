#pragma once
// Dovecot (Debian's dovecot-imapd) for tests and benchmarks: a child in a
// folder of its own on 127.0.0.1, one user whose Maildirs the caller fills,
// and a certificate for "localhost" from an authority made for the run.

#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "base/fs.hpp"
#include "base/process.hpp"
#include "velk_testing/https_server.hpp"
#include "velk_testing/support.hpp"

namespace velk_testing {

namespace fs = std::filesystem;

// A folder for a server that drops its privileges: others may pass through.
class OpenFolder {
public:
    OpenFolder() {
        std::string name = (fs::temp_directory_path() / "velk-mail-XXXXXX").string();
        if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = name;
        fs::permissions(path_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    }
    ~OpenFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    OpenFolder(const OpenFolder&) = delete;
    OpenFolder& operator=(const OpenFolder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// A loopback port nobody holds right now; a server may still lose it to
// another test, so starting one retries.
inline std::uint16_t free_port() {
    base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
    return ntohs(address.sin_port);
}

inline bool accepts(std::uint16_t port) {
    base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// One Dovecot with one user, "alice@example.test", whose Maildir the test fills.
class Dovecot {
public:
    static constexpr const char* user = "alice@example.test";

    explicit Dovecot(std::string password = "secret") : password_(std::move(password)) {
        const auto identity = authority_.issue({"localhost"});
        ok(base::write_file_atomic(folder_.path() / "cert.pem", identity.certificate));
        ok(base::write_file_atomic(folder_.path() / "key.pem", identity.key));
        ok(base::write_file_atomic(folder_.path() / "ca.pem", authority_.certificate()));
        ok(base::write_file_atomic(folder_.path() / "passwd", fmt::format("{}:{{PLAIN}}{}\n", user, password_), 0644));
        fs::create_directories(maildir());
        for (const char* part : {"cur", "new", "tmp"}) fs::create_directories(maildir() / part);
    }

    ~Dovecot() { stop(); }

    fs::path maildir() const { return folder_.path() / "home" / "Maildir"; }
    // INBOX is the Maildir itself; others are Maildir++ folders, named as the
    // server writes them (modified UTF-7, "." between levels).
    fs::path folder(std::string_view name) const {
        return name == "INBOX" ? maildir() : maildir() / ("." + std::string(name));
    }
    fs::path ca_file() const { return folder_.path() / "ca.pem"; }
    std::uint16_t port() const { return port_; }

    // Writes a message into the folder, as a delivery would.
    void add(std::string_view name, std::string_view bytes) {
        const fs::path into = folder(name);
        for (const char* part : {"cur", "new", "tmp"}) fs::create_directories(into / part);
        const fs::path file = into / "cur" / fmt::format("{}.M{}P1.velk:2,", 1'700'000'000 + delivered_, delivered_);
        ++delivered_;
        ok(base::write_file_atomic(file, bytes, 0644));
        own(folder_.path() / "home");
    }

    // The mail server's own tool, as the user.
    void doveadm(std::vector<std::string> args) {
        std::vector<std::string> all{"-c", config().string()};
        for (auto& arg : args) all.push_back(std::move(arg));
        ok(run_tool("/usr/bin/doveadm", all));
    }

    void set_uid_validity(std::string_view name, std::uint32_t validity) {
        doveadm({"mailbox", "update", "-u", user, "--uid-validity", std::to_string(validity), std::string(name)});
    }

    void start() {
        own(folder_.path() / "home");
        for (int attempt = 0; attempt < 10; ++attempt) {
            std::error_code ignored;
            fs::remove(log(), ignored);
            port_ = free_port();
            write_config();
            child_.emplace(ok(base::process::Child::spawn(
                {.program = "/usr/sbin/dovecot", .args = {"-F", "-c", config().string()}, .discard_stderr = true})));
            // Listening is only ours once Dovecot says it started: a port lost
            // to someone else makes it end instead.
            const auto up = [&] { return started_up() && accepts(port_); };
            if (eventually([&] { return up() || child_->try_wait().has_value(); }) && !child_->try_wait() && up()) return;
            stop();
        }
        throw std::runtime_error("dovecot did not start");
    }

    void stop() {
        if (!child_) return;
        child_->kill_group(SIGTERM);
        (void)child_->wait();
        child_.reset();
    }

private:
    fs::path config() const { return folder_.path() / "dovecot.conf"; }
    fs::path log() const { return folder_.path() / "dovecot.log"; }

    bool started_up() const {
        auto text = base::read_file(log(), 1 << 20);
        return text && text->find("starting up") != std::string::npos && text->find("Fatal") == std::string::npos;
    }

    // Dovecot's mail processes may not run as root: as root the test hands
    // the mail to Dovecot's own user.
    void own(const fs::path& tree) const {
        if (::geteuid() != 0) return;
        const passwd* mail_user = ::getpwnam("dovecot");
        if (mail_user == nullptr) return;
        (void)::chown(tree.c_str(), mail_user->pw_uid, mail_user->pw_gid);
        for (const auto& entry : fs::recursive_directory_iterator(tree))
            (void)::lchown(entry.path().c_str(), mail_user->pw_uid, mail_user->pw_gid);
    }

    void write_config() const {
        const bool root = ::geteuid() == 0;
        const passwd* me = ::getpwuid(::geteuid());
        const passwd* mail_user = root ? ::getpwnam("dovecot") : me;
        const std::string login_user = root ? "dovenull" : me->pw_name;
        const std::string internal_user = root ? "dovecot" : me->pw_name;
        const fs::path base = folder_.path();
        const std::string text = fmt::format(
            R"(base_dir = {base}/run
state_dir = {base}/state
protocols = imap
listen = 127.0.0.1
log_path = {base}/dovecot.log
ssl = required
ssl_cert = <{base}/cert.pem
ssl_key = <{base}/key.pem
default_internal_user = {internal}
default_login_user = {login}
first_valid_uid = 1
mail_location = maildir:{base}/home/Maildir
auth_mechanisms = plain login
passdb {{
  driver = passwd-file
  args = scheme=PLAIN {base}/passwd
}}
userdb {{
  driver = static
  args = uid={uid} gid={gid} home={base}/home
}}
namespace inbox {{
  inbox = yes
  separator = .
  mailbox Bin {{
    special_use = \Trash
  }}
  mailbox Everything {{
    special_use = \All
  }}
  mailbox Papers {{
    special_use = \Archive
  }}
  mailbox Outbox {{
    special_use = \Sent
  }}
}}
service imap-login {{
  chroot =
  inet_listener imap {{
    port = 0
  }}
  inet_listener imaps {{
    port = {port}
    ssl = yes
  }}
}}
service anvil {{
  chroot =
}}
)",
            fmt::arg("base", base.string()), fmt::arg("internal", internal_user), fmt::arg("login", login_user),
            fmt::arg("uid", mail_user->pw_uid), fmt::arg("gid", mail_user->pw_gid), fmt::arg("port", port_));
        ok(base::write_file_atomic(config(), text, 0644));
    }

    CertificateAuthority authority_;
    OpenFolder folder_;
    std::string password_;
    std::uint16_t port_ = 0;
    unsigned delivered_ = 0;
    std::optional<base::process::Child> child_;
};

}  // namespace velk_testing
