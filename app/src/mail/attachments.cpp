#include "velk_terminal/mail/attachments.hpp"

#include <sys/xattr.h>

#include <cerrno>
#include <cstring>

#include <set>

#include <fmt/core.h>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "velk_terminal/mail/fetch.hpp"
#include "velk_text/chars.hpp"

namespace velk_terminal::mail::attachments {
namespace {

namespace fs = std::filesystem;

constexpr const char* log_target = "velk_terminal::mail::attachments";

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// White space and leading dots, until neither is left: ". .x" would still
// be a hidden file after one round.
std::string trimmed_of_dots(std::string_view name) {
    std::string out = velk_text::trim_space(name);
    while (out.starts_with('.')) out = velk_text::trim_space(std::string_view(out).substr(out.find_first_not_of('.') == std::string::npos ? out.size() : out.find_first_not_of('.')));
    return out;
}

std::size_t chars_in(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t at = 0; at < text.size(); ++n) velk_text::next_char(text, at);
    return n;
}

std::string first_chars(std::string_view text, std::size_t chars, std::size_t bytes) {
    std::size_t at = 0;
    for (std::size_t n = 0; n < chars && at < text.size(); ++n) velk_text::next_char(text, at);
    return std::string(base::utf8_prefix(text.substr(0, at), bytes));
}

// An extension longer than this is read as part of the name.
constexpr std::size_t longest_extension_chars = 16;

// Cut to the caps; the extension stays, so what opens the file still knows it.
std::string cut_keeping_extension(std::string_view name) {
    if (chars_in(name) <= max_name_chars && name.size() <= max_name_bytes) return std::string(name);
    const auto dot = name.rfind('.');
    const std::string_view extension = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
    const bool kept = dot != std::string_view::npos && dot > 0 && extension.size() > 1 &&
                      chars_in(extension) <= longest_extension_chars &&
                      extension.find_first_of(" \t") == std::string_view::npos;
    if (!kept) return first_chars(name, max_name_chars, max_name_bytes);
    std::string stem = velk_text::trim_space(
        first_chars(name.substr(0, dot), max_name_chars - chars_in(extension), max_name_bytes - extension.size()));
    return stem + std::string(extension);
}

std::vector<std::string> names_of(const std::vector<reading::Attachment>& attachments) {
    std::vector<std::string> safe;
    safe.reserve(attachments.size());
    for (const auto& attachment : attachments) safe.push_back(safe_name(attachment.name));
    return kept_names(safe);
}

// Every byte but the unreserved and sub-delimiter characters, ":", "@" and
// those of `kept`, as %XX.
std::string percent_encoded(std::string_view text, std::string_view kept) {
    std::string out;
    for (const char c : text) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           std::string_view("-._~!$&'()*+,;=:@").find(c) != std::string_view::npos ||
                           kept.find(c) != std::string_view::npos;
        if (plain)
            out.push_back(c);
        else
            out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
    return out;
}

void mark_origin(const fs::path& file, const std::string& url) {
    if (::setxattr(file.c_str(), origin_attribute, url.data(), url.size(), 0) != 0) {
        base::log::warn(log_target, "[mail] {} not marked as from mail: {}", file.string(), std::strerror(errno));
    }
}

}  // namespace

std::string safe_name(std::string_view name) {
    const std::string valid = base::to_valid_utf8(name);
    std::string_view last = valid;
    if (const auto slash = last.find_last_of("/\\"); slash != std::string_view::npos) last.remove_prefix(slash + 1);
    std::string kept;
    for (std::size_t at = 0; at < last.size();) {
        const char32_t c = velk_text::next_char(last, at);
        if (c != U':' && !is_control(c)) velk_text::append_char(kept, c);
    }
    std::string out = cut_keeping_extension(trimmed_of_dots(kept));
    // A cut may leave white space or a dot at the end of what stays.
    out = velk_text::trim_space(out);
    return out.empty() ? std::string("attachment") : out;
}

std::vector<std::string> kept_names(const std::vector<std::string>& safe_names) {
    std::set<std::string, std::less<>> taken;
    std::vector<std::string> out;
    out.reserve(safe_names.size());
    for (const std::string& name : safe_names) {
        const auto dot = name.rfind('.');
        const bool split = dot != std::string::npos && dot != 0;
        for (unsigned n = 1;; ++n) {
            const std::string candidate =
                n == 1 ? name
                : split ? fmt::format("{} ({}).{}", name.substr(0, dot), n, name.substr(dot + 1))
                        : fmt::format("{} ({})", name, n);
            if (taken.insert(velk_text::lower_text(candidate)).second) {
                out.push_back(candidate);
                break;
            }
        }
    }
    return out;
}

fs::path folder_of(const fs::path& message) {
    fs::path folder = message;
    folder.replace_extension("files");
    return folder;
}

std::string origin_url(const std::optional<std::string>& message_id, const fs::path& message) {
    // A "/" in an id would start a part's Content-ID in a mid: URL.
    if (message_id && !message_id->empty()) return "mid:" + percent_encoded(*message_id, "");
    std::error_code error;
    const fs::path absolute = fs::absolute(message, error);
    return "file://" + percent_encoded((error ? message : absolute).string(), "/");
}

base::Result<std::vector<fs::path>> unpack(reading::MailReader& reader, const fs::path& message) {
    const auto attachments = reader.attachments(message);
    const auto names = names_of(attachments);
    const fs::path folder = folder_of(message);
    std::vector<fs::path> paths;
    paths.reserve(attachments.size());
    std::optional<std::string> origin;  // read once, when a file is new
    for (std::size_t i = 0; i < attachments.size(); ++i) {
        if (attachments[i].unreadable) {
            // The folder, even empty, marks the message as unpacked, so this is said once.
            std::error_code error;
            fs::create_directories(folder, error);
            base::log::warn(log_target, "[mail] {}: the attachment \"{}\" holds data that decodes to nothing; not kept",
                            message.string(), base::to_valid_utf8(attachments[i].name));
            continue;
        }
        const fs::path file = folder / names[i];
        auto written = fetch::keep_once(file, attachments[i].bytes);
        if (!written) return base::failed(written);
        if (*written) {
            if (!origin) {
                const auto mail = reader.parse(message);
                origin = origin_url(mail ? mail->message_id : std::nullopt, message);
            }
            mark_origin(file, *origin);
        }
        paths.push_back(file);
    }
    return paths;
}

std::vector<Kept> kept(reading::MailReader& reader, const fs::path& message) {
    const auto attachments = reader.attachments(message);
    const auto names = names_of(attachments);
    const fs::path folder = folder_of(message);
    std::vector<Kept> out;
    for (std::size_t i = 0; i < attachments.size(); ++i) {
        const fs::path file = folder / names[i];
        std::error_code error;
        const bool there = !attachments[i].unreadable && fs::is_regular_file(fs::symlink_status(file, error));
        out.push_back({attachments[i].name, there ? std::optional(file) : std::nullopt, attachments[i].unreadable});
    }
    return out;
}

base::Result<std::size_t> catch_up(base::sqlite::Connection& connection, reading::MailReader& reader,
                                   std::string_view address) {
    auto paths = connection.query_all<std::string>(
        "SELECT path FROM velk_mail_messages WHERE address = ?1 AND attachments > 0", address);
    if (!paths) return base::failed(paths);
    std::size_t unpacked = 0;
    for (const std::string& path : *paths) {
        std::error_code error;
        if (fs::symlink_status(folder_of(path), error).type() != fs::file_type::not_found) continue;
        if (!fs::is_regular_file(fs::symlink_status(path, error))) continue;
        if (unpack(reader, path)) ++unpacked;
    }
    return unpacked;
}

}  // namespace velk_terminal::mail::attachments
