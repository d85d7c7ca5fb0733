/*
 * Gathers what happened in a time range into feed rows for the home screen. Kept searches come
 * from the app database with times in milliseconds; pages, files, recordings and photos come from
 * the engine database, whose times are in seconds and are multiplied by 1000 on the way into a
 * row. The engine sources append to one shared vector in a fixed order, and papers depends on that
 * order. day then merges both sets and sorts them newest first. Thoughts take a separate path:
 * own_channel reads the account's own chat, and thoughts_of and lately pick rows from it without
 * any database.
 */
#include "velk_terminal/commands/today.hpp"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <utility>

#include <fmt/core.h>

#include "base/log.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "korvex/browsing/store.hpp"
#include "korvex/db/file_queries.hpp"
#include "korvex/kinds/asked.hpp"
#include "velk_terminal/commands/searches.hpp"
#include "velk_terminal/commands/velk_chat/keep.hpp"
#include "velk_terminal/velk_chat/chats/chats.hpp"
#include "velk_terminal/velk_chat/chats/messages.hpp"
#include "velk_text/chars.hpp"

namespace velk_terminal::commands::today {
namespace {

namespace queries = korvex::db::file_queries;

constexpr std::string_view log_target = "velk_terminal::commands::today";
constexpr std::string_view middle_dot = " \u00b7 ";
// Default limit of window_of, also passed to the page and search queries. It applies to one source
// before merging, so a busy source cannot crowd out the others.
constexpr std::int64_t per_source = 30;
// Higher than per_source because papers drops the pictures that have no document kind, and so
// needs more candidates than it will show.
constexpr std::int64_t paper_candidates = 200;
// Counts the rows of kind "document" from both documents and papers, not only the pictures.
constexpr std::size_t most_documents = 60;

// The range is half-open: a search made exactly at ?2 belongs to the next range, so neighbouring
// ranges never show it twice. Descending order makes the limit drop the oldest.
constexpr std::string_view kept_sql =
    "SELECT id, at_ms, question, story FROM kept_searches WHERE at_ms >= ?1 AND at_ms < ?2 ORDER BY at_ms DESC "
    "LIMIT ?3";
// Filters on checked_ms where kept_sql uses at_ms, so one kept search can give a "search" row and
// a "fresh" row in the same feed. The comparison with '[]' is on text only; searches() parses the
// value and drops other forms of an empty list.
constexpr std::string_view fresh_sql =
    "SELECT id, checked_ms, question, fresh FROM kept_searches\n"
    "WHERE checked_ms >= ?1 AND checked_ms < ?2 AND fresh <> '[]' ORDER BY checked_ms DESC LIMIT ?3";

// The result points into object and owns nothing, so object must outlive it. A missing key and a
// value that is not an array both give null.
const nlohmann::json* array_at(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found != object.end() && found->is_array() ? &*found : nullptr;
}

// An empty string still counts as a name; only a missing or non-string one gives nullopt.
std::optional<std::string> name_of(const nlohmann::json& element) {
    if (!element.is_object()) return std::nullopt;
    const auto name = element.find("name");
    if (name == element.end() || !name->is_string()) return std::nullopt;
    return name->get<std::string>();
}

// The separator depends on the text so far being non-empty, not on the position. An empty first
// name therefore leaves no leading dot, while an empty later one leaves a trailing dot.
std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& name : names) {
        if (!out.empty()) out += middle_dot;
        out += name;
    }
    return out;
}

// The names of the first three elements that have one.
std::string first_names(const nlohmann::json& elements, bool skip_maybe) {
    std::vector<std::string> names;
    for (const auto& element : elements) {
        // Counts names taken, not elements seen. Of five elements where the second has no name,
        // the first, third and fourth are used.
        if (names.size() == 3) break;
        // Only a boolean true skips the element. A missing flag, or one of another type, keeps it.
        if (skip_maybe && element.is_object()) {
            const auto maybe = element.find("maybe");
            if (maybe != element.end() && maybe->is_boolean() && maybe->get<bool>()) continue;
        }
        if (auto name = name_of(element)) names.push_back(std::move(*name));
    }
    return joined(names);
}

// The first twelve words, and at most 40 characters of them.
std::string first_words(std::string_view text) {
    // Works on whole characters rather than UTF-8 bytes, so the cut at 40 cannot split a
    // multi-byte character.
    const std::u32string chars = velk_text::to_chars(text);
    std::u32string words;
    std::size_t taken = 0;
    for (std::size_t at = 0; at < chars.size() && taken < 12;) {
        while (at < chars.size() && velk_text::is_space(chars[at])) ++at;
        const std::size_t start = at;
        while (at < chars.size() && !velk_text::is_space(chars[at])) ++at;
        // Reached when only spaces were left, or the text was blank. Without it a trailing space
        // would be added as an extra, empty word.
        if (start == at) break;
        // Any run of spaces or line breaks between two words becomes a single space here.
        if (!words.empty()) words += U' ';
        words.append(chars, start, at - start);
        ++taken;
    }
    // The joining spaces count towards the 40. Twelve words of four letters make 48 + 11 = 59
    // characters, so they are cut to 40 and the ellipsis makes 41.
    if (words.size() <= 40) return velk_text::to_utf8(words);
    return velk_text::to_utf8(std::u32string_view(words).substr(0, 40)) + "\u2026";
}

Row file_row(std::string kind, std::string path, std::string name, std::int64_t at_s,
             std::optional<What> what = std::nullopt) {
    // Taken first, while path still holds its text; path is moved into open below.
    std::string folder = folder_of(path);
    return Row{.at_ms = at_s * 1000,
               .kind = std::move(kind),
               .title = std::move(name),
               .line = std::move(folder),
               .open = std::move(path),
               .what = std::move(what)};
}

queries::Window window_of(std::int64_t start_s, std::int64_t end_s, std::int64_t limit = per_source) {
    return {.start_s = start_s, .end_s = end_s, .limit = limit};
}

// A kind other than "page" becomes "watched". The channel, when there is one, takes the place of
// the domain as the second line. The strings are moved out of found, which is not used again.
base::Result<void> pages_read(Connection& engine, std::int64_t start_s, std::int64_t end_s, std::vector<Row>& rows) {
    auto found = korvex::browsing::readings_between(engine, start_s, end_s, per_source);
    if (!found) return base::failed(found);
    for (auto& [url, title, domain, kind, channel, last_at] : *found) {
        rows.push_back({.at_ms = last_at * 1000,
                        .kind = kind == "page" ? "read" : "watched",
                        .title = std::move(title),
                        .line = channel.empty() ? std::move(domain) : std::move(channel),
                        .open = std::move(url)});
    }
    return {};
}

// Nothing compares these rows with those of pages_read, so a page both read and kept in the range
// shows up as two rows with different kinds.
base::Result<void> pages_kept(Connection& engine, std::int64_t start_s, std::int64_t end_s, std::vector<Row>& rows) {
    auto found = korvex::browsing::kept_between(engine, start_s, end_s, per_source);
    if (!found) return base::failed(found);
    for (auto& [url, title, domain, at] : *found) {
        rows.push_back({.at_ms = at * 1000,
                        .kind = "kept",
                        .title = std::move(title),
                        .line = std::move(domain),
                        .open = std::move(url)});
    }
    return {};
}

base::Result<void> worked(Connection& engine, std::int64_t start_s, std::int64_t end_s, std::vector<Row>& rows) {
    auto found = queries::documents_worked_on(engine, window_of(start_s, end_s));
    if (!found) return base::failed(found);
    for (auto& [path, name, at] : *found) rows.push_back(file_row("worked", std::move(path), std::move(name), at));
    return {};
}

// The second line is the start of the recording's text rather than its folder, which is why
// file_row is not used here.
base::Result<void> heard(Connection& engine, std::int64_t start_s, std::int64_t end_s, std::vector<Row>& rows) {
    auto found = queries::recordings_heard(engine, window_of(start_s, end_s));
    if (!found) return base::failed(found);
    for (auto& [path, name, at, text] : *found) {
        rows.push_back({.at_ms = at * 1000,
                        .kind = "heard",
                        .title = std::move(name),
                        .line = first_words(text),
                        .open = std::move(path)});
    }
    return {};
}

// Mail and documents that arrived: one shape, a time column and a kind each.
using Arrivals = base::Result<std::vector<queries::ArrivedFile>> (*)(Connection&, const queries::Window&);

base::Result<void> arrived(Connection& engine, Arrivals arrivals, std::string_view kind, std::int64_t start_s,
                           std::int64_t end_s, std::vector<Row>& rows) {
    auto found = arrivals(engine, window_of(start_s, end_s));
    if (!found) return base::failed(found);
    for (auto& [path, name, at, id] : *found) {
        // Only documents are looked up, one query per file. When the lookup gives nothing the row
        // still goes in without a label, whereas papers drops such a file.
        auto what = kind == "document" ? what_of(engine, id) : std::nullopt;
        rows.push_back(file_row(std::string(kind), std::move(path), std::move(name), at, std::move(what)));
    }
    return {};
}

// Pictures without a capture time that are a kind of document, until the
// feed holds 60 documents.
base::Result<void> papers(Connection& engine, std::int64_t start_s, std::int64_t end_s, std::vector<Row>& rows) {
    auto found = queries::undated_pictures_made(engine, window_of(start_s, end_s, paper_candidates));
    if (!found) return base::failed(found);
    for (auto& [path, name, at, id] : *found) {
        // Recounted on every pass over all rows so far, so it includes what the documents source
        // added. With 25 document rows already there, at most 35 pictures join them. The check
        // comes before what_of, which saves a lookup once the feed is full.
        const auto documents = std::ranges::count(rows, std::string_view("document"), &Row::kind);
        if (static_cast<std::size_t>(documents) >= most_documents) break;
        // The kind is the test here: a picture for which nothing is found, or whose lookup fails,
        // is left out.
        auto what = what_of(engine, id);
        if (!what) continue;
        rows.push_back(file_row("document", std::move(path), std::move(name), at, std::move(what)));
    }
    return {};
}

// Makes one row per hour rather than per photo, placed at the time of the latest one and carrying
// the number of photos. An hour without a path gets an empty open, and what names the commonest
// document kind among its photos.
base::Result<void> photos(Connection& engine, std::int64_t start_s, std::int64_t end_s, std::vector<Row>& rows) {
    auto found = queries::photo_hours(engine, window_of(start_s, end_s));
    if (!found) return base::failed(found);
    for (auto& [latest, count, path, hour] : *found) {
        rows.push_back({.at_ms = latest * 1000,
                        .kind = "photos",
                        .open = std::move(path).value_or(""),
                        .count = count,
                        .what = papers_in_hour(engine, hour, start_s, end_s)});
    }
    return {};
}

}  // namespace

// A missing label_zh is written as null, so the key is there in both cases.
nlohmann::ordered_json What::to_json() const {
    return {{"label", label}, {"label_zh", label_zh ? nlohmann::ordered_json(*label_zh) : nullptr}};
}

// All seven keys are written for every kind of row, with null for a missing what. The ordered type
// keeps them in the order given here.
nlohmann::ordered_json Row::to_json() const {
    return {{"at_ms", at_ms},  {"kind", kind},   {"title", title},
            {"line", line},    {"open", open},   {"count", count},
            {"what", what ? what->to_json() : nlohmann::ordered_json(nullptr)}};
}

nlohmann::ordered_json to_json(const std::vector<Row>& rows) {
    // Starts as an array so that no rows gives [] and not null.
    auto out = nlohmann::ordered_json::array();
    for (const auto& row : rows) out.push_back(row.to_json());
    return out;
}

// Returns a copy, since the parsed story ends with this call.
std::optional<nlohmann::json> last_turn(std::string_view story) {
    // The false turns exceptions off, so a damaged story gives a discarded value and costs the row
    // its details, not the whole feed.
    const auto parsed = nlohmann::json::parse(story, nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    const auto* turns = array_at(parsed, "turns");
    if (turns == nullptr || turns->empty()) return std::nullopt;
    return turns->back();
}

std::string found_line(std::string_view story) {
    const auto turn = last_turn(story);
    if (!turn) return {};
    // facts points into turn, which has to stay alive until the names are joined.
    const auto* facts = array_at(*turn, "facts");
    return facts ? first_names(*facts, true) : std::string();
}

// Counts facts and pages together, including the facts marked maybe that found_line leaves out.
// Four facts and six pages give 10, while the line names at most three facts.
std::int64_t found_count(std::string_view story) {
    const auto turn = last_turn(story);
    if (!turn) return 0;
    std::int64_t count = 0;
    for (const auto* key : {"facts", "pages"}) {
        if (const auto* list = array_at(*turn, key)) count += static_cast<std::int64_t>(list->size());
    }
    return count;
}

base::Result<std::vector<Row>> searches(Connection& app, std::int64_t start_ms, std::int64_t end_ms) {
    std::vector<Row> rows;
    // Has to succeed before either query runs; its error ends the call.
    if (auto made = commands::searches::table(app); !made) return base::failed(made);
    auto kept = app.query_all<std::string, std::int64_t, std::string, std::string>(kept_sql, start_ms, end_ms,
                                                                                 per_source);
    if (!kept) return base::failed(kept);
    for (auto& [id, at, question, story] : *kept) {
        // found_line and found_count each parse the story for themselves, so story is passed on
        // and not moved.
        rows.push_back({.at_ms = at,
                        .kind = "search",
                        .title = std::move(question),
                        .line = found_line(story),
                        .open = std::move(id),
                        .count = found_count(story)});
    }
    auto fresh = app.query_all<std::string, std::int64_t, std::string, std::string>(fresh_sql, start_ms, end_ms,
                                                                                  per_source);
    if (!fresh) return base::failed(fresh);
    for (auto& [id, checked, question, found] : *fresh) {
        const auto parsed = nlohmann::json::parse(found, nullptr, false);
        // Damaged JSON is not an array either, so this one test skips it together with other types
        // and with empty lists.
        if (!parsed.is_array() || parsed.empty()) continue;
        rows.push_back({.at_ms = checked,
                        .kind = "fresh",
                        .title = std::move(question),
                        .line = first_names(parsed, false),
                        .open = std::move(id),
                        .count = static_cast<std::int64_t>(parsed.size())});
    }
    return rows;
}

// Gives the name of the folder only: "/home/a/Papers/x.pdf" becomes "Papers". A file directly
// under the root, or a bare file name, gives an empty string.
std::string folder_of(std::string_view path) {
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    // File names can be any bytes on some systems, and nlohmann throws when it dumps a string that
    // is not valid UTF-8.
    return base::to_valid_utf8(parent.filename().native());
}

// A failed lookup and a file without a kind look the same to the caller, so a lookup error costs a
// label and never the feed.
std::optional<What> what_of(Connection& engine, std::string_view file_id) {
    auto kind = korvex::kinds::what_it_is(engine, file_id);
    if (!kind || !*kind) return std::nullopt;
    return What{(*kind)->label, (*kind)->label_zh};
}

// Picks the commonest kind among the photos of one hour. Photos without a kind are not counted, so
// a single receipt among many plain photos is enough to label the hour. Errors give no label.
std::optional<What> papers_in_hour(Connection& engine, std::int64_t hour, std::int64_t start_s, std::int64_t end_s) {
    auto ids = queries::photos_of_hour(engine, hour, start_s, end_s);
    if (!ids) return std::nullopt;
    // One statement for the hour's kinds: an hour can hold thousands of photos.
    auto kinds = korvex::kinds::what_they_are(engine, *ids);
    if (!kinds) return std::nullopt;
    // A vector rather than a map, so that kinds stay in the order they were first seen; the choice
    // between equal counts below rests on that order.
    std::vector<std::pair<What, std::int64_t>> tally;
    for (auto& kind : *kinds) {
        if (!kind) continue;
        What what{std::move(kind->label), std::move(kind->label_zh)};
        const auto known = std::ranges::find(tally, what, &std::pair<What, std::int64_t>::first);
        if (known != tally.end()) {
            ++known->second;
        } else {
            tally.emplace_back(std::move(what), 1);
        }
    }
    const std::pair<What, std::int64_t>* best = nullptr;
    for (const auto& entry : tally) {
        // The >= lets the later entry win a tie. With two invoices seen first and then two
        // receipts, the result is the receipt kind.
        if (best == nullptr || entry.second >= best->second) best = &entry;
    }
    if (best == nullptr) return std::nullopt;
    return best->first;
}

// The first source that fails ends the call, and the rows gathered until then are dropped with it.
base::Result<std::vector<Row>> facts(Connection& engine, std::int64_t start_s, std::int64_t end_s) {
    std::vector<Row> rows;
    using Source = base::Result<void> (*)(Connection&, std::int64_t, std::int64_t, std::vector<Row>&);
    // Binds the query and the kind. The lambda captures nothing, which is what lets it convert to
    // the plain function pointer of Source.
    const auto emails = [](Connection& c, std::int64_t a, std::int64_t b, std::vector<Row>& r) {
        return arrived(c, queries::mail_indexed, "email", a, b, r);
    };
    const auto documents = [](Connection& c, std::int64_t a, std::int64_t b, std::vector<Row>& r) {
        return arrived(c, queries::documents_made, "document", a, b, r);
    };
    // papers must come after documents, because it counts the document rows already present to
    // know how many it may add. The others can stand in any order, which only decides ties in
    // time.
    const Source sources[] = {pages_read, pages_kept, worked, heard, emails, documents, papers, photos};
    for (const Source source : sources) {
        if (auto done = source(engine, start_s, end_s, rows); !done) return base::failed(done);
    }
    return rows;
}

// Rounds down for times before 1970 too, where plain division rounds towards zero: 1500 gives 1,
// -1500 gives -2 and -2000 stays -2.
std::int64_t floor_seconds(std::int64_t ms) { return ms / 1000 - (ms % 1000 < 0 ? 1 : 0); }

base::Result<std::vector<Row>> day(Connection& app, Connection& engine, std::int64_t start_ms, std::int64_t end_ms) {
    auto rows = searches(app, start_ms, end_ms);
    if (!rows) return base::failed(rows);
    // Both ends are rounded the same way, so two ranges that meet at one millisecond also meet at
    // one second.
    auto found = facts(engine, floor_seconds(start_ms), floor_seconds(end_ms));
    if (!found) return base::failed(found);
    std::ranges::move(*found, std::back_inserter(*rows));
    // Engine times are whole seconds, so equal times are common. The stable sort then keeps
    // searches before engine rows, and engine rows in the order of their sources.
    std::ranges::stable_sort(*rows, std::ranges::greater(), &Row::at_ms);
    return rows;
}

// Walks said from the back and does not sort, so newest first holds only when said is ordered
// oldest first. The range is half-open, as in the search queries.
std::vector<Row> thoughts_of(const std::vector<Said>& said, std::int64_t start_ms, std::int64_t end_ms) {
    std::vector<Row> rows;
    for (auto line = said.rbegin(); line != said.rend(); ++line) {
        if (line->notice || line->at_ms < start_ms || line->at_ms >= end_ms) continue;
        std::string text = velk_text::trim_space(line->text);
        // Also drops redacted and other non-text messages, which own_channel passes on with empty
        // text.
        if (text.empty()) continue;
        rows.push_back({.at_ms = line->at_ms, .kind = "thought", .title = std::move(text),
                        .open = std::to_string(line->seq)});
    }
    return rows;
}

std::vector<Row> lately(const std::vector<Said>& said) {
    // The widest range there is, so time leaves out only a message stamped with the very largest
    // value. The rows come newest first, so cutting to three keeps the latest.
    auto rows = thoughts_of(said, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
    if (rows.size() > 3) rows.resize(3);
    return rows;
}

std::expected<Channel, std::string> own_channel(const team::HeldLink& held, std::uint64_t back_to) {
    // client and me below are references into what link holds, so link has to stay in scope until
    // the last request is done.
    auto link = held();
    if (!link) return std::unexpected(std::move(link.error()));
    const auto& client = *(*link)->client;
    const auto& me = (*link)->principal_id;
    auto rows = ::velk_terminal::velk_chat::chats::chats::load(client, me, base::unix_millis());
    if (!rows) return std::unexpected(std::move(rows.error().message));
    const auto own = std::ranges::find(*rows, "self", &::velk_terminal::velk_chat::chats::chats::Row::kind);
    Channel channel{.account = me, .said = {}, .has_own_chat = own != rows->end()};
    // An account without its own chat is no error: the caller gets the account and an empty list.
    if (!channel.has_own_chat) return channel;
    // Seq 0 would read the newest page only; the whole chat starts at 1.
    auto entries =
        ::velk_terminal::velk_chat::chats::messages::entries(client, own->chat_id, std::max<std::uint64_t>(back_to, 1));
    if (!entries) return std::unexpected(std::move(entries.error().message));
    for (const auto& entry : *entries) {
        // Holds the lower bound here, whatever range the call above returned.
        if (entry.seq < back_to) continue;
        // Redacted entries and other kinds keep their seq and time but lose their text. An entry
        // without a body counts as a notice as well.
        const bool text = entry.body && entry.body->kind.text() && !entry.redacted;
        channel.said.push_back({.text = text ? entry.body->kind.text()->text : std::string(),
                                .seq = entry.seq,
                                .at_ms = entry.created_at_ms,
                                .notice = !entry.body || entry.body->kind.notice() != nullptr});
    }
    // thoughts_of walks the list backwards, so after this its rows come out in the order in which
    // the entries were received.
    std::ranges::reverse(channel.said);
    return channel;
}

// The returned function owns the link source and reads the whole chat again on each call; nothing
// is cached.
ChannelOf own_chat(team::HeldLink held) {
    return [held = std::move(held)] { return own_channel(held, 1); };
}

// The clock is read when a value is kept, not when this function is made.
Keep keep_in(OpenDb open_app_db, std::function<std::int64_t()> now_ms) {
    return [open_app_db = std::move(open_app_db), now_ms = std::move(now_ms)](
               std::string_view account, std::string_view key, const nlohmann::json& value) {
        commands::velk_chat::keep(open_app_db, now_ms(), account, key, value);
    };
}

base::Result<void> register_today_commands(router::Router& router, Services services) {
    // The handlers call these four without testing them again.
    if (!services.open_app_db || !services.open_korvex_db_ro || !services.channel || !services.keep)
        return base::fail(base::ErrorKind::invalid_input, "the home feed needs both databases and the chat");
    // One read-only copy shared by the three handlers, alive as long as any of them.
    const auto shared = std::make_shared<const Services>(std::move(services));
    if (auto installed = router.handle("home_today",
                                       [shared](const router::Args& args) -> router::Answer {
                                           router::ArgReader read(args);
                                           const auto from = read.required<std::int64_t>("fromMs");
                                           const auto to = read.required<std::int64_t>("toMs");
                                           if (read.failed()) return read.error();
                                           // The databases are opened per request and only once
                                           // both arguments have been read, so a malformed request
                                           // opens neither.
                                           auto app = shared->open_app_db();
                                           if (!app) return router::answer_error(app.error());
                                           auto engine = shared->open_korvex_db_ro();
                                           if (!engine) return router::answer_error(engine.error());
                                           auto rows = day(*app, *engine, from, to);
                                           if (!rows) return router::answer_error(rows.error());
                                           return to_json(*rows);
                                       });
        !installed)
        return installed;
    if (auto installed = router.handle("today_thoughts",
                                       [shared](const router::Args& args) -> router::Answer {
                                           router::ArgReader read(args);
                                           const auto from = read.required<std::int64_t>("fromMs");
                                           const auto to = read.required<std::int64_t>("toMs");
                                           if (read.failed()) return read.error();
                                           auto channel = shared->channel();
                                           if (!channel) return std::unexpected(std::move(channel.error()));
                                           return to_json(thoughts_of(channel->said, from, to));
                                       });
        !installed)
        return installed;
    return router.handle("thoughts_lately", [shared](const router::Args&) -> router::Answer {
        auto channel = shared->channel();
        if (!channel) return std::unexpected(std::move(channel.error()));
        auto rows = to_json(lately(channel->said));
        // keep takes a plain nlohmann::json while rows is the ordered type; going through text
        // converts it. The account comes from the same channel reading as the rows, so the kept
        // value belongs to that account.
        shared->keep(channel->account, "thoughts:lately", nlohmann::json::parse(rows.dump()));
        return rows;
    });
}

}  // namespace velk_terminal::commands::today
