#pragma once
// The person's thoughts (what they send to the account's own chat) kept on
// this machine per account, so they are found without the live link. The
// copy is one value among the account's kept values in velk.db, under
// "thoughts:held"; it is rebuilt from the whole chat at most once a day and
// otherwise brought up to date from its newest thought on.
//
// A thought holding a secret is never kept at all: it could never be found,
// and a secret is not written to a database in the clear.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "velk_terminal/commands/today.hpp"
#include "velk_terminal/core/router.hpp"

namespace velk_terminal::commands::thoughts {

inline constexpr std::string_view held_key = "thoughts:held";
inline constexpr std::size_t most_found = 20;
inline constexpr std::int64_t whole_after_ms = 86'400'000;

struct Thought {
    std::uint64_t seq = 0;
    std::int64_t at_ms = 0;
    std::string text;  // as sent
    bool operator==(const Thought&) const = default;
};

struct Held {
    std::vector<Thought> thoughts;  // highest seq first, one per seq
    std::int64_t whole_at_ms = 0;
    nlohmann::ordered_json to_json() const;
    // None unless both keys are there with their types, and every thought's too.
    static std::optional<Held> from_json(const nlohmann::json& value);
};

// Lower-cased, cut at white space and the 23 separators, empty pieces dropped.
std::vector<std::string> terms(std::string_view text);
// The lines applied over the current thoughts (none when whole): a notice or
// a blank line takes its seq out, any other line puts its text in.
std::vector<Thought> merged(const std::vector<Thought>& current, const std::vector<today::Said>& lines, bool whole);
// The thoughts holding every term, highest seq first, at most 20, as rows.
std::vector<today::Row> thoughts_about(const std::vector<Thought>& thoughts, std::string_view question);

struct Services {
    today::OpenDb open_app_db;
    // The own chat's lines from the seq `reach_back` names for the account.
    using ReachBack = std::function<std::uint64_t(std::string_view account)>;
    std::function<std::expected<today::Channel, std::string>(const ReachBack& reach_back)> own;
    // The signed-in account's id; none when signed out; an error when the
    // kept session cannot be read.
    std::function<std::expected<std::optional<std::string>, std::string>()> account;
    std::function<std::int64_t()> now_ms;
};

// The own chat behind the live link, through the home feed's reader.
std::function<std::expected<today::Channel, std::string>(const Services::ReachBack&)> own_chat_of(team::HeldLink held);

// The kept copy of the account's thoughts; none when missing or malformed.
std::optional<Held> kept(const Services& services, std::string_view account);

// thoughts_keep, thoughts_found {"query"}.
base::Result<void> register_thought_commands(router::Router& router, Services services);

}  // namespace velk_terminal::commands::thoughts
