/*
 * Holds the team file in force for this computer and puts a question and its facts through the
 * gate under it before they go to a model. Team::set_in_force stores a file, turns it into the
 * process's never-read places and caches it; Team::in_force reads it back on first use. gated
 * judges by the file and those places, and its receipt can be stored by Team::keep_receipt and
 * summed up for the service by tell_team.
 */
#include "velk_terminal/commands/team/in_force.hpp"

#include <algorithm>
#include <set>

#include "base/device_words.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "korvex/connectors/mirror.hpp"
#include "korvex/db/database.hpp"
#include "korvex/db/file_store.hpp"
#include "korvex/discover/team_places.hpp"
#include "korvex/kinds/asked.hpp"
#include "korvex/scanner/never_read.hpp"
#include "velk_terminal/core/db.hpp"
#include "velk_terminal/velk_chat/account_link/kept.hpp"

namespace velk_terminal::commands::team {
namespace {

namespace fs = std::filesystem;
namespace gate = korvex::gate;
namespace kept_store = velk_terminal::velk_chat::account_link::kept;
namespace never_read = korvex::scanner::never_read;

constexpr std::string_view this_machine = kept_store::this_machine;

void log_not_kept(std::string_view key, std::string_view why) {
    base::log::warn(log_target, "[team] {} not kept: {}", key, why);
}

bool held(const gate::Verdict& verdict) { return std::holds_alternative<gate::Held>(verdict); }


}  // namespace

Places Places::of_this_process() {
    return Places{.open_app_db = [] { return db::open_app_db(); },
                  .korvex_db_path = [] { return korvex::db::get_db_path(); },
                  .mounted_shares = [] { return korvex::scanner::shares::mounted_addresses(); }};
}

// With no team file everything passes unchanged and there is no receipt. An error from the gate
// comes back in place of anything to send.
std::expected<Gated, std::string> gated(const std::optional<TeamFile>& file, std::string_view question,
                                        const std::vector<Fact>& facts, std::string_view model, bool local,
                                        const KindsLookup& kinds_of, std::int64_t at_ms) {
    if (!file) return Gated{.question = std::string(question), .facts = facts, .receipt = std::nullopt};
    std::vector<gate::Fact> judged;
    judged.reserve(facts.size());
    for (const auto& fact : facts) {
        judged.push_back(gate::Fact{.path = fact.path,
                                    .text = fact.name + "\n" + fact.snippet,
                                    .kinds = kinds_of(fact.path),
                                    .source = fact.shown});
    }
    auto policy = gate::Policy::of_team(*file);
    policy.never_read = never_read::places();
    auto passed = gate::pass(question, judged, model, local, policy, at_ms);
    if (!passed) return std::unexpected(std::move(passed.error()));
    // Holding goes by path: if two facts share a path and one of them is held, both are dropped.
    std::set<std::string> held_paths;
    for (const auto& line : passed->receipt.lines)
        if (held(line.verdict)) held_paths.insert(line.fact);
    Gated out{.question = std::move(passed->question), .facts = {}, .receipt = std::move(passed->receipt)};
    for (const auto& fact : facts) {
        if (held_paths.contains(fact.path)) continue;
        // What leaves is at least as masked as what the gate judged.
        Fact going = fact;
        // A local model gets the facts unmasked. Otherwise each text is masked here, because the
        // loop copies from the caller's originals.
        if (!local) {
            going.name = gate::masked_text(fact.name);
            going.shown = gate::masked_text(fact.shown);
            going.snippet = gate::masked_text(fact.snippet);
        }
        out.facts.push_back(std::move(going));
    }
    return out;
}

// Turns verdicts into counts. A masked fact also went, so one sent, one masked and one held for
// its kind give went 2, masked 1 and one entry in held_kinds. Two facts held for the same kind
// list it twice.
morva::proto::v0::TeamReceipt team_receipt(const gate::Receipt& receipt) {
    morva::proto::v0::TeamReceipt told{.at_ms = receipt.at_ms, .model = receipt.model, .left = receipt.left};
    for (const auto& line : receipt.lines) {
        if (std::holds_alternative<gate::Sent>(line.verdict)) ++told.went;
        if (std::holds_alternative<gate::Masked>(line.verdict)) {
            ++told.went;
            ++told.masked;
        }
        if (const auto* hold = std::get_if<gate::Held>(&line.verdict)) {
            if (const auto* kind = std::get_if<gate::KindHold>(&hold->why)) told.held_kinds.push_back(kind->kind);
            if (std::holds_alternative<gate::NeverReadHold>(hold->why)) told.held_kinds.emplace_back("never_read");
            if (std::holds_alternative<gate::SecretHold>(hold->why)) ++told.held_secrets;
        }
    }
    return told;
}

std::vector<std::string> kinds_at(const fs::path& korvex_db, std::string_view path) {
    auto connection = korvex::db::open_sync_ro(korvex_db);
    if (!connection) return {};
    auto kinds = korvex::kinds::kinds_at(*connection, path);
    return kinds ? std::move(*kinds) : std::vector<std::string>{};
}

Team::Team(Places places) : places_(std::move(places)) {}

Team& Team::here() {
    static Team team(Places::of_this_process());
    return team;
}

// A database that does not open and a value that is not there look the same to the caller.
std::optional<nlohmann::json> Team::kept(std::string_view key) {
    auto connection = places_.open_app_db();
    if (!connection) return std::nullopt;
    auto value = kept_store::get(*connection, this_machine, key);
    if (!value) return std::nullopt;
    return std::move(*value);
}

std::optional<bool> Team::kept_flag(std::string_view key) {
    const auto value = kept(key);
    if (!value || !value->is_boolean()) return std::nullopt;
    return value->get<bool>();
}

std::optional<std::string> Team::kept_text(std::string_view key) {
    const auto value = kept(key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

// A failed write is logged but not returned, so callers carry on with the new state in memory.
void Team::keep(std::string_view key, const nlohmann::json& value) {
    auto connection = places_.open_app_db();
    if (!connection) return log_not_kept(key, connection.error().message);
    if (auto put = kept_store::put(*connection, this_machine, key, value, base::unix_millis()); !put)
        log_not_kept(key, put.error());
}

fs::path Team::mirror_base() const {
    const fs::path db = places_.korvex_db_path();
    return (db.has_parent_path() ? db.parent_path() : db) / "team-drives";
}

// The cache has two levels: outer empty means not read yet, inner empty means read and no file.
// The lock is held through the first read, so callers arriving together share it. apply_never_read
// runs under that lock and must not come to call in_force or set_in_force.
std::optional<TeamFile> Team::in_force() {
    const std::lock_guard lock(in_force_lock_);
    if (!in_force_) {
        std::optional<TeamFile> file;
        if (const auto value = kept(file_key); value && !value->is_null()) {
            if (auto read = korvex::discover::team::from_json(*value)) file = std::move(*read);
        }
        apply_never_read(file);
        in_force_ = std::move(file);
    }
    return *in_force_;
}

// The order matters: the new places are applied before the catalogue is walked, because
// forget_unread asks never_read::holds about each path. The cache changes last, under the lock. No
// file is stored as JSON null, which in_force reads back as none.
void Team::set_in_force(std::optional<TeamFile> file) {
    keep(file_key, file ? nlohmann::json(korvex::discover::team::to_json(*file)) : nlohmann::json());
    apply_never_read(file);
    // What was catalogued before the file came may now lie in a place it holds.
    if (auto connection = korvex::db::open_sync(places_.korvex_db_path())) {
        auto forgotten = korvex::db::file_store::FileStore(*connection).forget_unread(
            [](const fs::path& path) { return never_read::holds(path); });
        if (forgotten && *forgotten > 0)
            base::log::info(log_target, "[team] forgot {} files the team keeps out", *forgotten);
    }
    const std::lock_guard lock(in_force_lock_);
    in_force_ = std::move(file);
}

void Team::set_off_team(bool off) {
    if (kept_flag(off_key).value_or(false) == off) return;
    // The flag must be kept before the places are worked out, because apply_never_read reads it
    // back to decide whether the copied drives are held.
    keep(off_key, off);
    base::log::info(log_target, "[team] {}",
                    off ? "off the team: its file out of force, its copied drives held"
                        : "on the team: its copied drives are read");
    if (off) {
        set_in_force(std::nullopt);
    } else {
        // Going off cleared the file, so coming back brings none with it; a later refresh or map
        // has to supply one.
        apply_never_read(in_force());
    }
}

// Builds the complete list afresh on each call: the file's places as the current mounts show them,
// their counterparts in the copied drives, and the whole copy folder when off the team or when
// access has ended.
void Team::apply_never_read(const std::optional<TeamFile>& file) {
    const fs::path base = mirror_base();
    std::vector<fs::path> places;
    std::vector<std::string> addresses;
    if (file) {
        places = korvex::discover::team::never_read_places(*file, places_.mounted_shares());
        const auto in_copies = korvex::connectors::never_read_in_mirrors(file->never_read, file->domains, base);
        places.insert(places.end(), in_copies.begin(), in_copies.end());
        std::ranges::copy_if(file->never_read, std::back_inserter(addresses),
                             [](const std::string& entry) { return entry.find("://") != std::string::npos; });
    }
    if (kept_flag(off_key).value_or(false) || kept_flag(access_ended_key).value_or(false)) places.push_back(base);
    if (!places.empty())
        base::log::info(log_target, "[team] {} places never read on {}", places.size(),
                        base::device_words::this_device);
    never_read::set(std::move(places));
    never_read::set_addresses(addresses);
}

// Reading, inserting and writing back are one step under the lock; without it two receipts kept at
// once could overwrite each other. The newest is in front, so cutting the tail drops the oldest. A
// stored list that does not parse counts as empty.
void Team::keep_receipt(gate::Receipt receipt) {
    const std::lock_guard lock(receipts_lock_);
    std::vector<gate::Receipt> receipts;
    if (const auto value = kept(receipts_key)) {
        if (auto read = gate::receipts_from_json(*value)) receipts = std::move(*read);
    }
    receipts.insert(receipts.begin(), std::move(receipt));
    if (receipts.size() > kept_receipts) receipts.resize(kept_receipts);
    nlohmann::json list = nlohmann::json::array();
    for (const auto& kept_receipt : receipts) list.push_back(nlohmann::json(gate::to_json(kept_receipt)));
    keep(receipts_key, list);
}

std::vector<gate::Receipt> Team::receipts() {
    const auto value = kept(receipts_key);
    if (!value) return {};
    auto read = gate::receipts_from_json(*value);
    return read ? std::move(*read) : std::vector<gate::Receipt>{};
}

// The receipt is converted before the task starts, so the caller's object may be gone when it
// runs. Without a link the task ends quietly, and a failed request is logged and not tried again.
void tell_team(base::TaskPool& runtime, const HeldLink& held, const gate::Receipt& receipt) {
    runtime.spawn([held, told = team_receipt(receipt)]() mutable {
        auto link = held();
        if (!link || !*link) return;
        morva::proto::v0::Request::Kind report;
        report.set_report_team_receipt(
            morva::proto::v0::ReportTeamReceipt{.receipt = std::move(told), .client_msg_id = base::uuid_v4()});
        if (auto answered = (*link)->client->request(std::move(report)); !answered)
            base::log::debug(log_target, "[team] the receipt was not told: {}", answered.error().debug());
    });
}

// The handler holds team by reference, so team must outlive the router's use of it.
base::Result<void> register_receipt_commands(router::Router& router, Team& team) {
    return router.handle("team_receipts", [&team](const router::Args&) -> router::Answer {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const auto& receipt : team.receipts()) list.push_back(gate::to_json(receipt));
        return list;
    });
}

}  // namespace velk_terminal::commands::team
