#include "korvex/extractor/mail.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <memory>
#include <mutex>
#include <utility>

#include <gmime/gmime.h>

#include "base/fs.hpp"
#include "base/utf8.hpp"
#include "velk_text/chars.hpp"

namespace korvex::extractor::email {
namespace {

struct GObjectUnref {
    void operator()(gpointer object) const noexcept {
        if (object) g_object_unref(object);
    }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

void init_gmime() {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

std::string text_of(const char* text) { return text ? std::string(text) : std::string(); }

// ---- framing ----

struct Span {
    std::size_t start;
    std::uint64_t length;
};

// A decimal count: digits only, after at most one "+", fitting 64 bits.
std::optional<std::uint64_t> byte_count(std::string_view line) {
    if (line.starts_with('+')) line.remove_prefix(1);
    if (line.empty() || !std::ranges::all_of(line, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    std::uint64_t count = 0;
    const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), count);
    if (error != std::errc() || end != line.data() + line.size()) return std::nullopt;
    return count;
}

// Where the message lies in data of `total` bytes whose start is `head`.
Span message_span(std::string_view head, std::uint64_t total) {
    const std::size_t feed = head.find('\n');
    if (feed == std::string_view::npos) return {0, total};
    const std::string_view line = head.substr(0, feed);
    const std::string first = base::is_valid_utf8(line) ? velk_text::trim_space(line) : std::string();
    const auto count = byte_count(first);
    if (!count) return {0, total};
    const std::uint64_t after = total - (feed + 1);
    return {feed + 1, std::min(*count, after)};
}

// ---- reading parts ----

void add_filter(GMimeStream* stream, GMimeFilter* filter) {
    if (!filter) return;
    g_mime_stream_filter_add(GMIME_STREAM_FILTER(stream), filter);
    g_object_unref(filter);
}

// The part's decoded content, at most `cap` bytes of it, read as a stream so
// that a huge part never sits in memory whole.
std::string decoded_content(GMimePart* part, std::size_t cap, bool to_utf8) {
    GMimeDataWrapper* content = g_mime_part_get_content(part);
    if (!content) return {};
    GMimeStream* raw = g_mime_data_wrapper_get_stream(content);
    if (!raw || g_mime_stream_reset(raw) == -1) return {};
    GPtr<GMimeStream> filtered(g_mime_stream_filter_new(raw));
    switch (g_mime_data_wrapper_get_encoding(content)) {
        case GMIME_CONTENT_ENCODING_BASE64:
        case GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE:
        case GMIME_CONTENT_ENCODING_UUENCODE:
            add_filter(filtered.get(), g_mime_filter_basic_new(g_mime_data_wrapper_get_encoding(content), FALSE));
            break;
        default: break;
    }
    const char* charset = g_mime_object_get_content_type_parameter(GMIME_OBJECT(part), "charset");
    if (to_utf8 && charset && g_ascii_strcasecmp(charset, "utf-8") != 0 &&
        g_ascii_strcasecmp(charset, "us-ascii") != 0) {
        add_filter(filtered.get(), g_mime_filter_charset_new(charset, "UTF-8"));
    }
    // Text is read with line feeds whatever line ends the wire used.
    if (to_utf8) add_filter(filtered.get(), g_mime_filter_dos2unix_new(FALSE));
    std::string out;
    std::array<char, 64 * 1024> buffer{};
    while (out.size() < cap) {
        const auto wanted = std::min(buffer.size(), cap - out.size());
        const ssize_t got = g_mime_stream_read(filtered.get(), buffer.data(), wanted);
        if (got <= 0) break;
        out.append(buffer.data(), static_cast<std::size_t>(got));
    }
    return to_utf8 ? base::to_valid_utf8(out) : out;
}

// "&#233;" or "&#xE9;": the character and the length of the reference.
std::optional<std::pair<char32_t, std::size_t>> numeric_entity(std::string_view text) {
    if (!text.starts_with("&#")) return std::nullopt;
    const bool hex = text.size() > 2 && (text[2] == 'x' || text[2] == 'X');
    const std::size_t digits = hex ? 3 : 2;
    const std::size_t end = text.find(';', digits);
    if (end == std::string_view::npos || end == digits || end > digits + 8) return std::nullopt;
    std::uint32_t value = 0;
    const auto [stop, error] = std::from_chars(text.data() + digits, text.data() + end, value, hex ? 16 : 10);
    if (error != std::errc() || stop != text.data() + end) return std::nullopt;
    return std::pair{static_cast<char32_t>(value), end + 1};
}

// The words of an HTML body: tags dropped, script and style left out, block
// ends as line breaks, the common entities decoded.
std::string html_to_text(std::string_view html) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> entities{
        {{"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&nbsp;", " "}}};
    static constexpr std::array<std::string_view, 9> breaking{"br", "/p", "p", "/div", "div", "/tr", "/li", "/h", "h"};
    std::string out;
    std::size_t i = 0;
    while (i < html.size()) {
        if (html[i] == '<') {
            const std::size_t close = html.find('>', i);
            if (close == std::string_view::npos) break;
            std::string tag(html.substr(i + 1, close - i - 1));
            std::ranges::transform(tag, tag.begin(),
                                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            i = close + 1;
            for (std::string_view skipped : {"script", "style"}) {
                if (tag.starts_with(skipped)) {
                    const std::size_t end = html.find("</" + std::string(skipped), i);
                    i = end == std::string_view::npos ? html.size() : end;
                }
            }
            if (std::ranges::any_of(breaking, [&](std::string_view b) { return tag.starts_with(b); })) out += '\n';
            continue;
        }
        if (html[i] == '&') {
            const auto entity =
                std::ranges::find_if(entities, [&](const auto& e) { return html.substr(i).starts_with(e.first); });
            if (entity != entities.end()) {
                out += entity->second;
                i += entity->first.size();
                continue;
            }
            if (const auto numeric = numeric_entity(html.substr(i))) {
                velk_text::append_char(out, numeric->first);
                i += numeric->second;
                continue;
            }
        }
        out += html[i++];
    }
    return out;
}

struct Collected {
    std::vector<std::string> bodies;
    std::size_t body_bytes = 0;
    std::vector<GMimeObject*> attachments;  // owned by the message
};

bool is_type(GMimeObject* object, const char* type, const char* subtype) {
    GMimeContentType* content_type = g_mime_object_get_content_type(object);
    return content_type && g_mime_content_type_is_type(content_type, type, subtype);
}

bool marked_attachment(GMimeObject* object) {
    GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(object);
    return disposition && g_mime_content_disposition_is_attachment(disposition);
}

void collect(GMimeObject* object, Collected& collected, int depth);

void collect_alternative(GMimeMultipart* alternative, Collected& collected, int depth) {
    const int count = g_mime_multipart_get_count(alternative);
    for (int i = 0; i < count; ++i) {
        GMimeObject* child = g_mime_multipart_get_part(alternative, i);
        if (is_type(child, "text", "plain") && !marked_attachment(child)) return collect(child, collected, depth + 1);
    }
    for (int i = 0; i < count; ++i) collect(g_mime_multipart_get_part(alternative, i), collected, depth + 1);
}

void collect_body(GMimePart* part, Collected& collected) {
    const std::size_t room = max_body_bytes - std::min(max_body_bytes, collected.body_bytes);
    if (room == 0) return;
    std::string text = decoded_content(part, room, true);
    if (is_type(GMIME_OBJECT(part), "text", "html")) text = html_to_text(text);
    collected.body_bytes += text.size();
    collected.bodies.push_back(std::move(text));
}

// Nesting past this depth is not read: it only serves to exhaust the stack.
constexpr int max_depth = 64;

void collect(GMimeObject* object, Collected& collected, int depth) {
    if (depth > max_depth) return;
    if (GMIME_IS_MULTIPART(object)) {
        auto* multipart = GMIME_MULTIPART(object);
        if (is_type(object, "multipart", "alternative")) return collect_alternative(multipart, collected, depth);
        const int count = g_mime_multipart_get_count(multipart);
        for (int i = 0; i < count; ++i) collect(g_mime_multipart_get_part(multipart, i), collected, depth + 1);
        return;
    }
    const bool text_body = (is_type(object, "text", "plain") || is_type(object, "text", "html")) &&
                           !marked_attachment(object) && GMIME_IS_PART(object);
    if (text_body) return collect_body(GMIME_PART(object), collected);
    collected.attachments.push_back(object);
}

// ---- addresses ----

void formatted_addresses(InternetAddressList* list, std::vector<std::string>& out, int depth = 0) {
    if (!list || depth > max_depth) return;
    const int count = internet_address_list_length(list);
    for (int i = 0; i < count; ++i) {
        InternetAddress* address = internet_address_list_get_address(list, i);
        if (INTERNET_ADDRESS_IS_GROUP(address)) {
            formatted_addresses(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address)), out, depth + 1);
            continue;
        }
        const std::string name = text_of(internet_address_get_name(address));
        const std::string addr = INTERNET_ADDRESS_IS_MAILBOX(address)
                                     ? text_of(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address)))
                                     : std::string();
        const std::string trimmed = velk_text::trim_space(name);
        std::string entry;
        if (!addr.empty()) {
            entry = trimmed.empty() ? addr : trimmed + " <" + addr + ">";
        } else {
            entry = name;
        }
        if (!entry.empty()) out.push_back(std::move(entry));
    }
}

std::optional<std::string> first_address(InternetAddressList* list) {
    std::vector<std::string> all;
    formatted_addresses(list, all);
    if (all.empty()) return std::nullopt;
    return std::move(all.front());
}

std::vector<std::string> references_of(GMimeMessage* message) {
    const char* header = g_mime_object_get_header(GMIME_OBJECT(message), "References");
    if (!header) return {};
    GMimeReferences* references = g_mime_references_parse(nullptr, header);
    if (!references) return {};
    std::vector<std::string> ids;
    const int count = g_mime_references_length(references);
    for (int i = 0; i < count; ++i) ids.push_back(text_of(g_mime_references_get_message_id(references, i)));
    g_mime_references_free(references);
    return ids;
}

std::string attachment_name(GMimeObject* object) {
    if (const char* name = g_mime_object_get_content_disposition_parameter(object, "filename")) return name;
    if (const char* name = g_mime_object_get_content_type_parameter(object, "name")) return name;
    return {};
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (const auto& part : parts) {
        if (!out.empty()) out += separator;
        out += part;
    }
    return out;
}

// ---- parsing ----

// Nothing when GMime finds no message: no object, or not one header.
GPtr<GMimeMessage> parse_stream(GMimeStream* stream) {
    init_gmime();
    GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream));
    GPtr<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), nullptr));
    if (!message) return nullptr;
    GMimeHeaderList* headers = g_mime_object_get_header_list(GMIME_OBJECT(message.get()));
    if (!headers || g_mime_header_list_get_count(headers) == 0) return nullptr;
    return message;
}

// Lines ending CR CR LF (a server that added a CR to lines that had one):
// GMime would find no blank line ending any header block, so every part would
// read as headers with nothing in them.
bool doubled_line_ends(std::string_view bytes) { return bytes.find("\r\r\n") != std::string_view::npos; }

// The stream read with each line end one CR shorter: CR CR LF becomes CR LF
// and CR LF becomes LF, both of which GMime reads.
GPtr<GMimeStream> mended(GPtr<GMimeStream> stream) {
    GPtr<GMimeStream> filtered(g_mime_stream_filter_new(stream.get()));
    add_filter(filtered.get(), g_mime_filter_dos2unix_new(FALSE));
    return filtered;
}

GPtr<GMimeStream> memory_stream(std::string_view bytes) {
    init_gmime();
    GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
    if (doubled_line_ends(bytes)) return mended(std::move(stream));
    return stream;
}

Mail mail_of(GMimeMessage* message) {
    Collected collected;
    if (GMimeObject* body = g_mime_message_get_mime_part(message)) collect(body, collected, 0);

    Mail mail;
    if (GDateTime* date = g_mime_message_get_date(message)) mail.date = g_date_time_to_unix(date);
    mail.subject = velk_text::trim_space(text_of(g_mime_message_get_subject(message)));
    mail.from = first_address(g_mime_message_get_from(message)).value_or("");
    formatted_addresses(g_mime_message_get_to(message), mail.to);
    std::vector<std::string> bodies;
    for (auto& body : collected.bodies) {
        std::string trimmed = velk_text::trim_space(body);
        if (!trimmed.empty()) bodies.push_back(std::move(trimmed));
    }
    mail.text = joined(bodies, "\n\n");
    for (GMimeObject* attachment : collected.attachments) {
        std::string name = attachment_name(attachment);
        if (!name.empty()) mail.attachments.push_back(std::move(name));
    }
    mail.references = references_of(message);
    if (const char* id = g_mime_message_get_message_id(message)) mail.message_id = id;
    mail.reply_to = first_address(g_mime_message_get_reply_to(message));
    return mail;
}

// Whether the part's content as sent holds more than white space, or its
// disposition gives it a size: then it holds data, decoded or not.
bool says_it_holds_data(GMimePart* part) {
    const char* size = g_mime_object_get_content_disposition_parameter(GMIME_OBJECT(part), "size");
    if (size && std::string_view(size).find_first_not_of("0 ") != std::string_view::npos) return true;
    GMimeDataWrapper* content = g_mime_part_get_content(part);
    GMimeStream* raw = content ? g_mime_data_wrapper_get_stream(content) : nullptr;
    if (!raw || g_mime_stream_reset(raw) == -1) return false;
    std::array<char, 4096> buffer{};
    for (;;) {
        const ssize_t got = g_mime_stream_read(raw, buffer.data(), buffer.size());
        if (got <= 0) return false;
        const std::string_view read(buffer.data(), static_cast<std::size_t>(got));
        if (read.find_first_not_of(" \t\r\n") != std::string_view::npos) return true;
    }
}

Attachment attachment_of(GMimeObject* object, std::string name) {
    if (GMIME_IS_PART(object)) {
        std::string bytes = decoded_content(GMIME_PART(object), SIZE_MAX, false);
        const bool unreadable = bytes.empty() && says_it_holds_data(GMIME_PART(object));
        return {std::move(name), std::move(bytes), unreadable};
    }
    GPtr<GMimeStream> out(g_mime_stream_mem_new());
    if (GMIME_IS_MESSAGE_PART(object)) {
        if (GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object))) {
            g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, out.get());
        }
    } else {
        g_mime_object_write_to_stream(object, nullptr, out.get());
    }
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.get()));
    return {std::move(name),
            bytes ? std::string(reinterpret_cast<const char*>(bytes->data), bytes->len) : std::string(), false};
}

}  // namespace

std::string_view message_bytes(std::string_view data) {
    const Span span = message_span(data, data.size());
    return data.substr(span.start, static_cast<std::size_t>(span.length));
}

std::optional<Mail> parse_mail(std::string_view data) {
    auto stream = memory_stream(message_bytes(data));
    auto message = parse_stream(stream.get());
    if (!message) return std::nullopt;
    return mail_of(message.get());
}

std::string mail_text(const Mail& mail) {
    std::vector<std::string> lines{mail.subject};
    if (!mail.from.empty()) lines.push_back("From: " + mail.from);
    if (!mail.to.empty()) lines.push_back("To: " + joined(mail.to, ", "));
    lines.emplace_back();
    lines.push_back(mail.text);
    if (!mail.attachments.empty()) {
        lines.emplace_back();
        lines.push_back("Attachments: " + joined(mail.attachments, ", "));
    }
    return velk_text::trim_space(joined(lines, "\n"));
}

std::vector<Attachment> attachments(std::string_view data) {
    auto stream = memory_stream(message_bytes(data));
    auto message = parse_stream(stream.get());
    if (!message) return {};
    Collected collected;
    if (GMimeObject* body = g_mime_message_get_mime_part(message.get())) collect(body, collected, 0);
    std::vector<Attachment> out;
    for (std::size_t i = 0; i < collected.attachments.size(); ++i) {
        GMimeObject* object = collected.attachments[i];
        std::string name = attachment_name(object);
        if (name.empty()) name = "attachment-" + std::to_string(i + 1);
        out.push_back(attachment_of(object, std::move(name)));
    }
    return out;
}

base::Result<Mail> read_mail_file(const std::filesystem::path& path) {
    auto fd = base::open_regular_file(path);
    if (!fd) return base::failed(fd);
    const off_t size = ::lseek(fd->get(), 0, SEEK_END);
    if (size < 0) return std::unexpected(base::errno_error("seek", path.string(), errno));
    std::array<char, 4096> head{};
    const ssize_t got = ::pread(fd->get(), head.data(), head.size(), 0);
    if (got < 0) return std::unexpected(base::errno_error("read", path.string(), errno));
    const Span span =
        message_span(std::string_view(head.data(), static_cast<std::size_t>(got)), static_cast<std::uint64_t>(size));

    init_gmime();
    // The parser keeps parts as offsets into the file, so memory stays small
    // whatever the file's size.
    GPtr<GMimeStream> file(g_mime_stream_fs_new(fd->release()));
    const auto start = static_cast<gint64>(span.start);
    GPtr<GMimeStream> message_stream(
        g_mime_stream_substream(file.get(), start, start + static_cast<gint64>(span.length)));
    const std::string_view head_bytes(head.data(), static_cast<std::size_t>(got));
    if (doubled_line_ends(head_bytes.substr(std::min<std::size_t>(span.start, head_bytes.size()))))
        message_stream = mended(std::move(message_stream));
    auto message = parse_stream(message_stream.get());
    if (!message) return base::fail(base::ErrorKind::invalid_input, "not a message: " + path.string());
    return mail_of(message.get());
}

base::Result<std::string> extract_email(const std::filesystem::path& path) {
    auto mail = read_mail_file(path);
    if (!mail) return base::failed(mail);
    return mail_text(*mail);
}

}  // namespace korvex::extractor::email
