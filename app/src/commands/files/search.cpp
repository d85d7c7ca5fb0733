/*
 * Answers the page's file search, picture search and OCR status commands. A search goes through
 * search_files_backend, which checks the query, asks the search service, turns hits into rows and
 * puts mail titles in place of names for rows under the mail directory. The command handlers then
 * cut those rows down to the JSON the page needs. The engine, the mail lookups and the event
 * sender come in through the Services value that the commands object holds, and registration ties
 * the command names to its methods.
 */
#include "velk_terminal/commands/files/search.hpp"

#include <algorithm>
#include <utility>

#include <fmt/core.h>

#include "base/log.hpp"
#include "base/record.hpp"
#include "base/utf8.hpp"
#include "korvex/extractor/pdf.hpp"
#include "korvex/search/service.hpp"
#include "velk_terminal/core/db.hpp"
#include "velk_terminal/mail/messages.hpp"
#include "velk_terminal/core/paths.hpp"
#include "velk_text/chars.hpp"

namespace velk_terminal::commands::files {
namespace {

using nlohmann::ordered_json;
using router::Answer;
using router::Args;

constexpr std::string_view log_target = "velk_terminal::commands::files";

// Both branches build an ordered_json because the conditional needs one type; an absent text
// becomes JSON null, not "".
ordered_json text_or_null(const std::optional<std::string>& text) {
    return text ? ordered_json(*text) : ordered_json(nullptr);
}

bool under_mail(const std::vector<SharedFileSearchResult>& rows, std::string_view mail_prefix) {
    return std::ranges::any_of(rows, [&](const auto& row) { return row.path.starts_with(mail_prefix); });
}

}  // namespace

// A hit without a path or name gets an empty string there, while snippet and origin_device stay
// optional and reach the JSON as null.
SharedFileSearchResult SharedFileSearchResult::from(const korvex::search::SearchHit& hit) {
    return SharedFileSearchResult{.path = hit.path.value_or(""),
                                  .name = hit.name.value_or(""),
                                  .snippet = hit.snippet,
                                  .origin_device = hit.origin_device,
                                  .provenance = hit.provenance,
                                  .unread = hit.unread,
                                  .why = hit.why,
                                  .maybe = hit.maybe,
                                  .copies = hit.copies};
}

ordered_json SharedFileSearchResult::to_json() const {
    return ordered_json{{"path", path},
                        {"name", name},
                        {"snippet", text_or_null(snippet)},
                        {"origin_device", text_or_null(origin_device)},
                        {"provenance", korvex::search::provenance_json(provenance)},
                        {"unread", korvex::search::unread_json(unread)},
                        {"why", korvex::search::why_list_json(why)},
                        {"maybe", maybe},
                        {"copies", copies}};
}

// The router shows an other_error's text as the refusal's reason.
void from_json(const nlohmann::json& json, Query& query) {
    auto fields = base::record::fields<1>(json, {"desc"}, 1, "struct Query");
    // The record reader returns its errors as values, but nlohmann's from_json hook has no return
    // value, so the error leaves as an exception.
    if (!fields) throw nlohmann::json::other_error::create(501, fields.error(), &json);
    if (auto read = base::record::read_text(*(*fields)[0], query.desc); !read)
        throw nlohmann::json::other_error::create(501, read.error(), &json);
}

// Binds the real mail directory, database opener and title lookup. name_mail reaches all three
// through this value alone.
MailTitles MailTitles::of_this_process() {
    return MailTitles{.mail_dir = paths::mail_dir(), .open_app_db = db::open_app_db, .title_of = velk_terminal::mail::messages::title};
}

// Best effort: a row whose title can't be had keeps the name it came with, and no error reaches
// the caller. The app database is opened at most once per call, and only if some row lies under
// the mail directory.
void name_mail(std::vector<SharedFileSearchResult>& rows, const MailTitles& mail) {
    const std::string prefix = mail.mail_dir.string();
    // An empty prefix has to stop here, since starts_with("") is true for every path and would
    // send all rows to the title lookup.
    if (prefix.empty() || !under_mail(rows, prefix)) return;
    auto connection = mail.open_app_db();
    if (!connection) return;
    for (auto& row : rows) {
        if (!row.path.starts_with(prefix)) continue;
        if (auto title = mail.title_of(*connection, row.path)) row.name = std::move(*title);
    }
}

// The limit is in characters, not bytes. A query of 10,000 two-byte characters is 20,000 bytes,
// fails the first test, is counted and passes; 16,385 ASCII letters fail both.
base::Result<void> within_query_bound(std::string_view query) {
    // Bytes bound characters from above, so most queries are never counted.
    if (query.size() <= max_query_chars || base::utf8_length(query) <= max_query_chars) return {};
    // Breaks the build when the constant changes, so the number written out in the sentence below
    // can't drift from it.
    static_assert(max_query_chars == 16'384, "the sentence names the bound");
    return base::fail(base::ErrorKind::invalid_input,
                      "This search is too long: a search can hold at most 16,384 characters.");
}

// The order of checks decides the answer. Length is tested on the query as typed, before trimming.
// A blank query then gives an empty list, even with no service, and only a real query can fail as
// unavailable.
base::Result<std::vector<SharedFileSearchResult>> search_files_backend(
    const korvex::search::service::SearchService* service, std::string_view query, std::uint64_t limit,
    const MailTitles& mail, korvex::search::Snippets snippets) {
    if (auto bounded = within_query_bound(query); !bounded) return base::failed(bounded);
    const std::string trimmed = velk_text::trim_space(query);
    if (trimmed.empty()) return std::vector<SharedFileSearchResult>{};
    if (service == nullptr)
        return base::fail(base::ErrorKind::unavailable,
                          fmt::format("semantic search unavailable for query '{}': SearchService not ready", trimmed));
    // A larger limit is lowered to max_search_limit without an error; the empty braces pass no
    // filters.
    auto hits = service->query_with_filters(trimmed, std::min(limit, max_search_limit), {}, snippets);
    // The service's own error kind is kept, so callers can still tell failures apart; only the
    // message gains context.
    if (!hits)
        return base::fail(hits.error().kind,
                          fmt::format("semantic search unavailable for query '{}': {}", trimmed, hits.error().message));
    std::vector<SharedFileSearchResult> rows;
    rows.reserve(hits->size());
    for (const auto& hit : *hits) rows.push_back(SharedFileSearchResult::from(hit));
    // Must follow the conversion, because it overwrites the names the hits supplied.
    name_mail(rows, mail);
    // What was typed may be a secret; the log keeps its length only.
    base::log::info(log_target, "search_files_backend semantic route query_chars={} results={}", trimmed.size(),
                    rows.size());
    return rows;
}

ordered_json OcrStatus::to_json() const {
    return ordered_json{
        {"available", available}, {"backend", backend}, {"pdfium_ready", pdfium_ready}, {"configured", configured}};
}

// Without an engine value the backend reads "starting". An engine that is present but not
// available keeps its own backend name, and configured follows available in both cases.
OcrStatus ocr_status(const std::optional<OcrEngine>& engine, bool page_renderer_ready) {
    const bool available = engine && engine->available;
    return OcrStatus{.available = available,
                     .backend = engine ? engine->backend : "starting",
                     .pdfium_ready = page_renderer_ready,
                     .configured = available};
}

namespace {

// One const object serves all three commands, so handlers keep no state between calls.
class Commands {
public:
    explicit Commands(search::Services services) : s_(std::move(services)) {}

    Answer search_file(const Args& args) const {
        router::ArgReader read(args);
        auto query = read.required<Query>("query");
        // Argument errors are collected by the reader, so query may be used only after this check.
        if (read.failed()) return read.error();
        const std::string& desc = query.desc;
        base::log::info(log_target, "search_file command called with a query of {} bytes", desc.size());
        // Without an app the service is null, which search_files_backend reports as unavailable
        // for any query that isn't blank.
        const auto service = s_.app ? s_.app->search.get() : nullptr;
        // Its answer holds names and paths only.
        auto rows =
            search_files_backend(service.get(), desc, search_file_limit, s_.mail, korvex::search::Snippets::left_out);
        if (!rows) return router::answer_error(rows.error());
        ordered_json files = ordered_json::array();
        for (const auto& row : *rows) files.push_back(ordered_json{{"path", row.path}, {"name", row.name}});
        return files;
    }

    // Picture search is not offered: every listener hears an empty answer.
    Answer search_image(const Args& args) const {
        router::ArgReader read(args);
        (void)read.required<std::string>("query");  // checked for the page's sake, then unused
        if (read.failed()) return read.error();
        if (s_.emit) {
            // A failed event is logged and nothing more: the command's answer stays the same.
            if (auto sent = s_.emit("search_image_response", ordered_json::array()); !sent)
                base::log::error(log_target, "Failed to emit search_image_response: {}", sent.error().message);
        }
        return ordered_json("");
    }

    Answer get_ocr_status(const Args&) const {
        const OcrStatus status = ocr_status(s_.ocr_engine(), korvex::extractor::pdf::pdfium_available());
        // The helper paths are looked up only for the warning; the answer itself is the same shape
        // either way.
        if (!status.available) {
            const auto [binary, script] = s_.ocr_helpers();
            base::log::warn(log_target, "OCR unavailable: binary={} script={}", binary, script);
        }
        return status.to_json();
    }

private:
    search::Services s_;
};

}  // namespace

base::Result<void> search::register_file_search_commands(router::Router& router, Services services) {
    using Body = Answer (Commands::*)(const Args&) const;
    // Body is a pointer to a const method because the commands object is shared as const; a
    // handler that isn't const won't fit this table.
    static constexpr std::pair<std::string_view, Body> bindings[] = {
        {"search_file", &Commands::search_file},
        {"search_image", &Commands::search_image},
        {"get_ocr_status", &Commands::get_ocr_status},
    };
    const auto commands = std::make_shared<const Commands>(std::move(services));
    return router::handle_all(router, commands, bindings);
}

}  // namespace velk_terminal::commands::files
