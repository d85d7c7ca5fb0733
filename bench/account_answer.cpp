// The round trip of an answer by the account's model: ask_answer with "velk"
// from a signed-in machine, the ask over the live account link to the
// account stand-in, which forwards it to the stand-in model server and
// pushes the pieces back, each turned into an "ask-answer" event. Timed from
// the call to the turn's first event and to its done event, over 200 asks
// on one link (opened by a first ask that is not counted), as p50 and p99.
// The row's own time is the mean to the done event.
//
// Run: build/bench/bench_account_answer

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "asking_doubles.hpp"
#include "command_calls.hpp"
#include "morva/standin/server.hpp"
#include "platform/secret_store.hpp"
#include "velk_terminal/commands/ask/answer.hpp"
#include "velk_terminal/commands/socket/choice.hpp"
#include "velk_terminal/commands/velk_chat/holder.hpp"
#include "velk_terminal/commands/velk_chat/settings.hpp"
#include "velk_terminal/commands/velk_chat/signin.hpp"
#include "velk_terminal/velk_chat/account_link/live.hpp"
#include "velk_testing/model_server.hpp"

namespace {

namespace ask = velk_terminal::commands::ask;
namespace socket = velk_terminal::commands::socket;
namespace velk_chat = velk_terminal::commands::velk_chat;
namespace session = velk_terminal::velk_chat::account_link::session;
namespace v0 = morva::proto::v0;
using base::sqlite::Connection;
using Clock = std::chrono::steady_clock;

constexpr std::size_t asks = 200;

// When one turn's first event and done event came.
class TurnTimes {
public:
    void begin(std::string turn) {
        const std::lock_guard lock(lock_);
        turn_ = std::move(turn);
        first_.reset();
        done_.reset();
    }
    void note(const ask::Answering& answering) {
        const auto now = Clock::now();
        const std::lock_guard lock(lock_);
        if (answering.turn != turn_) return;
        if (!first_) first_ = now;
        if (answering.done) {
            done_ = now;
            changed_.notify_all();
        }
    }
    // First and done, once done has come; none when it did not in time.
    std::optional<std::pair<Clock::time_point, Clock::time_point>> wait_for_done() {
        std::unique_lock lock(lock_);
        if (!changed_.wait_for(lock, std::chrono::seconds(30), [&] { return done_.has_value(); })) return std::nullopt;
        return std::pair{*first_, *done_};
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::string turn_;
    std::optional<Clock::time_point> first_;
    std::optional<Clock::time_point> done_;
};

nlohmann::json one_fact() {
    const ask::Fact fact{.path = "/home/bench/notes/boiler.txt",
                         .name = "boiler.txt",
                         .shown = "~/notes",
                         .snippet = "the boiler service is due in March",
                         .why = {"words"},
                         .maybe = false,
                         .copies = {}};
    return nlohmann::json::array({nlohmann::json::parse(korvex::ask::to_json(fact).dump())});
}

double percentile(std::vector<double> values, double at) {
    std::ranges::sort(values);
    return values[std::min(values.size() - 1, static_cast<std::size_t>(static_cast<double>(values.size()) * at))];
}

void BM_AccountAnswer(benchmark::State& state) {
    auto folder = base::PrivateTempDir::create();
    if (!folder) return state.SkipWithError("no temp folder");
    const auto velk_db = folder->path() / "velk.db";
    const auto open_db = [velk_db] { return Connection::open(velk_db, {}); };

    velk_testing::ModelServer model_server{{"llama3:8b"}};
    auto account = morva::standin::Server::start(
        {.database = folder->path() / "standin.db",
         .port = 0,
         .service = {.fixed_code = "424242", .model_server = model_server.url()}});
    if (!account) return state.SkipWithError(account.error().message.c_str());
    const std::string url = "ws://127.0.0.1:" + std::to_string((*account)->port()) + "/v0/ws";

    platform::MemorySecretStore secrets;
    session::Keychain keychain{secrets};
    session::ReadOnce store{keychain};
    TurnTimes times;
    const auto holder = velk_chat::Holder::create(
        {.store = store,
         .hosts = [url]() -> std::expected<std::vector<std::string>, std::string> {
             return std::vector<std::string>{url};
         },
         .client = velk_chat::settings::client_info(),
         .emit = [](std::string_view, const nlohmann::ordered_json&) {},
         .piece = [&times](const v0::AnswerPiece& piece) {
             ask::velk_piece([&times](const ask::Answering& answering) { times.note(answering); }, piece);
         }});

    velk_bench::Commands commands;
    base::Runtime reports{2};
    // The process's live link goes before what it reaches, on every way out.
    struct LetGo {
        ~LetGo() { velk_terminal::velk_chat::account_link::live::let_go(); }
    } const let_go_at_end;
    auto registered = ask::register_ask_commands(
        commands.router,
        {.app = nullptr,
         .mail = {},
         .korvex_db_path = [&] { return folder->path() / "korvex.db"; },
         .home = [] { return std::optional<std::filesystem::path>("/home/bench"); },
         .local = velk_bench::no_local_models(),
         .gate = velk_bench::no_team_file(),
         .emit = [&times](std::string_view, const nlohmann::ordered_json& payload) {
             times.note({.turn = payload.value("turn", ""),
                         .text = payload.value("text", ""),
                         .done = payload.value("done", false),
                         .failed = payload.value("failed", false)});
         },
         .open_db = open_db,
         .vault = nullptr,
         .reach = {},
         .signed_in = [&store] { return socket::signed_in(store); },
         .held = [holder] { return holder->held(); },
         .team_in_force = [] { return false; },
         .runtime = &reports});
    if (!registered) return state.SkipWithError(registered.error().message.c_str());
    registered = velk_chat::register_signin_commands(
        commands.router, {.holder = holder,
                          .open_db = open_db,
                          .machine_name = [] { return std::string("bench"); },
                          .after_sign_in = [] {}});
    if (!registered) return state.SkipWithError(registered.error().message.c_str());
    if (!commands.call("velk_signin_send", {{"phone", "+447700900123"}}) ||
        !commands.call("velk_signin_code", {{"code", "424242"}})) {
        return state.SkipWithError("the sign-in did not go through");
    }

    const nlohmann::json facts = one_fact();
    std::size_t turns = 0;
    // One ask; the times from the call to the first and to the done event.
    const auto ask_once = [&]() -> std::optional<std::pair<double, double>> {
        const std::string turn = fmt::format("t{}", ++turns);
        times.begin(turn);
        const auto began = Clock::now();
        const auto answerer = commands.call(
            "ask_answer", {{"question", "when is the boiler due?"}, {"facts", facts}, {"model", "velk"}, {"turn", turn}});
        if (!answerer) return std::nullopt;
        const auto came = times.wait_for_done();
        if (!came) return std::nullopt;
        return std::pair{std::chrono::duration<double, std::micro>(came->first - began).count(),
                         std::chrono::duration<double, std::micro>(came->second - began).count()};
    };
    // The first ask opens the live link.
    if (!ask_once()) return state.SkipWithError("the account did not answer");

    std::vector<double> first_us;
    std::vector<double> done_us;
    for (auto _ : state) {
        const auto took = ask_once();
        if (!took) return state.SkipWithError("the account did not answer");
        first_us.push_back(took->first);
        done_us.push_back(took->second);
        state.SetIterationTime(took->second / 1e6);
    }
    // A failure text is an answer too: make sure the model server wrote them.
    const auto requests = model_server.requests();
    const auto generated = std::ranges::count_if(
        requests, [](const velk_testing::ModelRequest& r) { return r.target == "/api/generate"; });
    if (static_cast<std::size_t>(generated) < asks) return state.SkipWithError("the asks did not reach the model");
    state.counters["first_p50_us"] = percentile(first_us, 0.50);
    state.counters["first_p99_us"] = percentile(first_us, 0.99);
    state.counters["done_p50_us"] = percentile(done_us, 0.50);
    state.counters["done_p99_us"] = percentile(done_us, 0.99);
}
BENCHMARK(BM_AccountAnswer)->UseManualTime()->Iterations(asks)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    base::log::init("error");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
