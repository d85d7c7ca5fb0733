#include "velk_terminal/velk_chat/devices_chat/landing.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <limits>
#include <mutex>
#include <set>
#include <utility>

#include "base/device_words.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "korvex/db/archive_members.hpp"
#include "korvex/db/file_queries.hpp"
#include "korvex/extractor/archive_member_files.hpp"
#include "korvex/mask.hpp"
#include "korvex/search/records.hpp"
#include "morva/client/answer.hpp"
#include "velk_terminal/commands/access.hpp"
#include "velk_terminal/velk_chat/account_link/live.hpp"
#include "velk_terminal/velk_chat/chats/chats.hpp"
#include "velk_terminal/velk_chat/chats/messages.hpp"
#include "velk_terminal/velk_chat/devices_chat/devices.hpp"
#include "velk_terminal/velk_chat/devices_chat/paired.hpp"
#include "velk_text/chars.hpp"
#include "velk_text/names.hpp"

namespace velk_terminal::velk_chat::devices_chat::landing {

namespace fs = std::filesystem;
namespace v0 = morva::proto::v0;
using morva::client::Event;

namespace {

constexpr std::string_view log_target = "velk_terminal::velk_chat::devices_chat::landing";
using base::device_words::this_device;

std::string this_device_text(std::string_view before, std::string_view after) {
    return std::string(before) + std::string(this_device) + std::string(after);
}

// A new message's entry, when it is one that counts at all.
const v0::Entry* arrived(const Event& event) {
    const auto* message = event.get<Event::Message>();
    if (message == nullptr || message->entry.redacted || !message->entry.body) return nullptr;
    return &message->entry;
}

std::string without_bold(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] == '*' && at + 1 < text.size() && text[at + 1] == '*') {
            ++at;
            continue;
        }
        out += text[at];
    }
    return out;
}

// A folder named after a device shows its name as it reads, and is one folder.
bool dropped_from_folder(char32_t c) { return c == U'/' || c == U':' || c == U'\\' || velk_text::is_hidden_mark(c); }

// Whole characters up to `limit` bytes.
std::string cut_to(std::string_view text, std::size_t limit) {
    std::size_t end = 0;
    for (std::size_t at = 0; at < text.size();) {
        velk_text::next_char(text, at);
        if (at > limit) break;
        end = at;
    }
    return std::string(text.substr(0, end));
}

struct Seen {
    std::mutex lock;
    std::set<std::pair<std::string, std::uint64_t>, std::less<>> pairs;
};

Seen& seen() {
    static Seen kept;
    return kept;
}

constexpr std::string_view marks_sql =
    "CREATE TABLE IF NOT EXISTS velk_landed (chat_id TEXT PRIMARY KEY, seq INTEGER NOT NULL)";
// A page of history read while catching up.
constexpr std::uint32_t catch_up_page = 100;

std::expected<v0::History, std::string> history_page(const account_link::live::Held& link, const std::string& chat_id,
                                                     std::uint64_t before, std::uint32_t limit) {
    v0::Request::Kind ask;
    ask.set_get_history(v0::GetHistory{.chat_id = chat_id, .before_seq = before, .limit = limit});
    auto answer = link.client->request(std::move(ask));
    if (!answer) return std::unexpected(answer.error().display());
    auto* history = answer->history();
    if (!history) return std::unexpected(morva::client::unexpected("History", *answer).display());
    return std::move(*history);
}

std::expected<std::uint64_t, std::string> newest_seq(const account_link::live::Held& link, const std::string& chat_id) {
    auto page = history_page(link, chat_id, 0, 1);
    if (!page) return std::unexpected(std::move(page.error()));
    std::uint64_t newest = 0;
    for (const auto& entry : page->entries) newest = std::max(newest, entry.seq);
    return newest;
}

// The devices chat, then each paired device's chat.
std::expected<std::vector<std::string>, std::string> landing_chats(const Services& services,
                                                                   const account_link::live::Held& link) {
    auto devices_chat = link.client->open_devices_chat();
    if (!devices_chat) return std::unexpected(devices_chat.error().display());
    std::vector<std::string> chats{std::move(*devices_chat)};
    auto db = services.open_app_db();
    if (!db) return std::unexpected(db.error().message);
    auto paired = paired::list(*db);
    if (!paired) return std::unexpected(paired.error().message);
    for (auto& device : *paired)
        if (std::ranges::find(chats, device.chat_id) == chats.end()) chats.push_back(std::move(device.chat_id));
    return chats;
}

// The arrivals of the chat past `mark`, oldest first.
std::expected<std::vector<Arrival>, std::string> arrivals_after(const account_link::live::Held& link,
                                                                const std::string& chat_id, std::uint64_t mark) {
    std::vector<Arrival> arrivals;
    std::uint64_t before = 0;  // the newest first
    for (;;) {
        auto history = history_page(link, chat_id, before, catch_up_page);
        if (!history) return std::unexpected(std::move(history.error()));
        std::uint64_t lowest = std::numeric_limits<std::uint64_t>::max();
        for (const auto& entry : history->entries) {
            lowest = std::min(lowest, entry.seq);
            if (entry.seq <= mark) continue;
            if (auto arrival = lands(Event{Event::Message{entry}}, link.principal_id))
                arrivals.push_back(std::move(*arrival));
        }
        if (history->entries.size() < catch_up_page || lowest <= mark + 1) break;
        before = lowest;
    }
    std::ranges::sort(arrivals, {}, &Arrival::seq);
    return arrivals;
}

// Who sent a line or file of the devices chat, or none when it is not for
// this computer (another chat, this device's own, for another device).
std::expected<std::optional<std::string>, std::string> devices_chat_sender(const account_link::live::Held& link,
                                                                           std::string_view chat_id,
                                                                           std::string_view from_device,
                                                                           std::string_view to_device,
                                                                           std::int64_t now_ms) {
    auto devices_chat = link.client->open_devices_chat();
    if (!devices_chat) return std::unexpected(devices_chat.error().display());
    if (*devices_chat != chat_id) return std::nullopt;
    auto rows = devices::load(*link.client, now_ms);
    if (!rows) return std::unexpected(std::move(rows.error().message));
    const auto here = std::ranges::find_if(*rows, &devices::DeviceRow::current);
    if (here == rows->end()) return std::unexpected(this_device_text("", " is not among the account's devices"));
    if (from_device == here->device_id) return std::nullopt;
    if (!to_device.empty() && to_device != here->device_id) return std::nullopt;
    const auto sender = std::ranges::find(*rows, from_device, &devices::DeviceRow::device_id);
    return sender == rows->end() ? std::string(another_device) : sender->name;
}

// A paired device's file lands only from the chat it was paired through.
std::expected<std::optional<std::string>, std::string> paired_sender(const Services& services, const Arrival& arrival) {
    auto db = services.open_app_db();
    if (!db) return std::unexpected(db.error().message);
    auto paired = paired::list(*db);
    if (!paired) return std::unexpected(paired.error().message);
    for (const auto& device : *paired)
        if (device.account_id == arrival.from_account && device.chat_id == arrival.chat_id) return device.name;
    return std::nullopt;
}

std::expected<std::optional<std::string>, std::string> sender(const Services& services,
                                                              const account_link::live::Held& link,
                                                              const Arrival& arrival) {
    if (arrival.from_account != link.principal_id) return paired_sender(services, arrival);
    return devices_chat_sender(link, arrival.chat_id, arrival.from_device, arrival.to_device, services.now_ms());
}

std::expected<void, std::string> send_line(const account_link::live::Held& link, std::string_view chat_id,
                                           std::string_view line) {
    auto sent = chats::messages::send(*link.client, chat_id, line, {}, 0);
    if (!sent) return std::unexpected(std::move(sent.error().message));
    return {};
}

// ---- answering ----

std::expected<std::optional<std::string>, std::string> paired_name(const Services& services, std::string_view account) {
    auto db = services.open_app_db();
    if (!db) return std::unexpected(db.error().message);
    auto paired = paired::list(*db);
    if (!paired) return std::unexpected(paired.error().message);
    const auto found = std::ranges::find(*paired, account, &paired::Device::account_id);
    if (found == paired->end()) return std::nullopt;
    return found->name;
}

std::expected<void, std::string> hits_told(const Services& services, const facts::Want& want, const facts::Hits& hits) {
    auto name = paired_name(services, want.from_account);
    if (!name) return std::unexpected(std::move(name.error()));
    if (!*name) return {};
    base::log::info(log_target, "[velk] {} found {} for \"{}\"", **name, hits.hits.size(), hits.query);
    nlohmann::ordered_json payload;
    payload["chat_id"] = want.chat_id.value_or("");
    payload["device"] = **name;
    payload["hits"] = nlohmann::ordered_json::parse(facts::json_of(hits));
    try {
        if (services.emit) services.emit(hits_event, payload);
    } catch (const std::exception&) {
        // The page not being there changes nothing here.
    }
    return {};
}

std::expected<void, std::string> facts_told(const Services& services, const facts::Want& want,
                                            const facts::Facts& told_facts, std::int64_t now_ms) {
    auto db = services.open_app_db();
    if (!db) return std::unexpected(db.error().message);
    auto is = paired::is(*db, want.from_account);
    if (!is) return std::unexpected(is.error().message);
    if (!*is) return {};
    auto heard = paired::heard(*db, want.from_account, told_facts, now_ms);
    if (!heard) return std::unexpected(heard.error().message);
    return {};
}

std::expected<void, std::string> facts_asked(const Services& services, const account_link::live::Held& link,
                                             std::string_view chat_id, const std::string& asker) {
    auto db = services.open_korvex_db_ro();
    if (!db) return std::unexpected(db.error().message);
    auto counted = facts::counts(*db, services.device_id());
    if (!counted) return std::unexpected(counted.error().message);
    base::log::info(log_target, "[velk] told {}: {}", asker, facts::said(*counted));
    return send_line(link, chat_id, facts::facts_text(*counted));
}

std::expected<void, std::string> search_asked(const Services& services, const account_link::live::Held& link,
                                              std::string_view chat_id, const std::string& asker,
                                              const std::string& query) {
    const auto unavailable = "semantic search unavailable for query '" + query + "': ";
    // A copy of the handle: the slot is not held while the search runs.
    const auto service = services.search ? services.search() : nullptr;
    if (!service) return std::unexpected(unavailable + "SearchService not ready");
    auto results = commands::files::search_files_backend(service.get(), query, search_limit, services.mail);
    if (!results) return std::unexpected(unavailable + results.error().message);
    const auto home = services.home ? services.home() : std::nullopt;
    facts::Hits hits{.query = query, .hits = told(*results, home.value_or(fs::path()))};
    base::log::info(log_target, "[velk] answered {}'s search for {}", asker, query);
    return send_line(link, chat_id, facts::hits_text(hits));
}

std::expected<void, std::string> file_asked(const Services& services, const account_link::live::Held& link,
                                            std::string_view chat_id, const std::string& asker,
                                            const std::string& path) {
    auto db = services.open_korvex_db_ro();
    if (!db) return std::unexpected(db.error().message);
    auto own = own_file_in(*db, path, services.opened_dir, services.device_id());
    if (!own) return std::unexpected(std::move(own.error()));
    if (std::holds_alternative<NotIndexed>(*own)) {
        base::log::info(log_target, "[velk] {} asked for a file {}'s index does not know: not sent", asker,
                        this_device);
        return {};
    }
    if (std::holds_alternative<HoldsSecret>(*own)) {
        base::log::info(log_target, "[velk] {} asked for a file that holds a secret: kept on {}", asker, this_device);
        return {};
    }
    auto* readers = services.readers ? services.readers() : nullptr;
    if (readers == nullptr) return std::unexpected(std::string("no reader can make the picture's preview"));
    auto sent = chats::files::send(*link.client, *readers, chat_id, std::move(std::get<Sendable>(*own).file), "");
    if (!sent) return std::unexpected(std::move(sent.error()));
    base::log::info(log_target, "[velk] sent {} {}", asker, path);
    return {};
}

std::expected<void, std::string> request(const Services& services, const account_link::live::Held& link,
                                         const facts::Want& want) {
    const std::string chat_id = want.chat_id.value_or("");
    auto rows = chats::chats::load(*link.client, link.principal_id, services.now_ms());
    if (!rows) return std::unexpected(std::move(rows.error().message));
    const auto row = std::ranges::find(*rows, chat_id, &chats::chats::Row::chat_id);
    if (row == rows->end()) return std::unexpected(this_device_text("not a chat ", " lists"));
    if (row->kind != "direct") return {};
    const std::string& asker = row->name;
    if (std::holds_alternative<facts::DeviceWord>(want.line)) {
        base::log::info(log_target, "[velk] {} said a pairing word: ignored, as {} shows no card (decision 41 f)",
                        asker, this_device);
        return {};
    }
    {
        auto db = services.open_app_db();
        if (!db) return std::unexpected(db.error().message);
        auto is = paired::is(*db, want.from_account);
        if (!is) return std::unexpected(is.error().message);
        if (!*is) {
            base::log::info(log_target, "[velk] {} asked for {}'s facts and is not a device of it: ignored", asker,
                            this_device);
            return {};
        }
    }
    if (std::holds_alternative<facts::FactsAsked>(want.line)) return facts_asked(services, link, chat_id, asker);
    if (const auto* search = std::get_if<facts::SearchAsked>(&want.line))
        return search_asked(services, link, chat_id, asker, search->query);
    return file_asked(services, link, chat_id, asker, std::get<facts::FileAsked>(want.line).path);
}

void quietly(std::string_view what, const std::expected<void, std::string>& done) {
    if (!done) base::log::warn(log_target, "{}{}", what, done.error());
}

}  // namespace

namespace {

void land_unless_done(const Services& services, const account_link::live::Held& link, const Arrival& arrival) {
    if (landed_before(arrival.chat_id, arrival.seq)) return;
    const auto landed = land_now(services, link, arrival);
    if (!landed)
        base::log::warn(log_target, "[velk] {}#{} did not land: {}", arrival.chat_id, arrival.seq, landed.error());
}

}  // namespace

std::optional<Arrival> lands(const Event& event, std::string_view own_account) {
    (void)own_account;  // every account's file is looked at: the lander decides whose counts
    const auto* entry = arrived(event);
    if (entry == nullptr) return std::nullopt;
    auto attachment = morva::client::media::Attachment::of(*entry);
    if (!attachment) return std::nullopt;
    return Arrival{.chat_id = entry->stream_id,
                   .seq = entry->seq,
                   .from_account = entry->producer_account_id,
                   .from_device = entry->producer_id,
                   .to_device = entry->body->to_device,
                   .attachment = std::move(*attachment)};
}

std::optional<Told> line_of(const Event& event, std::string_view own_account) {
    const auto* entry = arrived(event);
    if (entry == nullptr || entry->producer_account_id != own_account) return std::nullopt;
    std::string line;
    const auto& kind = entry->body->kind;
    if (const auto* text = kind.text()) {
        // A machine line is told by the text as it came, before any trimming.
        if (text->text.starts_with(facts::prefix)) return std::nullopt;
        line = velk_text::trim_space(text->text);
    } else if (kind.media()) {
        line = "Photo";
    } else if (const auto* file = kind.file()) {
        line = velk_text::visible_name(file->name);
    }
    if (line.empty()) return std::nullopt;
    return Told{.chat_id = entry->stream_id,
                .from_device = entry->producer_id,
                .to_device = entry->body->to_device,
                .line = std::move(line)};
}

std::vector<Job> jobs_of(const Event& event, std::string_view own_account) {
    std::vector<Job> jobs;
    if (auto arrival = lands(event, own_account)) jobs.emplace_back(std::move(*arrival));
    if (auto line = line_of(event, own_account)) jobs.emplace_back(std::move(*line));
    if (auto want = facts::wants(event, own_account)) jobs.emplace_back(std::move(*want));
    return jobs;
}

bool landed_before(std::string_view chat_id, std::uint64_t seq) {
    std::lock_guard held(seen().lock);
    return seen().pairs.contains(std::pair{std::string(chat_id), seq});
}

void remember_landed(std::string_view chat_id, std::uint64_t seq) {
    std::lock_guard held(seen().lock);
    seen().pairs.emplace(std::string(chat_id), seq);
}

base::Result<std::optional<std::uint64_t>> landed_mark(base::sqlite::Connection& app_db, std::string_view chat_id) {
    if (auto made = app_db.execute_batch(marks_sql); !made) return base::failed(made);
    auto row = app_db.query_row<std::int64_t>("SELECT seq FROM velk_landed WHERE chat_id = ?1", chat_id);
    if (!row) return base::failed(row);
    if (!*row) return std::nullopt;
    return static_cast<std::uint64_t>(**row);
}

base::Result<void> mark_landed(base::sqlite::Connection& app_db, std::string_view chat_id, std::uint64_t seq) {
    if (auto made = app_db.execute_batch(marks_sql); !made) return base::failed(made);
    auto kept = app_db.execute(
        "INSERT INTO velk_landed (chat_id, seq) VALUES (?1, ?2) "
        "ON CONFLICT (chat_id) DO UPDATE SET seq = max(seq, excluded.seq)",
        chat_id, static_cast<std::int64_t>(seq));
    if (!kept) return base::failed(kept);
    return {};
}

std::string folder_name(std::string_view device_name) {
    std::u32string chars = velk_text::to_chars(device_name);
    std::erase_if(chars, dropped_from_folder);
    std::u32string_view kept = velk_text::trim_space(chars);
    while (!kept.empty() && kept.front() == U'.') kept.remove_prefix(1);
    kept = velk_text::trim_space(kept);
    // Dots and blanks alone (". ." keeps "." above) could name the folder itself or its parent.
    if (kept.find_first_not_of(U". ") == std::u32string_view::npos) return "Velk";
    // A longer name is no file name on Linux: every landing from it would fail.
    return cut_to(velk_text::to_utf8(kept), longest_folder_bytes);
}

std::expected<fs::path, std::string> landing_dir(std::string_view mime, std::string_view device_name,
                                                 const std::optional<fs::path>& pictures,
                                                 const std::optional<fs::path>& documents) {
    const bool picture = mime.starts_with("image/");
    const auto& folder = picture ? pictures : documents;
    if (!folder)
        return std::unexpected(this_device_text("", picture ? " has no Pictures folder" : " has no Documents folder"));
    return *folder / folder_name(device_name);
}

std::vector<facts::Hit> told(const std::vector<commands::files::SharedFileSearchResult>& results,
                             const fs::path& home) {
    std::vector<facts::Hit> hits;
    for (const auto& result : results) {
        if (result.maybe) continue;
        if (hits.size() == search_limit) break;
        facts::Hit hit{
            .name = result.name,
            .shown = commands::access::shown(korvex::db::archive_members::place_of(result.path).string(), home),
            .snippet = korvex::mask::mask_identifiers(without_bold(result.snippet.value_or(""))),
            .path = result.path,
            .why = {}};
        for (const auto why : result.why) hit.why.emplace_back(korvex::search::to_string(why));
        hits.push_back(std::move(hit));
    }
    return hits;
}

std::expected<Own, std::string> own_file_in(base::sqlite::Connection& korvex, std::string_view path,
                                            const fs::path& opened, std::string_view device_id) {
    // Only this device's rows: fleet sync keeps other devices' rows, whose
    // paths may name anything on this computer.
    auto state = korvex::db::file_queries::read_state(korvex, path, device_id);
    if (!state) return std::unexpected(state.error().message);
    if (!*state) return NotIndexed{};
    // A file not read to its end may hold what was never looked at.
    if ((*state)->holds_secrets || (*state)->index_status != "indexed") return HoldsSecret{};
    auto at = korvex::extractor::archive_member_files::to_open(path, opened);
    if (!at) return std::unexpected(at.error().message);
    const base::UniqueFd fd(::open(at->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
    if (!fd) {
        if (errno == ELOOP) return NotIndexed{};
        return std::unexpected(at->filename().string() + ": " +
                               std::error_code(errno, std::system_category()).message());
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return NotIndexed{};
    auto file = chats::files::read_opened(fd.get(), *at);
    if (!file) return std::unexpected(std::move(file.error()));
    return Sendable{.path = std::string(path), .file = std::move(*file)};
}

std::expected<void, std::string> answer(const Services& services, const account_link::live::Held& link,
                                        const facts::Want& want) {
    const std::int64_t now = std::max<std::int64_t>(services.now_ms(), 0);
    if (const auto* hits = std::get_if<facts::HitsTold>(&want.line)) return hits_told(services, want, hits->hits);
    if (const auto* told_facts = std::get_if<facts::FactsTold>(&want.line))
        return facts_told(services, want, told_facts->facts, now);
    return request(services, link, want);
}

std::expected<void, std::string> land_now(const Services& services, const account_link::live::Held& link,
                                          const Arrival& arrival) {
    auto from = sender(services, link, arrival);
    if (!from) return std::unexpected(std::move(from.error()));
    if (!*from) {
        remember_landed(arrival.chat_id, arrival.seq);
        return {};
    }
    const auto folder = landing_dir(arrival.attachment.mime, **from, services.pictures_dir(), services.documents_dir());
    if (!folder) return std::unexpected(folder.error());
    auto saved = chats::files::save(*link.client, arrival.chat_id, arrival.seq, *folder);
    if (!saved) return std::unexpected(std::move(saved.error()));
    remember_landed(arrival.chat_id, arrival.seq);
    // Only now: a mark written before the file had its name would skip it
    // after a crash.
    {
        auto db = services.open_app_db();
        if (!db) return std::unexpected(db.error().message);
        if (auto marked = mark_landed(*db, arrival.chat_id, arrival.seq); !marked)
            return std::unexpected(marked.error().message);
    }
    base::log::info(log_target, "[velk] landed from {}: {}", **from, saved->string());
    nlohmann::ordered_json payload;
    payload["chat_id"] = arrival.chat_id;
    payload["seq"] = arrival.seq;
    payload["from"] = **from;
    payload["path"] = saved->string();
    try {
        if (services.emit) services.emit(landed_event, payload);
    } catch (const std::exception&) {
        // The file is saved whether or not a page hears of it.
    }
    return {};
}

std::expected<void, std::string> tell(const Services& services, const account_link::live::Held& link,
                                      const Told& line) {
    auto from = devices_chat_sender(link, line.chat_id, line.from_device, line.to_device, services.now_ms());
    if (!from) return std::unexpected(std::move(from.error()));
    if (!*from) return {};
    if (services.any_window_focused && services.any_window_focused()) return {};
    if (!services.notifier) return std::unexpected(std::string("no notification service"));
    auto shown = services.notifier->notify(velk_text::visible_name(**from), line.line);
    if (!shown) return std::unexpected(shown.error().message);
    return {};
}

std::expected<void, std::string> catch_up(const Services& services, const account_link::live::Held& link) {
    auto chats = landing_chats(services, link);
    if (!chats) return std::unexpected(std::move(chats.error()));
    for (const auto& chat_id : *chats) {
        std::optional<std::uint64_t> mark;
        {
            auto db = services.open_app_db();
            if (!db) return std::unexpected(db.error().message);
            auto kept = landed_mark(*db, chat_id);
            if (!kept) return std::unexpected(kept.error().message);
            mark = *kept;
        }
        if (!mark) {
            // Read for the first time: what came before is not landed now.
            auto newest = newest_seq(link, chat_id);
            if (!newest) return std::unexpected(std::move(newest.error()));
            auto db = services.open_app_db();
            if (!db) return std::unexpected(db.error().message);
            if (auto marked = mark_landed(*db, chat_id, *newest); !marked)
                return std::unexpected(marked.error().message);
            continue;
        }
        auto arrivals = arrivals_after(link, chat_id, *mark);
        if (!arrivals) return std::unexpected(std::move(arrivals.error()));
        for (const auto& arrival : *arrivals) land_unless_done(services, link, arrival);
    }
    return {};
}

void run_lander(const Services& services, std::weak_ptr<account_link::live::Held> link, base::Receiver<Job> jobs,
                std::stop_token stop) {
    if (const auto held = link.lock()) quietly("[velk] what came while away did not land: ", catch_up(services, *held));
    for (;;) {
        auto job = jobs.recv(stop);
        if (!job) return;
        const auto held = link.lock();
        if (!held) return;
        if (const auto* want = std::get_if<facts::Want>(&*job)) {
            quietly("[velk] a device's want was not answered: ", answer(services, *held, *want));
        } else if (const auto* line = std::get_if<Told>(&*job)) {
            quietly("[velk] a line from a device was not told: ", tell(services, *held, *line));
        } else {
            land_unless_done(services, *held, std::get<Arrival>(*job));
        }
    }
}

}  // namespace velk_terminal::velk_chat::devices_chat::landing
