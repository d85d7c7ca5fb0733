#pragma once
// The team file in force on this machine and what it rules before anything
// leaves: its never-read places handed to the scanner, every outbound
// question's facts taken through the question gate, a receipt of what went
// kept here (newest first, at most 200) and its counts told to the team.
//
// The per-machine team values live in velk.db's kept store under the
// account "this-mac": "team:file" (the file in force, or null), "team:receipts",
// "team:off", "team:access-ended" and "team:work-email". A failed write is
// logged and the state in memory changes all the same, so the machine acts
// as if it were kept until the next start. Failed reads read as absent.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "base/sqlite.hpp"
#include "korvex/ask/facts.hpp"
#include "korvex/discover/team_file.hpp"
#include "korvex/gate/gate.hpp"
#include "korvex/scanner/shares.hpp"
#include "morva/v0/work.morva.hpp"
#include "velk_terminal/core/router.hpp"
#include "velk_terminal/velk_chat/account_link/live.hpp"

namespace velk_terminal::commands::team {

using korvex::discover::team::TeamFile;

inline constexpr const char* log_target = "velk_terminal::team";

inline constexpr std::string_view file_key = "team:file";
inline constexpr std::string_view receipts_key = "team:receipts";
inline constexpr std::string_view off_key = "team:off";
inline constexpr std::string_view access_ended_key = "team:access-ended";
inline constexpr std::string_view work_email_key = "team:work-email";
inline constexpr std::size_t kept_receipts = 200;

// What the team side reads and writes; the application's own by default.
struct Places {
    std::function<base::Result<base::sqlite::Connection>()> open_app_db;
    // The engine database; the team drives are copied beside it.
    std::function<std::filesystem::path()> korvex_db_path;
    std::function<std::vector<korvex::scanner::shares::MountedShare>()> mounted_shares;

    static Places of_this_process();
};

// One fact of a question on its way out, as the asking command found it.
using Fact = korvex::ask::Fact;

struct Gated {
    std::string question;                      // to send
    std::vector<Fact> facts;                   // those that may go, in the order given
    std::optional<korvex::gate::Receipt> receipt;  // none without a team file
};

// The kinds recorded for a catalogued path; empty when unknown.
using KindsLookup = std::function<std::vector<std::string>(std::string_view path)>;

// Takes a question through the gate of `file`, under the scanner's current
// never-read places. Without a file everything passes unchanged and no
// receipt is made. A held line keeps every fact of its path back; for a
// model outside this machine the facts that go have their name, snippet and
// shown place masked as the gate masks. The only error is the gate's
// refusal of a model the team does not allow.
std::expected<Gated, std::string> gated(const std::optional<TeamFile>& file, std::string_view question,
                                        const std::vector<Fact>& facts, std::string_view model, bool local,
                                        const KindsLookup& kinds_of, std::int64_t at_ms);

// The counts the team is told; never the question, a fact or a place.
morva::proto::v0::TeamReceipt team_receipt(const korvex::gate::Receipt& receipt);

// The kinds of the file at `path` in the engine database, opened read-only
// for this one call.
std::vector<std::string> kinds_at(const std::filesystem::path& korvex_db, std::string_view path);

// The team side of this machine. One per process in the application
// (`here()`); tests make their own over their own databases.
class Team {
public:
    explicit Team(Places places);

    // The application's, over its own databases.
    static Team& here();

    // The file in force; the first call reads the kept copy and applies its
    // never-read places, once.
    std::optional<TeamFile> in_force();
    // Keeps the file (null for none), applies its never-read places, then
    // puts it in force.
    void set_in_force(std::optional<TeamFile> file);
    // Off the team: the file goes out of force and the team-drive copies are
    // held. Back on: the copies are read again. No change, no write.
    void set_off_team(bool off);
    // The scanner's never-read places and addresses, rewritten whole from
    // `file` and from whether this machine is off the team or lost its
    // work access (then the team-drive copies are held too).
    void apply_never_read(const std::optional<TeamFile>& file);

    // Adds the receipt at the front of the kept list, cut at 200; an
    // unreadable old list starts over. One keeper at a time.
    void keep_receipt(korvex::gate::Receipt receipt);
    // Newest first; empty when none or unreadable.
    std::vector<korvex::gate::Receipt> receipts();

    // Kept values of this machine; absent when unreadable or of another type.
    std::optional<bool> kept_flag(std::string_view key);
    std::optional<std::string> kept_text(std::string_view key);
    void keep(std::string_view key, const nlohmann::json& value);

    // <korvex.db folder>/team-drives
    std::filesystem::path mirror_base() const;

private:
    std::optional<nlohmann::json> kept(std::string_view key);

    Places places_;
    std::mutex in_force_lock_;
    std::optional<std::optional<TeamFile>> in_force_;  // outer: loaded yet
    std::mutex receipts_lock_;
};

// The live account link, or why there is none.
using HeldLink = std::function<std::expected<std::shared_ptr<velk_terminal::velk_chat::account_link::live::Held>, std::string>()>;

// Tells the team the receipt's counts in the background and returns at
// once; no link, no report, and a failed report is only logged.
void tell_team(base::TaskPool& runtime, const HeldLink& held, const korvex::gate::Receipt& receipt);

// team_receipts: the kept receipts, newest first.
base::Result<void> register_receipt_commands(router::Router& router, Team& team);

}  // namespace velk_terminal::commands::team
