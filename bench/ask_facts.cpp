// What `ask` adds to the search it runs, on the shared 100,000-file
// catalogue: the facts of a question (the count query first, then the search
// of eight hits made into facts) beside the same search alone, for a plain
// question and for a counting one.

#include "search_catalogue.hpp"

#include <memory>

#include "korvex/search/service.hpp"
#include "velk_terminal/commands/ask/answer.hpp"

namespace {

using namespace velk_bench;
namespace ask = velk_terminal::commands::ask;
namespace files = velk_terminal::commands::files;

korvex::search::service::SearchService* service() {
    static std::unique_ptr<korvex::search::service::SearchService> made = [] {
        auto [started, ready] = korvex::search::service::SearchService::start(
            {.db_path = catalogue() / "korvex.db", .translate = false, .now = [] { return std::int64_t{1'797'336'000}; }});
        (void)ready.wait();
        return std::make_unique<korvex::search::service::SearchService>(std::move(started));
    }();
    return made.get();
}

void SearchAlone(benchmark::State& state) {
    timed(state, [](const std::string& q) {
        return files::search_files_backend(service(), q, ask::max_facts, files::MailTitles{}).has_value();
    });
}

void AskFacts(benchmark::State& state) {
    timed(state, [](const std::string& q) {
        return ask::facts_for(q, service(), files::MailTitles{}, catalogue() / "korvex.db", "/home/bench").has_value();
    });
}

// The same question text searched alone: what the count adds is the rest.
void SearchCountingQuestion(benchmark::State& state) {
    timed(state, [](const std::string& q) {
        return files::search_files_backend(service(), "how many documents about " + q, ask::max_facts,
                                           files::MailTitles{})
            .has_value();
    });
}

void AskCountingQuestion(benchmark::State& state) {
    timed(state, [](const std::string& q) {
        return ask::facts_for("how many documents about " + q, service(), files::MailTitles{},
                              catalogue() / "korvex.db", "/home/bench")
            .has_value();
    });
}

BENCHMARK(SearchAlone)->Unit(benchmark::kMillisecond);
BENCHMARK(AskFacts)->Unit(benchmark::kMillisecond);
BENCHMARK(SearchCountingQuestion)->Unit(benchmark::kMillisecond);
BENCHMARK(AskCountingQuestion)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
