// What one page of a search over every chat costs: 20 hits in 10 groups whose
// writer the searcher does not know, loaded as rows through the messaging
// client (the search, the chat rows, the contacts and each group for its
// names), beside a bare Beast WebSocket client asking the stand-in on
// 127.0.0.1 exactly the requests ours asked, on its own connection.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/time.hpp"
#include "ratio_reporter.hpp"
#include "standin_accounts.hpp"
#include "velk_terminal/velk_chat/chats/search.hpp"

namespace {

namespace v0 = morva::proto::v0;
namespace search = velk_terminal::velk_chat::chats::search;
using bench_support::give_up;
using bench_support::needed;

constexpr int group_count = 10;
constexpr std::size_t hit_count = 20;

// The searcher is a member of 10 groups of a stranger, who wrote two matching
// lines in each.
struct Service {
    Service() {
        const auto stranger = accounts.start(accounts.sign_in("+447700900002"));
        for (int g = 0; g < group_count; ++g) {
            v0::Request::Kind make;
            make.set_create_group(
                v0::CreateGroup{.title = "group " + std::to_string(g), .member_ids = {searcher.account_id}});
            const auto made = needed(stranger.client->request(std::move(make)));
            if (!made.chat_opened()) give_up("no group");
            for (int line = 0; line < 2; ++line) {
                v0::Body body;
                body.kind.set_text().text = "the harbour plan, part " + std::to_string(line);
                (void)needed(stranger.client->send(made.chat_opened()->chat_id, std::move(body)).wait());
            }
        }
    }

    bench_support::StandinAccounts accounts{true};
    bench_support::StandinAccounts::Session searcher = accounts.sign_in("+447700900001");
};

Service& service() {
    static Service the_service;
    return the_service;
}

search::Page load_page(const morva::client::Client& client) {
    auto page = search::load(client, service().searcher.account_id, base::unix_millis(), "harbour", "");
    if (!page || page->hits.size() != hit_count) give_up("the search did not load its 20 hits");
    return std::move(*page);
}

// What a load asked the stand-in, in order, leaving out the client's own
// catching up.
std::vector<v0::Request::Kind> asked_by_one_load() {
    auto started = service().accounts.start(service().searcher);
    const auto from = service().accounts.server().received().size();
    load_page(*started.client);
    auto asked = service().accounts.server().requests_since(from);
    if (asked.size() < 2 + group_count) give_up("the load asked less than a search, the rows and the groups");
    return asked;
}

void SearchLoad(benchmark::State& state) {
    auto started = service().accounts.start(service().searcher);
    for (auto _ : state) benchmark::DoNotOptimize(load_page(*started.client));
    state.counters["hits"] = static_cast<double>(hit_count);
}

void BareBeastSameRequests(benchmark::State& state) {
    const auto asked = asked_by_one_load();
    bench_support::BareClient bare(service().accounts.port(), service().searcher.token);
    for (auto _ : state) bare.ask_all(asked);
    state.counters["requests"] = static_cast<double>(asked.size());
}

BENCHMARK(SearchLoad)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BareBeastSameRequests)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return bench_support::run_with_ratio(argc, argv, "SearchLoad", "BareBeastSameRequests");
}
