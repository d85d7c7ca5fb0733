#pragma once
// Sending one message from an account: the draft the interface wrote, the
// message built from it (GMime), and its hand-over to the account's SMTP
// server (base::smtp). Every failure is a Refused whose kind the interface
// words: "file", "too_large", "address", "nobody" while building; "refused",
// "rejected", "other", "unreachable" from the server.
//
// Nothing the draft, a received mail or a file's name holds reaches a header
// unchecked: a line break in any header value is refused (any control
// character in an attachment's name), Message-IDs must be plain (printable
// ASCII, no space or angle bracket) and are written as given, and mailboxes
// are read by a strict rule of our own (a bare address, or a name and an
// address in angle brackets) before the builder, which encodes non-ASCII text
// (RFC 2047, and RFC 2231 for file names), sees them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/smtp.hpp"
#include "velk_terminal/mail/accounts.hpp"
#include "velk_terminal/mail/imap.hpp"

namespace velk_terminal::mail::send {

inline constexpr std::uint64_t most_attached_bytes = 20'971'520;  // 20 MiB, all files together
inline constexpr std::chrono::milliseconds smtp_limit{60'000};

struct Draft {
    std::vector<std::string> to;
    std::vector<std::string> cc;
    std::string subject;
    std::string text;
    std::optional<std::string> in_reply_to;
    std::vector<std::string> references;
    std::vector<std::string> attachments;  // paths

    // "to", "subject" and "text" required; the others may be absent. A
    // value of the wrong type is refused; other keys are ignored.
    static std::expected<Draft, std::string> from_json(const nlohmann::json& draft);
};

// "{unix ms}.{uuid v4, 32 hex}@{domain}": the domain after the address's
// last at sign, else "velk.local".
std::string new_id(std::string_view address, std::int64_t now_ms);

struct Attached {
    std::string name;
    std::string mime_type;
    std::string bytes;
};

// The files in order. Each is examined (links followed) and counted against
// the 20 MiB total before anything is read, so too many bytes are refused
// without reading them: {"file", path} when not a regular file, {"too_large",
// ""} past the total, {"file", "{path}: {error}"} when it cannot be read.
imap::Outcome<std::vector<Attached>> files_of(const std::vector<std::string>& paths);

struct Mailbox {
    std::string name;     // may be empty
    std::string address;  // local@domain, ASCII
    friend bool operator==(const Mailbox&, const Mailbox&) = default;
};

// A bare address, or an optional (possibly quoted) name and the address in
// angle brackets; nothing for anything else, control characters included.
std::optional<Mailbox> mailbox_of(std::string_view text);

// Printable ASCII without space or angle brackets.
bool plain_message_id(std::string_view id);

struct Built {
    std::string bytes;                    // CRLF lines, as sent and kept
    std::vector<std::string> recipients;  // To and Cc addresses, for the envelope
};

// The message of the draft from the account, with Message-ID "<{id}>" and
// the Date `now_s`. Attachments are examined first, then the sender, the
// recipients, the thread headers.
imap::Outcome<Built> message(const accounts::Account& account, const Draft& draft, std::string_view id,
                             std::int64_t now_s);

// How the account's server is reached: STARTTLS on port 587 (as stored in
// smtp_starttls), TLS from the start otherwise; the account's address as the
// user, its password or (by token) XOAUTH2.
base::smtp::Submission transport(const accounts::Account& account, const accounts::SignIn& sign_in,
                                 const imap::Reach& reach);

// The built message to the server, or its refusal.
imap::Outcome<void> send(base::smtp::Submission transport, const accounts::Account& account, const Built& built);

// 530, 534 and 535 "refused"; other error replies "rejected"; an answer
// that makes no sense or a client fault "other"; no way through "unreachable".
imap::Refused refusal(const base::smtp::Failure& failure);

// A builder refusal: {"address", why}.
imap::Refused bad(std::string_view why);

}  // namespace velk_terminal::mail::send
