#pragma once
// What the account keeps about the person and this machine only shows and
// edits: the history of asks and the profile lines, over the live account
// link. Nothing of it is stored here.
//
// Every command asks once and matches the answer: the expected kind is the
// result; an error status gives its message; any other kind "unexpected
// answer: " and the answer written out.
//
// Also here: `device_name`, the word a device id is shown as.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "morva/v0/account.morva.hpp"
#include "morva/v0/account_data.morva.hpp"
#include "morva/v0/request.morva.hpp"
#include "morva/v0/response.morva.hpp"
#include "velk_terminal/commands/team/in_force.hpp"
#include "velk_terminal/core/router.hpp"

namespace velk_terminal::commands::history {

namespace v0 = morva::proto::v0;

inline constexpr std::uint32_t default_history = 50;

struct Asked {
    std::string ask_id;
    std::int64_t at_ms = 0;
    std::string writer;
    std::string model;
    std::string question;
    std::string answer;
    std::string status;
    std::vector<std::string> facts;  // names only
    static Asked of(const v0::HistoryItem& item);
    nlohmann::ordered_json to_json() const;
};

struct Line {
    std::string line_id;
    std::string kind;
    std::string text;
    std::string from;
    std::string rests_on;
    std::uint64_t asks = 0;
    std::int64_t at_ms = 0;
    nlohmann::ordered_json to_json() const;
};

struct Known {
    std::vector<Line> lines;
    bool building = false;
    nlohmann::ordered_json to_json() const;
};

// "here" for the device that asks, its trimmed name for another listed
// device with one, else "device".
std::string device_name(std::string_view device_id, const std::vector<v0::Device>& devices);
// The line's source named: "velk" and "activity" as they are, a device id by device_name.
Line line_of(const v0::ProfileLine& line, const std::vector<v0::Device>& devices);

// Sends one request over the live link; a refusal is its status's message.
std::expected<v0::Response::Kind, std::string> request(const team::HeldLink& held, v0::Request::Kind kind);
// "unexpected answer: " and the answer written out.
std::unexpected<std::string> unexpected_answer(const v0::Response::Kind& answer);

struct Services {
    team::HeldLink held;
    std::function<bool()> signed_in;
    // This machine's activity sent to the account, one cycle in the
    // language given: how many records went. The default sends nothing.
    std::function<std::expected<std::uint64_t, std::string>(std::string_view lang)> send_activity =
        [](std::string_view) -> std::expected<std::uint64_t, std::string> { return 0; };
};

// velk_history, velk_history_delete, profile_lines, profile_forget, profile_send.
base::Result<void> register_history_commands(router::Router& router, Services services);

}  // namespace velk_terminal::commands::history
