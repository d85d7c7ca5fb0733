#pragma once
// Who may answer a question, in one vocabulary of answerer ids shared with
// the interface: "velk" for the account service's model, "endpoint:" and an
// added server's id, or a local model's name. The interface lists them
// (`ask_choices`), measures one (`model_ping`) and sends the chosen id back
// unchanged with each question; `pick` decides who answers.
//
// A requested answerer that is not there falls back to one on this machine,
// never to the account or a server elsewhere: a question the person meant
// for their own machine must not leave it because a choice went stale.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "velk_terminal/commands/socket/endpoints.hpp"
#include "velk_terminal/commands/team/in_force.hpp"
#include "velk_terminal/core/router.hpp"
#include "velk_terminal/velk_chat/account_link/session.hpp"

namespace velk_terminal::commands::socket {

inline constexpr std::string_view account_id = "velk";
inline constexpr std::string_view endpoint_prefix = "endpoint:";

// One answerer as shown: where it answers is "" on this machine; `chosen`
// marks the one `pick` would have answer.
struct Choice {
    std::string id;
    std::string label;
    std::string at;
    bool chosen = false;
    nlohmann::ordered_json to_json() const;  // {"id", "label", "at", "chosen"}
    bool operator==(const Choice&) const = default;
};

// How an answerer answered a probe: `why` is "" when ok, `ms` 0 when not.
struct Signal {
    bool ok = false;
    std::uint64_t ms = 0;
    std::string why;
    nlohmann::ordered_json to_json() const;  // {"ok", "ms", "why"}
    bool operator==(const Signal&) const = default;
};

// The answerer picked for a question.
struct Pick {
    enum class Who { account, local, endpoint };
    Who who = Who::account;
    std::string local_model;  // for a local model
    Endpoint endpoint{};      // for an added server
    bool operator==(const Pick&) const = default;
};

// What a probe of the account's model says while its service's last word was
// that no model answers there.
inline constexpr std::string_view not_answering_text = "The model is not answering now.";

// The account service's last word on its model: a refusal for having none
// holds until the time it said to ask again, and an accepted question ends it.
// The probe cannot ask the service itself without asking a question, so it
// goes by this.
class AccountModelWord {
public:
    using Clock = std::chrono::steady_clock;
    void refused_until(Clock::time_point until);
    void answered();
    bool refusing(Clock::time_point now) const;

private:
    mutable std::mutex lock_;
    std::optional<Clock::time_point> until_;
};

AccountModelWord& account_model_word();

// The first model name that is the requested one (trimmed, exact), else the
// first whose ASCII lower case holds no "embed"; none when there is none.
std::optional<std::string> pick_model(const std::vector<std::string>& names,
                                      const std::optional<std::string>& requested);

// Whether a chat session is kept; one that cannot be read is none.
bool signed_in(velk_terminal::velk_chat::account_link::session::SecretStore& store);

// The account first when signed in, then the local models, then the added servers.
std::vector<Choice> choices(std::vector<std::string> local_names, const std::vector<Endpoint>& servers,
                            bool signed_in);

std::optional<Pick> pick(const std::vector<std::string>& local_names, const std::vector<Endpoint>& servers,
                         const std::optional<std::string>& requested, bool signed_in);

// The answerer id of a pick, as the choices name it.
std::string id_of(const Pick& picked);

struct ChoiceServices {
    // The local model server's model names; empty when it does not answer.
    std::function<std::vector<std::string>()> local_names;
    // The local model server's chat-completions base ("http://127.0.0.1:11434/v1").
    std::string local_base;
    OpenDb open_db;
    std::function<bool()> signed_in;
    team::HeldLink held;
    std::shared_ptr<SharedVault> vault;
    Reach reach{};
};

// ask_choices ({"model": the stored choice, may be absent}: the choices, the
// one that answers a question asked with that model marked) and model_ping.
base::Result<void> register_choice_commands(router::Router& router, ChoiceServices services);

}  // namespace velk_terminal::commands::socket
