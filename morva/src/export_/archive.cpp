/*
 * Writes a chat export as a folder tree: for each chat a JSON Lines file, a Markdown file and an
 * HTML page, plus shared media, a top index, a manifest and the schema texts. One State holds the
 * whole run, with at most one chat open at a time. The calls go create, then begin and add for
 * each chat, then finish; begin and finish close the chat before them through end. Media has to be
 * put before the message that shows it is added, because the link or the "not in this archive"
 * note is chosen at that moment. Failures come back as base::Result values, and a message's text
 * passes through md_name, quoted or html on its way into the pages.
 */
#include "morva/export_/archive.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <set>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/json_util.h>
#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include "base/encoding.hpp"
#include "base/fs.hpp"
#include "morva/export_/texts.hpp"
#include "morva/proto/notice.hpp"
#include "morva/proto/place.hpp"
#include "morva/proto/wire.hpp"
#include "velk_text/chars.hpp"
#include "velk_text/names.hpp"

namespace morva::export_ {

// The build's descriptor set of the protocol and its seven schema files.
extern const std::string_view descriptor_set;
namespace schema {
// finish writes each of these texts to a file of its own under schema/, so a new one also needs a
// row in the table there.
extern const std::string_view account_proto, chat_proto, entry_proto, frame_proto, rpc_proto, social_proto,
    update_proto;
}

namespace archive {
namespace {

namespace fs = std::filesystem;
namespace v0 = proto::v0;
namespace pb = google::protobuf;
using base::ErrorKind;
using texts::html;
using texts::md_name;

// The most a Writer holds in memory before it goes to the file.
constexpr std::size_t buffer_bytes = 8192;
// The piece size in which the string_view form of put feeds its bytes.
constexpr std::size_t chunk_bytes = 65536;

// Leaves the head element open: begin and finish each add a title and the style sheet and close it
// themselves.
constexpr std::string_view page_head =
    "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
    "content=\"width=device-width,initial-scale=1\">";

// The errno value is passed in by the caller and kept as the code of the error, next to its
// readable text.
base::Error io_error(const fs::path& path, int error) {
    return {ErrorKind::io, fmt::format("{}: {}", path.string(), std::strerror(error)), error};
}

base::Error io_error(const fs::path& path, const std::error_code& error) {
    return {ErrorKind::io, fmt::format("{}: {}", path.string(), error.message()), error.value()};
}

// A file written through a buffer of 8 KiB.
class Writer {
public:
    // An existing file at the path is emptied, so a second run into the same folder starts its
    // files afresh.
    static base::Result<Writer> create(fs::path path) {
        base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
        if (!fd) return std::unexpected(base::Error{ErrorKind::io, path.string(), errno});
        return Writer(std::move(path), std::move(fd));
    }

    // Keeps the bytes in call order: what is buffered goes out before a text that does not fit.
    // With 8000 bytes held, a text of 300 would make 8300, over 8192, so the 8000 are flushed and
    // the 300 buffered. A text of 8192 or more that does not fit skips the buffer and goes
    // straight to the file.
    base::Result<void> write(std::string_view text) {
        if (buffer_.size() + text.size() > buffer_bytes) {
            if (auto flushed = flush(); !flushed) return flushed;
            if (text.size() >= buffer_bytes) return write_through(text);
        }
        buffer_ += text;
        return {};
    }

    // Has to be called once at the end of each file, as the class has no destructor that does it;
    // without it up to 8 KiB of the tail would be missing. The buffer is cleared only after a
    // successful write.
    base::Result<void> flush() {
        if (auto written = write_through(buffer_); !written) return written;
        buffer_.clear();
        return {};
    }

private:
    Writer(fs::path path, base::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {
        buffer_.reserve(buffer_bytes);
    }
    // errno is read right after the failed write, before another call can change it.
    base::Result<void> write_through(std::string_view bytes) {
        if (!base::write_all(fd_.get(), bytes)) return std::unexpected(io_error(path_, errno));
        return {};
    }

    fs::path path_;
    base::UniqueFd fd_;
    std::string buffer_;
};

// Creates, fills and flushes a file in one go, for contents that are already complete in memory.
base::Result<void> write_whole(const fs::path& path, std::string_view text) {
    auto writer = Writer::create(path);
    if (!writer) return std::unexpected(std::move(writer.error()));
    if (auto written = writer->write(text); !written) return written;
    return writer->flush();
}

// A folder that already exists counts as success, since create_directories reports no error for
// it.
base::Result<void> make_dirs(const fs::path& path) {
    std::error_code error;
    fs::create_directories(path, error);
    if (error) return std::unexpected(io_error(path, error));
    return {};
}

// False for an empty text and for one that trims down to nothing; the callers then show "Someone"
// instead.
bool has_visible(std::string_view text) { return !velk_text::trim_space(text).empty(); }

std::string kind_word(bool is_group) { return is_group ? "group" : "direct"; }

// A later reply quotes what this message said.
struct Said {
    // Empty when no sender should be named, as for notices and deleted messages; the quote is then
    // the text alone.
    std::string who;
    std::string text;
    // True when the page holds an element with the id m and the message's seq, so that a reply can
    // link to it. Deleted messages have no such element.
    bool linkable = false;
};

// What finish still needs of a closed chat for the index and the manifest, kept after the files
// and quotes of that chat are gone.
struct Written {
    std::string chat_id;
    std::string folder;
    std::string title;
    bool is_group = false;
    std::uint64_t messages = 0;
    std::string first_day;
    std::string last_day;
};

// The chat being written: its three output files, and what has been gathered from its messages so
// far.
struct Open {
    Chat chat;
    std::string folder;
    Writer jsonl;
    Writer md;
    Writer page;
    // Counts the messages written to messages.jsonl, notices included and deleted messages left
    // out.
    std::uint64_t count = 0;
    std::string first_day;
    std::string last_day;
    // Keyed by the message's seq. It lives as long as the chat is open, so replies are resolved
    // within one chat.
    std::unordered_map<std::uint64_t, Said> said;
};

// The Markdown and HTML of one part of a message.
struct Both {
    std::string md;
    std::string html;
};

// Falls back to "Someone" both for an account without a name and for a name with nothing visible
// in it. The names were already cleaned by begin.
std::string who_of(const Chat& chat, std::string_view account_id) {
    const auto found = chat.names.find(std::string(account_id));
    return found != chat.names.end() && has_visible(found->second) ? found->second : "Someone";
}

// Gives the short line a later reply will quote. Kinds without a case of their own, such as a
// location or an approval decision, give "a message", as does a text whose first line is empty.
std::string summary_of(const v0::Body::Kind& kind) {
    if (const auto* text = kind.text()) {
        std::string line = texts::first_line(text->text);
        return line.empty() ? "a message" : line;
    }
    if (kind.media()) return "[Photo]";
    if (const auto* file = kind.file()) return texts::first_line("[File] " + velk_text::visible_name(file->name));
    if (const auto* approval = kind.approval()) return texts::first_line("Approval needed: " + approval->summary);
    return "a message";
}

// Looks only at messages added earlier to the same chat, so a reply to a seq not yet seen gets the
// general wording. For reply_to 12, said by Ann with the text "Lunch?", the page gets a link to
// #m12 reading "↪ Ann: Lunch?". An entry that is not linkable gives the same quote in a plain
// span.
Both reply_of(const Open& open, std::uint64_t reply_to) {
    const auto found = open.said.find(reply_to);
    if (found == open.said.end())
        return {"↪ *in reply to an earlier message*\n", "<span class=\"re\">↪ in reply to an earlier message</span>"};
    const Said& said = found->second;
    const std::string quote = said.who.empty() ? said.text : said.who + ": " + said.text;
    return {"↪ *in reply to " + md_name(quote) + "*\n",
            said.linkable ? fmt::format("<a class=\"re\" href=\"#m{}\">↪ {}</a>", reply_to, html(quote))
                          : "<span class=\"re\">↪ in reply to " + html(quote) + "</span>"};
}

// Needs entry.body to be set, which write_message checks first. Only bot messages show buttons;
// for others both parts stay empty and add nothing to the output.
Both buttons_of(const v0::Entry& entry) {
    if (entry.producer_kind != v0::SenderKind::SENDER_KIND_BOT || entry.body->buttons.empty()) return {};
    Both both{"\n", "<div class=\"btns\">"};
    for (std::size_t i = 0; i < entry.body->buttons.size(); ++i) {
        if (i > 0) both.md += ' ';
        // The escaped brackets keep Markdown from reading a label as a link: labels Yes and No
        // come out as \[Yes\] \[No\].
        both.md += "\\[" + md_name(entry.body->buttons[i].label) + "\\]";
        both.html += "<span>" + html(entry.body->buttons[i].label) + "</span>";
    }
    both.html += "</div>";
    return both;
}

// A failed step drops the context, and the later steps then do nothing, so the caller needs to
// look only at the final digest.
class Sha256 {
public:
    Sha256() : context_(EVP_MD_CTX_new()) {
        if (context_ && EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) context_.reset();
    }
    void update(std::string_view bytes) {
        if (context_ && EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()) != 1) context_.reset();
    }
    // Empty when the digest could not be made, which matches no message.
    std::vector<std::uint8_t> digest() {
        std::vector<std::uint8_t> out(EVP_MAX_MD_SIZE);
        unsigned size = 0;
        if (!context_ || EVP_DigestFinal_ex(context_.get(), out.data(), &size) != 1) return {};
        out.resize(size);
        return out;
    }

private:
    struct Free {
        void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> context_;
};

}  // namespace

// Held through a unique_ptr, so moving an Archive leaves the State where it is. That matters
// because factory keeps a pointer to pool.
struct Archive::State {
    fs::path root;
    About about;
    pb::DescriptorPool pool;
    // Has to be declared after pool: members are destroyed in reverse order, so the factory goes
    // before the pool it points to.
    pb::DynamicMessageFactory factory{&pool};
    // Owned by factory and not freed here; add makes a fresh message from it for each entry.
    const pb::Message* entry_prototype = nullptr;
    // In the order the chats were closed, which is also their order in the index and the manifest.
    std::vector<Written> done;
    // Folder names already used under chats/, which begin checks to keep two chats apart.
    std::set<std::string> folders;
    // Media paths that put has completed, relative to the root. body_of links to a file only if
    // its path is in here.
    std::set<std::string> stored;
    // Paths that a message wanted but that were not stored when it was added. Being a set, it
    // counts a file wanted by five messages once.
    std::set<std::string> missing;
    std::optional<Open> open;

    std::string body_of(const v0::Entry& entry, Both& both);
    base::Result<void> write_message(const v0::Entry& entry, std::string_view time);
};

std::string Archive::State::body_of(const v0::Entry& entry, Both& both) {
    const v0::Body::Kind& kind = entry.body->kind;
    if (const auto* text = kind.text()) {
        both = {texts::quoted(text->text), html(text->text)};
    } else if (auto wanted = Wanted::of(entry)) {
        // The chat files lie two levels below the root, in chats/ and the chat's folder, hence the
        // "../../" before a path that starts at the root.
        const std::string path = wanted->path();
        const std::string link = html("../../" + path);
        if (!stored.contains(path)) {
            missing.insert(path);
            const std::string gone = (wanted->name.empty() ? "Photo" : wanted->name) + " (not in this archive)";
            both = {"*" + md_name(gone) + "*", "<span class=\"gone\">" + html(gone) + "</span>"};
        } else if (wanted->name.empty()) {
            both = {"![Photo](../../" + path + ")",
                    fmt::format("<a href=\"{0}\"><img src=\"{0}\" alt=\"Photo\" loading=\"lazy\"></a>", link)};
        } else {
            const std::string size = texts::size_words(wanted->bytes);
            both = {fmt::format("[{}](../../{}) ({})", md_name(wanted->name), path, size),
                    fmt::format("<a href=\"{}\" download=\"{}\">{}</a> ({})", link, html(wanted->name),
                                html(wanted->name), size)};
        }
    } else if (const auto* approval = kind.approval()) {
        const std::string words = "Approval needed: " + approval->summary;
        both = {"*" + md_name(words) + "*", "<span class=\"ap\">" + html(words) + "</span>"};
    } else if (const auto* decision = kind.approval_decision()) {
        // These words are fixed and hold nothing to escape, unlike the approval summary above,
        // which comes from the message.
        const std::string words = decision->approved ? "Approved the approval" : "Denied the approval";
        both = {"*" + words + "*", "<span class=\"ap\">" + words + "</span>"};
    } else if (const auto* location = kind.location()) {
        const std::string words = proto::place::words(*location);
        both = {"*" + md_name(words) + "*", html(words)};
    } else {
        both = {"*(a message this version of the export cannot show)*",
                "<span class=\"gone\">(a message this version of the export cannot show)</span>"};
    }
    return summary_of(kind);
}

// Needs an open chat, which add has checked. Writes one block to the Markdown and one to the page,
// then records the message for later replies.
base::Result<void> Archive::State::write_message(const v0::Entry& entry, std::string_view time) {
    Open& chat = *open;
    const std::string who = who_of(chat.chat, entry.producer_account_id);
    const bool mine = entry.producer_account_id == about.me;
    // Parts left empty vanish from the output: the Markdown of reply and forwarded brings its own
    // line end, so a missing one leaves no blank line.
    Both reply, forwarded, body, buttons;
    std::string summary = "a message";
    if (entry.body) {
        if (entry.body->reply_to != 0) reply = reply_of(chat, entry.body->reply_to);
        if (entry.body->forwarded) forwarded = {"*Forwarded*\n", "<div class=\"fw\">Forwarded</div>"};
        summary = body_of(entry, body);
        buttons = buttons_of(entry);
    } else {
        body = {"*(a message this version of the export cannot show)*",
                "<span class=\"gone\">(a message this version of the export cannot show)</span>"};
    }
    const std::string shown_time = entry.edited_at_ms >= 1 ? std::string(time) + " · edited" : std::string(time);
    if (auto written = chat.md.write(fmt::format("**{}** · {}\n{}{}{}{}\n\n", md_name(who), shown_time, reply.md,
                                                 forwarded.md, body.md, buttons.md));
        !written)
        return written;
    // The id made from seq is the target of the links that reply_of builds, so the two formats
    // have to change together.
    if (auto written = chat.page.write(fmt::format(
            "<div class=\"m{}\" id=\"m{}\"><div class=\"who\">{} · {}</div>{}{}<div class=\"b\">{}</div>{}</div>\n",
            mine ? " mine" : "", entry.seq, html(who), shown_time, reply.html, forwarded.html, body.html,
            buttons.html));
        !written)
        return written;
    // Recorded after the body is made, so a message cannot quote itself. A repeated seq replaces
    // the earlier quote.
    chat.said[entry.seq] = Said{who, std::move(summary), true};
    return {};
}

// Gives a value only for media and file bodies; nullopt tells the caller there is nothing to fetch
// or store. Media gets an empty name, and a file's name is cleaned and trimmed.
std::optional<Wanted> Wanted::of(const v0::Entry& entry) {
    if (!entry.body) return std::nullopt;
    if (const auto* media = entry.body->kind.media())
        return Wanted{media->media_id, media->sha256, media->mime, "", media->bytes};
    if (const auto* file = entry.body->kind.file())
        return Wanted{file->media_id, file->sha256, file->mime,
                      velk_text::trim_space(velk_text::visible_name(file->name)), file->bytes};
    return std::nullopt;
}

// The name comes from the digest, so messages with the same bytes and the same ending share one
// file.
std::string Wanted::path() const { return "media/" + base::to_hex(sha256) + "." + texts::ending(mime, name); }

// Keeps ASCII letters, digits and hyphens and drops the rest, so the result has no slash or dot
// and is a single folder name: "a/b:1" becomes "ab1", and "../" leaves nothing and becomes "chat".
// Different ids can give the same result, which begin sorts out.
std::string safe(std::string_view chat_id) {
    std::string folder;
    for (const char c : chat_id)
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') folder += c;
    return folder.empty() ? "chat" : folder;
}

// Builds the sentence under the headings, with the time shown in the export's own offset rather
// than that of the machine.
std::string sub(const About& about) {
    const auto [day, time] = texts::day_and_time(about.made_at_ms, about.utc_offset_minutes);
    const std::string offset = texts::offset_words(about.utc_offset_minutes);
    return fmt::format("Exported from Velk for {} on {} at {} ({}). Times are {}.",
                       has_visible(about.name) ? about.name : "Someone", day, time, offset, offset);
}

Archive::Archive(std::unique_ptr<State> state) : state_(std::move(state)) {}
Archive::Archive(Archive&&) noexcept = default;
Archive& Archive::operator=(Archive&&) noexcept = default;
// The destructor and the moves are defined here because unique_ptr needs the complete State to
// destroy it.
Archive::~Archive() = default;

// Builds the schema before it makes a folder, so a descriptor set that fails leaves nothing on
// disk.
base::Result<Archive> Archive::create(fs::path root, About about) {
    auto state = std::make_unique<State>();
    pb::FileDescriptorSet set;
    if (!set.ParseFromArray(descriptor_set.data(), static_cast<int>(descriptor_set.size())))
        return base::fail(ErrorKind::internal, "the schema: the descriptor set does not decode");
    // BuildFile needs the imports of a file to be in the pool already, so the set has to list each
    // file after those it depends on.
    for (const auto& file : set.file())
        if (state->pool.BuildFile(file) == nullptr)
            return base::fail(ErrorKind::internal, "the schema: " + file.name() + " does not build");
    const pb::Descriptor* entry = state->pool.FindMessageTypeByName("morva.v0.Entry");
    if (entry == nullptr) return base::fail(ErrorKind::internal, "the schema has no Entry");
    state->entry_prototype = state->factory.GetPrototype(entry);
    // put writes straight into media/ and makes no folder itself, so that one has to exist from
    // the start.
    for (const char* folder : {"chats", "media"})
        if (auto made = make_dirs(root / folder); !made) return std::unexpected(std::move(made.error()));
    state->root = std::move(root);
    about.name = velk_text::visible_name(about.name);
    state->about = std::move(about);
    return Archive(std::move(state));
}

// Opens the next chat after closing the previous one. s.open is set last, so if a step fails no
// chat is open and add refuses messages.
base::Result<void> Archive::begin(Chat chat) {
    if (auto ended = end(); !ended) return ended;
    State& s = *state_;
    // The pages show names as they read; messages.jsonl keeps each message whole.
    chat.title = velk_text::visible_name(chat.title);
    for (auto& [account, name] : chat.names) name = velk_text::visible_name(name);
    const std::string base_folder = safe(chat.chat_id);
    std::string folder = base_folder;
    // Finds the first free name: if "ab1" and "ab1-2" are taken, the third chat with that base
    // gets "ab1-3".
    for (int n = 2; s.folders.contains(folder); ++n) folder = fmt::format("{}-{}", base_folder, n);
    const fs::path dir = s.root / "chats" / folder;
    if (auto made = make_dirs(dir); !made) return made;
    auto jsonl = Writer::create(dir / "messages.jsonl");
    if (!jsonl) return std::unexpected(std::move(jsonl.error()));
    auto md = Writer::create(dir / "messages.md");
    if (!md) return std::unexpected(std::move(md.error()));
    auto page = Writer::create(dir / "index.html");
    if (!page) return std::unexpected(std::move(page.error()));
    // The name is taken only once all three files could be created.
    s.folders.insert(folder);
    const std::string line = sub(s.about);
    if (auto written = md->write("# " + md_name(chat.title) + "\n\n" + md_name(line) + "\n\n"); !written)
        return written;
    if (auto written = page->write(fmt::format(
            "{}<title>{}</title><style>{}</style></head><body>\n<p class=\"back\"><a href=\"../../index.html\">‹ All "
            "chats</a></p>\n<h1>{}</h1>\n<p class=\"sub\">{}</p>\n",
            page_head, html(chat.title), style_sheet, html(chat.title), html(line)));
        !written)
        return written;
    s.open.emplace(Open{.chat = std::move(chat),
                        .folder = folder,
                        .jsonl = std::move(*jsonl),
                        .md = std::move(*md),
                        .page = std::move(*page),
                        .first_day = {},
                        .last_day = {},
                        .said = {}});
    return {};
}

// Reads the bytes twice: the typed entry drives the pages, and the schema-built message gives the
// JSON. Messages should come in time order, since the day headings and the quotes follow the order
// of the calls.
base::Result<void> Archive::add(std::span<const std::uint8_t> entry_bytes) {
    State& s = *state_;
    auto decoded = proto::wire::decode<v0::Entry>(entry_bytes);
    if (!decoded)
        return base::fail(ErrorKind::invalid_input,
                          "a stored message could not be read: " + decoded.error().describe());
    if (!s.open) return base::fail(ErrorKind::invalid_input, "a message added before its chat was begun");
    const v0::Entry& entry = decoded.value();
    Open& chat = *s.open;
    // A deleted message is written to none of the files and not counted. It is only remembered, so
    // that a later reply reads "a deleted message" instead of "an earlier message".
    if (entry.redacted) {
        chat.said[entry.seq] = Said{"", "a deleted message", false};
        return {};
    }
    std::unique_ptr<pb::Message> message(s.entry_prototype->New());
    if (!message->ParseFromArray(entry_bytes.data(), static_cast<int>(entry_bytes.size())))
        return base::fail(ErrorKind::invalid_input, "a stored message does not fit the schema");
    std::string json;
    if (const auto printed = pb::util::MessageToJsonString(*message, &json, pb::util::JsonPrintOptions{});
        !printed.ok())
        return base::fail(ErrorKind::invalid_input,
                          "a stored message does not fit the schema: " + std::string(printed.message()));
    // The default print options add no line breaks, so each message takes exactly one line of
    // messages.jsonl.
    if (auto written = chat.jsonl.write(json + "\n"); !written) return written;
    ++chat.count;

    // The day depends on the export's offset, so a message close to midnight can fall on a
    // different day than in UTC.
    const auto [day, time] = texts::day_and_time(entry.created_at_ms, s.about.utc_offset_minutes);
    // Compares with the previous message only: three messages on days A, A and B give two
    // headings, with first_day A and last_day B. The first message always gets a heading, as
    // last_day starts empty.
    if (day != chat.last_day) {
        if (auto written = chat.md.write("## " + day + "\n\n"); !written) return written;
        if (auto written = chat.page.write("<h2>" + day + "</h2>\n"); !written) return written;
        chat.last_day = day;
        if (chat.first_day.empty()) chat.first_day = day;
    }
    // A notice is one sentence without a sender line, so it is written here and does not go
    // through write_message.
    const v0::Notice* notice = entry.body ? entry.body->kind.notice() : nullptr;
    if (notice == nullptr) return s.write_message(entry, time);
    const std::string sentence =
        proto::notice::words(*notice, [&](std::string_view id) { return who_of(chat.chat, id); });
    if (auto written = chat.md.write("*" + md_name(sentence) + "*\n\n"); !written) return written;
    if (auto written =
            chat.page.write(fmt::format("<div class=\"n\" id=\"m{}\">{}</div>\n", entry.seq, html(sentence)));
        !written)
        return written;
    // The sender is left empty because the sentence already says who did what; a reply then quotes
    // it alone, in quotation marks.
    chat.said[entry.seq] = Said{"", "“" + texts::first_line(sentence) + "”", true};
    return {};
}

// Does nothing and succeeds when no chat is open, which lets begin and finish call it without
// asking.
base::Result<void> Archive::end() {
    State& s = *state_;
    if (!s.open) return {};
    // The chat is taken out of the state before the writes that can fail, so after an error a
    // later call does not try to close it again.
    Open chat = std::move(*s.open);
    s.open.reset();
    if (auto written = chat.page.write("</body></html>\n"); !written) return written;
    for (Writer* writer : {&chat.jsonl, &chat.md, &chat.page})
        if (auto flushed = writer->flush(); !flushed) return flushed;
    nlohmann::json meta{{"chat_id", chat.chat.chat_id},
                        {"kind", kind_word(chat.chat.is_group)},
                        {"messages", chat.count},
                        {"people", chat.chat.names},
                        {"title", chat.chat.title}};
    // The replace handler puts a substitute character where a name is not valid UTF-8; the default
    // handler would throw.
    if (auto written = write_whole(s.root / "chats" / chat.folder / "meta.json",
                                   meta.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
        !written)
        return written;
    // Reached only when the chat's files are complete, so the index and the manifest list no chat
    // that failed while closing.
    s.done.push_back({chat.chat.chat_id, chat.folder, chat.chat.title, chat.chat.is_group, chat.count, chat.first_day,
                      chat.last_day});
    return {};
}

// Stores one media file under its final name only if size and digest match. True means stored;
// false means fill had nothing to give or the bytes are not the ones wanted; an error means that
// writing failed or that fill itself reported one.
base::Result<bool> Archive::put(const Wanted& wanted,
                                const std::function<base::Result<bool>(const Take& take)>& fill) {
    State& s = *state_;
    // A SHA-256 digest is 32 bytes. The check also keeps an empty wanted digest from matching the
    // empty result of a failed Sha256.
    if (wanted.sha256.size() != 32) return false;
    const std::string path = wanted.path();
    const fs::path target = s.root / path;
    fs::path part = target;
    // The part file lies beside the target, so the rename stays within one folder, and the final
    // name does not appear on unfinished bytes.
    part.replace_extension("part");
    {
        auto writer = Writer::create(part);
        if (!writer) return std::unexpected(std::move(writer.error()));
        base::TempFileGuard guard(part);
        Sha256 digest;
        std::uint64_t total = 0;
        std::optional<base::Error> unwritten;
        auto filled = fill([&](std::string_view piece) -> base::Result<void> {
            // total never passes wanted.bytes, so the subtraction cannot wrap. With 100 bytes
            // wanted and 90 taken, a piece of 11 is more than the 10 left and is refused before it
            // is written.
            if (piece.size() > wanted.bytes - total) return base::fail(ErrorKind::invalid_input, "larger");
            total += piece.size();
            digest.update(piece);
            if (auto written = writer->write(piece); !written) {
                // Kept aside because fill may turn a failed take into a plain false, as the other
                // put does; a write error would then look like wrong content.
                unwritten = written.error();
                return written;
            }
            return {};
        });
        if (unwritten) return std::unexpected(std::move(*unwritten));
        if (!filled) return std::unexpected(std::move(filled.error()));
        if (!*filled) return false;
        // The flush comes before the rename, as the last bytes may still sit in the buffer.
        if (auto flushed = writer->flush(); !flushed) return std::unexpected(std::move(flushed.error()));
        // Fewer bytes than promised are caught here, more than promised already in the take
        // function.
        if (total != wanted.bytes || digest.digest() != wanted.sha256) return false;
        std::error_code error;
        fs::rename(part, target, error);
        if (error) return std::unexpected(io_error(target, error));
        guard.keep();
    }
    // From here on, messages added with this path get a link.
    s.stored.insert(path);
    return true;
}

// Feeds bytes already in memory through the same checks: 150000 bytes go as 65536, 65536 and
// 18928. Empty input makes no call to take and passes only if zero bytes and their digest were
// wanted.
base::Result<bool> Archive::put(const Wanted& wanted, std::string_view bytes) {
    return put(wanted, [&](const Take& take) -> base::Result<bool> {
        for (std::size_t at = 0; at < bytes.size(); at += chunk_bytes)
            if (!take(bytes.substr(at, chunk_bytes))) return false;
        return true;
    });
}

// Closes the last chat and writes the files that describe the whole export. It has to come after
// the last add and put, since the counts are taken from the sets as they stand now.
base::Result<Counts> Archive::finish() {
    if (auto ended = end(); !ended) return std::unexpected(std::move(ended.error()));
    State& s = *state_;
    const std::string line = sub(s.about);
    std::string top = fmt::format(
        "{}<title>Velk export</title><style>{}</style></head><body>\n<h1>Velk export</h1>\n<p "
        "class=\"sub\">{}</p>\n<ul class=\"chats\">\n",
        page_head, style_sheet, html(line));
    Counts counts{.chats = s.done.size(), .media = s.stored.size(), .media_missing = s.missing.size()};
    nlohmann::json chats = nlohmann::json::array();
    for (const Written& chat : s.done) {
        counts.messages += chat.messages;
        // Gives "no messages", "1 message · day", "5 messages · day" when first and last day are
        // equal, and "5 messages · day to day" otherwise.
        std::string of;
        if (chat.messages == 0)
            of = "no messages";
        else if (chat.messages == 1)
            of = "1 message · " + chat.first_day;
        else if (chat.first_day == chat.last_day)
            of = fmt::format("{} messages · {}", chat.messages, chat.first_day);
        else
            of = fmt::format("{} messages · {} to {}", chat.messages, chat.first_day, chat.last_day);
        top += fmt::format("<li><a href=\"chats/{}/index.html\">{}</a><span class=\"of\">{}</span></li>\n",
                           html(chat.folder), html(chat.title), html(of));
        chats.push_back({{"chat_id", chat.chat_id},
                         {"kind", kind_word(chat.is_group)},
                         {"messages", chat.messages},
                         {"title", chat.title}});
    }
    top += "</ul>\n</body></html>\n";
    if (auto written = write_whole(s.root / "index.html", top); !written)
        return std::unexpected(std::move(written.error()));
    // An export of everything, or one without chats, is described as the account; otherwise the
    // scope names the first finished chat. The test for an empty list also keeps front() from
    // being called on one.
    nlohmann::json scope = s.about.all || s.done.empty() ? nlohmann::json{{"account", true}}
                                                         : nlohmann::json{{"chat_id", s.done.front().chat_id}};
    const nlohmann::json manifest{{"account_id", s.about.me},
                                  {"chats", std::move(chats)},
                                  {"counts",
                                   {{"chats", counts.chats},
                                    {"media", counts.media},
                                    {"media_missing", counts.media_missing},
                                    {"messages", counts.messages}}},
                                  {"made_at_ms", s.about.made_at_ms},
                                  {"protocol", "morva.v0"},
                                  {"schema", "velk-export/1"},
                                  {"scope", std::move(scope)},
                                  {"utc_offset_minutes", s.about.utc_offset_minutes}};
    if (auto written = write_whole(s.root / "manifest.json",
                                   manifest.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
        !written)
        return std::unexpected(std::move(written.error()));
    if (auto made = make_dirs(s.root / "schema"); !made) return std::unexpected(std::move(made.error()));
    // The array size is part of the type, so a further schema file means raising the 7 as well as
    // adding a row.
    const std::array<std::pair<const char*, std::string_view>, 7> files{{
        {"account.proto", schema::account_proto},
        {"chat.proto", schema::chat_proto},
        {"entry.proto", schema::entry_proto},
        {"frame.proto", schema::frame_proto},
        {"rpc.proto", schema::rpc_proto},
        {"social.proto", schema::social_proto},
        {"update.proto", schema::update_proto},
    }};
    for (const auto& [name, text] : files)
        if (auto written = write_whole(s.root / "schema" / name, text); !written)
            return std::unexpected(std::move(written.error()));
    return counts;
}

// Placed inline in each page, so the pages need no separate style file. The class names are those
// written by begin, write_message, add, buttons_of, reply_of, body_of and finish; renaming one
// there means renaming it here. The pre-wrap rule on .b keeps line breaks in a message visible.
const std::string_view style_sheet =
    "body{font:16px/1.45 -apple-system,system-ui,sans-serif;max-width:720px;margin:0 auto;padding:24px "
    "16px;color:#111;background:#fff}h1{font-size:24px;margin:0 0 4px}.sub{color:#666;font-size:14px;margin:0 0 "
    "24px}h2{font-size:13px;color:#888;text-align:center;font-weight:500;margin:24px 0 8px}.m{margin:6px "
    "0;max-width:80%}.m .who{font-size:12px;color:#666;margin:0 4px 2px}.m "
    ".b{display:inline-block;background:#f1f1f3;border-radius:16px;padding:8px "
    "12px;white-space:pre-wrap;word-wrap:break-word}.m.mine{margin-left:auto;text-align:right}.m.mine "
    ".b{background:#111;color:#fff;text-align:left}.m.mine a{color:#fff}.m "
    "img{max-width:260px;max-height:320px;border-radius:12px;display:block}.n{text-align:center;color:#888;font-size:"
    "13px;margin:10px 24px}.gone{color:#888;font-style:italic}.back{font-size:14px;margin:0 0 "
    "16px}a{color:#2b59c3}.chats{list-style:none;padding:0;margin:0}.chats li{padding:12px 0;border-bottom:1px solid "
    "#eee}.chats a{font-weight:600;text-decoration:none}.chats .of{display:block;color:#666;font-size:14px}.re{"
    "display:block;font-size:13px;color:#666;border-left:3px solid #ccc;padding-left:8px;margin:0 4px "
    "4px;text-decoration:none;text-align:left}.m.mine a.re{color:#666}.fw{font-size:12px;font-style:italic;color:#666;"
    "margin:0 4px 2px}.btns{margin:4px 0 0}.btns span{display:inline-block;border:1px solid "
    "#ddd;border-radius:14px;padding:3px 10px;margin:0 4px 4px 0;font-size:14px}";

}  // namespace archive
}  // namespace morva::export_
