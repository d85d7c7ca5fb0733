#pragma once
// One mail message stored as a file (RFC 5322, or inside the .emlx framing
// that puts a byte count on the first line): its header facts, readable text
// and attachments. GMime parses; this module decides what is taken and how it
// is shaped. Pure functions apart from extract_email, which reads the file.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace korvex::extractor::email {

struct Mail {
    std::optional<std::int64_t> date;  // Unix seconds
    std::string subject;
    std::string from;
    std::vector<std::string> to;
    std::string text;
    std::vector<std::string> attachments;  // names of the attachments that carry one
    std::vector<std::string> references;
    std::optional<std::string> message_id;
    std::optional<std::string> reply_to;
    bool operator==(const Mail&) const = default;
};

struct Attachment {
    std::string name;  // as the message gives it: not safe as a file name
    std::string bytes;
    // Nothing came of a part whose content as sent held data: the bytes are
    // empty but the attachment is not.
    bool unreadable = false;
    bool operator==(const Attachment&) const = default;
};

// Readable body text kept per message; a larger body is cut here, so a huge
// message is read in bounded memory.
inline constexpr std::size_t max_body_bytes = 16u << 20;

// The part of a file's bytes that holds the message.
std::string_view message_bytes(std::string_view data);
// Nothing when no message can be read from the bytes.
std::optional<Mail> parse_mail(std::string_view data);
// The text stored for indexing.
std::string mail_text(const Mail& mail);
// Every attachment, unnamed ones as "attachment-N"; none for unreadable bytes.
std::vector<Attachment> attachments(std::string_view data);

// Parses the file in place (no whole-file copy in memory) and answers
// mail_text; "not a message: {path}" when nothing parses.
base::Result<std::string> extract_email(const std::filesystem::path& path);
// The same file read as facts.
base::Result<Mail> read_mail_file(const std::filesystem::path& path);

}  // namespace korvex::extractor::email
