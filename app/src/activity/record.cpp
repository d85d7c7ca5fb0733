#include "velk_terminal/activity/record.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <set>

#include "base/uuid.hpp"
#include "korvex/browsing/store.hpp"
#include "velk_terminal/commands/box_choices.hpp"

namespace velk_terminal::activity::record {

namespace box = commands::box_choices;
namespace browsing = korvex::browsing::activity;

namespace {

constexpr std::string_view creation =
    "CREATE TABLE IF NOT EXISTS activity_sent (source TEXT PRIMARY KEY, upto TEXT NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS activity_gone (id TEXT PRIMARY KEY, told INTEGER NOT NULL DEFAULT 0);";

// RFC 4122's URL namespace, 6ba7b811-9dad-11d1-80b4-00c04fd430c8.
constexpr base::Uuid url_namespace = {0x6b, 0xa7, 0xb8, 0x11, 0x9d, 0xad, 0x11, 0xd1,
                                      0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};

// U+10FFFF sorts after every page address: an older time-only cursor resumes after that time.
constexpr std::string_view after_every_address = "\xF4\x8F\xBF\xBF";

base::Result<void> created(Connection& app) { return app.execute_batch(creation); }

std::string joined(std::int64_t first, std::string_view second) {
    std::string text = std::to_string(first) + "|";
    text.append(second);
    return text;
}

// One transaction, so hundreds of ids cost one sync; what was written before
// a failure is still committed.
base::Result<void> write_ids(Connection& app, const std::vector<std::string>& ids, bool told) {
    auto transaction = app.begin_immediate();
    if (!transaction) return base::failed(transaction);
    base::Result<void> outcome;
    for (const auto& id : ids) {
        auto written = app.execute(
            "INSERT INTO activity_gone (id, told) VALUES (?1, ?2) "
            "ON CONFLICT(id) DO UPDATE SET told = MAX(told, excluded.told)",
            id, std::int64_t{told ? 1 : 0});
        if (!written) {
            outcome = base::failed(written);
            break;
        }
    }
    if (auto committed = transaction->commit(); !committed && outcome) return committed;
    return outcome;
}

base::Result<void> add_box_items(Connection& app, std::string_view install, const BoxPosition& after, Next& batch) {
    auto rows = app.query_all<std::int64_t, std::int64_t, std::string>(
        "SELECT rowid, at_s, typed FROM box_choices WHERE at_s > ?1 OR (at_s = ?1 AND rowid > ?2) "
        "ORDER BY at_s, rowid LIMIT ?3",
        after.at_s, after.row_id, batch_rows);
    if (!rows) return base::failed(rows);
    if (rows->empty()) return {};
    batch.box = joined(std::get<1>(rows->back()), std::to_string(std::get<0>(rows->back())));
    for (const auto& [row_id, at_s, typed] : *rows) {
        auto id = box_id(install, row_id, at_s);
        auto deleted = gone(app, id);
        if (!deleted) return base::failed(deleted);
        if (*deleted) continue;
        auto text = browsing::search_kept(typed);
        if (!text) continue;
        batch.items.push_back(v0::Activity{.activity_id = std::move(id),
                                           .kind = "search",
                                           .text = std::move(*text),
                                           .subject = {},
                                           .url = {},
                                           .at_ms = at_s * 1000,
                                           .device_id = {}});
    }
    return {};
}

base::Result<void> add_read_items(Connection& app, Connection& engine, std::string_view install, Next& batch) {
    auto stored = upto(app, "reads");
    if (!stored) return base::failed(stored);
    auto reads = browsing::reads_after(engine, cursor(*stored), batch_rows);
    if (!reads) return base::failed(reads);
    if (reads->empty()) return {};
    batch.reads = joined(reads->back().last_at, reads->back().page_url);
    for (auto& read : *reads) {
        if (read.kind.empty()) continue;  // withheld: it may not leave this device
        auto id = read_id(install, read.url, read.first_at);
        auto deleted = gone(app, id);
        if (!deleted) return base::failed(deleted);
        if (*deleted) continue;
        batch.items.push_back(v0::Activity{.activity_id = std::move(id),
                                           .kind = std::move(read.kind),
                                           .text = std::move(read.title),
                                           .subject = std::move(read.subject),
                                           .url = std::move(read.url),
                                           .at_ms = read.last_at * 1000,
                                           .device_id = {}});
    }
    return {};
}

}  // namespace

std::int64_t number_or_zero(std::string_view text) {
    const bool signed_number = text.starts_with('+') || text.starts_with('-');
    const std::string_view digits = signed_number ? text.substr(1) : text;
    if (text.starts_with('+')) text.remove_prefix(1);  // from_chars reads a minus only
    if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) return 0;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc{} && end == text.data() + text.size() ? value : 0;
}

base::Result<std::string> install(Connection& app) {
    if (auto made = created(app); !made) return base::failed(made);
    if (auto stored =
            app.execute("INSERT OR IGNORE INTO activity_sent (source, upto) VALUES ('install', ?1)", base::uuid_v4());
        !stored)
        return base::failed(stored);
    auto id = app.query_row<std::string>("SELECT upto FROM activity_sent WHERE source = 'install'");
    if (!id) return base::failed(id);
    if (!*id) return base::fail(base::ErrorKind::database, "the installation id was not kept");
    return std::move(**id);
}

std::string id_of(std::string_view install, std::string_view key) {
    std::string name = "velk-mac:";
    name.append(install).append(":").append(key);
    return base::uuid_v5(url_namespace, name);
}

std::string box_id(std::string_view install, std::int64_t row_id, std::int64_t at_s) {
    return id_of(install, "box:" + std::to_string(row_id) + ":" + std::to_string(at_s));
}

std::array<std::string, 2> box_ids(std::string_view install, std::int64_t row_id, std::int64_t at_s) {
    return {box_id(install, row_id, at_s), id_of(install, "box:" + std::to_string(row_id))};
}

std::string read_id(std::string_view install, std::string_view url, std::int64_t first_at) {
    return id_of(install, "read:" + std::string(url.substr(0, url.find('#'))) + ":" + std::to_string(first_at));
}

base::Result<std::optional<std::string>> upto(Connection& app, std::string_view source) {
    if (auto made = created(app); !made) return base::failed(made);
    return app.query_row<std::string>("SELECT upto FROM activity_sent WHERE source = ?1", source);
}

base::Result<BoxPosition> box_position(Connection& app, const std::optional<std::string>& cursor) {
    const std::string_view text = cursor ? std::string_view(*cursor) : std::string_view("0");
    if (const auto bar = text.find('|'); bar != std::string_view::npos)
        return BoxPosition{number_or_zero(text.substr(0, bar)), number_or_zero(text.substr(bar + 1))};
    const std::int64_t row_id = number_or_zero(text);
    auto at_s = app.query_row<std::int64_t>("SELECT at_s FROM box_choices WHERE rowid = ?1", row_id);
    if (!at_s) return base::failed(at_s);
    return BoxPosition{at_s->value_or(0), row_id};
}

browsing::Position cursor(const std::optional<std::string>& reads) {
    if (!reads) return {0, ""};
    const std::string_view text = *reads;
    const auto bar = text.find('|');
    if (bar == std::string_view::npos) return {number_or_zero(text), std::string(after_every_address)};
    return {number_or_zero(text.substr(0, bar)), std::string(text.substr(bar + 1))};
}

base::Result<Next> next(Connection& app, Connection* engine) {
    auto id = install(app);
    if (!id) return base::failed(id);
    if (auto made = box::table(app); !made) return base::failed(made);
    auto stored = upto(app, "box");
    if (!stored) return base::failed(stored);
    auto after = box_position(app, *stored);
    if (!after) return base::failed(after);
    Next batch;
    if (auto added = add_box_items(app, *id, *after, batch); !added) return base::failed(added);
    if (engine)
        if (auto added = add_read_items(app, *engine, *id, batch); !added) return base::failed(added);
    return batch;
}

base::Result<void> sent(Connection& app, const Next& batch) {
    const std::pair<std::string_view, const std::optional<std::string>*> cursors[] = {{"box", &batch.box},
                                                                                      {"reads", &batch.reads}};
    for (const auto& [source, upto] : cursors) {
        if (!*upto) continue;
        if (auto made = created(app); !made) return base::failed(made);
        auto written = app.execute(
            "INSERT INTO activity_sent (source, upto) VALUES (?1, ?2) "
            "ON CONFLICT(source) DO UPDATE SET upto = excluded.upto",
            source, **upto);
        if (!written) return base::failed(written);
    }
    return {};
}

base::Result<bool> gone(Connection& app, std::string_view id) {
    auto found = app.query_row<std::int64_t>("SELECT 1 FROM activity_gone WHERE id = ?1", id);
    if (!found) return base::failed(found);
    return found->has_value();
}

base::Result<std::vector<std::string>> untold(Connection& app) {
    if (auto made = created(app); !made) return base::failed(made);
    return app.query_all<std::string>("SELECT id FROM activity_gone WHERE told = 0 LIMIT ?1", untold_most);
}

base::Result<void> forget_ids(Connection& app, const std::vector<std::string>& ids, bool told) {
    if (auto made = created(app); !made) return base::failed(made);
    return write_ids(app, ids, told);
}

base::Result<void> forget_reads(Connection& app, Connection& engine, const std::vector<std::string>& urls) {
    auto id = install(app);
    if (!id) return base::failed(id);
    std::vector<std::string> ids;
    for (const auto& url : urls) {
        auto first_at = korvex::browsing::first_read_at(engine, url);
        if (!first_at) return base::failed(first_at);
        if (*first_at) ids.push_back(read_id(*id, url, **first_at));
    }
    return forget_ids(app, ids, false);
}

base::Result<void> forget_box(Connection& app, const std::vector<std::pair<std::int64_t, std::int64_t>>& choices) {
    auto id = install(app);
    if (!id) return base::failed(id);
    std::vector<std::string> ids;
    for (const auto& [row_id, at_s] : choices)
        for (auto& each : box_ids(*id, row_id, at_s)) ids.push_back(std::move(each));
    return forget_ids(app, ids, false);
}

base::Result<void> forget_here(Connection& app, const std::vector<std::string>& ids, bool all) {
    auto id = install(app);
    if (!id) return base::failed(id);
    if (auto made = box::table(app); !made) return base::failed(made);
    auto rows = box::remembered(app, std::numeric_limits<std::int64_t>::max());
    if (!rows) return base::failed(rows);
    const std::set<std::string, std::less<>> named(ids.begin(), ids.end());
    std::vector<std::int64_t> doomed;
    for (const auto& row : *rows) {
        const auto both = box_ids(*id, row.id, row.at_s);
        if (all || named.contains(both[0]) || named.contains(both[1])) doomed.push_back(row.id);
    }
    if (doomed.empty()) return {};
    auto deleted = box::forget(app, doomed, false);
    if (!deleted) return base::failed(deleted);
    return {};
}

}  // namespace velk_terminal::activity::record
