/*
 * Exports one chat or all of them into a zip, driven by a single Export object per call. For each
 * chat the history is read from the newest page back and kept in page files, then names and media
 * are fetched, and the pages are replayed oldest first into the archive. Once the last chat is
 * written, the archive folder is zipped into a part file and moved to the target. The name cache
 * and the set of media paths are shared by the chats, so their order affects what is asked for and
 * when. The first error ends the export, except for a medium whose file cannot be had.
 */
#include "morva/export_/run.hpp"

#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "morva/client/media.hpp"
#include "morva/export_/archive.hpp"
#include "morva/export_/texts.hpp"
#include "morva/export_/zip.hpp"
#include "morva/proto/notice.hpp"
#include "morva/proto/wire.hpp"
#include "velk_text/chars.hpp"

namespace morva::export_::run {
namespace {

namespace fs = std::filesystem;
namespace v0 = proto::v0;
using base::ErrorKind;

// A page file is at most one answer's worth of entries, which a frame bounds.
constexpr std::size_t most_page_bytes = 64 << 20;

base::Error client_error(const client::Error& error) { return {ErrorKind::network, error.display()}; }

bool has_visible(std::string_view text) { return !velk_text::trim_space(text).empty(); }

// Writes seven bits per byte, lowest first, with the top bit set while more follow: 300 becomes
// 0xAC 0x02. Zero still takes one byte.
void put_varint(std::string& out, std::uint64_t value) {
    while (value >= 0x80) {
        out += static_cast<char>((value & 0x7f) | 0x80);
        value >>= 7;
    }
    out += static_cast<char>(value);
}

// The varint at `at`, moving `at` past it; none when it is cut short or too long.
std::optional<std::uint64_t> take_varint(std::string_view bytes, std::size_t& at) {
    std::uint64_t value = 0;
    // The shift runs from 0 to 63 in steps of seven, so at most ten bytes are read. For 0xAC 0x02
    // the sum is 44 + (2 << 7) = 300.
    for (int shift = 0; shift < 64 && at < bytes.size(); shift += 7) {
        const auto byte = static_cast<std::uint8_t>(bytes[at++]);
        value |= std::uint64_t{byte & 0x7fu} << shift;
        if ((byte & 0x80) == 0) return value;
    }
    return std::nullopt;
}

// Keeps what a later download needs, so that the entry itself need not stay in memory once its
// page is written.
struct Medium {
    std::uint64_t seq = 0;
    archive::Wanted wanted;
    client::media::Attachment attachment;
};

// What one chat's history reading leaves behind.
struct Read {
    // Page files are numbered from 0, the newest, to pages - 1, the oldest.
    std::size_t pages = 0;
    std::set<std::string> people;
    std::vector<Medium> media;
};

// Holds references to the client and the options, so both must outlive it. The chats are handled
// one after another, because they share the page file names and the caches.
class Export {
public:
    Export(const client::Client& client, const Options& options) : client_(client), options_(options) {}

    base::Result<Done> run();

private:
    base::Result<void> chat(const v0::ChatSummary& summary, archive::Archive& archive, std::string_view me);
    base::Result<Read> read_history(const std::string& chat_id, std::string_view me);
    base::Result<void> fetch(const std::string& chat_id, std::vector<Medium> media, archive::Archive& archive);
    base::Result<void> replay(std::size_t pages, archive::Archive& archive);
    base::Result<Done> pack(archive::Archive archive, std::int64_t made_at);
    // Numbers start again at 0 for each chat, so replay must be done with one chat's pages before
    // the next is read. The work folder must exist by then.
    fs::path page_path(std::size_t k) const { return work_->path() / fmt::format("page-{}", k); }
    // A total of 0 stands for one that is not known, as while history is being read.
    void report(std::string_view stage, std::uint64_t done, std::uint64_t of) const {
        options_.progress(Progress{stage, done, of});
    }

    const client::Client& client_;
    const Options& options_;
    // Empty until run has the server's welcome. It is destroyed with the Export, so leftover page
    // files and the unpacked archive go on failure as well as on success.
    std::optional<placement::WorkFolder> work_;
    Names names_;
    // Spans all chats: a medium whose archive path was already wanted, in this chat or an earlier
    // one, is not fetched again.
    std::set<std::string> wanted_paths_;
};

// Walks back through the history, passing the lowest seq of each page as the bound for the next.
// People and media are gathered on the way, while the entries go to disk, so memory holds one page
// of them at a time.
base::Result<Read> Export::read_history(const std::string& chat_id, std::string_view me) {
    Read read;
    // The exporting account is looked up even in a chat where it wrote nothing.
    read.people.insert(std::string(me));
    std::uint64_t before = 0;
    std::uint64_t fetched = 0;
    while (true) {
        v0::Request::Kind ask;
        ask.set_get_history(v0::GetHistory{.chat_id = chat_id, .before_seq = before, .limit = page_size});
        auto answer = client_.request(std::move(ask));
        if (!answer) return std::unexpected(client_error(answer.error()));
        v0::History* history = answer->history();
        if (history == nullptr)
            return base::fail(ErrorKind::network,
                              "the server answered a page of history with " + v0::debug_string(*answer));
        auto& entries = history->entries;
        if (entries.empty()) break;
        // Puts the oldest entry first, which both the paging below and the replay rely on. Entries
        // with equal seq keep the server's order.
        std::ranges::stable_sort(entries, {}, &v0::Entry::seq);
        std::string page;
        for (const v0::Entry& entry : entries) {
            // A redacted entry is still written to the page, but adds no people and no media.
            if (!entry.redacted) {
                for (auto& id : people(entry)) read.people.insert(std::move(id));
                // The path is recorded only when there is a medium, and only its first appearance
                // is queued. Attachment::of is dereferenced unchecked, so it must yield a value
                // for every entry that Wanted::of accepts.
                if (auto wanted = archive::Wanted::of(entry); wanted && wanted_paths_.insert(wanted->path()).second)
                    read.media.push_back({entry.seq, std::move(*wanted), *client::media::Attachment::of(entry)});
            }
            // Each entry is stored as its length and then its encoded bytes, the layout that
            // replay takes apart.
            const auto bytes = proto::wire::encode(entry);
            put_varint(page, bytes.size());
            page.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        }
        const fs::path path = page_path(read.pages);
        if (auto kept = base::write_file_atomic(path, page); !kept)
            return base::fail(ErrorKind::io, "a message could not be kept: " + kept.error().message);
        ++read.pages;
        fetched += entries.size();
        report("read", fetched, 0);
        const std::uint64_t lowest = entries.front().seq;
        // A page that is not full is the last one. The test for a lowest seq under 2 also keeps
        // before from becoming 0 again, which would repeat the very first request and start the
        // walk over.
        if (entries.size() < page_size || lowest < 2) break;
        before = lowest;
    }
    return read;
}

base::Result<void> Export::fetch(const std::string& chat_id, std::vector<Medium> media, archive::Archive& archive) {
    // Pages arrived newest first, so the list is out of order across pages; sorting makes the
    // downloads run from oldest to newest.
    std::ranges::stable_sort(media, {}, &Medium::seq);
    for (std::size_t j = 0; j < media.size(); ++j) {
        // Streamed into the archive as it comes: a medium is never held whole.
        std::optional<client::Error> failed;
        auto placed = archive.put(media[j].wanted, [&](const archive::Archive::Take& take) -> base::Result<bool> {
            auto fetched = client_.download_into(chat_id, media[j].seq, media[j].attachment, take);
            // When the error says the file itself is the trouble, put just gets false and the loop
            // can go on to the next medium. Any other error is also kept in failed, since the bool
            // cannot carry it, and ends the export after put returns.
            if (!fetched && !fetched.error().not_the_file()) failed = std::move(fetched.error());
            return fetched.has_value();
        });
        if (!placed) return std::unexpected(std::move(placed.error()));
        if (failed) return std::unexpected(client_error(*failed));
        report("fetched", j + 1, media.size());
    }
    return {};
}

base::Result<void> Export::replay(std::size_t pages, archive::Archive& archive) {
    // Highest page number first means oldest first, and entries ascend within a page, so the
    // archive gets the chat in ascending order. Testing before the decrement keeps the unsigned k
    // from wrapping in the body, and zero pages do nothing.
    for (std::size_t k = pages; k-- > 0;) {
        const fs::path path = page_path(k);
        auto page = base::read_file(path, most_page_bytes);
        if (!page) return base::fail(ErrorKind::io, "a kept message could not be read back: " + page.error().message);
        const std::string_view bytes = *page;
        for (std::size_t at = 0; at < bytes.size();) {
            const auto size = take_varint(bytes, at);
            // take_varint has already moved at past the length. Comparing with the bytes that
            // remain, instead of adding size to at, cannot overflow on a damaged length.
            if (!size || *size > bytes.size() - at)
                return base::fail(ErrorKind::io,
                                  "a kept message could not be read back: " + path.string() + " is cut short");
            const auto* start = reinterpret_cast<const std::uint8_t*>(bytes.data() + at);
            if (auto added = archive.add({start, static_cast<std::size_t>(*size)}); !added) return added;
            at += *size;
        }
        // Frees the disk space as the replay goes on. A failed removal does not matter here, as
        // the work folder is removed later.
        std::error_code ignored;
        fs::remove(path, ignored);
    }
    return {};
}

// History comes first because only a full reading tells which people and media the chat needs. The
// names must be complete before begin, which takes them over, and the entries are added between
// begin and end.
base::Result<void> Export::chat(const v0::ChatSummary& summary, archive::Archive& archive, std::string_view me) {
    auto read = read_history(summary.chat_id, me);
    if (!read) return std::unexpected(std::move(read.error()));
    // The other side may never have written anything, yet the title can depend on its name.
    if (!summary.peer_id.empty()) read->people.insert(summary.peer_id);
    auto names = names_.of(client_, read->people);
    if (!names) return std::unexpected(std::move(names.error()));
    std::string title;
    switch (summary.kind) {
        case v0::ChatKind::CHAT_KIND_BOT:
            // The chat title stands in only where no profile gave a name for the bot.
            if (!names->contains(summary.peer_id)) (*names)[summary.peer_id] = summary.title;
            title = summary.title;
            break;
        case v0::ChatKind::CHAT_KIND_GROUP: title = summary.title; break;
        case v0::ChatKind::CHAT_KIND_SELF: title = "File Transfer"; break;
        case v0::ChatKind::CHAT_KIND_DEVICES: title = "Your devices"; break;
        default: {
            const auto peer = names->find(summary.peer_id);
            // A name of nothing but white space counts as no name. The title is a copy, so moving
            // the names into begin later does not disturb it.
            title = peer != names->end() && has_visible(peer->second) ? peer->second : "Chat";
        }
    }
    if (auto fetched = fetch(summary.chat_id, std::move(read->media), archive); !fetched) return fetched;
    if (auto begun = archive.begin({.chat_id = summary.chat_id,
                                    .title = std::move(title),
                                    .names = std::move(*names),
                                    .is_group = summary.kind == v0::ChatKind::CHAT_KIND_GROUP});
        !begun)
        return begun;
    if (auto replayed = replay(read->pages, archive); !replayed) return replayed;
    return archive.end();
}

// Takes the archive over and finishes it before zipping, so the files on disk are complete when
// zip_dir lists them.
base::Result<Done> Export::pack(archive::Archive archive, std::int64_t made_at) {
    auto counts = archive.finish();
    if (!counts) return std::unexpected(std::move(counts.error()));
    report("zipping", 0, 0);
    // Uses the same moment as the archive itself, so an export that runs past midnight carries one
    // day throughout. The name of the target plays no part in it.
    const std::string top = "velk-export-" + texts::day_and_time(made_at, options_.offset_minutes).day;
    auto part = placement::make_part(options_.target);
    if (!part) return std::unexpected(std::move(part.error()));
    {
        // Guards the part until it is closed without error. From then on place_new decides whether
        // the part is removed or kept.
        base::TempFileGuard unfinished(part->path);
        auto zipped = zip::zip_dir(work_->path() / "archive", part->fd.get(), top);
        if (!zipped) return std::unexpected(std::move(zipped.error()));
        if (::close(part->fd.release()) != 0)
            return base::fail(ErrorKind::io, fmt::format("{}: {}", part->path.string(), std::strerror(errno)), errno);
        unfinished.keep();
    }
    if (auto placed = placement::place_new(part->path, options_.target, *options_.seams); !placed)
        return std::unexpected(std::move(placed.error()));
    struct stat info {};
    if (::stat(options_.target.c_str(), &info) != 0) return base::fail(ErrorKind::io, std::strerror(errno), errno);
    return Done{.path = options_.target,
                .bytes = static_cast<std::uint64_t>(info.st_size),
                .chats = counts->chats,
                .messages = counts->messages,
                .media = counts->media,
                .media_missing = counts->media_missing};
}

base::Result<Done> Export::run() {
    // A dangling link counts as something there.
    struct stat there {};
    // Refuses a taken target before any request is sent. A file that appears during the export is
    // still caught by place_new at the end.
    if (::lstat(options_.target.c_str(), &there) == 0)
        return base::fail(ErrorKind::already_exists, placement::already_there(options_.target));
    auto welcome = client_.welcome();
    if (!welcome) return std::unexpected(client_error(welcome.error()));
    const std::string me = welcome->principal_id;
    auto work = placement::WorkFolder::create(options_.target);
    if (!work) return std::unexpected(std::move(work.error()));
    work_.emplace(std::move(*work));
    auto summaries = client_.chats();
    if (!summaries) return std::unexpected(client_error(summaries.error()));
    if (options_.chosen) {
        const auto found = std::ranges::find(*summaries, *options_.chosen, &v0::ChatSummary::chat_id);
        // A chosen chat that the list lacks is still exported, from a summary holding nothing but
        // its id.
        v0::ChatSummary only = found != summaries->end() ? *found : v0::ChatSummary{.chat_id = *options_.chosen};
        *summaries = {std::move(only)};
    }
    auto own = names_.of(client_, {me});
    if (!own) return std::unexpected(std::move(own.error()));
    const std::int64_t made_at = placement::now_ms();
    auto archive = archive::Archive::create(work_->path() / "archive", {.me = me,
                                                                        .name = own->contains(me) ? own->at(me) : "",
                                                                        .made_at_ms = made_at,
                                                                        .utc_offset_minutes = options_.offset_minutes,
                                                                        .all = !options_.chosen});
    if (!archive) return std::unexpected(std::move(archive.error()));
    for (std::size_t i = 0; i < summaries->size(); ++i) {
        report("chat", i + 1, summaries->size());
        if (auto written = chat((*summaries)[i], *archive, me); !written)
            return std::unexpected(std::move(written.error()));
    }
    return pack(std::move(*archive), made_at);
}

}  // namespace

// Asks the server only for ids not asked about before, then answers from everything learned so
// far. An id without a profile is remembered too, so it is not requested again for each chat; it
// is simply absent from the result, and callers must allow for that.
base::Result<std::map<std::string, std::string>> Names::of(const client::Client& client,
                                                           const std::set<std::string>& ids) {
    std::vector<std::string> ask;
    for (const auto& id : ids)
        if (!id.empty() && asked_.insert(id).second) ask.push_back(id);  // a set is in byte order already
    if (!ask.empty()) {
        auto profiles = client.profiles(ask);
        if (!profiles) return std::unexpected(client_error(profiles.error()));
        for (auto& profile : *profiles) known_[profile.account_id] = std::move(profile.display_name);
    }
    std::map<std::string, std::string> names;
    for (const auto& id : ids)
        if (const auto found = known_.find(id); found != known_.end()) names.emplace(id, found->second);
    return names;
}

// May repeat an id or hold an empty one: read_history gathers the ids in a set, and Names::of does
// not ask for empty ones.
std::vector<std::string> people(const v0::Entry& entry) {
    std::vector<std::string> ids{entry.producer_account_id};
    if (entry.body)
        if (const auto* notice = entry.body->kind.notice())
            for (auto& id : proto::notice::named(*notice)) ids.push_back(std::move(id));
    return ids;
}

base::Result<Done> export_chats(const client::Client& client, const Options& options) {
    return Export(client, options).run();
}

}  // namespace morva::export_::run
