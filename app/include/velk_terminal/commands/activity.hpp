#pragma once
// The account's activity record as the history view shows and edits it: the
// searches and readings of every device of the account, newest first, each
// with the name of the device it came from, and their deletion. A deletion
// the account accepted is recorded here as told, and the box choices it names
// go from this device too.

#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "morva/v0/account.morva.hpp"
#include "morva/v0/account_data.morva.hpp"
#include "velk_terminal/commands/team/in_force.hpp"
#include "velk_terminal/core/router.hpp"

namespace velk_terminal::commands::activity {

// One row of activity_list: the account's item with its device named.
struct Done {
    std::string activity_id;
    std::string kind;
    std::string text;
    std::string subject;
    std::string url;
    std::int64_t at_ms = 0;
    std::string from;
    static Done of(const morva::proto::v0::Activity& item, const std::vector<morva::proto::v0::Device>& devices);
    nlohmann::ordered_json to_json() const;
};

struct Services {
    team::HeldLink held;
    std::function<base::Result<base::sqlite::Connection>()> open_app_db;
};

// activity_list and activity_delete.
base::Result<void> register_activity_commands(router::Router& router, Services services);

}  // namespace velk_terminal::commands::activity
