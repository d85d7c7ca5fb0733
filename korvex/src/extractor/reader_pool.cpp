/*
 * Reads files in child processes, so that a parser that crashes, hangs or eats memory costs one
 * child and not the caller. The parent takes an idle worker, writes a length-prefixed request to
 * its child's stdin and waits for one answer frame on its stdout. The child loops in serve(),
 * finds the named reader in a table and sends back text plus JSON facts, or an error message. The
 * mutex guards the list of idle workers; an index taken off that list belongs to one thread until
 * it is given back. Requests and answers alternate strictly, so a child whose exchange broke down
 * is killed and replaced, not reused.
 */
#include "korvex/extractor/reader_pool.hpp"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <memory>
#include <new>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "base/utf8.hpp"
#include "korvex/db/archive_members.hpp"
#include "korvex/extractor/archive.hpp"
#include "korvex/extractor/dispatch.hpp"
#include "korvex/extractor/ebook.hpp"
#include "korvex/extractor/exif.hpp"
#include "korvex/extractor/html_text.hpp"
#include "korvex/extractor/mail.hpp"
#include "korvex/extractor/media.hpp"
#include "korvex/extractor/office.hpp"
#include "korvex/extractor/onenote.hpp"
#include "korvex/extractor/pdf.hpp"
#include "korvex/extractor/picture.hpp"
#include "korvex/extractor/preview.hpp"
#include "korvex/extractor/recognition_reads.hpp"
#include "korvex/extractor/text.hpp"
#include "korvex/extractor/thumbnail.hpp"

namespace korvex::extractor::reader_pool {
namespace {

using base::ErrorKind;

// ---- fields ----

void put_u32(std::string& out, std::uint32_t value) {
    // Lowest byte first, whatever the machine's own order: 258 is written as 2, 1, 0, 0. get_u32
    // must mirror this.
    for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Needs at least four bytes; callers check that first. The cast to an unsigned byte matters where
// char is signed: 0xFF would otherwise spread ones over the higher bytes.
std::uint32_t get_u32(std::string_view bytes) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<std::uint8_t>(bytes[static_cast<std::size_t>(i)]);
    return value;
}

// Each value goes behind its own length, so it may hold any bytes without escaping. {"ok", "hi"}
// becomes 12 bytes: 2, 0, 0, 0, "ok", 2, 0, 0, 0, "hi".
std::string fields(std::initializer_list<std::string_view> values) {
    std::string out;
    for (auto value : values) {
        put_u32(out, static_cast<std::uint32_t>(value.size()));
        out += value;
    }
    return out;
}

// Decimal as to_string writes it: no sign, no leading zero, no space.
std::optional<std::uint32_t> parse_number(std::string_view text, std::uint32_t most) {
    // Ten digits are enough for 4294967295, the largest value. "0" passes and "007" does not.
    if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Three refusals: 4294967296 overflows, "12a" leaves a character unread, and a number above
    // the caller's bound is out of range.
    if (error != std::errc() || end != text.data() + text.size() || value > most) return std::nullopt;
    return value;
}

base::Error broken(std::string what) {
    return base::Error{ErrorKind::invalid_input, "broken frame: " + std::move(what)};
}

// The fields of a frame; each length is checked against what remains.
base::Result<std::vector<std::string_view>> split_fields(std::string_view frame) {
    // The views point into the frame and copy nothing, so the frame must outlive them unchanged. A
    // field of length 0 is valid and an empty frame has no fields.
    std::vector<std::string_view> out;
    while (!frame.empty()) {
        if (frame.size() < 4) return std::unexpected(broken("truncated field length"));
        const std::uint32_t size = get_u32(frame);
        frame.remove_prefix(4);
        if (size > frame.size()) return std::unexpected(broken("field runs past the frame"));
        out.push_back(frame.substr(0, size));
        frame.remove_prefix(size);
    }
    return out;
}

std::string page_list(const std::vector<std::uint32_t>& pages) {
    std::string out;
    for (const std::uint32_t page : pages) put_u32(out, page);
    return out;
}

// Four bytes a page; the count is checked before the list is made.
base::Result<std::vector<std::uint32_t>> parse_page_list(std::string_view bytes) {
    if (bytes.size() % 4 != 0) return std::unexpected(broken("a page number is four bytes"));
    if (bytes.size() / 4 > max_request_pages) {
        return std::unexpected(broken(fmt::format("a request lists at most {} pages", max_request_pages)));
    }
    std::vector<std::uint32_t> pages;
    pages.reserve(bytes.size() / 4);
    for (std::size_t at = 0; at < bytes.size(); at += 4) pages.push_back(get_u32(bytes.substr(at, 4)));
    return pages;
}

// ---- readers ----

base::Result<Reading> text_only(base::Result<std::string> text) {
    // An error passes through as it is. Facts are an empty object rather than an empty string, so
    // that they still parse as JSON.
    if (!text) return base::failed(text);
    return Reading{std::move(*text), "{}"};
}

// A recording is heard in the reader's process but the pass asks in its own
// whether the outcome is final, so the reading carries it back.
base::Result<Reading> with_speech_outcome(const ReadRequest& request, base::Result<std::string> text) {
    if (!text) return base::failed(text);
    // Without hearing there is no outcome to report, and the fact is left out rather than set to
    // false.
    if (!request.hearing) return Reading{std::move(*text), "{}"};
    // The outcome is asked for after the extraction has run, since the text arrives here already
    // made.
    return Reading{std::move(*text), nlohmann::json{{speech_final_fact, speech::settled(request.path)}}.dump()};
}

// Headers and member names come from files and may not be valid UTF-8. A plain dump() throws on
// such bytes; here they are replaced and the rest of the facts survives.
std::string dump(const nlohmann::json& facts) {
    return facts.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// An absent value is written as null, so its key is still there for whoever reads the facts.
template <class T>
nlohmann::json or_null(const std::optional<T>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

template <class Mail>
nlohmann::json header_facts(const Mail& mail) {
    // Shared by read_mail and read_mail_fields, so both send the same header keys. Facts built
    // here must go through dump(), because the strings are raw header content.
    return {
        {"date", or_null(mail.date)},
        {"subject", mail.subject},
        {"from", mail.from},
        {"to", mail.to},
        {"attachments", mail.attachments},
        {"references", mail.references},
        {"message_id", or_null(mail.message_id)},
        {"reply_to", or_null(mail.reply_to)},
    };
}

base::Result<Reading> read_mail(const ReadRequest& request) {
    auto mail = email::read_mail_file(request.path);
    if (!mail) return base::failed(mail);
    return Reading{email::mail_text(*mail), dump(header_facts(*mail))};
}

// What the mail store keeps of a message: its header facts and the start of
// its text, enough for a preview, so a huge message answers in little memory.
constexpr std::size_t mail_fields_text_bytes = 65'536;

base::Result<Reading> read_mail_fields(const ReadRequest& request) {
    auto mail = email::read_mail_file(request.path);
    if (!mail) return base::failed(mail);
    nlohmann::json facts = header_facts(*mail);
    // The shortened text travels among the facts and the answer's own text stays empty, unlike in
    // read_mail, which sends the message text there.
    facts["text"] = std::string(base::utf8_prefix(mail->text, mail_fields_text_bytes));
    return Reading{"", dump(facts)};
}

// A message's attachments, their bytes one after another in the text and
// each name with its length in the facts (marked "unreadable" when its data
// decoded to nothing), in the message's order.
base::Result<Reading> read_mail_attachments(const ReadRequest& request) {
    auto bytes = base::read_file(request.path, max_answer_bytes);
    if (!bytes) return base::failed(bytes);
    std::string all;
    nlohmann::json listed = nlohmann::json::array();
    for (auto& attachment : email::attachments(*bytes)) {
        // 1 MiB of the answer is set aside for the names and sizes. Since each attachment must fit
        // what is left, `all` stays within the cap less that room, and the subtraction does not
        // wrap from one round to the next.
        if (attachment.bytes.size() > max_answer_bytes - (1u << 20) - all.size())
            return base::fail(ErrorKind::invalid_input, "the attachments of " + request.path.string() + " are too large");
        nlohmann::json one = {{"name", attachment.name}, {"size", attachment.bytes.size()}};
        if (attachment.unreadable) one["unreadable"] = true;
        listed.push_back(std::move(one));
        // The order here must match `listed`, because the sizes are the one guide for cutting the
        // bytes apart: sizes 3 and 5 mean the second attachment starts at byte 3.
        all += attachment.bytes;
    }
    return Reading{std::move(all), dump({{"attachments", listed}})};
}

base::Result<Reading> read_exif(const ReadRequest& request) {
    const auto exif = exif::read_exif(request.path);
    // A picture without EXIF data is a normal answer and not an error. Its facts are an empty
    // object, whereas a picture with some EXIF data has the keys with null for what is absent.
    if (!exif) return Reading{"", "{}"};
    nlohmann::json facts = {
        {"camera_make", or_null(exif->camera_make)},
        {"camera_model", or_null(exif->camera_model)},
        {"date_time_original", or_null(exif->date_time_original)},
        {"gps", nullptr},
    };
    // The pair is sent as an array of two numbers, in the order the EXIF reader gives them;
    // without a position it stays null.
    if (exif->gps) facts["gps"] = {exif->gps->first, exif->gps->second};
    return Reading{"", dump(facts)};
}

// What the mail step keeps of a message: its date, from the head alone.
constexpr std::size_t mail_head_bytes = 262'144;

// Keeps everything up to and including the blank line: "Subject: a\r\n\r\nbody" gives its first 14
// bytes. Bytes without a blank line, such as a head cut off by the size limit, come back whole.
std::string_view head_of(std::string_view bytes) {
    for (const std::string_view end : {std::string_view("\r\n\r\n"), std::string_view("\n\n")}) {
        if (const auto at = bytes.find(end); at != std::string_view::npos) return bytes.substr(0, at + end.size());
    }
    return bytes;
}

// The file's first `limit` bytes, or all of a shorter file.
base::Result<std::string> read_head(const std::filesystem::path& path, std::size_t limit) {
    auto fd = base::open_regular_file(path);
    if (!fd) return base::failed(fd);
    std::string head(limit, '\0');
    std::size_t filled = 0;
    // One read may return less than asked for, so it goes on until the buffer is full or the file
    // ends. A signal that interrupts a read only repeats it.
    while (filled < head.size()) {
        const ssize_t got = ::read(fd->get(), head.data() + filled, head.size() - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::unexpected(base::errno_error("read", path.string(), errno));
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    // The buffer was made at full size; without this cut a short file would end in zero bytes.
    head.resize(filled);
    return head;
}

base::Result<Reading> read_mail_head(const ReadRequest& request) {
    auto bytes = read_head(request.path, mail_head_bytes);
    if (!bytes) return base::failed(bytes);
    const auto mail = email::parse_mail(head_of(*bytes));
    // A head that does not parse gives a null date and not an error, so a failure here means the
    // file itself could not be read.
    return Reading{"", dump({{"date", mail ? or_null(mail->date) : nlohmann::json(nullptr)}})};
}

// Each page's length in the text (null for a page without text) lets the
// parent cut the text back into pages.
base::Result<Reading> read_pdf(const ReadRequest& request) {
    auto native = pdf::extract_pdf_native_blocking(request.path);
    if (!native) return base::failed(native);
    nlohmann::json pages = nlohmann::json::array();
    for (const auto& page : native->pages) {
        pages.push_back({{"page", page.number}, {"length", page.text ? nlohmann::json(page.text->size()) : nullptr}});
    }
    // The page list keeps the order of native->pages, which a parent needs to walk the text by
    // adding up lengths.
    const nlohmann::json facts = {{"pages_without_text", native->pages_without_text()}, {"pages", pages}};
    return Reading{native->native_text(), dump(facts)};
}

base::Result<Reading> read_onenote(const ReadRequest& request) {
    auto bytes = base::read_file(request.path, onenote::max_section_bytes);
    if (!bytes) return base::failed(bytes);
    // Only a view of the same bytes under another type; `bytes` has to stay alive until the
    // section is read.
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes->data());
    return text_only(onenote::text_of_section({data, bytes->size()}, request.path.string()));
}

// The documents inside an archive are read here too, by this same table.
archive::DocumentReaders readers_inside() {
    // The PDF reader is called directly, because the archive needs the pages without text beside
    // the text itself. Other files go through extract_file_content, whose read callback is
    // read_here, so a nested document is read in this same process and without another child.
    return {
        .pdf_native = [](const std::filesystem::path& path) -> base::Result<archive::PdfText> {
            auto native = pdf::extract_pdf_native_blocking(path);
            if (!native) return base::failed(native);
            return archive::PdfText{native->native_text(), native->pages_without_text()};
        },
        .file_content =
            [](const std::filesystem::path& path) {
                return extract_file_content({.read = [](const ReadRequest& r) { return read_here(reader_table(), r); }},
                                            path);
            },
    };
}

base::Result<Reading> read_archive(const ReadRequest& request) {
    // The pool lives for this one reading and is handed to the archive reader, which needs one to
    // run its work on.
    base::BlockingPool pool(2);
    auto read = archive::read_archive(pool, request.path, {}, readers_inside());
    if (!read) return base::failed(read);
    nlohmann::json members = nlohmann::json::array();
    for (const auto& member : read->members) {
        members.push_back({{"name", member.name},
                           {"content_hash", member.content_hash},
                           {"text", member.text},
                           {"size", member.size}});
    }
    nlohmann::json scans = nlohmann::json::array();
    for (const auto& scan : read->scans) {
        std::error_code unknown;
        // Asked through the error_code form, which does not throw: a scan whose size cannot be had
        // is listed with a null size, and the rest of the archive's answer is kept.
        const std::uintmax_t size = std::filesystem::file_size(scan.path, unknown);
        scans.push_back({{"name", scan.name},
                         {"pages", or_null(scan.pages)},
                         {"size", unknown ? nlohmann::json(nullptr) : nlohmann::json(size)}});
    }
    return Reading{std::move(read->text), dump({{"members", members}, {"scans", scans}})};
}

base::Result<Reading> read_hidden_scans(const ReadRequest& request) {
    // The text of each page is listed under its page number, and the answer's main text stays
    // empty. A document without such pages gives an empty list, not an error.
    nlohmann::json pages = nlohmann::json::array();
    for (const auto& [number, text] : pdf::hidden_scan_pages(request.path)) {
        pages.push_back({{"page", number}, {"text", text}});
    }
    return Reading{"", dump({{"pages", pages}})};
}

// As many of the asked pages as fit one answer, their pixels one page after
// another in the text. The facts say each page's number and size, the
// document's page count, and how many of the asked pages were gone through
// (rendered or left out), so the parent asks again for the rest.
// Decoders take the whole file; no photo comes near this.
constexpr std::size_t max_picture_file_bytes = std::size_t{512} << 20;

// The pixels go back as the answer's text, three bytes a pixel.
base::Result<Reading> read_picture_file(const ReadRequest& request) {
    auto bytes = base::read_file(request.path, max_picture_file_bytes);
    if (!bytes) return base::failed(bytes);
    const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
    picture::Limits limits;
    // A full-size picture travels in one answer (with a little room for the
    // facts); what would not fit is refused from its header, undecoded.
    if (request.side == 0) limits.pixel_cap = std::min<std::uint64_t>(limits.pixel_cap, (max_answer_bytes - 4096) / 3);
    // Side 0 asks for the picture at its own size; any other side asks for a square of that side.
    // picture_of checks on the receiving end that the answer has the shape asked for.
    auto decoded =
        request.side == 0 ? picture::decode(data, limits) : picture::decode_square(data, request.side, limits);
    // The path is added to the error here, since the decoder was handed bytes and knows no file
    // name.
    auto read =
        base::with_context(base::from_decoded(std::move(decoded), ErrorKind::invalid_input), request.path.string());
    if (!read) return base::failed(read);
    // The format is told from the start of the file, not from its name. The minimum is needed
    // because first() may not be asked for more bytes than the span has.
    const auto format = picture::sniff(data.first(std::min<std::size_t>(data.size(), 32)));
    const nlohmann::ordered_json facts = {
        {"width", read->width}, {"height", read->height}, {"format", picture::to_string(format.value())}};
    return Reading{std::string(read->pixels.begin(), read->pixels.end()), facts.dump()};
}

// A JPEG fitted within the request's square, for the interface to show;
// the picture reader's caps hold.
base::Result<Reading> read_thumbnail_file(const ReadRequest& request) {
    // Checked before the file is opened, so a side that is not offered costs no reading.
    if (!thumbnail::is_size(request.side))
        return base::fail(ErrorKind::invalid_input, "no thumbnail of side " + std::to_string(request.side));
    auto bytes = base::read_file(request.path, max_picture_file_bytes);
    if (!bytes) return base::failed(bytes);
    const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
    auto jpeg = base::with_context(thumbnail::make(data, request.side), request.path.string());
    if (!jpeg) return base::failed(jpeg);
    return Reading{std::move(*jpeg), "{}"};
}

// A chat picture's preview: the JPEG (maybe empty) as the text, the whole
// picture's size as the facts.
base::Result<Reading> read_preview_file(const ReadRequest& request) {
    auto bytes = base::read_file(request.path, max_picture_file_bytes);
    if (!bytes) return base::failed(bytes);
    const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
    auto made = base::with_context(preview::make(data), request.path.string());
    if (!made) return base::failed(made);
    // These numbers come back to read_preview, which refuses the answer if either is missing or 0.
    const nlohmann::ordered_json facts = {{"width", made->width}, {"height", made->height}};
    return Reading{std::move(made->jpeg), facts.dump()};
}

// The member is read from a copy in a private folder of this reading alone,
// so nothing of it outlives the reading; copy_entry_out names the copy by the
// member's base name only. Errors name the member, not the copy.
base::Result<Reading> read_member(const ReaderEntry& entry, const ReadRequest& request) {
    auto folder = base::PrivateTempDir::create();
    if (!folder) return base::failed(folder);
    auto copy = archive::copy_entry_out(request.path, *request.member, folder->path());
    if (!copy) return base::failed(copy);
    // The rest of the request, such as side, pages and hearing, carries over to the copy. The
    // member is cleared so that the reader sees an ordinary file.
    ReadRequest inside = request;
    inside.path = *copy;
    inside.member.reset();
    auto read = entry.read(inside);
    if (!read) {
        std::string& message = read.error().message;
        const std::string address = db::archive_members::address(request.path, *request.member);
        // The search goes on behind the address just put in. Starting again from the front could
        // loop without end if the address itself contained the copy's path.
        for (auto at = message.find(copy->native()); at != std::string::npos;
             at = message.find(copy->native(), at + address.size())) {
            message.replace(at, copy->native().size(), address);
        }
    }
    return read;
}

// The names are part of the protocol: a request carries one as its first field and read_here
// compares it exactly. Renaming an entry breaks callers that ask by name, as read_picture and
// read_preview do.
const std::array<ReaderEntry, 24> readers{{
    {"plain_text", [](const ReadRequest& r) { return text_only(plain_text::extract_plain_text(r.path)); }},
    {"mail", read_mail},
    {"mail_fields", read_mail_fields},
    {"mail_attachments", read_mail_attachments},
    {"mail_head", read_mail_head},
    {"audio",
     [](const ReadRequest& r) { return with_speech_outcome(r, audio::extract_audio_blocking(r.path, r.hearing)); }},
    {"video", [](const ReadRequest& r) { return with_speech_outcome(r, video::extract_video(r.path, r.hearing)); }},
    {"exif", read_exif},
    {"pdf", read_pdf},
    {"pdf_hidden_scans", read_hidden_scans},
    {"recognise_picture", recognition_reads::recognise_picture_here},
    {"recognise_pages", recognition_reads::recognise_pages_here},
    {"docx", [](const ReadRequest& r) { return text_only(docx::extract_docx(r.path)); }},
    {"xlsx", [](const ReadRequest& r) { return text_only(xlsx::extract_xlsx_blocking(r.path)); }},
    {"pptx", [](const ReadRequest& r) { return text_only(pptx::extract_pptx(r.path)); }},
    {"epub", [](const ReadRequest& r) { return text_only(epub::extract_epub_blocking(r.path)); }},
    {"mobi", [](const ReadRequest& r) { return text_only(mobi::extract_mobi_blocking(r.path)); }},
    {"onenote", read_onenote},
    {"archive", read_archive},
    {"picture", read_picture_file},
    {"thumbnail", read_thumbnail_file},
    {"preview", read_preview_file},
    {"html_text",
     [](const ReadRequest& r) -> base::Result<Reading> {
         // The page is loaded under a size cap of its own, and a file that cannot be read is an
         // error, not an empty text.
         auto html = base::read_file(r.path, html_text::max_page_bytes);
         if (!html) return base::failed(html);
         return Reading{html_text::html_to_text(*html), "{}"};
     }},
}};

// pause() returns once a signal has been handled, hence the loop. [[noreturn]] lets the test
// readers end here without a Reading to return.
[[noreturn]] void hang() {
    for (;;) ::pause();
}

base::Result<Reading> hog(const ReadRequest&) {
    // Holding on to each chunk keeps its memory taken, so the total grows until `new` throws
    // bad_alloc. read_here turns that into an error answer, and the process goes on serving.
    std::vector<std::unique_ptr<char[]>> chunks;
    for (;;) {
        constexpr std::size_t chunk = 64u << 20;
        // Address space, not touched pages: the limit is met at once even on a
        // busy machine, where filling half a gigabyte can take seconds.
        chunks.push_back(std::unique_ptr<char[]>(new char[chunk]));
        chunks.back()[0] = 'x';
    }
}

// Kept apart from the real table, so these names exist only in a reader that serves this one.
const std::array<ReaderEntry, 3> test_readers{{
    {"test_crash",
     [](const ReadRequest&) -> base::Result<Reading> {
         // raise() can return when the signal is handled or blocked; hang() then keeps the reader
         // from answering.
         std::raise(SIGSEGV);
         hang();
     }},
    {"test_hang", [](const ReadRequest&) -> base::Result<Reading> { hang(); }},
    {"test_hog", hog},
}};

// ---- the parent side ----

std::string how_it_stopped(base::process::Child& child) {
    // The kill comes first so that wait() does not block on a child that is still running. A child
    // that was already dead keeps its own status: a segmentation fault shows as "crashed (signal
    // 11)", an exit with 1 as "stopped (exit status 1)".
    child.kill_group();
    const auto status = child.wait();
    if (!status) return "stopped";
    if (status->term_signal != 0) return fmt::format("crashed (signal {})", status->term_signal);
    return fmt::format("stopped (exit status {})", status->exit_code);
}

// Reads exactly `size` bytes; answers how many came before the end of input.
base::Result<std::size_t> read_exactly(int fd, char* into, std::size_t size,
                                       std::optional<std::chrono::steady_clock::time_point> deadline) {
    // The deadline is a fixed moment, so a reader that sends its answer in drips gains no extra
    // time. Fewer bytes than asked for is not an error here: the caller tells a clean end from a
    // cut one.
    std::size_t filled = 0;
    while (filled < size) {
        if (deadline) {
            // Rounded up, since 0.3 ms left would otherwise become 0 and count as a timeout too
            // early.
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            pollfd waiting{fd, POLLIN, 0};
            const int ready = left.count() <= 0
                                  ? 0
                                  : ::poll(&waiting, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
            // An interrupted wait starts the round again, which works out the time left anew.
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0) return std::unexpected(base::errno_error("poll", "reader pipe", errno));
            if (ready == 0) return base::fail(ErrorKind::timeout, "no answer in time");
        }
        const ssize_t got = ::read(fd, into + filled, size - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::unexpected(base::errno_error("read", "reader pipe", errno));
        // A closed pipe also wakes poll(), and the read then gives 0: a dead reader is noticed at
        // once, not at the deadline.
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    return filled;
}

}  // namespace

// ---- frames ----

// Eight fields, and a ninth when the request names a member. A path that is
// not there is empty.
std::string encode_request(const ReadRequest& request) {
    // The view points into the request's own path, so nothing is copied. The parameter is a
    // reference for that reason; by value the view would outlive its string.
    const auto native = [](const std::optional<std::filesystem::path>& path) -> std::string_view {
        return path ? std::string_view(path->native()) : std::string_view();
    };
    // The order is the format: decode_request picks the fields by position, so a new or moved
    // field must change in both places.
    std::string frame = fields({request.reader, request.path.native(), request.hearing ? "1" : "0",
                                std::to_string(request.side), page_list(request.pages), std::to_string(request.limit),
                                native(request.helper), native(request.models)});
    if (request.member) frame += fields({*request.member});
    return frame;
}

// Every field is checked before a ReadRequest is made, and the first fault found is the one
// reported. The views in `parts` point into the caller's frame; the request gets its own copies.
base::Result<ReadRequest> decode_request(std::string_view frame) {
    auto parts = split_fields(frame);
    if (!parts) return base::failed(parts);
    if (parts->size() != 8 && parts->size() != 9) {
        return std::unexpected(broken("a request has eight fields, or nine with a member"));
    }
    const auto& reader = (*parts)[0];
    const std::filesystem::path path((*parts)[1]);
    const auto& hearing = (*parts)[2];
    const auto side = parse_number((*parts)[3], max_picture_side);
    auto pages = parse_page_list((*parts)[4]);
    const auto limit = parse_number((*parts)[5], UINT32_MAX);
    if (reader.empty()) return std::unexpected(broken("no reader named"));
    // File calls take C strings and would stop at a NUL, opening a shorter path than the one
    // checked here.
    if (!path.is_absolute() || (*parts)[1].find('\0') != std::string_view::npos) {
        return std::unexpected(broken("the path must be absolute"));
    }
    if (hearing != "0" && hearing != "1") return std::unexpected(broken("the speech switch is 0 or 1"));
    if (!side) return std::unexpected(broken(fmt::format("the side is a number from 0 to {}", max_picture_side)));
    if (!pages) return base::failed(pages);
    if (!limit) return std::unexpected(broken("the limit is a number of 32 bits"));
    // The reader runs the helper and opens the models: whole paths only.
    const auto engine_path = [](std::string_view field) -> std::optional<std::optional<std::filesystem::path>> {
        if (field.empty()) return std::optional<std::filesystem::path>();
        if (field.front() != '/' || field.find('\0') != std::string_view::npos) return std::nullopt;
        return std::optional<std::filesystem::path>(field);
    };
    const auto helper = engine_path((*parts)[6]);
    const auto models = engine_path((*parts)[7]);
    if (!helper || !models) return std::unexpected(broken("the helper and models are absolute paths or none"));
    std::optional<std::string> member;
    if (parts->size() == 9) {
        // Archive readers take names as C strings.
        if ((*parts)[8].find('\0') != std::string_view::npos) return std::unexpected(broken("a NUL in the member"));
        // A ninth field that is empty still names a member, the one called "". Only the number of
        // fields tells whether a member was meant.
        member.emplace((*parts)[8]);
    }
    return ReadRequest{std::string(reader), path,   hearing == "1", *side,  std::move(member),
                       std::move(*pages),   *limit, *helper,        *models};
}

std::string encode_answer(const base::Result<Reading>& answer) {
    // Only the message crosses the pipe. The error's kind is lost, and decode_answer reports
    // invalid_input for whatever the reader refused.
    if (!answer) return fields({"error", answer.error().message});
    return fields({"ok", answer->text, answer->facts});
}

// The two layers mean different things. An outer error is a frame that makes no sense, after which
// the reader is not to be used again; an inner error is a sound answer saying that the file could
// not be read, and the reader stays.
base::Result<base::Result<Reading>> decode_answer(std::string frame) {
    auto parts = split_fields(frame);
    if (!parts) return base::failed(parts);
    if (parts->size() == 3 && (*parts)[0] == "ok") {
        // The text (pixels, up to the whole frame) becomes the frame itself,
        // moved to its front, rather than a second copy beside it.
        std::string facts((*parts)[2]);
        // For a text of "hi" the offset is 10: the length and "ok" take 6 bytes and the text's own
        // length 4. Offset and size are both taken before the frame changes.
        const auto text_at = static_cast<std::size_t>((*parts)[1].data() - frame.data());
        const std::size_t text_size = (*parts)[1].size();
        frame.erase(0, text_at);
        frame.resize(text_size);
        return base::Result<Reading>(Reading{std::move(frame), std::move(facts)});
    }
    if (parts->size() == 2 && (*parts)[0] == "error") {
        return base::Result<Reading>(base::fail(ErrorKind::invalid_input, std::string((*parts)[1])));
    }
    return std::unexpected(broken("an answer is ok with text and facts, or error with a message"));
}

base::Result<void> write_frame(int fd, std::string_view payload) {
    // Refused before a byte is sent, because the length has four bytes and a cut one would put the
    // other side out of step.
    if (payload.size() > UINT32_MAX) return base::fail(ErrorKind::invalid_input, "frame too large");
    std::string length;
    put_u32(length, static_cast<std::uint32_t>(payload.size()));
    if (!base::write_all(fd, length) || !base::write_all(fd, payload)) {
        return std::unexpected(base::errno_error("write", "reader pipe", errno));
    }
    return {};
}

// Three outcomes: a payload, an empty optional when the input ended between frames, or an error.
// Without a deadline it waits as long as the other side keeps the pipe open.
base::Result<std::optional<std::string>> read_frame(int fd, std::size_t max_bytes,
                                                    std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::array<char, 4> length{};
    auto got = read_exactly(fd, length.data(), length.size(), deadline);
    if (!got) return base::failed(got);
    if (*got == 0) return std::optional<std::string>();
    if (*got < length.size()) return std::unexpected(broken("truncated frame length"));
    const std::uint32_t size = get_u32(std::string_view(length.data(), length.size()));
    // Checked before the payload is allocated, so a made-up length cannot claim gigabytes.
    if (size > max_bytes) return std::unexpected(broken(fmt::format("frame of {} bytes is over {}", size, max_bytes)));
    std::string payload(size, '\0');
    // The same deadline as for the length: both reads share one time allowance.
    got = read_exactly(fd, payload.data(), size, deadline);
    if (!got) return base::failed(got);
    if (*got < size) return std::unexpected(broken("truncated frame"));
    return std::optional<std::string>(std::move(payload));
}

// ---- the reader side ----

std::span<const ReaderEntry> reader_table() { return readers; }
std::span<const ReaderEntry> test_reader_table() { return test_readers; }

base::Result<Reading> read_here(std::span<const ReaderEntry> table, const ReadRequest& request) {
    // An unknown name is an error answer like any other, so a parent that asks for it does not
    // lose its reader.
    const auto entry = std::ranges::find(table, request.reader, &ReaderEntry::name);
    if (entry == table.end()) return base::fail(ErrorKind::invalid_input, "no reader named " + request.reader);
    // Third-party parsers may throw; nothing of theirs leaves this call.
    try {
        return request.member ? read_member(*entry, request) : entry->read(request);
    } catch (const std::bad_alloc&) {
        // This handler stands before the general one because bad_alloc is itself a std::exception.
        // By now the reader's own objects have been unwound, which gives back memory for building
        // the message.
        return base::fail(ErrorKind::internal, "out of memory reading " + request.path.string());
    } catch (const std::exception& error) {
        return base::fail(ErrorKind::internal,
                          fmt::format("reader failed on {}: {}", request.path.string(), error.what()));
    }
}

// Answers requests one at a time until the parent closes the pipe, which is the normal end and
// returns 0. A broken frame or a failed write returns 1, since the place of the next frame is then
// unknown.
int serve(int in, int out, std::span<const ReaderEntry> table) {
    for (;;) {
        auto frame = read_frame(in, max_request_bytes);
        if (!frame) return 1;
        if (!*frame) return 0;
        // A frame that arrived whole but does not decode is answered with an error and the loop
        // goes on, because the next frame still starts where expected.
        auto request = decode_request(**frame);
        std::string answer =
            request ? encode_answer(read_here(table, *request)) : encode_answer(std::unexpected(request.error()));
        // The parent refuses a longer frame and would kill this reader for it. A short error in
        // its place keeps the reader in use.
        if (answer.size() > max_answer_bytes) {
            answer = encode_answer(
                base::fail(ErrorKind::invalid_input, "too much text read from " + request->path.string()));
        }
        if (!write_frame(out, answer)) return 1;
    }
}

// ---- the parent side ----

base::Result<std::unique_ptr<ReaderPool>> ReaderPool::start(PoolOptions options) {
    if (!options.program.is_absolute()) {
        return base::fail(ErrorKind::invalid_input, "the reader program must be named by an absolute path");
    }
    // With no worker, take_worker would wait for ever.
    if (options.workers == 0) return base::fail(ErrorKind::invalid_input, "a reader pool needs a reader");
    // Readers start when a file first needs one (an unchanged start reads none), so only whether the program can run
    // is known here.
    std::error_code unknown;
    // access() also says yes to a directory that may be entered, hence the second test.
    if (::access(options.program.c_str(), X_OK) != 0 || !std::filesystem::is_regular_file(options.program, unknown)) {
        return base::fail(ErrorKind::invalid_input, "start a reader: cannot run " + options.program.string());
    }
    return std::make_unique<ReaderPool>(Key{}, std::move(options));
}

// The first readers are taken first, so the later ones start only once that
// many requests come at once.
ReaderPool::ReaderPool(Key, PoolOptions options) : options_(std::move(options)), workers_(options_.workers) {
    // Filled backwards because workers are taken from the end: with three workers the list is 2,
    // 1, 0, and worker 0 goes first.
    for (std::size_t i = workers_.size(); i-- > 0;) idle_.push_back(i);
    // An idle_exit of zero starts no thread, and idle readers then stay until the pool is gone.
    if (options_.idle_exit > std::chrono::milliseconds::zero())
        ender_ = std::jthread([this](std::stop_token stop) { end_idle_readers(stop); });
}

// Dropping the children kills their groups and reaps them.
ReaderPool::~ReaderPool() = default;

// Counts successful starts over the pool's life, replacements included, so it can exceed the
// number of workers.
std::size_t ReaderPool::started() const {
    std::lock_guard lock(mutex_);
    return started_;
}

std::size_t ReaderPool::resting() const {
    // Workers in use are not on the idle list, so their children, which another thread may be
    // changing without the lock, are not looked at.
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::ranges::count_if(idle_, [this](std::size_t index) { return workers_[index].child.has_value(); }));
}

// Only idle workers are looked at, under the lock that taking one needs, so
// no request is under way with the reader that ends. A worker given back
// later ends no sooner than the deadline waited for here.
void ReaderPool::end_idle_readers(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
        const auto now = std::chrono::steady_clock::now();
        // The latest moment worth waking at, brought forward by the loop. With an idle_exit of 60
        // s, a reader idle for 45 s sets the next look 15 s from now.
        auto next = now + options_.idle_exit;
        for (const std::size_t index : idle_) {
            Worker& worker = workers_[index];
            if (!worker.child) continue;
            const auto ends = worker.idle_since + options_.idle_exit;
            if (ends <= now) {
                // The index stays on the idle list; a worker without a child is ready to be taken,
                // and ensure_started gives it a new one.
                worker.child.reset();
            } else {
                next = std::min(next, ends);
            }
        }
        // The condition is false on purpose: only the time or a stop request ends this wait. The
        // lock is released meanwhile, so workers can be taken and given back.
        ending_.wait_until(lock, stop, next, [] { return false; });
    }
}

// Call it only for a worker taken off the idle list: the child is changed here without the lock,
// which is taken just for the counter.
base::Result<void> ReaderPool::ensure_started(Worker& worker) {
    // try_wait() gives a status once the child has ended, so this returns early only for a child
    // that still runs.
    if (worker.child && !worker.child->try_wait()) return {};
    worker.child.reset();
    std::vector<std::string> args{fmt::format("--memory-limit={}", options_.memory_limit_bytes)};
    if (options_.test_readers) args.emplace_back("--test-readers");
    if (options_.engine_threads) args.push_back(fmt::format("--engine-threads={}", *options_.engine_threads));
    auto child = base::process::Child::spawn({.program = options_.program, .args = std::move(args)});
    if (!child) return std::unexpected(std::move(child.error()).context("start a reader"));
    worker.child = std::move(*child);
    std::lock_guard lock(mutex_);
    ++started_;
    return {};
}

// Blocks without a time limit until a worker is free. The index is then the caller's alone, and
// must go back through give_back or the pool is one worker short for good.
std::size_t ReaderPool::take_worker() {
    std::unique_lock lock(mutex_);
    idle_changed_.wait(lock, [this] { return !idle_.empty(); });
    // The worker given back last is taken first, so under light load the same reader serves again
    // and the others reach their idle limit.
    const std::size_t index = idle_.back();
    idle_.pop_back();
    return index;
}

void ReaderPool::give_back(std::size_t index) {
    {
        std::lock_guard lock(mutex_);
        // Set under the lock and before the index is listed, because end_idle_readers judges the
        // worker by this time as soon as it sees it there.
        workers_[index].idle_since = std::chrono::steady_clock::now();
        idle_.push_back(index);
    }
    // One worker came back, so one waiting thread is enough. Waking it after the lock is released
    // spares it from blocking on the mutex again.
    idle_changed_.notify_one();
}

// May be called from several threads at once; each holds a different worker, and further callers
// wait. Failures come back from exchange as values, so the worker is given back after those too.
base::Result<Reading> ReaderPool::read(const ReadRequest& request) {
    const std::size_t index = take_worker();
    auto answer = exchange(workers_[index], request);
    give_back(index);
    return answer;
}

base::Result<Reading> ReaderPool::exchange(Worker& worker, const ReadRequest& request) {
    const std::string shown = request.path.string();
    const std::string frame = encode_request(request);
    // Checked before a reader is started or written to: serve() ends on a frame over this size,
    // which would cost a reader for nothing.
    if (frame.size() > max_request_bytes) return base::fail(ErrorKind::invalid_input, "request too long: " + shown);
    if (auto started = ensure_started(worker); !started) return base::failed(started);
    {
        // Writing to a pipe whose reader has died raises SIGPIPE, which by default ends the whole
        // process. While it is held back, the write fails with an error instead and the restart
        // below can run.
        const base::process::SigpipeBlock held;
        if (!write_frame(worker.child->stdin_fd(), frame)) {
            // The reader died while idle: start another once.
            worker.child.reset();
            if (auto restarted = ensure_started(worker); !restarted) return base::failed(restarted);
            // A second failure is reported, not tried again. A reader that dies after the whole
            // request was written is not replaced for another try either: that file's reading
            // fails.
            if (auto wrote = write_frame(worker.child->stdin_fd(), frame); !wrote) {
                worker.child.reset();
                return std::unexpected(std::move(wrote.error()).context("send a file to a reader"));
            }
        }
    }
    // A reading that hears a recording waits for the speech helper's own limit.
    const auto limit = request.hearing ? std::max(options_.time_limit, hearing_time_limit) : options_.time_limit;
    // The clock starts once the request is sent, so neither the wait for a free worker nor the
    // start of a child counts against the file.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto answer = read_frame(worker.child->stdout_fd(), max_answer_bytes, deadline);
    if (answer && *answer) {
        // A decoded answer is returned even when it holds the reader's own error, and the child is
        // kept for the next file. Only an answer that does not decode falls through.
        if (auto decoded = decode_answer(std::move(**answer))) return std::move(*decoded);
    }
    // Whatever went wrong, this reader is done: the next file gets a new one.
    const bool timed_out = !answer && answer.error().kind == ErrorKind::timeout;
    // Asked before the child is dropped below, since the exit status comes from it. This also
    // kills a reader that is still busy after a timeout.
    const std::string how = how_it_stopped(*worker.child);
    worker.child.reset();
    if (timed_out) {
        const auto seconds = std::chrono::duration<double>(limit).count();
        return base::fail(ErrorKind::timeout, fmt::format("reading took longer than {:g} s: {}", seconds, shown));
    }
    // Moving the string out above left the optional itself filled, so this still tells an answer
    // that did not decode from one that never came whole.
    if (answer && *answer) return base::fail(ErrorKind::internal, "the reader answered garbage for " + shown);
    return base::fail(ErrorKind::internal, fmt::format("the reader {} while reading {}", how, shown));
}

namespace {

// Trusts nothing the reader says about its pixels: width, height and the number of bytes must
// agree before an image is made of them.
base::Result<image::Rgb8> picture_of(base::Result<Reading> reading, const std::filesystem::path& path,
                                     std::uint32_t side) {
    if (!reading) return base::failed(reading);
    const auto facts = base::parse_json(reading->facts).value_or(nullptr);
    // Gives 0 for a missing, negative or non-numeric value and for facts that are no object. 0 is
    // not a valid side, so the checks below need no case of their own for these.
    const auto dimension = [&facts](const char* name) -> std::uint64_t {
        const auto found = facts.is_object() ? facts.find(name) : facts.end();
        return found != facts.end() && found->is_number_unsigned() ? found->get<std::uint64_t>() : 0;
    };
    const std::uint64_t width = dimension("width");
    const std::uint64_t height = dimension("height");
    // Dividing first, so that sides made up by a broken reader cannot
    // overflow the product.
    const bool fits = width > 0 && height > 0 && width <= reading->text.size() / 3 / height;
    const bool square = side == 0 || (width == side && height == side);
    // The order matters: the product is formed only once `fits` holds. It must then match exactly,
    // because the division rounds down and would let a few spare bytes through.
    if (!fits || !square || width * height * 3 != reading->text.size()) {
        return base::fail(ErrorKind::internal, "the reader's picture does not match its size: " + path.string());
    }
    const auto* pixels = reinterpret_cast<const std::uint8_t*>(reading->text.data());
    return image::Rgb8{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                       std::vector<std::uint8_t>(pixels, pixels + reading->text.size())};
}

}  // namespace

base::Result<image::Rgb8> read_picture(ReaderPool& pool, const std::filesystem::path& path, std::uint32_t side) {
    // The side goes to the reader and to the check, so a reader that answers with another size is
    // caught.
    return picture_of(pool.read({.reader = "picture", .path = path, .side = side}), path, side);
}

base::Result<image::Rgb8> read_picture_here(const std::filesystem::path& path) {
    // Decodes in the calling process, without a pool, its time limit or the exception handling in
    // read_here. The result passes the same size check as a pooled one, with side 0 for a
    // full-size picture.
    return picture_of(read_picture_file({.reader = "picture", .path = path}), path, 0);
}

base::Result<preview::Preview> read_preview(ReaderPool& pool, const std::filesystem::path& path) {
    auto reading = pool.read({.reader = "preview", .path = path});
    if (!reading) return base::failed(reading);
    const auto facts = base::parse_json(reading->facts).value_or(nullptr);
    // As in picture_of, whatever is not a non-negative whole number counts as 0 and is refused
    // below.
    const auto dimension = [&facts](const char* name) -> std::uint64_t {
        const auto found = facts.is_object() ? facts.find(name) : facts.end();
        return found != facts.end() && found->is_number_unsigned() ? found->get<std::uint64_t>() : 0;
    };
    const std::uint64_t width = dimension("width");
    const std::uint64_t height = dimension("height");
    // The upper bounds protect the casts below, which would turn a width of 4294967297 into 1. An
    // empty JPEG passes, since a preview may consist of the size alone.
    if (width == 0 || height == 0 || width > UINT32_MAX || height > UINT32_MAX ||
        reading->text.size() > preview::max_jpeg_bytes) {
        return base::fail(ErrorKind::internal, "the reader's preview does not hold: " + path.string());
    }
    return preview::Preview{.jpeg = std::move(reading->text),
                            .width = static_cast<std::uint32_t>(width),
                            .height = static_cast<std::uint32_t>(height)};
}

}  // namespace korvex::extractor::reader_pool
