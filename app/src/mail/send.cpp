#include "velk_terminal/mail/send.hpp"

#include <gmime/gmime.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>

#include <fmt/core.h>

#include "base/ascii.hpp"
#include "base/fs.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "korvex/file_types.hpp"
#include "velk_text/chars.hpp"

namespace velk_terminal::mail::send {
namespace {

namespace fs = std::filesystem;
using imap::Outcome;
using imap::Refused;

struct Unref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using Owned = std::unique_ptr<T, Unref>;

void init_gmime_once() {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

bool has_line_break(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool has_control(std::string_view text) {
    return std::ranges::any_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

bool atext(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

bool dot_atom(std::string_view text, bool (*allowed)(char)) {
    if (text.empty() || text.front() == '.' || text.back() == '.' || text.find("..") != std::string_view::npos)
        return false;
    return std::ranges::all_of(text, [&](char c) { return c == '.' || allowed(c); });
}

bool domain_label(std::string_view label) {
    return !label.empty() && label.size() <= 63 && label.front() != '-' && label.back() != '-' &&
           std::ranges::all_of(label, [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
           });
}

bool plain_address(std::string_view address) {
    const auto at = address.rfind('@');
    if (address.size() > 254 || at == std::string_view::npos || at == 0 || at > 64) return false;
    const std::string_view local = address.substr(0, at);
    const std::string_view domain = address.substr(at + 1);
    if (!dot_atom(local, atext) || domain.empty() || domain.front() == '.' || domain.back() == '.') return false;
    for (std::size_t start = 0; start <= domain.size();) {
        const auto dot = std::min(domain.find('.', start), domain.size());
        if (!domain_label(domain.substr(start, dot - start))) return false;
        start = dot + 1;
    }
    return true;
}

std::string trimmed(std::string_view text) { return velk_text::trim_space(text); }

// "type/subtype" split, or the generic type when it does not read so.
std::pair<std::string, std::string> mime_parts(std::string_view type) {
    const auto slash = type.find('/');
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == type.size())
        return {"application", "octet-stream"};
    return {std::string(type.substr(0, slash)), std::string(type.substr(slash + 1))};
}

std::string mime_type_of(const fs::path& path) {
    const auto type = korvex::file_types::mime_type_for_extension(base::extension_of(path.string()));
    const auto [major, minor] = mime_parts(type.value_or("application/octet-stream"));
    return major + "/" + minor;
}

GMimeObject* text_part(const std::string& text) {
    GMimeTextPart* part = g_mime_text_part_new_with_subtype("plain");
    g_mime_text_part_set_text(part, text.c_str());
    g_mime_text_part_set_charset(part, "utf-8");
    g_mime_part_set_content_encoding(
        GMIME_PART(part), g_mime_part_get_best_content_encoding(GMIME_PART(part), GMIME_ENCODING_CONSTRAINT_7BIT));
    return GMIME_OBJECT(part);
}

GMimeObject* attachment_part(const Attached& file) {
    const auto [major, minor] = mime_parts(file.mime_type);
    GMimePart* part = g_mime_part_new_with_type(major.c_str(), minor.c_str());
    const Owned<GMimeStream> bytes(
        g_mime_stream_mem_new_with_buffer(file.bytes.data(), file.bytes.size()));
    const Owned<GMimeDataWrapper> content(
        g_mime_data_wrapper_new_with_stream(bytes.get(), GMIME_CONTENT_ENCODING_DEFAULT));
    g_mime_part_set_content(part, content.get());
    g_mime_part_set_filename(part, file.name.c_str());
    g_mime_part_set_content_encoding(part, GMIME_CONTENT_ENCODING_BASE64);
    return GMIME_OBJECT(part);
}

// The message is let go once written, before its bytes are copied out: a
// large message is then held about twice, not three times.
// `expected` sizes the buffer once, so it is not grown by doubling.
std::string bytes_of(Owned<GMimeMessage> message, std::size_t expected) {
    const Owned<GMimeStream> out(g_mime_stream_mem_new_with_byte_array(g_byte_array_sized_new(static_cast<guint>(expected))));
    GMimeFormatOptions* options = g_mime_format_options_new();
    g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_DOS);
    g_mime_object_write_to_stream(GMIME_OBJECT(message.get()), options, out.get());
    g_mime_format_options_free(options);
    message.reset();
    const GByteArray* written = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.get()));
    return std::string(reinterpret_cast<const char*>(written->data), written->len);
}

// The entries of one recipient list, trimmed, blanks dropped, each a mailbox.
Outcome<std::vector<Mailbox>> recipients_of(const std::vector<std::string>& entries) {
    std::vector<Mailbox> out;
    for (const auto& entry : entries) {
        const std::string text = trimmed(entry);
        if (text.empty()) continue;
        auto mailbox = mailbox_of(text);
        if (!mailbox) return std::unexpected(Refused{"address", text});
        out.push_back(std::move(*mailbox));
    }
    return out;
}

// The thread's ids in order, the answered one last and once.
Outcome<std::vector<std::string>> references_of(const Draft& draft) {
    std::vector<std::string> out;
    for (const auto& id : draft.references) {
        if (id == *draft.in_reply_to) continue;
        if (!plain_message_id(id)) return std::unexpected(bad(fmt::format("{} is not a message id", id)));
        out.push_back(id);
    }
    out.push_back(*draft.in_reply_to);
    return out;
}

// A header value of ids as GMime keeps it raw: " <a> <b>\n", folded before a
// line would pass 78 characters.
std::string folded_ids(std::string_view name, const std::vector<std::string>& ids) {
    std::string out;
    std::size_t line = name.size() + 1;
    for (const auto& id : ids) {
        const std::size_t width = id.size() + 3;
        if (!out.empty() && line + width > 78) {
            out += '\n';
            line = 0;
        }
        out += " <" + id + ">";
        line += width;
    }
    return out + '\n';
}

// GMime would format the value by reading its ids back, and its reader loses
// every id after one without an at sign (received mail has such ids): the
// header keeps the value as written here.
void set_ids(GMimeMessage* message, const char* name, const std::vector<std::string>& ids) {
    g_mime_object_set_header(GMIME_OBJECT(message), name, "", nullptr);
    GMimeHeader* header = g_mime_header_list_get_header(g_mime_object_get_header_list(GMIME_OBJECT(message)), name);
    g_mime_header_set_raw_value(header, folded_ids(name, ids).c_str());
}

// What goes into the headers, each value checked.
struct Heads {
    Mailbox from;
    std::vector<Mailbox> to;
    std::vector<Mailbox> cc;
    std::string subject;
    std::optional<std::string> in_reply_to;
    std::vector<std::string> references;
};

// The sender first, then the recipients, then the subject, the ids and the text.
Outcome<Heads> heads_of(const accounts::Account& account, const Draft& draft, std::string_view id) {
    Heads heads;
    const std::string from = account.name.empty() ? account.address : fmt::format("{} <{}>", account.name, account.address);
    auto sender = mailbox_of(from);
    if (!sender) return std::unexpected(Refused{"address", fmt::format("{} is not a mailbox", from)});
    heads.from = std::move(*sender);
    auto to = recipients_of(draft.to);
    if (!to) return std::unexpected(std::move(to.error()));
    auto cc = recipients_of(draft.cc);
    if (!cc) return std::unexpected(std::move(cc.error()));
    if (to->empty() && cc->empty()) return std::unexpected(Refused{"nobody", ""});
    heads.to = std::move(*to);
    heads.cc = std::move(*cc);
    heads.subject = trimmed(draft.subject);
    if (has_line_break(heads.subject)) return std::unexpected(bad("a subject cannot hold a line break"));
    if (!plain_message_id(id)) return std::unexpected(bad(fmt::format("{} is not a message id", id)));
    // GMime takes the text as a C string, so a NUL would cut it short unseen.
    if (draft.text.find('\0') != std::string::npos) return std::unexpected(bad("the text cannot hold a NUL character"));
    if (draft.in_reply_to && !draft.in_reply_to->empty()) {
        if (!plain_message_id(*draft.in_reply_to))
            return std::unexpected(bad(fmt::format("{} is not a message id", *draft.in_reply_to)));
        auto thread = references_of(draft);
        if (!thread) return std::unexpected(std::move(thread.error()));
        heads.in_reply_to = *draft.in_reply_to;
        heads.references = std::move(*thread);
    }
    return heads;
}

Owned<GMimeMessage> started(const Heads& heads, std::string_view id, std::int64_t now_s) {
    Owned<GMimeMessage> built(g_mime_message_new(TRUE));
    const auto add = [&](GMimeAddressType type, const Mailbox& mailbox) {
        g_mime_message_add_mailbox(built.get(), type, mailbox.name.empty() ? nullptr : mailbox.name.c_str(),
                                   mailbox.address.c_str());
    };
    add(GMIME_ADDRESS_TYPE_FROM, heads.from);
    for (const auto& mailbox : heads.to) add(GMIME_ADDRESS_TYPE_TO, mailbox);
    for (const auto& mailbox : heads.cc) add(GMIME_ADDRESS_TYPE_CC, mailbox);
    g_mime_message_set_subject(built.get(), heads.subject.c_str(), "utf-8");
    g_mime_message_set_message_id(built.get(), std::string(id).c_str());
    GDateTime* date = g_date_time_new_from_unix_utc(now_s);
    g_mime_message_set_date(built.get(), date);
    g_date_time_unref(date);
    if (heads.in_reply_to) {
        set_ids(built.get(), "In-Reply-To", {*heads.in_reply_to});
        set_ids(built.get(), "References", heads.references);
    }
    return built;
}

// The draft's fields one line each; the first failure is kept.
class DraftReader {
public:
    explicit DraftReader(const nlohmann::json& draft) : draft_(draft) {}

    template <class T>
    T get(std::string_view key, bool required) {
        const auto found = draft_.find(key);
        if (!why_.empty()) return T{};
        if (found == draft_.end() || found->is_null()) {
            if (required) why_ = fmt::format("invalid args `draft`: missing field `{}`", key);
            return T{};
        }
        try {
            return found->template get<T>();
        } catch (const nlohmann::json::exception&) {
            why_ = fmt::format("invalid args `draft`: `{}` has the wrong type", key);
            return T{};
        }
    }
    const std::string& why() const { return why_; }

private:
    const nlohmann::json& draft_;
    std::string why_;
};

}  // namespace

std::expected<Draft, std::string> Draft::from_json(const nlohmann::json& draft) {
    if (!draft.is_object()) return std::unexpected(std::string("invalid args `draft`: not an object"));
    using List = std::vector<std::string>;
    DraftReader read(draft);
    Draft out{.to = read.get<List>("to", true),
              .cc = read.get<List>("cc", false),
              .subject = read.get<std::string>("subject", true),
              .text = read.get<std::string>("text", true),
              .in_reply_to = std::nullopt,
              .references = read.get<List>("references", false),
              .attachments = read.get<List>("attachments", false)};
    const auto answered = draft.find("in_reply_to");
    if (answered != draft.end() && !answered->is_null()) out.in_reply_to = read.get<std::string>("in_reply_to", true);
    if (!read.why().empty()) return std::unexpected(read.why());
    return out;
}

std::string new_id(std::string_view address, std::int64_t now_ms) {
    const auto at = address.rfind('@');
    const std::string_view domain = at == std::string_view::npos ? "velk.local" : address.substr(at + 1);
    return fmt::format("{}.{}@{}", now_ms, base::uuid_v4_simple(), domain);
}

Outcome<std::vector<Attached>> files_of(const std::vector<std::string>& paths) {
    std::uint64_t total = 0;
    std::vector<fs::path> files;
    for (const auto& written : paths) {
        const fs::path path(written);
        std::error_code error;
        const auto status = fs::status(path, error);
        if (error || !fs::is_regular_file(status)) return std::unexpected(Refused{"file", written});
        const auto size = fs::file_size(path, error);
        if (error) return std::unexpected(Refused{"file", written});
        total += size;
        if (total > most_attached_bytes) return std::unexpected(Refused{"too_large", ""});
        files.push_back(path);
    }
    std::vector<Attached> out;
    for (std::size_t i = 0; i < files.size(); ++i) {
        auto bytes = base::read_file(files[i], most_attached_bytes);
        if (!bytes) return std::unexpected(Refused{"file", fmt::format("{}: {}", paths[i], bytes.error().message)});
        const std::string name = files[i].filename().empty() ? "attachment" : base::to_valid_utf8(files[i].filename().string());
        out.push_back({name, mime_type_of(files[i]), std::move(*bytes)});
    }
    return out;
}

std::optional<Mailbox> mailbox_of(std::string_view text) {
    if (has_control(text)) return std::nullopt;
    const std::string kept = velk_text::trim_space(text);
    const std::string_view whole = kept;
    if (!whole.ends_with('>')) {
        if (!plain_address(whole)) return std::nullopt;
        return Mailbox{"", std::string(whole)};
    }
    const auto open = whole.rfind('<');
    if (open == std::string_view::npos) return std::nullopt;
    const std::string_view address = whole.substr(open + 1, whole.size() - open - 2);
    const std::string named = velk_text::trim_space(whole.substr(0, open));
    std::string_view name = named;
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
    if (!plain_address(address) || name.find_first_of("<>\"") != std::string_view::npos) return std::nullopt;
    return Mailbox{std::string(name), std::string(address)};
}

bool plain_message_id(std::string_view id) {
    return !id.empty() && id.size() <= 998 &&
           std::ranges::all_of(id, [](char c) { return c > ' ' && c < 0x7f && c != '<' && c != '>'; });
}

Outcome<Built> message(const accounts::Account& account, const Draft& draft, std::string_view id,
                       std::int64_t now_s) {
    auto files = files_of(draft.attachments);
    if (!files) return std::unexpected(std::move(files.error()));
    auto heads = heads_of(account, draft, id);
    if (!heads) return std::unexpected(std::move(heads.error()));
    // GMime quotes a plain ASCII name as it is, so a line break would end the
    // header and start another.
    for (const auto& file : *files)
        if (has_control(file.name)) return std::unexpected(bad("an attachment's name cannot hold a control character"));

    init_gmime_once();
    Owned<GMimeMessage> built = started(*heads, id, now_s);
    // Base64 takes 76 characters and a CRLF for 57 bytes; quoted-printable
    // text at most thrice its size; the headers a few kilobytes.
    std::size_t expected = 8192 + draft.text.size() * 3;
    const Owned<GMimeObject> body(text_part(draft.text));
    if (files->empty()) {
        g_mime_message_set_mime_part(built.get(), body.get());
    } else {
        const Owned<GMimeMultipart> mixed(g_mime_multipart_new_with_subtype("mixed"));
        g_mime_multipart_add(mixed.get(), body.get());
        for (auto& file : *files) {
            const Owned<GMimeObject> part(attachment_part(file));
            g_mime_multipart_add(mixed.get(), part.get());
            expected += file.bytes.size() / 57 * 78 + 78 + 512;
            std::string().swap(file.bytes);  // the part holds its own copy
        }
        g_mime_message_set_mime_part(built.get(), GMIME_OBJECT(mixed.get()));
    }

    Built out{.bytes = bytes_of(std::move(built), expected), .recipients = {}};
    for (const auto* list : {&heads->to, &heads->cc})
        for (const auto& mailbox : *list) out.recipients.push_back(mailbox.address);
    return out;
}

base::smtp::Submission transport(const accounts::Account& account, const accounts::SignIn& sign_in,
                                 const imap::Reach& reach) {
    using base::smtp::Login;
    return {.host = account.smtp_host,
            .port = account.smtp_port,
            .security = account.smtp_starttls ? base::smtp::Security::starttls : base::smtp::Security::implicit_tls,
            .login = {.by = sign_in.by == accounts::SignIn::By::token ? Login::By::token : Login::By::password,
                      .user = account.address,
                      .secret = sign_in.secret},
            .from = account.address,
            .to = {},
            .time_limit = smtp_limit,
            .trusted_roots = reach.trusted_roots};
}

Outcome<void> send(base::smtp::Submission transport, const accounts::Account& account, const Built& built) {
    transport.from = account.address;
    transport.to = built.recipients;
    auto sent = base::smtp::send(transport, built.bytes);
    if (!sent) return std::unexpected(refusal(sent.error()));
    return {};
}

Refused refusal(const base::smtp::Failure& failure) {
    using Cause = base::smtp::Failure::Cause;
    switch (failure.cause) {
        case Cause::answered:
            return {failure.code == 530 || failure.code == 534 || failure.code == 535 ? "refused" : "rejected",
                    failure.text};
        case Cause::unreachable: return {"unreachable", failure.text};
        case Cause::unreadable:
        case Cause::internal: break;
    }
    return {"other", failure.text};
}

Refused bad(std::string_view why) { return {"address", std::string(why)}; }

}  // namespace velk_terminal::mail::send
