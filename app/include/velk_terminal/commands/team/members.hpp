#pragma once
// The team's people on the account service, for the team view: who is on
// the team (team_members), what every member's computer sent to outside
// models in the last 30 days (team_receipts_all), taking a member off and
// letting a taken-off address back (team_remove, team_let_back), the
// addresses taken off (team_taken_off), and team_unread, the team's sources
// this computer does not reach yet. The service alone decides who may do
// what; its FORBIDDEN becomes the word the page matches. Arguments go to the
// service exactly as the page passes them.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "morva/v0/work.morva.hpp"
#include "velk_terminal/commands/team/in_force.hpp"
#include "velk_terminal/core/router.hpp"

namespace velk_terminal::commands::team {

inline constexpr std::string_view no_team_text = "work:none";
// What team_receipts_all asks for: the last 30 days.
inline constexpr std::int64_t receipts_window_ms = 2'592'000'000;

struct Member {
    std::string account_id;
    std::string email;
    std::string name;  // the display name without white space around it; may be empty
    bool me = false;   // the caller's own row
    bool admin = false;

    // The five keys in field order.
    nlohmann::ordered_json to_json() const;
    friend bool operator==(const Member&, const Member&) = default;
};

// The service's members with the caller (byte-equal `principal_id`) last and
// the others by name, or e-mail where the name is empty, each under the full
// lower-case mapping and compared as UTF-8 bytes; equal keys keep the
// service's order.
std::vector<Member> members_of(const morva::proto::v0::TeamMembers& team, std::string_view principal_id);

// One {"email", "at_ms", "model", "left", "went", "masked", "held_kinds",
// "held_secrets"} per receipt, in the service's order; a row without its
// receipt is left out, and no row names its account.
nlohmann::ordered_json receipts_of(const morva::proto::v0::TeamReceipts& receipts);

// Where team_receipts_all's window starts for the clock reading `now_ms`.
std::int64_t since_ms(std::int64_t now_ms);

struct PeopleServices {
    HeldLink held;
    std::function<std::int64_t()> now_ms;
};

// Installs team_members, team_remove, team_receipts_all, team_taken_off,
// team_let_back and team_unread.
base::Result<void> register_people_commands(router::Router& router, PeopleServices services);

}  // namespace velk_terminal::commands::team
