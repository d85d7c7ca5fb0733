#pragma once
// IMAP servers for the mail tests, on 127.0.0.1 only:
// - Dovecot (Debian's dovecot-imapd) as a child in a folder of its own, with
//   Maildirs the test fills and a certificate of a test-made authority;
// - a scripted TLS fake whose script the test writes as a function of the
//   wire, for what a real server will not do (silence, stalls, split
//   literals); it records every line the client sent.

#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <fmt/core.h>

#include "base/encoding.hpp"
#include "base/fs.hpp"
#include "base/process.hpp"
#include "velk_terminal/mail/imap.hpp"
#include "velk_terminal/velk_chat/session.hpp"
#include "velk_testing/https_server.hpp"
#include "velk_testing/support.hpp"

// velk_testing::ok names a refusal by its kind and text.
namespace velk_terminal::mail::imap {
inline std::string error_text(const Refused& refused) { return refused.kind + ": " + refused.text; }
}  // namespace velk_terminal::mail::imap

namespace velk_testing::mail {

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
    velk_terminal::mail::imap::Reach reach() const { return {.limits = {}, .trusted_roots = ca_file()}; }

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
            port_ = free_port();
            write_config();
            child_.emplace(ok(base::process::Child::spawn(
                {.program = "/usr/sbin/dovecot", .args = {"-F", "-c", config().string()}, .discard_stderr = true})));
            if (eventually([&] { return accepts(port_) || child_->try_wait().has_value(); }) && accepts(port_)) return;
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

// The fake's side of one connection: what the script sends and reads.
class Wire {
public:
    Wire(boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& stream, std::vector<std::string>& heard,
         std::mutex& lock)
        : stream_(stream), heard_(heard), lock_(lock) {}

    void send(std::string_view bytes) {
        boost::system::error_code ignored;
        boost::asio::write(stream_, boost::asio::buffer(bytes.data(), bytes.size()), ignored);
    }
    // The client's next line without CRLF, recorded; nothing when it hung up.
    std::optional<std::string> line() {
        boost::system::error_code error;
        boost::asio::read_until(stream_, buffer_, "\r\n", error);
        if (error) return std::nullopt;
        std::string text(boost::asio::buffers_begin(buffer_.data()), boost::asio::buffers_end(buffer_.data()));
        const auto end = text.find("\r\n");
        text.resize(end);
        buffer_.consume(end + 2);
        std::lock_guard guard(lock_);
        heard_.push_back(text);
        return text;
    }
    // Exactly n bytes, as a literal's.
    std::string bytes(std::size_t n) {
        boost::system::error_code error;
        if (buffer_.size() < n) boost::asio::read(stream_, buffer_, boost::asio::transfer_exactly(n - buffer_.size()), error);
        std::string text(boost::asio::buffers_begin(buffer_.data()), boost::asio::buffers_begin(buffer_.data()) + std::min(n, buffer_.size()));
        buffer_.consume(text.size());
        return text;
    }
    // The tag of the client's next command.
    std::string tag() {
        const auto heard = line();
        return heard ? heard->substr(0, heard->find(' ')) : std::string();
    }
    // Waits for the client to hang up.
    void until_closed() {
        while (line()) {
        }
    }

private:
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& stream_;
    boost::asio::streambuf buffer_;
    std::vector<std::string>& heard_;
    std::mutex& lock_;
};

// One TLS connection served by `script`, on 127.0.0.1 under "localhost".
class ScriptedServer {
public:
    using Script = std::function<void(Wire&)>;

    explicit ScriptedServer(Script script, std::vector<std::string> names = {"localhost"})
        : script_(std::move(script)) {
        const auto identity = authority_.issue(names);
        tls_.use_certificate_chain(boost::asio::buffer(identity.certificate));
        tls_.use_private_key(boost::asio::buffer(identity.key), boost::asio::ssl::context::pem);
        ok(base::write_file_atomic(temp_.path() / "ca.pem", authority_.certificate()));
        acceptor_.open(boost::asio::ip::tcp::v4());
        acceptor_.bind({boost::asio::ip::address_v4::loopback(), 0});
        acceptor_.listen();
        thread_ = std::thread([this] { serve(); });
    }

    // A client that never came is stood in for, so the accept ends.
    ~ScriptedServer() {
        if (!accepted_) (void)accepts(port());
        if (thread_.joinable()) thread_.join();
    }

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    velk_terminal::mail::imap::Reach reach(std::chrono::milliseconds step = std::chrono::seconds(20),
                                           std::chrono::milliseconds message = std::chrono::seconds(20)) const {
        return {.limits = {.step = step, .message = message}, .trusted_roots = temp_.path() / "ca.pem"};
    }
    // Every line the client sent, once the script has ended.
    std::vector<std::string> heard() {
        if (thread_.joinable()) thread_.join();
        std::lock_guard guard(lock_);
        return heard_;
    }

private:
    void serve() {
        boost::asio::ip::tcp::socket socket(io_);
        boost::system::error_code error;
        acceptor_.accept(socket, error);
        accepted_ = true;
        if (error) return;
        boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream(std::move(socket), tls_);
        stream.handshake(boost::asio::ssl::stream_base::server, error);
        if (error) return;
        Wire wire(stream, heard_, lock_);
        script_(wire);
        stream.lowest_layer().close(error);
    }

    CertificateAuthority authority_;
    base::PrivateTempDir temp_ = ok(base::PrivateTempDir::create());
    boost::asio::io_context io_;
    boost::asio::ssl::context tls_{boost::asio::ssl::context::tls_server};
    boost::asio::ip::tcp::acceptor acceptor_{io_};
    Script script_;
    std::mutex lock_;
    std::vector<std::string> heard_;
    std::atomic<bool> accepted_ = false;
    std::thread thread_;
};

// The chat's secret store in memory, failing on demand.
class MemoryStore final : public velk_terminal::velk_chat::session::SecretStore {
public:
    std::expected<std::optional<std::string>, std::string> get(std::string_view account) override {
        std::lock_guard guard(lock_);
        if (failing) return std::unexpected(std::string("the keychain is locked"));
        const auto found = items.find(std::string(account));
        if (found == items.end()) return std::optional<std::string>{};
        return std::optional(found->second);
    }
    std::expected<void, std::string> put(std::string_view account, std::string_view value) override {
        std::lock_guard guard(lock_);
        if (failing) return std::unexpected(std::string("the keychain is locked"));
        items[std::string(account)] = std::string(value);
        return {};
    }
    std::expected<void, std::string> remove(std::string_view account) override {
        std::lock_guard guard(lock_);
        items.erase(std::string(account));
        return {};
    }
    std::map<std::string, std::string> items;
    bool failing = false;

private:
    std::mutex lock_;
};

struct Part {
    std::string name;
    std::string bytes;
};

// A MIME message; attachments go base64 with their names as given (RFC 2231
// for names that are not plain ASCII).
inline std::string message(std::string_view subject, std::string_view body, const std::vector<Part>& parts = {},
                           std::string_view from = "\"Ann Smith\" <ann@example.org>",
                           std::string_view message_id = "") {
    std::string out = fmt::format("From: {}\r\nTo: bob@example.org\r\nSubject: {}\r\n"
                                  "Date: Tue, 01 Dec 2026 10:00:00 +0000\r\nMIME-Version: 1.0\r\n",
                                  from, subject);
    if (!message_id.empty()) out += fmt::format("Message-ID: <{}>\r\n", message_id);
    if (parts.empty()) return out + "Content-Type: text/plain; charset=utf-8\r\n\r\n" + std::string(body) + "\r\n";
    out += "Content-Type: multipart/mixed; boundary=\"b0\"\r\n\r\n--b0\r\n"
           "Content-Type: text/plain; charset=utf-8\r\n\r\n" + std::string(body) + "\r\n";
    for (const auto& part : parts) {
        std::string encoded;
        for (const unsigned char c : part.name) encoded += fmt::format("%{:02X}", c);
        out += fmt::format("--b0\r\nContent-Type: application/octet-stream\r\n"
                           "Content-Disposition: attachment; filename*=utf-8''{}\r\n"
                           "Content-Transfer-Encoding: base64\r\n\r\n{}\r\n",
                           encoded, base::to_base64(part.bytes));
    }
    return out + "--b0--\r\n";
}

// The greeting and a LOGIN answered OK, as every scripted session starts.
inline void greet_and_let_in(Wire& wire) {
    wire.send("* OK fake ready\r\n");
    wire.send(wire.tag() + " OK logged in\r\n");
}

}  // namespace velk_testing::mail
