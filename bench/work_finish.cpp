// Finishing a mailed work code on a computer signed in by phone, to its
// WorkLinked answer (the link request on the live link, then the team marks
// and the kept address written to velk.db), as p50/p99, beside the same
// LinkWorkAccount request sent bare through Client::request on that link.
// The stand-in on 127.0.0.1 answers a flow id it has seen with its first
// answer, so every round links the same address again, as a person pressing
// twice would.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "base/fs.hpp"
#include "base/runtime.hpp"
#include "base/sqlite.hpp"
#include "base/uuid.hpp"
#include "command_calls.hpp"
#include "latency_counters.hpp"
#include "platform/secret_store.hpp"
#include "ratio_reporter.hpp"
#include "standin_accounts.hpp"
#include "velk_terminal/commands/team/finish.hpp"
#include "velk_terminal/commands/velk_chat/settings.hpp"
#include "velk_terminal/commands/velk_chat/signin.hpp"
#include "velk_terminal/velk_chat/account_link/live.hpp"
#include "velk_terminal/velk_chat/account_link/session.hpp"

namespace {

namespace team = velk_terminal::commands::team;
namespace chat = velk_terminal::commands::velk_chat;
namespace session = velk_terminal::velk_chat::account_link::session;
namespace v0 = morva::proto::v0;
using bench_support::give_up;

constexpr const char* email = "ann@acme.example";

// Asks the stand-in to mail a work code, on a connection of its own.
void request_work_code(const std::string& url) {
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::jthread network([&io] { io.run(); });
    {
        auto flow = bench_support::needed(
            morva::client::signin::PhoneSignIn::create(io.get_executor(), {url}, std::nullopt, {}));
        v0::Request::Kind kind;
        kind.set_request_work_code(v0::RequestWorkCode{.email = email, .install_id = "bench-install"});
        if (!bench_support::needed(flow.call(std::move(kind), 1)).code_sent()) give_up("no work code was mailed");
    }
    work.reset();
}

base::PrivateTempDir new_folder() {
    auto made = base::PrivateTempDir::create();
    if (!made) give_up("no temporary folder");
    return std::move(*made);
}

// One computer signed in by phone, with its secrets, velk.db and team side
// in a folder of its own, and a work code mailed for its address.
struct Desk {
    explicit Desk(const std::string& url)
        : holder(chat::Holder::create({.store = store,
                                       .hosts = [url]() -> std::expected<std::vector<std::string>, std::string> {
                                           return std::vector<std::string>{url};
                                       },
                                       .client = chat::settings::client_info(),
                                       .emit = [](std::string_view, const nlohmann::ordered_json&) {}})) {
        if (!chat::register_signin_commands(commands.router, {.holder = holder,
                                                              .open_db = [this] { return open_db(); },
                                                              .machine_name = [] { return std::string("desk"); },
                                                              .after_sign_in = [] {}}))
            give_up("the sign-in commands did not register");
        if (!commands.call("velk_signin_send", {{"phone", "+447700900123"}}) ||
            !commands.call("velk_signin_code", {{"code", bench_support::StandinAccounts::code}}))
            give_up("the desk did not sign in");
        request_work_code(url);
        (void)held();  // the live link opens before anything is timed
    }
    ~Desk() { velk_terminal::velk_chat::account_link::live::let_go(); }
    Desk(const Desk&) = delete;
    Desk& operator=(const Desk&) = delete;

    base::Result<base::sqlite::Connection> open_db() {
        return base::sqlite::Connection::open(folder.path() / "velk.db", {});
    }
    team::FinishServices services() {
        return {.holder = holder,
                .team = &team_side,
                .fetch = [](std::string_view) -> std::optional<team::TeamFile> { return std::nullopt; },
                .machine_name = [] { return std::string("desk"); },
                .after_sign_in = [] {},
                .tasks = &tasks};
    }
    std::shared_ptr<velk_terminal::velk_chat::account_link::live::Held> held() {
        auto link = holder->held();
        if (!link) give_up("no live link: " + link.error());
        return *link;
    }

    base::PrivateTempDir folder = new_folder();
    platform::FileSecretStore platform_store{folder.path() / "secrets"};
    session::Keychain store{platform_store};
    std::shared_ptr<chat::Holder> holder;
    velk_bench::Commands commands;
    team::Team team_side{
        team::Places{.open_app_db = [this] { return open_db(); },
                     .korvex_db_path = [this] { return folder.path() / "korvex.db"; },
                     .mounted_shares = [] { return std::vector<korvex::scanner::shares::MountedShare>{}; }}};
    base::Runtime tasks{1};
    // One flow: the same code entered again repeats the same request.
    const team::Proof proof{team::MailedProof{.email = email, .code = "424242", .flow_id = base::uuid_v4()}};
};

struct Service {
    bench_support::StandinAccounts accounts;
    Desk desk{accounts.url()};
};

Service& service() {
    static Service the_service;
    return the_service;
}

void FinishMailedCode(benchmark::State& state) {
    auto& desk = service().desk;
    const auto services = desk.services();
    bench_support::Latencies latencies;
    latencies.add(bench_support::time_each(state, [&] {
        auto linked = team::finish_work_sign_in(services, email, desk.proof);
        if (!linked) give_up("the code did not finish: " + linked.error());
    }));
    latencies.report(state);
}

void BareLinkRequest(benchmark::State& state) {
    auto& desk = service().desk;
    const auto held = desk.held();
    const auto link = desk.proof.link(base::uuid_v4());
    bench_support::Latencies latencies;
    latencies.add(bench_support::time_each(state, [&] {
        v0::Request::Kind kind;
        kind.set_link_work_account(link);
        auto answer = held->client->request(std::move(kind));
        if (!answer || !answer->work_linked()) give_up("the bare link was refused");
    }));
    latencies.report(state);
}

BENCHMARK(FinishMailedCode)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BareLinkRequest)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return bench_support::run_with_ratio(argc, argv, "FinishMailedCode", "BareLinkRequest");
}
