#pragma once
// What the asking benchmarks leave out of an answer: no local model server,
// and the team gate with no team file in force, so only the answerer under
// measurement answers and everything goes on as it is.

#include <optional>
#include <string>
#include <vector>

#include "velk_terminal/commands/ask/answer.hpp"

namespace velk_bench {

inline velk_terminal::commands::ask::LocalModels no_local_models() {
    namespace ask = velk_terminal::commands::ask;
    return {.names = [] { return std::vector<std::string>{}; },
            .all_names = [] { return std::vector<std::string>{}; },
            .generate = [](const std::string&, const std::string&, const std::function<bool(std::string_view, bool)>&,
                           std::stop_token) -> std::optional<ask::NotBegun> { return std::nullopt; }};
}

inline velk_terminal::commands::ask::GateForAnswer no_team_file() {
    namespace ask = velk_terminal::commands::ask;
    return [](std::string_view question, const std::vector<ask::Fact>& facts, std::string_view label, bool local,
              std::int64_t now_ms) -> std::expected<ask::MayGo, std::string> {
        auto gated = velk_terminal::commands::team::gated(std::nullopt, question, facts, label, local,
                                                          [](std::string_view) { return std::vector<std::string>{}; },
                                                          now_ms);
        if (!gated) return std::unexpected(std::move(gated.error()));
        return ask::MayGo{std::move(gated->question), std::move(gated->facts)};
    };
}

}  // namespace velk_bench
