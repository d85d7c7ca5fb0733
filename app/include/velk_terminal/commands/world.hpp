#pragma once
// A question put to the open web through the account: only the question
// goes, after the team's rules had their say on it, and the answer comes
// back as links (never copies of pages) and, for a coin, its market value.
//
// Only http and https addresses reach the page, the quotes' as well as the
// links': the page may call every command, so a "javascript:" or "file:"
// address from outside is dropped (a quote keeps its value, without a url).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "morva/v0/world.morva.hpp"
#include "velk_terminal/commands/team/in_force.hpp"
#include "velk_terminal/core/router.hpp"

namespace velk_terminal::commands::world {

namespace v0 = morva::proto::v0;

struct WorldLink {
    std::string url, title, snippet, site, kind, published;
    nlohmann::ordered_json to_json() const;
};

struct WorldQuote {
    std::string symbol, price, currency, as_of, source, url;
    nlohmann::ordered_json to_json() const;
};

struct World {
    std::vector<WorldLink> links;
    std::string as_of;
    std::string reading;
    std::vector<WorldQuote> quotes;
    nlohmann::ordered_json to_json() const;
};

// "https://" or "http://", byte for byte in lower case.
bool web_address(std::string_view url);
// The question as it may leave: masked by the gate when a team file is in force.
std::string world_question(std::string_view question, const std::optional<team::TeamFile>& file);
World world_of(const v0::WorldResults& answer);

struct Services {
    team::HeldLink held;
    std::function<std::optional<team::TeamFile>()> in_force;
};

// world_search {"q"}.
base::Result<void> register_world_commands(router::Router& router, Services services);

}  // namespace velk_terminal::commands::world
