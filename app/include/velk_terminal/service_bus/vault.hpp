#pragma once
// The vault routes (match, fill, save), mounted under /v1/vault on the bus and
// on the vault socket. They never wait for the person: a locked vault answers
// 423 and a stale proof 428 at once, and the window is nudged to ask.
//
// Fill hands over a password only for a login that fits the page asking
// (https, or http on this machine): the page's url is required.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "drusk/entries.hpp"
#include "velk_terminal/service_bus/bus.hpp"

namespace velk_terminal::service_bus::vault {

Router routes(const BusState& state);

Response match_handler(const BusState& state, const nlohmann::json& body);
Response fill_handler(const BusState& state, const nlohmann::json& body);
Response save_handler(const BusState& state, const nlohmann::json& body);

// The URL's host for log lines, or "(no host)".
std::string site_for_log(std::string_view url);

// Hands the nudge to the window's nudge thread; never waits, never fails.
void nudge(const BusState& state, Nudge request);

// At most one unlock or step-up request acted on per 20 seconds.
using Instant = std::chrono::steady_clock::time_point;
bool nudge_due(std::optional<Instant>& last, Instant now);

// {"id","name","username","urls","kind"} per match, in order.
nlohmann::ordered_json to_match_dtos(const std::vector<drusk::entries::OriginMatch>& matches);

}  // namespace velk_terminal::service_bus::vault
