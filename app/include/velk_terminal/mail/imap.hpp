#pragma once
// Our IMAP4rev1 client over implicit TLS, and how the mail code signs in with
// it. Every wait for the server has a deadline (the step limit, 20 s; each
// message of a UID FETCH, 300 s), and every answer a size bound (one literal,
// so one message, and the whole answer); a wait or an answer past its bound
// abandons the connection, so later commands on it fail at once. Arguments go as quoted strings, or as
// literals when they hold CR, LF, NUL or 8-bit bytes: nothing the person or a
// server wrote is spliced into a command. Error texts describe the server's
// answer and never carry a command line, a password or a token.
//
// Every failure of the mail code is a `Refused`: a kind word and a text.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velk_terminal::mail::imap {

struct Refused {
    std::string kind;  // "unreachable", "refused", "other", "servers", ...
    std::string text;

    nlohmann::ordered_json to_json() const;  // {"kind", "text"}
    friend bool operator==(const Refused&, const Refused&) = default;
};

template <class T>
using Outcome = std::expected<T, Refused>;

inline constexpr std::string_view no_answer_text = "the server did not answer";
inline constexpr std::string_view no_greeting_text = "no greeting";
inline constexpr std::string_view late_message_text = "a message did not arrive in time";

struct Limits {
    std::chrono::milliseconds step{20'000};
    std::chrono::milliseconds message{300'000};  // each answer of a UID FETCH
    // What the client holds of one answer: each literal (a message's body is
    // one), and all its lines and literals together. A command whose answers
    // are collected (LIST, SEARCH, ...) counts them as one; each message of a
    // UID FETCH counts on its own, as it is handed on before the next.
    std::size_t literal_bytes = std::size_t{256} << 20;
    std::size_t answer_bytes = std::size_t{260} << 20;
};

// How the server is reached. Without `trusted_roots` the system's roots are
// trusted (OpenSSL's default paths); a test names its own authority's file.
struct Reach {
    Limits limits{};
    std::optional<std::filesystem::path> trusted_roots{};
};

// Why a client step failed, before the mail code gives it a kind.
struct Failure {
    enum class Cause { timed_out, closed, broken, answered };  // answered: NO or BAD
    Cause cause;
    std::string text;
};

template <class T>
using Step = std::expected<T, Failure>;

// A step's failure as the mail code reports it: past the limit
// {"unreachable", "the server did not answer"} (for a fetched message, "a
// message did not arrive in time"), else {kind, its text}.
Refused refusal(const Failure& failure, std::string_view kind = "other");

// The XOAUTH2 initial client response: "user=" user ^A "auth=Bearer " token ^A^A.
std::string xoauth2(std::string_view user, std::string_view token);

// A name the certificate can be checked against: an IP address, or a DNS
// name of letters, digits and inner hyphens whose last label is not numeric.
bool valid_server_name(std::string_view host);

struct Examined {
    std::uint32_t exists = 0;
    std::optional<std::uint32_t> uid_validity;
};

struct Folder {
    std::string name;  // as the server writes it
    std::vector<std::string> attributes;
};

struct Fetched {
    std::optional<std::uint32_t> uid;
    std::optional<std::string> body;  // BODY[] exactly as sent
};

class Connection;
// Closes a connection; defined where a connection is.
struct CloseConnection {
    void operator()(Connection* connection) const;
};
using ConnectionPtr = std::unique_ptr<Connection, CloseConnection>;

// A TLS connection to an IMAP server, greeted or not yet.
class Session {
public:
    explicit Session(ConnectionPtr connection);
    Session(Session&&) noexcept;
    Session& operator=(Session&&) noexcept;
    ~Session();

    Step<void> greeting();
    Step<void> login(std::string_view user, std::string_view password);
    Step<void> authenticate_xoauth2(std::string_view user, std::string_view token);
    Step<void> id();  // ("name" "Velk" "version" "0.1.0" "vendor" "Velk")
    Step<Examined> examine(std::string_view folder);
    Step<std::vector<Folder>> list();  // LIST "" "*"
    Step<std::vector<std::uint32_t>> uid_search_from(std::uint32_t first);  // UID SEARCH UID first:*
    // UID FETCH uids (UID BODY.PEEK[]); its answers come one at a time from
    // next_fetched, each within the message limit; nullopt after the last.
    Step<void> uid_fetch(const std::vector<std::uint32_t>& uids);
    Step<std::optional<Fetched>> next_fetched();
    Step<void> append(std::string_view folder, std::string_view flags, std::string_view message);
    Step<void> logout();

    const Limits& limits() const;

private:
    ConnectionPtr connection_;
};

// TCP to (host, port), then TLS with the host as SNI (DNS names only) and as
// the name the certificate must match.
Outcome<ConnectionPtr> connect(std::string_view host, std::uint16_t port, const Reach& reach = {});

// Greeting, LOGIN (or AUTHENTICATE XOAUTH2), then ID whose outcome is ignored.
Outcome<Session> open_over(ConnectionPtr connection, std::string_view user, std::string_view password);
Outcome<Session> open_with_token(ConnectionPtr connection, std::string_view user,
                                 std::string_view token);

// The result of an account test: INBOX's message count.
struct Reached {
    std::uint32_t inbox = 0;
    nlohmann::ordered_json to_json() const;  // {"inbox": n}
};

// EXAMINE "INBOX", then LOGOUT (ignored).
Outcome<Reached> check_over(Session& session);

}  // namespace velk_terminal::mail::imap
