#include "velk_terminal/service_bus/search.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "velk_terminal/commands/files/search.hpp"

namespace velk_terminal::service_bus::search {

namespace {

constexpr std::string_view log_target = "velk_terminal::service_bus::search";

nlohmann::ordered_json file_result(const commands::files::SharedFileSearchResult& row) {
    nlohmann::ordered_json result;
    result["path"] = row.path;
    result["name"] = row.name;
    result["snippet"] = row.snippet ? nlohmann::ordered_json(*row.snippet) : nlohmann::ordered_json(nullptr);
    result["origin_device"] =
        row.origin_device ? nlohmann::ordered_json(*row.origin_device) : nlohmann::ordered_json(nullptr);
    result["provenance"] = korvex::search::provenance_json(row.provenance);
    result["unread"] = korvex::search::unread_json(row.unread);
    return result;
}

}  // namespace

Response search_files_handler(const BusState& state, const nlohmann::json& body) {
    auto query = required_string(body, "query");
    if (!query) return std::move(query.error());
    auto limit = optional_unsigned(body, "limit");
    if (!limit) return std::move(limit.error());

    // Copied out, so the search runs without holding the slot.
    const auto service = state.app ? state.app->search.get() : nullptr;
    const auto rows = commands::files::search_files_backend(service.get(), *query,
                                                            std::min(limit->value_or(default_limit), max_limit),
                                                            commands::files::MailTitles::of_this_process());
    if (!rows) {
        base::log::error(log_target, "shared file search failed: {}", rows.error().message);
        return text_response(http::status::internal_server_error, "search failed");
    }
    nlohmann::ordered_json answer = nlohmann::ordered_json::array();
    for (const auto& row : *rows) answer.push_back(file_result(row));
    return json_response(http::status::ok, answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Router routes(const BusState& state) {
    Router set;
    set.route(http::verb::post, "/files", Router::Body::json,
              [state](const Call& call) { return search_files_handler(state, call.body); });
    return set;
}

}  // namespace velk_terminal::service_bus::search
