/*
 * Runs a small mail server on one background thread, which the constructor starts and the
 * destructor stops and joins. The thread takes one connection at a time, carries its whole
 * dialogue to the end and only then accepts the next. All network calls block, so stopping means
 * waking whichever one the thread is waiting in. The test's thread and the server's share the kept
 * messages, the stop flag and the open socket's number, all under one mutex. A client connects to
 * port() and can check the certificate against ca_file().
 */
#pragma once
// An SMTP server for tests, on 127.0.0.1 port 0 under the name "localhost":
// it takes mail and keeps it instead of passing it on. Its script says how
// it speaks (STARTTLS, TLS from the first byte, or plain text without
// offering STARTTLS, or silence after the connection), which logins it lets
// in (PLAIN, LOGIN, XOAUTH2) and which recipients it refuses with 550. It
// records each message's envelope and DATA, dot-stuffing undone.

#include <sys/socket.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <fmt/core.h>

#include "base/encoding.hpp"
#include "base/fs.hpp"
#include "velk_testing/dovecot.hpp"
#include "velk_testing/https_server.hpp"
#include "velk_testing/support.hpp"

namespace velk_testing {

// Fixed once the server is built, which is why its thread reads the script without taking the
// lock.
struct SmtpScript {
    enum class Speaks { starttls, implicit_tls, plain_without_starttls, silence };
    Speaks speaks = Speaks::implicit_tls;
    std::string user = "alice@example.test";
    std::string password = "secret";
    std::string token = "token-1";  // what XOAUTH2 must carry
    // Compared exactly, case included, with the address inside the angle brackets of RCPT.
    std::set<std::string> refused_recipients{};
};

struct SmtpMessage {
    std::string mechanism;  // "PLAIN", "LOGIN", "XOAUTH2", or empty without a login
    std::string mail_from;  // inside the angle brackets
    std::vector<std::string> recipients;
    // Each line ends in CRLF; the lone dot that ends DATA is not part of it.
    std::string data;
};

class SmtpSink {
public:
    // The certificate and the listening socket must be ready before the thread starts. Port 0 lets
    // the system pick a free port, and a client may connect as soon as the constructor returns,
    // since the socket already listens.
    explicit SmtpSink(SmtpScript script = {}) : script_(std::move(script)) {
        const auto identity = authority_.issue({"localhost"});
        tls_.use_certificate_chain(boost::asio::buffer(identity.certificate));
        tls_.use_private_key(boost::asio::buffer(identity.key), boost::asio::ssl::context::pem);
        ok(base::write_file_atomic(temp_.path() / "ca.pem", authority_.certificate()));
        acceptor_.open(boost::asio::ip::tcp::v4());
        acceptor_.bind({boost::asio::ip::address_v4::loopback(), 0});
        acceptor_.listen();
        thread_ = std::thread([this] { serve(); });
    }

    // The thread can be blocked in three places, and each needs its own wake-up: shutdown ends a
    // session's read, write or handshake, the condition variable ends a silent session, and a
    // connection to our own port ends an accept. The flag is set first, so whichever wait ends,
    // the thread finds it set. Without all three, join could wait forever.
    ~SmtpSink() {
        {
            std::lock_guard guard(lock_);
            stopping_ = true;
            if (session_fd_ >= 0) ::shutdown(session_fd_, SHUT_RDWR);
        }
        stopped_.notify_all();
        (void)accepts(port());  // ends a waiting accept
        thread_.join();
    }

    SmtpSink(const SmtpSink&) = delete;
    SmtpSink& operator=(const SmtpSink&) = delete;

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    std::filesystem::path ca_file() const { return temp_.path() / "ca.pem"; }

    // Returns a copy, so the caller can look through it while the thread adds more.
    std::vector<SmtpMessage> received() {
        std::lock_guard guard(lock_);
        return received_;
    }

private:
    using Tls = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

    // One connection's lines, in plain text until TLS starts.
    class Line {
    public:
        explicit Line(Tls& stream) : stream_(stream) {}
        void start_tls() { tls_ = true; }
        bool tls() const { return tls_; }
        // A write error is dropped here; on a broken connection the next read fails and ends the
        // session.
        void send(std::string_view text) {
            boost::system::error_code ignored;
            if (tls_) boost::asio::write(stream_, boost::asio::buffer(text.data(), text.size()), ignored);
            else boost::asio::write(stream_.next_layer(), boost::asio::buffer(text.data(), text.size()), ignored);
        }
        // One read may bring in more than a line, so only the line and its CRLF are consumed and
        // the rest waits for the next call. With "NOOP\r\nQUIT\r\n" buffered, this returns "NOOP",
        // consumes 6 bytes and leaves "QUIT\r\n". Nothing is returned once the connection ends
        // before a CRLF.
        std::optional<std::string> read() {
            boost::system::error_code error;
            if (tls_) boost::asio::read_until(stream_, buffer_, "\r\n", error);
            else boost::asio::read_until(stream_.next_layer(), buffer_, "\r\n", error);
            if (error) return std::nullopt;
            std::string text(boost::asio::buffers_begin(buffer_.data()), boost::asio::buffers_end(buffer_.data()));
            const auto end = text.find("\r\n");
            text.resize(end);
            buffer_.consume(end + 2);
            return text;
        }

    private:
        Tls& stream_;
        boost::asio::streambuf buffer_;
        bool tls_ = false;
    };

    void serve() {
        for (;;) {
            boost::asio::ip::tcp::socket socket(io_);
            boost::system::error_code error;
            acceptor_.accept(socket, error);
            {
                // The stop flag is checked and the socket published under one lock. Were they
                // separate, the destructor could run in between, find no socket to shut down and
                // then wait for a session nobody ends.
                std::lock_guard guard(lock_);
                if (stopping_ || error) return;
                session_fd_ = socket.native_handle();
            }
            Tls stream(std::move(socket), tls_);
            session(stream);
            // The guard and the stream are destroyed in reverse order, so the number is cleared
            // before the socket closes. The destructor therefore never shuts down a number the
            // system has already given to something else.
            std::lock_guard guard(lock_);
            session_fd_ = -1;
        }
    }

    void session(Tls& stream) {
        using Speaks = SmtpScript::Speaks;
        if (script_.speaks == Speaks::silence) {
            std::unique_lock guard(lock_);
            // The connection stays open without a byte sent until the server is destroyed. The
            // predicate covers a flag set before the wait began.
            stopped_.wait(guard, [&] { return stopping_; });
            return;
        }
        Line line(stream);
        boost::system::error_code error;
        if (script_.speaks == Speaks::implicit_tls) {
            stream.handshake(boost::asio::ssl::stream_base::server, error);
            // A failed handshake ends this connection only; serve() goes on to the next.
            if (error) return;
            line.start_tls();
        }
        line.send("220 localhost sink ready\r\n");
        SmtpMessage message;
        while (const auto heard = line.read()) {
            const std::string verb = upper(heard->substr(0, heard->find(' ')));
            const std::string rest = heard->find(' ') == std::string::npos ? "" : heard->substr(heard->find(' ') + 1);
            if (verb == "EHLO" || verb == "HELO") {
                // Under starttls the first EHLO offers STARTTLS but no AUTH; the EHLO repeated
                // after the handshake offers AUTH and no longer STARTTLS.
                const bool may_start_tls = script_.speaks == Speaks::starttls && !line.tls();
                const bool may_log_in = line.tls() || script_.speaks == Speaks::plain_without_starttls;
                std::string reply = "250-localhost\r\n";
                if (may_start_tls) reply += "250-STARTTLS\r\n";
                if (may_log_in) reply += "250-AUTH PLAIN LOGIN XOAUTH2\r\n";
                // The space after 250, in place of a hyphen, marks the last line of the reply, so
                // this one must come last.
                line.send(reply + "250 SIZE 104857600\r\n");
            } else if (verb == "STARTTLS" && script_.speaks == Speaks::starttls && !line.tls()) {
                // This answer must go out in plain text before the handshake; the line switches to
                // TLS only once the handshake has succeeded.
                line.send("220 go ahead\r\n");
                stream.handshake(boost::asio::ssl::stream_base::server, error);
                if (error) return;
                line.start_tls();
            } else if (verb == "AUTH") {
                if (!log_in(line, rest, message)) line.send("535 5.7.8 authentication failed\r\n");
                else line.send("235 2.7.0 welcome\r\n");
            } else if (verb == "MAIL") {
                message.mail_from = inside_brackets(rest);
                line.send("250 ok\r\n");
            } else if (verb == "RCPT") {
                const auto to = inside_brackets(rest);
                // A refused recipient is not recorded, and the message can still go to the others.
                if (script_.refused_recipients.contains(to)) {
                    line.send("550 5.1.1 no such mailbox here\r\n");
                } else {
                    message.recipients.push_back(to);
                    line.send("250 ok\r\n");
                }
            } else if (verb == "DATA") {
                line.send("354 go on\r\n");
                while (const auto data = line.read()) {
                    // The end is tested before a dot is removed: "." ends the message, while ".."
                    // is kept as "." and "..a" as ".a".
                    if (*data == ".") break;
                    message.data += (data->starts_with('.') ? data->substr(1) : *data) + "\r\n";
                }
                {
                    // The message is stored before the 250 is sent, so a client that has seen the
                    // 250 will find it in received().
                    std::lock_guard guard(lock_);
                    received_.push_back(message);
                }
                // The login holds for the whole connection, so its mechanism carries over; sender,
                // recipients and data start empty for the next message.
                message = SmtpMessage{message.mechanism, {}, {}, {}};
                line.send("250 2.0.0 kept\r\n");
            } else if (verb == "RSET" || verb == "NOOP") {
                line.send("250 ok\r\n");
            } else if (verb == "QUIT") {
                line.send("221 bye\r\n");
                return;
            } else {
                line.send("502 not here\r\n");
            }
        }
    }

    // Reads one login, with or without its first answer on the AUTH line.
    bool log_in(Line& line, const std::string& rest, SmtpMessage& message) {
        const auto space = rest.find(' ');
        const std::string mechanism = upper(rest.substr(0, space));
        std::string first = space == std::string::npos ? "" : rest.substr(space + 1);
        // Sends a challenge and waits for the reply; a lost connection counts as an empty answer.
        const auto answer = [&](std::string_view challenge) -> std::string {
            line.send(fmt::format("334 {}\r\n", challenge));
            return line.read().value_or("");
        };
        const auto decoded = [](const std::string& text) {
            // Text that is not valid base64 also counts as empty.
            auto bytes = base::from_base64(text);
            return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
        };
        bool in = false;
        if (mechanism == "PLAIN") {
            // The identity to act as may be left empty or repeat the user. For user "a" and
            // password "b", both NUL a NUL b and a NUL a NUL b are let in.
            const std::string plain = decoded(first.empty() ? answer("") : first);
            in = plain == fmt::format("{}{}{}{}", '\0', script_.user, '\0', script_.password) ||
                 plain == fmt::format("{}{}{}{}{}", script_.user, '\0', script_.user, '\0', script_.password);
        } else if (mechanism == "LOGIN") {
            const std::string user = decoded(first.empty() ? answer("VXNlcm5hbWU6") : first);
            // The name may come on the AUTH line, but the password is always asked for.
            const std::string password = decoded(answer("UGFzc3dvcmQ6"));
            in = user == script_.user && password == script_.password;
        } else if (mechanism == "XOAUTH2") {
            // The literal below is split after \x01 because the "a" of "auth" is a hex digit and
            // would otherwise be read as part of the escape.
            const std::string said = decoded(first.empty() ? answer("") : first);
            in = said == fmt::format("user={}\x01" "auth=Bearer {}\x01\x01", script_.user, script_.token);
        }
        if (in) message.mechanism = mechanism;
        return in;
    }

    static std::string upper(std::string text) {
        for (char& c : text) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
        return text;
    }
    static std::string inside_brackets(const std::string& text) {
        const auto open = text.find('<');
        const auto close = text.find('>', open == std::string::npos ? 0 : open);
        if (open == std::string::npos || close == std::string::npos) return text;
        return text.substr(open + 1, close - open - 1);
    }

    SmtpScript script_;
    CertificateAuthority authority_;
    base::PrivateTempDir temp_ = ok(base::PrivateTempDir::create());
    boost::asio::io_context io_;
    boost::asio::ssl::context tls_{boost::asio::ssl::context::tls_server};
    boost::asio::ip::tcp::acceptor acceptor_{io_};
    // Guards stopping_, session_fd_ and received_.
    std::mutex lock_;
    std::condition_variable stopped_;
    bool stopping_ = false;
    // The socket of the connection being served, or -1 between connections; the stream owns it,
    // and this is only for shutdown.
    int session_fd_ = -1;
    std::vector<SmtpMessage> received_;
    std::thread thread_;
};

}  // namespace velk_testing
