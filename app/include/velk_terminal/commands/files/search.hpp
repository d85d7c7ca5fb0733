#pragma once
// The application's one road from a typed search to the engine's search
// service and back, and the row every caller (the search command, the box,
// questions, kept searches) receives. Stored mail messages are given their
// readable title on the way out.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "korvex/search/records.hpp"
#include "velk_terminal/core/app_state.hpp"
#include "velk_terminal/core/router.hpp"

namespace korvex::search::service {
class SearchService;
}

namespace velk_terminal::commands::files {

inline constexpr std::uint64_t max_search_limit = 200;
inline constexpr std::uint64_t search_file_limit = 50;
// The longest query the search takes, in characters. The meaning model reads
// at most 1,024 tokens of it (about 4 characters a token in English), and the
// words arm pays a store read for every term, so a query four times past what
// the model reads adds only cost: a pasted document is refused, not searched.
inline constexpr std::size_t max_query_chars = 16'384;

struct SharedFileSearchResult {
    std::string path{};
    std::string name{};
    std::optional<std::string> snippet{};
    std::optional<std::string> origin_device{};
    std::optional<korvex::search::Provenance> provenance{};
    std::optional<korvex::search::UnreadReason> unread{};
    std::vector<korvex::search::Why> why{};
    bool maybe = false;
    std::vector<std::string> copies{};

    static SharedFileSearchResult from(const korvex::search::SearchHit& hit);
    // Every key, absent values as null.
    nlohmann::ordered_json to_json() const;
    bool operator==(const SharedFileSearchResult&) const = default;
};

// The argument of search_file: {"desc": text}, or ["text"].
struct Query {
    std::string desc;
};
void from_json(const nlohmann::json& json, Query& query);

// Where stored mail lives and how its titles are read.
struct MailTitles {
    std::filesystem::path mail_dir{};
    std::function<base::Result<base::sqlite::Connection>()> open_app_db{};
    // The stored message's title, or none when there is no such message or
    // the lookup fails.
    std::function<std::optional<std::string>(base::sqlite::Connection&, std::string_view path)> title_of{};

    // The data folder's mail folder, the process's velk.db and its message table.
    static MailTitles of_this_process();
};

// Opens velk.db only when a row lies under the mail folder, and once for all.
void name_mail(std::vector<SharedFileSearchResult>& rows, const MailTitles& mail);

// Nothing for a query of at most max_query_chars characters; else the
// plain refusal, before anything searches.
base::Result<void> within_query_bound(std::string_view query);

// Trims the query, caps the limit at 200 and asks the service without
// filters. A blank query answers [] without consulting the service; one
// past the bound is refused as within_query_bound says.
base::Result<std::vector<SharedFileSearchResult>> search_files_backend(
    const korvex::search::service::SearchService* service, std::string_view query, std::uint64_t limit,
    const MailTitles& mail, korvex::search::Snippets snippets = korvex::search::Snippets::made);

// The recognition engine as the interface's index view shows it.
struct OcrEngine {
    std::string backend{};
    bool available = false;
};

struct OcrStatus {
    bool available = false;
    std::string backend{};
    bool pdfium_ready = false;
    bool configured = false;

    nlohmann::ordered_json to_json() const;
};

// `engine` is none while the recognition service has not started.
OcrStatus ocr_status(const std::optional<OcrEngine>& engine, bool page_renderer_ready);

namespace search {

struct Services {
    std::shared_ptr<AppState> app{};
    MailTitles mail = MailTitles::of_this_process();
    // Sends an event to every application webview.
    std::function<base::Result<void>(std::string_view event, const nlohmann::ordered_json& payload)> emit{};
    // The running recognition service's engine; none until it has started.
    std::function<std::optional<OcrEngine>()> ocr_engine = [] { return std::optional<OcrEngine>(); };
    // Whether the recognition helper and its script can be found, for the log.
    std::function<std::pair<bool, bool>()> ocr_helpers = [] { return std::pair{false, false}; };
};

// Installs search_file, search_image and get_ocr_status.
base::Result<void> register_file_search_commands(router::Router& router, Services services);

}  // namespace search

}  // namespace velk_terminal::commands::files
