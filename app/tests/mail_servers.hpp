#pragma once
// IMAP servers for the mail tests, on 127.0.0.1 only: Dovecot
// (velk_testing/dovecot.hpp), and a scripted TLS fake whose script the test writes as a function of the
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
#include "velk_terminal/velk_chat/account_link/session.hpp"
#include "velk_testing/dovecot.hpp"
#include "velk_testing/https_server.hpp"
#include "velk_testing/support.hpp"

// velk_testing::ok names a refusal by its kind and text.
namespace velk_terminal::mail::imap {
inline std::string error_text(const Refused& refused) { return refused.kind + ": " + refused.text; }
}  // namespace velk_terminal::mail::imap

namespace velk_testing::mail {

namespace fs = std::filesystem;
using velk_testing::Dovecot;

// How the client reaches the Dovecot: under "localhost", trusting its authority.
inline velk_terminal::mail::imap::Reach reach(const Dovecot& dovecot) {
    return {.limits = {}, .trusted_roots = dovecot.ca_file()};
}

// The fake's side of one connection: what the script sends and reads.
class Wire {
public:
    Wire(boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& stream, std::vector<std::string>& heard,
         std::mutex& lock)
        : stream_(stream), heard_(heard), lock_(lock) {}

    // False once the client has hung up.
    bool send(std::string_view bytes) {
        boost::system::error_code error;
        sent_ += boost::asio::write(stream_, boost::asio::buffer(bytes.data(), bytes.size()), error);
        return !error;
    }
    // How many bytes went out before the client hung up, what its socket
    // buffers took but it never read included.
    std::size_t sent() const { return sent_; }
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
    std::size_t sent_ = 0;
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
class MemoryStore final : public velk_terminal::velk_chat::account_link::session::SecretStore {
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

struct Attached {
    std::string name;
    std::string bytes;
};

// A MIME message; attachments go base64 with their names as given (RFC 2231
// for names that are not plain ASCII).
inline std::string message(std::string_view subject, std::string_view body, const std::vector<Attached>& attached = {},
                           std::string_view from = "\"Ann Smith\" <ann@example.org>",
                           std::string_view message_id = "") {
    std::string out = fmt::format("From: {}\r\nTo: bob@example.org\r\nSubject: {}\r\n"
                                  "Date: Tue, 01 Dec 2026 10:00:00 +0000\r\nMIME-Version: 1.0\r\n",
                                  from, subject);
    if (!message_id.empty()) out += fmt::format("Message-ID: <{}>\r\n", message_id);
    if (attached.empty()) return out + "Content-Type: text/plain; charset=utf-8\r\n\r\n" + std::string(body) + "\r\n";
    out += "Content-Type: multipart/mixed; boundary=\"b0\"\r\n\r\n--b0\r\n"
           "Content-Type: text/plain; charset=utf-8\r\n\r\n" + std::string(body) + "\r\n";
    for (const auto& part : attached) {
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
