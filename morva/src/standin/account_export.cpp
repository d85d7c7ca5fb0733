/*
 * Serves an account's data as JSON, one section and one page at a time. An ask without a section
 * gets the section names; otherwise answer has one loader gather all rows of the section, then
 * cuts out the page that starts at `after`. The client repeats the ask with the returned `next`
 * until that is empty. Each loader returns rows or passes on the store's failure, and the row
 * objects keep their keys in the order written here.
 */
#include "morva/standin/account_export.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "morva/proto/wire.hpp"
#include "morva/standin/chat_side.hpp"

namespace morva::standin {

namespace v0 = proto::v0;
using base::Result;
using Code = v0::Status::Code;
using Rows = std::vector<nlohmann::ordered_json>;

namespace {

// The names and order sent to the client. Each needs a matching branch in answer, or a client
// asking for a listed section is told it does not exist.
constexpr std::string_view sections[] = {"profile", "devices", "contacts", "history", "profile_lines", "activity"};

Result<Rows> profile(Store& store, const std::string& account_id) {
    auto account = store.account(account_id);
    if (!account) return base::failed(account);
    // A missing account is not a failure: it gives no rows, and the page is an empty array.
    if (!*account) return Rows{};
    return Rows{{{"account_id", (*account)->id},
                 {"phone", (*account)->phone},
                 {"display_name", (*account)->display_name},
                 {"two_step", !(*account)->two_step.empty()}}};
}

// The kind goes out as its enum name, or as an empty string if the enum does not list the number.
Result<Rows> devices(Store& store, const std::string& account_id) {
    auto listed = store.devices(account_id);
    if (!listed) return base::failed(listed);
    Rows rows;
    for (const auto& device : *listed)
        rows.push_back(
            {{"device_id", device.device_id},
             {"name", device.name},
             {"platform", device.platform},
             {"kind", std::string(proto::wire::enum_name(v0::DeviceKind_enum, static_cast<std::int32_t>(device.kind)))},
             {"signed_in_at_ms", device.signed_in_at_ms},
             {"last_seen_at_ms", device.last_seen_at_ms}});
    return rows;
}

Result<Rows> contacts(Store& store, const std::string& account_id) {
    Rows rows;
    std::string cursor;
    do {
        auto page = store.contacts(account_id, cursor, 1'000);
        if (!page) return base::failed(page);
        // A page without a value ends the walk but keeps the rows gathered so far. Otherwise an
        // empty cursor marks the last page.
        if (!*page) break;
        for (const auto& contact : (*page)->items)
            rows.push_back({{"account_id", contact.account_id},
                            {"display_name", contact.display_name},
                            {"remark", contact.remark},
                            {"added_at_ms", contact.added_at_ms},
                            {"starred", contact.starred},
                            {"tags", contact.tags}});
        cursor = (*page)->cursor;
    } while (!cursor.empty());
    return rows;
}

Result<Rows> history(Store& store, const std::string& account_id) {
    // Passes the largest 32-bit value as the final argument instead of a page size, so there is
    // one call and no loop as in contacts.
    auto asks = store.ask_history(account_id, 0, std::numeric_limits<std::uint32_t>::max());
    if (!asks) return base::failed(asks);
    Rows rows;
    for (const auto& ask : *asks) {
        auto facts = nlohmann::ordered_json::array();
        for (const auto& fact : ask.facts)
            facts.push_back({{"name", fact.name}, {"shown", fact.shown}, {"words", fact.words}, {"why", fact.why}});
        rows.push_back({{"ask_id", ask.ask_id},
                        {"at_ms", ask.at_ms},
                        {"writer", ask.writer},
                        {"model", ask.model},
                        {"question", ask.question},
                        {"facts", std::move(facts)},
                        {"answer", ask.answer},
                        {"status", ask.status},
                        {"device_id", ask.device_id}});
    }
    return rows;
}

Result<Rows> profile_lines(Store& store, const std::string& account_id) {
    auto lines = store.profile_lines(account_id);
    if (!lines) return base::failed(lines);
    Rows rows;
    for (const auto& line : *lines)
        rows.push_back({{"line_id", line.line_id},
                        {"kind", line.kind},
                        {"text", line.text},
                        {"source", line.source},
                        {"at_ms", line.at_ms}});
    return rows;
}

Result<Rows> activity(ActivityRecord& record, const std::string& account_id) {
    Rows rows;
    v0::ListActivity ask{.limit = 500};
    for (;;) {
        auto page = record.list(account_id, ask);
        if (!page) return base::failed(page);
        // `listed` points into `page`, which lives for one turn of the loop, so the position for
        // the next ask is copied out below. It is null when the response holds another kind.
        const auto* listed = page->kind.activities();
        // Only an empty page ends the loop; a short one does not, so the last rows are followed by
        // one more call.
        if (listed == nullptr || listed->items.empty()) break;
        for (const auto& item : listed->items)
            rows.push_back({{"activity_id", item.activity_id},
                            {"kind", item.kind},
                            {"text", item.text},
                            {"subject", item.subject},
                            {"url", item.url},
                            {"at_ms", item.at_ms},
                            {"device_id", item.device_id}});
        // The next ask continues from the last item. The id goes along with the time because two
        // items can share a millisecond.
        ask.before_ms = listed->items.back().at_ms;
        ask.before_id = listed->items.back().activity_id;
    }
    return rows;
}

// "" is the first row; anything else must be a decimal position.
std::optional<std::size_t> position_of(const std::string& after) {
    if (after.empty()) return 0;
    std::size_t at = 0;
    const auto [end, error] = std::from_chars(after.data(), after.data() + after.size(), at);
    // The whole text must be used up: "12" is 12, while "12x", "-1" and a number too large for
    // size_t give nullopt.
    if (error != std::errc{} || end != after.data() + after.size()) return std::nullopt;
    return at;
}

}  // namespace

Result<v0::Response> AccountExport::answer(const std::string& account_id, const v0::ExportAccount& ask) {
    v0::Response response;
    if (ask.section.empty()) {
        auto& copy = response.kind.set_account_copy();
        copy.sections.assign(std::begin(sections), std::end(sections));
        return response;
    }
    Result<Rows> rows = Rows{};
    if (ask.section == "profile")
        rows = profile(store_, account_id);
    else if (ask.section == "devices")
        rows = devices(store_, account_id);
    else if (ask.section == "contacts")
        rows = contacts(store_, account_id);
    else if (ask.section == "history")
        rows = history(store_, account_id);
    else if (ask.section == "profile_lines")
        rows = profile_lines(store_, account_id);
    else if (ask.section == "activity")
        rows = activity(activity_, account_id);
    else
        return refusal(Code::CODE_NOT_FOUND, "no such section");
    // The section is chosen and loaded before `after` is looked at, so an unknown section answers
    // CODE_NOT_FOUND whatever the position. Rows are loaded anew for each page, and a position
    // counts them as they stand at that call.
    if (!rows) return base::failed(rows);
    const auto from = position_of(ask.after);
    // Position 0 is allowed even with no rows, so an empty section yields an empty array. Any
    // other position at or past the end is refused.
    if (!from || *from > rows->size() || (*from == rows->size() && *from != 0))
        return refusal(Code::CODE_INVALID, "that is not a page of this section");
    const auto to = std::min(rows->size(), *from + export_page_rows);
    auto page = nlohmann::ordered_json::array();
    // The rows are a local copy that is not read again, so they can be moved out.
    for (auto at = *from; at < to; ++at) page.push_back(std::move((*rows)[at]));
    auto& copy = response.kind.set_account_copy();
    // Compact output. The replace handler puts U+FFFD for invalid UTF-8 in stored text, where the
    // default handler would throw.
    copy.json = page.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    // Set only while rows remain. If a page held 100 rows, 250 rows would give next "100", then
    // "200", then none.
    if (to < rows->size()) copy.next = std::to_string(to);
    return response;
}

}  // namespace morva::standin
