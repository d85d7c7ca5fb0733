#pragma once
// A question in two steps: `ask` finds at most eight numbered facts on this
// machine at once (an exact count first for a counting question), and
// `ask_answer` has the chosen answerer (a model of the local model server, an
// added server, or the account's model) answer from the facts the view
// settled on, streamed as "ask-answer" events under the view's turn id;
// `ask_stop` cuts off whatever still answers under a turn.
//
// Before anything is handed to a model, the team's rules in force judge the
// question and its facts (one call, GateForAnswer); what goes to an answerer
// off this machine is masked besides. Answers written here run on threads
// of their own, one per turn, kept in the registry of running answers; a
// second answer under one turn stops the first.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "velk_terminal/core/app_state.hpp"
#include "velk_terminal/commands/ask/account.hpp"
#include "velk_terminal/commands/ask/facts.hpp"
#include "velk_terminal/commands/files/search.hpp"
#include "velk_terminal/commands/socket/choice.hpp"
#include "velk_terminal/commands/team/in_force.hpp"
#include "velk_terminal/core/router.hpp"

namespace velk_terminal::commands::ask {

inline constexpr std::string_view answer_event = "ask-answer";
inline constexpr std::string_view account_label = "velk";

struct Asked {
    std::vector<Fact> facts;  // at most eight
    std::optional<korvex::ask::Count> counted;
    nlohmann::ordered_json to_json() const;  // {"facts", "counted"}
};

// Who answers: the model, where ("" on this machine), and whether masking
// changed a fact that went outside.
struct Answerer {
    std::string model;
    std::string at;
    bool masked = false;
    nlohmann::ordered_json to_json() const;  // {"model", "at", "masked"}
};

// The facts of a question: its exact count first when it counts, then the
// search's hits, eight in all. Errors are the count's or the search's texts.
std::expected<Asked, std::string> facts_for(std::string_view question,
                                            const korvex::search::service::SearchService* search,
                                            const files::MailTitles& mail, const std::filesystem::path& korvex_db,
                                            const std::filesystem::path& home);

using socket::pick_model;

// What may go on after the team's rules: the question and facts as they may
// leave. A refusal is the text to show.
struct MayGo {
    std::string question;
    std::vector<Fact> facts;
};
using GateForAnswer = std::function<std::expected<MayGo, std::string>(
    std::string_view question, const std::vector<Fact>& facts, std::string_view label, bool on_this_machine,
    std::int64_t now_ms)>;

// The team file in force through the question gate; a receipt is told to
// the team and then kept. Without a file in force everything goes on as it
// is and nothing is kept.
GateForAnswer team_gate(team::Team& team, base::TaskPool& runtime, team::HeldLink held,
                        std::function<std::filesystem::path()> korvex_db_path);

// Why an answer did not begin: the sentence to show, or a request that
// could not be made at all.
struct NotBegun {
    std::string sentence;
    bool request_failed = false;
};

// The local model server as asking uses it.
struct LocalModels {
    // The served model names in order; empty when the server cannot be read.
    std::function<std::vector<std::string>()> names;
    // Every model name, or the readable sentence of the failure.
    std::function<std::expected<std::vector<std::string>, std::string>()> all_names;
    // Streams an answer. `on_piece` gets each response's text and done flag;
    // returning false stops the stream, as does a failure within it. The
    // result says why the stream never began, if it did not.
    std::function<std::optional<NotBegun>(const std::string& model, const std::string& prompt,
                                          const std::function<bool(std::string_view text, bool done)>& on_piece,
                                          std::stop_token stop)>
        generate;

    // The server of VELK_LOCAL_MODEL_SERVER (127.0.0.1:11434 by default).
    static LocalModels of_this_process();
};

// The answers running now, by turn.
class Answers {
public:
    using Emit = std::function<void(const Answering&)>;

    explicit Answers(Emit emit) : emit_(std::move(emit)) {}
    ~Answers();

    // Starts `work` as the answer of `turn`; an earlier one still there is
    // stopped without an event. `work` sends its events through the send
    // it is given, which drops them once the answer is stopped.
    void start(const std::string& turn,
               std::function<void(const std::function<void(const Answering&)>& send, std::stop_token stop)> work);
    // Stops the turn's running answer and tells the view it is done; nothing
    // when none runs.
    void stop(const std::string& turn);
    // Tells the view the turn's answer is done, for an answer that runs elsewhere.
    void send_closing(const std::string& turn);

private:
    struct Running;
    Emit emit_;
    std::mutex lock_;
    std::map<std::string, std::shared_ptr<Running>> running_;
};

struct AskServices {
    std::shared_ptr<AppState> app;
    files::MailTitles mail = files::MailTitles::of_this_process();
    std::function<std::filesystem::path()> korvex_db_path;
    std::function<std::optional<std::filesystem::path>()> home;
    LocalModels local;
    GateForAnswer gate;
    // Sends an event to every application webview.
    std::function<void(std::string_view event, const nlohmann::ordered_json& payload)> emit;
    // The added servers, their keys and how they are reached.
    socket::OpenDb open_db;
    std::shared_ptr<SharedVault> vault;
    socket::Reach reach{};
    // The account: whether a session is kept, its live link, and whether a
    // team file is in force (answers written here are then not reported).
    std::function<bool()> signed_in;
    team::HeldLink held;
    std::function<bool()> team_in_force;
    // Where reports and the wait for known lines run; outlives the commands.
    base::TaskPool* runtime = nullptr;
    std::chrono::milliseconds known_lines_wait{2000};
};

// ask ({"question"}), ask_answer ({"question", "facts", "earlier", "model",
// "turn"}), ask_stop ({"turn"}) and ask_models.
base::Result<void> register_ask_commands(router::Router& router, AskServices services);

}  // namespace velk_terminal::commands::ask
