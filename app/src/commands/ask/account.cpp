/*
 * Asks the account's model over the held link and passes its answer on piece by piece. A table
 * from ask id to turn ties the two together: an entry is made before the request goes out and
 * leaves on refusal, on the last piece or on a stop, and a piece whose ask id has no entry is
 * dropped. The question, the facts and the earlier turns are masked before they leave. Answers
 * written by other models can be reported to the account as well, on the task pool, where a
 * failure is only logged.
 */
#include "velk_terminal/commands/ask/account.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "korvex/ask/prompt.hpp"
#include "korvex/gate/gate.hpp"
#include "korvex/mask.hpp"
#include "korvex/secrets.hpp"
#include "morva/v0/request.morva.hpp"
#include "morva/v0/response.morva.hpp"
#include "velk_terminal/commands/socket/choice.hpp"
#include "velk_text/chars.hpp"

namespace velk_terminal::commands::ask {
namespace {

constexpr const char* log_target = "velk_terminal::commands::ask";
constexpr std::int64_t minute_ms = 60'000;

std::vector<v0::AskTurn> ask_turns(const std::vector<Turn>& turns) {
    std::vector<v0::AskTurn> out;
    out.reserve(turns.size());
    for (const auto& turn : turns) out.push_back(v0::AskTurn{.question = turn.question, .answer = turn.answer});
    return out;
}

// The secret values the facts' words hold, which an answer may repeat.
std::vector<std::string> secrets_of(const std::vector<Fact>& facts) {
    std::vector<std::string> found;
    for (const auto& fact : facts) {
        auto in = korvex::secrets::secrets_in(fact.snippet);
        found.insert(found.end(), std::make_move_iterator(in.begin()), std::make_move_iterator(in.end()));
    }
    return found;
}

}  // namespace

nlohmann::ordered_json Answering::to_json() const {
    return {{"turn", turn}, {"text", text}, {"done", done}, {"failed", failed}};
}

// ---- the asks in flight ----

void VelkAsks::insert(const std::string& ask_id, const std::string& turn) {
    const std::lock_guard lock(lock_);
    turns_[ask_id] = turn;
}

// Gives back the turn the ask belonged to, or nothing when a last piece or a stop has already
// taken the entry.
std::optional<std::string> VelkAsks::remove(const std::string& ask_id) {
    const std::lock_guard lock(lock_);
    const auto found = turns_.find(ask_id);
    if (found == turns_.end()) return std::nullopt;
    std::string turn = std::move(found->second);
    turns_.erase(found);
    return turn;
}

// The table is keyed by ask id, so finding a turn means a scan, and the first match is taken.
// Finding and erasing share one lock, so of two stops racing for the same entry only one gets the
// id.
std::optional<std::string> VelkAsks::take_by_turn(const std::string& turn) {
    const std::lock_guard lock(lock_);
    const auto found = std::ranges::find_if(turns_, [&turn](const auto& entry) { return entry.second == turn; });
    if (found == turns_.end()) return std::nullopt;
    std::string ask_id = found->first;
    turns_.erase(found);
    return ask_id;
}

// The last piece still gets its turn, copied out before the entry goes; a piece with the same ask
// id after it finds nothing. Doing both under one lock leaves no moment where a stop could slip in
// between.
std::optional<std::string> VelkAsks::turn_of(const v0::AnswerPiece& piece) {
    const std::lock_guard lock(lock_);
    const auto found = turns_.find(piece.ask_id);
    if (found == turns_.end()) return std::nullopt;
    std::string turn = found->second;
    if (piece.done) turns_.erase(found);
    return turn;
}

// One table for the whole process, since asking, stopping and the arriving pieces must see the
// same entries.
VelkAsks& velk_asks() {
    static VelkAsks asks;
    return asks;
}

// ---- what leaves ----

std::vector<v0::AskFact> ask_facts(const std::vector<Fact>& facts) {
    std::vector<v0::AskFact> out;
    for (const auto& fact : facts) {
        // Uncertain facts are left out of the list, so it can be shorter than the one the prompt
        // is built from. The path is not copied either.
        if (fact.maybe) continue;
        out.push_back(v0::AskFact{.name = fact.name, .shown = fact.shown, .words = fact.snippet, .why = fact.why});
    }
    return out;
}

// masked_earlier changes the answers only, so the questions are masked here. The facts must come
// in unmasked, because their plain secret values are what is looked for in the answers.
std::vector<Turn> outgoing_earlier(const std::vector<Turn>& earlier, const std::vector<Fact>& facts) {
    auto out = masked_earlier(earlier, facts);
    for (auto& turn : out) turn.question = korvex::gate::masked_text(turn.question);
    return out;
}

std::string refused(const v0::Status& status) {
    // The account's model is the chosen answerer: its absence is not "no model".
    if (status.code == v0::Status::Code::CODE_UNAVAILABLE) return "chosen model not answering: " + status.message;
    if (status.code != v0::Status::Code::CODE_RATE_LIMITED) return status.message;
    // Rounded up to whole minutes and never below one: 61000 ms gives (61000 + 59999) / 60000 = 2,
    // while 0 or a negative wait gives 1.
    const std::int64_t wait = std::max<std::int64_t>(status.retry_after_ms, 0);
    const std::int64_t minutes = std::max<std::int64_t>((wait + minute_ms - 1) / minute_ms, 1);
    return "velk limit, again in " + std::to_string(minutes) + " min";
}

// ---- asking ----

std::expected<Accepted, std::string> ask_velk(const team::HeldLink& held, std::string_view question,
                                              const std::vector<Fact>& facts, const std::vector<Turn>& earlier,
                                              const std::vector<std::string>& known_lines, const std::string& turn) {
    const auto masked = masked_facts(facts);
    // True when masking altered at least one fact; the caller gets it back in Accepted.
    const bool changed = masked != facts;
    const auto turns = outgoing_earlier(earlier, facts);
    const std::string question_out = korvex::gate::masked_text(question);

    // The link is asked for before the id is registered, so a missing link leaves no entry behind.
    auto link = held();
    if (!link) return std::unexpected(std::move(link.error()));
    const std::string ask_id = base::uuid_v4();
    // Registered before sending: a piece may come before the answer does.
    velk_asks().insert(ask_id, turn);

    v0::Request::Kind request;
    request.set_ask(v0::Ask{.ask_id = ask_id,
                            .prompt = korvex::ask::prompt_knowing(question_out, masked, turns, known_lines),
                            .question = question_out,
                            .facts = ask_facts(masked),
                            .earlier = ask_turns(turns),
                            .lang = {}});
    auto answered = (*link)->client->request(std::move(request));
    // This only says that the ask was accepted and by which model; the words come later through
    // velk_piece.
    if (answered && answered->asking()) {
        socket::account_model_word().answered();
        return Accepted{.model = answered->asking()->model, .masked = changed};
    }
    // No pieces are expected for an ask that was not accepted, and without this its entry would
    // stay in the table.
    velk_asks().remove(ask_id);
    // The client hands a refusal back as an error carrying the service's status.
    const v0::Status* status = answered ? answered->error() : answered.error().service_status();
    // A status can come inside an answer or inside the client's error. Null means that the request
    // failed without one, or that an answer of another kind came back; the two returns at the end
    // tell these apart.
    if (status) {
        // Only an unavailable model is noted, together with the time until which it refused; a
        // rate limit leaves that note alone.
        if (status->code == v0::Status::Code::CODE_UNAVAILABLE)
            socket::account_model_word().refused_until(std::chrono::steady_clock::now() +
                                                       std::chrono::milliseconds(status->retry_after_ms));
        return std::unexpected(refused(*status));
    }
    if (!answered) return std::unexpected(answered.error().display());
    return std::unexpected("unexpected answer: " + v0::debug_string(*answered));
}

// True means an ask was waiting under the turn, even if no link could be had to tell the service.
// The entry is taken out first, so pieces still on their way are dropped from then on.
bool stop_velk(const team::HeldLink& held, const std::string& turn) {
    const auto ask_id = velk_asks().take_by_turn(turn);
    if (!ask_id) return false;
    if (auto link = held(); link) {
        v0::Request::Kind request;
        request.set_stop_ask(v0::StopAsk{.ask_id = *ask_id});
        (void)(*link)->client->request(std::move(request));
    }
    return true;
}

void velk_piece(const EmitAnswering& emit, const v0::AnswerPiece& piece) {
    const auto turn = velk_asks().turn_of(piece);
    if (!turn) return;
    // The error's own words go to the log; the event carries just the failed flag beside the
    // piece's text.
    if (!piece.error.empty()) base::log::warn(log_target, "[velk] the Velk model did not answer: {}", piece.error);
    emit(Answering{.turn = *turn, .text = piece.text, .done = piece.done, .failed = !piece.error.empty()});
}

// Nothing means that the link, the request or the kind of answer failed; an empty list means that
// the account answered with no lines.
std::optional<std::vector<std::string>> known_lines(const team::HeldLink& held) {
    auto link = held();
    if (!link) return std::nullopt;
    v0::Request::Kind request;
    request.set_get_profile_lines();
    auto answered = (*link)->client->request(std::move(request));
    if (!answered || !answered->profile_lines()) return std::nullopt;
    std::vector<std::string> lines;
    for (const auto& line : answered->profile_lines()->lines) lines.push_back(line.text);
    return lines;
}

// ---- reports of answers written here ----

v0::ReportAsk local_report(const LocalAsk& ask, std::string_view answer, std::int64_t at_ms) {
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                            ask.started);
    // Collected from the facts before masking, since the answer would repeat the plain values.
    const auto known = secrets_of(ask.facts);
    // A model on this machine gets its question and facts without this masking, so what was kept
    // of the ask is masked here before it leaves.
    return v0::ReportAsk{
        .ask_id = base::uuid_v4(),
        .prompt = {},
        .question = korvex::gate::masked_text(ask.question),
        .facts = ask_facts(masked_facts(ask.facts)),
        .earlier = ask_turns(outgoing_earlier(ask.earlier, ask.facts)),
        .answer = korvex::mask::mask_identifiers(korvex::secrets::mask_known(answer, known)),
        .model = ask.model,
        .at_ms = at_ms,
        .ms = static_cast<std::uint32_t>(static_cast<std::uint64_t>(std::max<std::int64_t>(took.count(), 0)))};
}

void report_local(base::TaskPool& runtime, const team::HeldLink& held, const ReportRules& rules, LocalAsk ask,
                  std::string answer) {
    // Checked on the caller's thread before a task is made: a blank answer, a signed-out user or a
    // team file in force means no report at all.
    if (velk_text::trim_space(answer).empty() || !rules.signed_in() || rules.team_in_force()) return;
    // The task owns its copies of the link getter, the ask and the answer, because the answer's
    // thread may have ended by the time it runs.
    runtime.spawn([held, ask = std::move(ask), answer = std::move(answer)] {
        auto link = held();
        if (!link) return;
        v0::Request::Kind request;
        request.set_report_ask(local_report(ask, answer, std::max<std::int64_t>(base::unix_millis(), 0)));
        if (auto answered = (*link)->client->request(std::move(request)); !answered)
            base::log::info(log_target, "[ask] a local model's answer was not put in the history: {}",
                            answered.error().display());
    });
}

}  // namespace velk_terminal::commands::ask
