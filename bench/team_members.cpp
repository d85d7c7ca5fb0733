// The team's people for the team view, over a team of 5,000:
// - members_of (the caller last, the rest by their name or address under the
//   full lower-case mapping) beside Python's sorted() with str.lower on the
//   same keys, timed inside its own process (python3, run as a child);
// - the team_members command through the router over the live link to the
//   account stand-in, beside the bare ListTeam round trip on the same link.
//   The stand-in answers both with the same 5,000 members (armed, outside the
//   timing), so the ratio is what the command adds to the round trip.
// Each pair is printed as a ratio (below 1: ours is faster).
//
// Run: build/bench/bench_team_members

#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/process.hpp"
#include "command_calls.hpp"
#include "morva/standin/server.hpp"
#include "morva/v0/request.morva.hpp"
#include "morva/v0/response.morva.hpp"
#include "platform/secret_store.hpp"
#include "ratio_reporter.hpp"
#include "velk_terminal/commands/team/members.hpp"
#include "velk_terminal/commands/velk_chat/holder.hpp"
#include "velk_terminal/commands/velk_chat/settings.hpp"
#include "velk_terminal/commands/velk_chat/signin.hpp"
#include "velk_terminal/velk_chat/account_link/live.hpp"

namespace {

namespace team = velk_terminal::commands::team;
namespace velk_chat = velk_terminal::commands::velk_chat;
namespace session = velk_terminal::velk_chat::account_link::session;
namespace v0 = morva::proto::v0;
using Case = v0::Request::Kind::Case;

constexpr const char* python = "/usr/bin/python3";
constexpr std::size_t team_size = 5'000;

// Names in several scripts and cases, some only spaces (sorted by address).
v0::TeamMembers a_team() {
    static constexpr const char* stems[] = {"Anna",  "björn", "ÉLODIE", "Zoë",      "Ωμέγα",
                                            "İlker", "李雷",  "  ",     "ｆｕｌｌ", "omar"};
    v0::TeamMembers team{.domain = "acme.example"};
    for (std::size_t i = 0; i < team_size; ++i) {
        const std::size_t mixed = (i * 7919) % team_size;  // not in the order made
        team.members.push_back(v0::TeamMember{.account_id = fmt::format("acc-{}", mixed),
                                              .email = fmt::format("person{}@acme.example", mixed),
                                              .display_name = fmt::format("{} {}", stems[mixed % 10], mixed % 997)});
    }
    for (auto& member : team.members)
        if (member.display_name.starts_with("   ")) member.display_name = "   ";
    return team;
}

// What members_of sorts by: the trimmed name, or the address where it is empty.
std::string sort_keys(const v0::TeamMembers& team) {
    std::string lines;
    for (const auto& member : team.members) {
        const bool spaces = member.display_name.find_first_not_of(' ') == std::string::npos;
        lines += (spaces ? member.email : member.display_name) + "\n";
    }
    return lines;
}

void BM_MembersOf(benchmark::State& state) {
    const auto team = a_team();
    for (auto _ : state) benchmark::DoNotOptimize(team::members_of(team, "acc-17"));
}
BENCHMARK(BM_MembersOf)->Unit(benchmark::kMicrosecond);

constexpr const char* sorted_script = R"(
import sys, time
keys = open(sys.argv[1], encoding='utf-8').read().split('\n')[:-1]
best = float('inf')
for _ in range(50):
    start = time.perf_counter()
    sorted(keys, key=str.lower)
    best = min(best, time.perf_counter() - start)
print(len(keys), best)
)";

void BM_PythonSorted(benchmark::State& state) {
    auto folder = base::PrivateTempDir::create();
    if (!folder) return state.SkipWithError("no temp folder");
    const auto keys = folder->path() / "keys.txt";
    if (auto written = base::write_file_atomic(keys, sort_keys(a_team())); !written)
        return state.SkipWithError(written.error().message.c_str());
    const base::process::Command command{
        .program = python, .args = {"-c", sorted_script, keys.string()}, .time_limit = std::chrono::minutes(2)};
    for (auto _ : state) {
        const auto ran = base::process::run(command);
        std::istringstream out(ran ? ran->stdout_data : std::string());
        double count = 0, seconds = 0;
        if (!ran || !ran->success() || !(out >> count >> seconds) || count != team_size)
            return state.SkipWithError("python3 did not sort the names");
        state.SetIterationTime(seconds);
    }
}
BENCHMARK(BM_PythonSorted)->UseManualTime()->Iterations(3)->Unit(benchmark::kMicrosecond);

// The stand-in, a signed-in live link to it and the team commands on a router.
class SignedIn {
public:
    // One for the process, since the live link is process-wide; none when it could not sign in.
    static SignedIn* get(benchmark::State& state) {
        static const auto made = [] {
            auto link = std::make_unique<SignedIn>();
            link->why_not_ = link->sign_in();
            return link;
        }();
        if (made->why_not_.empty()) return made.get();
        state.SkipWithError(made->why_not_.c_str());
        return nullptr;
    }
    void arm(const v0::TeamMembers& team) {
        v0::Response answer;
        answer.kind.set_team_members(team);
        (**server_)->arm(Case::list_team, {.answer = std::move(answer)});
    }
    velk_bench::Commands commands;
    std::shared_ptr<velk_chat::Holder> holder;

private:
    std::string sign_in() {
        if (!folder_) return "no temp folder";
        server_.emplace(morva::standin::Server::start(
            {.database = folder_->path() / "standin.db", .port = 0, .service = {.fixed_code = "424242"}}));
        if (!*server_) return (*server_).error().message;
        const std::string url = "ws://127.0.0.1:" + std::to_string((**server_)->port()) + "/v0/ws";
        holder = velk_chat::Holder::create({.store = store_,
                                            .hosts = [url]() -> std::expected<std::vector<std::string>, std::string> {
                                                return std::vector<std::string>{url};
                                            },
                                            .client = velk_chat::settings::client_info(),
                                            .emit = [](std::string_view, const nlohmann::ordered_json&) {}});
        const auto velk_db = folder_->path() / "velk.db";
        auto registered = velk_chat::register_signin_commands(
            commands.router, {.holder = holder,
                              .open_db = [velk_db] { return base::sqlite::Connection::open(velk_db, {}); },
                              .machine_name = [] { return std::string("bench"); },
                              .after_sign_in = [] {}});
        if (!registered) return registered.error().message;
        registered = team::register_people_commands(
            commands.router, {.held = [h = holder] { return h->held(); }, .now_ms = [] { return std::int64_t{0}; }});
        if (!registered) return registered.error().message;
        if (!commands.call("velk_signin_send", {{"phone", "+447700900123"}}) ||
            !commands.call("velk_signin_code", {{"code", "424242"}}))
            return "the sign-in did not go through";
        return {};
    }

    std::string why_not_;
    base::Result<base::PrivateTempDir> folder_ = base::PrivateTempDir::create();
    std::optional<base::Result<std::unique_ptr<morva::standin::Server>>> server_;
    platform::MemorySecretStore secrets_;
    session::Keychain keychain_{secrets_};
    session::ReadOnce store_{keychain_};
};

void BM_TeamMembersCommand(benchmark::State& state) {
    auto* link = SignedIn::get(state);
    if (!link) return;
    const auto team = a_team();
    for (auto _ : state) {
        state.PauseTiming();
        link->arm(team);
        state.ResumeTiming();
        const auto listed = link->commands.call("team_members");
        if (!listed || listed->size() != team_size) return state.SkipWithError("team_members did not list the team");
    }
}
BENCHMARK(BM_TeamMembersCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListTeamRoundTrip(benchmark::State& state) {
    auto* link = SignedIn::get(state);
    if (!link) return;
    const auto team = a_team();
    auto held = link->holder->held();
    if (!held) return state.SkipWithError(held.error().c_str());
    for (auto _ : state) {
        state.PauseTiming();
        link->arm(team);
        state.ResumeTiming();
        v0::Request::Kind ask;
        ask.set_list_team();
        const auto answer = (*held)->client->request(std::move(ask));
        if (!answer || !answer->team_members()) return state.SkipWithError("ListTeam was not answered");
    }
}
BENCHMARK(BM_ListTeamRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    bench_support::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratio("BM_MembersOf", "BM_PythonSorted");
    reporter.print_ratio("BM_TeamMembersCommand", "BM_ListTeamRoundTrip");
    velk_terminal::velk_chat::account_link::live::let_go();
    benchmark::Shutdown();
    return 0;
}
