/*
 * Keeps a log of activity items per account in one database table, and answers requests to add
 * items, to page through them from the newest back and to delete them. The request methods call
 * table() before their own statements, so no separate setup step is needed. Rows are written and
 * looked up under the account id, which keeps accounts apart. A request that breaks a rule gets a
 * refusal response, while a database failure comes back as a failed Result.
 */
#include "morva/standin/activity.hpp"

#include <algorithm>

#include "morva/standin/chat_side.hpp"

namespace morva::standin {

namespace v0 = proto::v0;
using base::Result;
using Code = v0::Status::Code;

namespace {

constexpr std::uint32_t default_page = 50;
constexpr std::uint32_t largest_page = 200;

// The ones before `before_ms` (and, at the same time, before `before_id`)
// when it is over 0; `kind` empty: every kind.
constexpr const char* page_sql =
    "SELECT activity_id, kind, text, subject, url, at_ms, device_id FROM activity "
    "WHERE account_id = ?1 AND (?2 <= 0 OR at_ms < ?2 OR (at_ms = ?2 AND ?3 <> '' AND activity_id < ?3)) "
    "AND (?4 = '' OR kind = ?4) ORDER BY at_ms DESC, activity_id DESC LIMIT ?5";

}  // namespace

// Both statements do nothing when the table and index exist, so repeated calls are harmless. The
// key pairs the account with the item id: two accounts may use the same id.
Result<void> ActivityRecord::table() {
    return db_.execute_batch(
        "CREATE TABLE IF NOT EXISTS activity(account_id TEXT NOT NULL, activity_id TEXT NOT NULL, "
        "kind TEXT NOT NULL, text TEXT NOT NULL, subject TEXT NOT NULL, url TEXT NOT NULL, at_ms INTEGER NOT NULL, "
        "device_id TEXT NOT NULL, PRIMARY KEY(account_id, activity_id));"
        "CREATE INDEX IF NOT EXISTS activity_by_time ON activity(account_id, at_ms, activity_id);");
}

Result<v0::Response> ActivityRecord::record(const std::string& account_id, const std::string& device_id,
                                            const v0::RecordActivity& ask) {
    if (ask.items.size() > most_activity_recorded)
        return refusal(Code::CODE_TOO_LARGE, "at most 500 activity items a request");
    // The whole request is checked before the first insert, so one item without an id keeps the
    // others out too.
    if (std::ranges::any_of(ask.items, [](const v0::Activity& item) { return item.activity_id.empty(); }))
        return refusal(Code::CODE_INVALID, "an activity item carries an id");
    if (auto made = table(); !made) return base::failed(made);
    for (const auto& item : ask.items) {
        // An id the account already has is ignored: sending a batch again succeeds and leaves the
        // first version as it was. The values go in by position and must follow the column order
        // in table().
        auto kept = db_.execute("INSERT OR IGNORE INTO activity VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)", account_id,
                                item.activity_id, item.kind, item.text, item.subject, item.url, item.at_ms, device_id);
        if (!kept) return base::failed(kept);
    }
    return ok();
}

Result<v0::Response> ActivityRecord::list(const std::string& account_id, const v0::ListActivity& ask) {
    if (auto made = table(); !made) return base::failed(made);
    // No limit asked gives 50 items, and 1000 asked gives 200.
    const std::uint32_t limit = ask.limit == 0 ? default_page : std::min(ask.limit, largest_page);
    // The tuple types follow the columns of page_sql in order. To go on after an item at 1000 with
    // id "b", pass both: items at 1000 with a smaller id come next, then older ones. With an empty
    // before_id, items at exactly 1000 are left out.
    auto rows =
        db_.query_all<std::string, std::string, std::string, std::string, std::string, std::int64_t, std::string>(
            page_sql, account_id, ask.before_ms, ask.before_id, ask.kind, std::int64_t{limit});
    if (!rows) return base::failed(rows);
    v0::Response response;
    auto& items = response.kind.set_activities().items;
    for (auto& [id, kind, text, subject, url, at_ms, device_id] : *rows)
        items.push_back(v0::Activity{.activity_id = std::move(id),
                                     .kind = std::move(kind),
                                     .text = std::move(text),
                                     .subject = std::move(subject),
                                     .url = std::move(url),
                                     .at_ms = at_ms,
                                     .device_id = std::move(device_id)});
    return response;
}

Result<v0::Response> ActivityRecord::remove(const std::string& account_id, const v0::DeleteActivity& ask) {
    if (auto made = table(); !made) return base::failed(made);
    // The flag wins over any listed ids. Without it, an empty list or an unknown id deletes
    // nothing and still answers ok.
    if (ask.all) {
        if (auto gone = db_.execute("DELETE FROM activity WHERE account_id = ?1", account_id); !gone)
            return base::failed(gone);
        return ok();
    }
    for (const auto& id : ask.activity_ids) {
        auto gone = db_.execute("DELETE FROM activity WHERE account_id = ?1 AND activity_id = ?2", account_id, id);
        if (!gone) return base::failed(gone);
    }
    return ok();
}

}  // namespace morva::standin
