// What velk_chat_members costs on a group of 500 whose owner knows 299 of
// the others as contacts: the member rows loaded through the messaging
// client (the group, the contacts, then the profiles of the 200 strangers)
// and written as the page's JSON, beside a bare Beast WebSocket client asking
// the stand-in on 127.0.0.1 exactly the GetGroup, ListContacts and
// GetProfiles frames ours asked, on its own connection.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "ratio_reporter.hpp"
#include "standin_accounts.hpp"
#include "velk_terminal/velk_chat/chats/people.hpp"

namespace {

namespace v0 = morva::proto::v0;
namespace people = velk_terminal::velk_chat::chats::people;
using bench_support::give_up;
using bench_support::needed;

constexpr int member_count = 500;
constexpr int stranger_count = 200;

struct Service {
    Service() {
        const auto owner = accounts.start(me);
        std::vector<std::string> others;
        for (int i = 1; i < member_count; ++i) {
            others.push_back(accounts.sign_in(fmt::format("+4477008{:05}", i)).account_id);
            if (i >= member_count - stranger_count) continue;
            v0::Request::Kind add;
            add.set_add_contact().account_id = others.back();
            if (needed(owner.client->request(std::move(add))).error()) give_up("no contact");
        }
        v0::Request::Kind make;
        make.set_create_group(v0::CreateGroup{.title = "the whole street", .member_ids = others});
        const auto made = needed(owner.client->request(std::move(make)));
        if (!made.chat_opened()) give_up("no group");
        chat_id = made.chat_opened()->chat_id;
    }

    bench_support::StandinAccounts accounts{true};
    bench_support::StandinAccounts::Session me = accounts.sign_in("+447700800000");
    std::string chat_id;
};

Service& service() {
    static Service the_service;
    return the_service;
}

std::string member_rows(const morva::client::Client& client) {
    auto rows = people::members(client, service().chat_id, service().me.account_id);
    if (!rows || rows->size() != member_count) give_up("the member rows did not load");
    return nlohmann::ordered_json(*rows).dump();
}

// What one load asked the stand-in, in order, leaving out the client's own catching up.
std::vector<v0::Request::Kind> asked_by_one_load() {
    auto started = service().accounts.start(service().me);
    const auto from = service().accounts.server().received().size();
    member_rows(*started.client);
    auto asked = service().accounts.server().requests_since(from);
    if (asked.size() < 3) give_up("the load asked less than the group, the contacts and the profiles");
    return asked;
}

void MembersLoad(benchmark::State& state) {
    auto started = service().accounts.start(service().me);
    for (auto _ : state) benchmark::DoNotOptimize(member_rows(*started.client));
    state.counters["members"] = member_count;
}

void BareBeastSameFrames(benchmark::State& state) {
    const auto asked = asked_by_one_load();
    bench_support::BareClient bare(service().accounts.port(), service().me.token);
    for (auto _ : state) bare.ask_all(asked);
    state.counters["requests"] = static_cast<double>(asked.size());
}

BENCHMARK(MembersLoad)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BareBeastSameFrames)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return bench_support::run_with_ratio(argc, argv, "MembersLoad", "BareBeastSameFrames");
}
