/*
 * Answers the `world_search` command. The question is trimmed, passed through the gate policy when
 * a team file is in force, and sent as a request over the held link. The reply is copied into
 * plain structs, and their `to_json` methods build the ordered JSON the router returns. Failures
 * along the way come back as error answers instead of results.
 */
#include "velk_terminal/commands/world.hpp"

#include "korvex/gate/gate.hpp"
#include "velk_terminal/commands/history.hpp"
#include "velk_text/chars.hpp"

namespace velk_terminal::commands::world {

nlohmann::ordered_json WorldLink::to_json() const {
    return {{"url", url},   {"title", title}, {"snippet", snippet},
            {"site", site}, {"kind", kind},   {"published", published}};
}

nlohmann::ordered_json WorldQuote::to_json() const {
    return {{"symbol", symbol}, {"price", price},   {"currency", currency},
            {"as_of", as_of},   {"source", source}, {"url", url}};
}

nlohmann::ordered_json World::to_json() const {
    auto link_list = nlohmann::ordered_json::array();
    for (const auto& link : links) link_list.push_back(link.to_json());
    auto quote_list = nlohmann::ordered_json::array();
    for (const auto& quote : quotes) quote_list.push_back(quote.to_json());
    return {{"links", std::move(link_list)}, {"as_of", as_of}, {"reading", reading}, {"quotes", std::move(quote_list)}};
}

bool web_address(std::string_view url) { return url.starts_with("https://") || url.starts_with("http://"); }

std::string world_question(std::string_view question, const std::optional<team::TeamFile>& file) {
    if (!file) return std::string(question);
    return korvex::gate::question_out(question, false, korvex::gate::Policy::of_team(*file));
}

// Treats a bad address in two ways: a link without a web address is dropped, since the address is
// its point, but a quote keeps its price and only loses its `url`.
World world_of(const v0::WorldResults& answer) {
    World world{.links = {}, .as_of = answer.as_of, .reading = answer.type, .quotes = {}};
    for (const auto& result : answer.results) {
        if (!web_address(result.url)) continue;
        // A title of nothing but spaces counts as missing and the address stands in for it; any
        // other title is kept untrimmed.
        const bool untitled = velk_text::trim_space(result.title).empty();
        world.links.push_back({.url = result.url,
                               .title = untitled ? result.url : result.title,
                               .snippet = result.snippet,
                               .site = result.site,
                               .kind = result.kind,
                               .published = result.published});
    }
    for (const auto& quote : answer.quotes)
        world.quotes.push_back({.symbol = quote.symbol,
                                .price = quote.price,
                                .currency = quote.currency,
                                .as_of = quote.as_of,
                                .source = quote.source,
                                .url = web_address(quote.url) ? quote.url : std::string()});
    return world;
}

base::Result<void> register_world_commands(router::Router& router, Services services) {
    // Checked once here, because the handler calls `in_force` and uses `held` without testing them
    // again.
    if (!services.held || !services.in_force)
        return base::fail(base::ErrorKind::invalid_input, "world search needs the live link and the team file");
    return router.handle("world_search", [services = std::move(services)](const router::Args& args) -> router::Answer {
        router::ArgReader read(args);
        const auto q = read.required<std::string>("q");
        if (read.failed()) return read.error();
        const std::string question = velk_text::trim_space(q);
        if (question.empty()) return std::unexpected(std::string("ask something"));
        v0::Request::Kind kind;
        // `in_force` is called for each search, not at registration, so the policy comes from the
        // team file it returns at that moment.
        kind.set_search_world(
            v0::SearchWorld{.q = world_question(question, services.in_force()), .lang = {}, .mode = {}, .limit = 0});
        auto answer = history::request(services.held, std::move(kind));
        if (!answer) return std::unexpected(std::move(answer.error()));
        // The request can succeed and still carry another kind of answer; the pointer is then null
        // and must not reach `world_of`.
        const auto* results = answer->world_results();
        if (!results) return history::unexpected_answer(*answer);
        return world_of(*results).to_json();
    });
}

}  // namespace velk_terminal::commands::world
