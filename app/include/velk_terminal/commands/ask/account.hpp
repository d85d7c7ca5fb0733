#pragma once
// Answers of the account service's model. A question goes out through the
// live account link as one Ask; the answer comes back later as AnswerPiece
// pushes on the same link, each mapped from its ask id to the view's turn
// and sent on as an "ask-answer" event. Also here: the lines the account
// knows about the person (for every prompt) and the report of answers written
// on this machine to the account's history.
//
// Whatever goes to the account is masked first: the facts' names, places and
// words, the earlier answers, and the questions themselves (identifiers, then
// secrets), with or without a team file in force.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/runtime.hpp"
#include "morva/v0/ask.morva.hpp"
#include "morva/v0/rpc.morva.hpp"
#include "velk_terminal/commands/ask/facts.hpp"
#include "velk_terminal/commands/team/in_force.hpp"

namespace velk_terminal::commands::ask {

namespace v0 = morva::proto::v0;

// One "ask-answer" event: a new piece only, never the whole answer so far.
struct Answering {
    std::string turn;
    std::string text;
    bool done = false;
    bool failed = false;
    nlohmann::ordered_json to_json() const;  // {"turn", "text", "done", "failed"}
};
using EmitAnswering = std::function<void(const Answering&)>;

// The account asks in flight, ask id to turn, for the whole process. An
// entry leaves with its last piece, its stop, or a send that failed, so a
// piece of an ask no longer here is dropped.
class VelkAsks {
public:
    void insert(const std::string& ask_id, const std::string& turn);
    std::optional<std::string> remove(const std::string& ask_id);
    // The ask id of an entry of this turn, removed.
    std::optional<std::string> take_by_turn(const std::string& turn);
    // The piece's turn; a done piece takes its entry out.
    std::optional<std::string> turn_of(const v0::AnswerPiece& piece);

private:
    std::mutex lock_;
    std::map<std::string, std::string> turns_;
};
VelkAsks& velk_asks();

// The facts as the protocol carries them; "maybe" facts stay home.
std::vector<v0::AskFact> ask_facts(const std::vector<Fact>& facts);
// The earlier turns as they may leave: answers as masked_earlier masks them,
// questions as the question is masked.
std::vector<Turn> outgoing_earlier(const std::vector<Turn>& earlier, const std::vector<Fact>& facts);
// A refusal as the view shows it: the rate limit in whole minutes (at least
// one); a service with no model to answer as the chosen answerer not
// answering ("chosen model not answering: " and its message); else the
// service's message.
std::string refused(const v0::Status& status);

// The account took the ask: its model, and whether masking changed a fact.
struct Accepted {
    std::string model;
    bool masked = false;
};
// Sends the question, its facts (as they passed the team's rules) and the
// earlier turns, masked, under a new ask id registered for `turn`.
std::expected<Accepted, std::string> ask_velk(const team::HeldLink& held, std::string_view question,
                                              const std::vector<Fact>& facts, const std::vector<Turn>& earlier,
                                              const std::vector<std::string>& known_lines, const std::string& turn);
// Stops the turn's account ask; false when it had none. A link that cannot
// be had only means the service is not told.
bool stop_velk(const team::HeldLink& held, const std::string& turn);
// One pushed piece to its turn's view; pieces of unknown asks are dropped.
void velk_piece(const EmitAnswering& emit, const v0::AnswerPiece& piece);
// What the account knows about the person; none when it cannot be had.
std::optional<std::vector<std::string>> known_lines(const team::HeldLink& held);

// What an answer written on this machine keeps for its report.
struct LocalAsk {
    std::string question;
    std::vector<Fact> facts;  // as they passed the team's rules, unmasked
    std::vector<Turn> earlier;
    std::string model;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};
v0::ReportAsk local_report(const LocalAsk& ask, std::string_view answer, std::int64_t at_ms);

struct ReportRules {
    std::function<bool()> signed_in;
    std::function<bool()> team_in_force;
};
// Reports the answer to the account's history, in the background, when
// signed in, no team file is in force and the answer is not blank.
void report_local(base::TaskPool& runtime, const team::HeldLink& held, const ReportRules& rules, LocalAsk ask,
                  std::string answer);

}  // namespace velk_terminal::commands::ask
