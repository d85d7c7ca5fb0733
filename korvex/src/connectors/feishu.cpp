#include "korvex/connectors/feishu.hpp"

#include <chrono>
#include <deque>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "base/json.hpp"

namespace korvex::connectors::feishu {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::size_t deepest_listed = 31;
constexpr int polls = 30;

enum class Kind { none, folder, file, document, workbook };

Kind kind_of(const Entry& entry) {
    if (entry.type == "folder") return Kind::folder;
    if (entry.type == "file") return entry.size && *entry.size > size_cap ? Kind::none : Kind::file;
    if (entry.type == "docx") return Kind::document;
    if (entry.type == "sheet" || entry.type == "bitable") return Kind::workbook;
    return Kind::none;
}

std::string local_name(const Entry& entry, Kind kind) {
    const std::string name = safe_name(entry.name);
    if (kind == Kind::document) return name + ".txt";
    if (kind == Kind::workbook) return name + ".xlsx";
    return name;
}

std::optional<std::string> text_at(const json& value, const char* pointer) {
    const json::json_pointer at(pointer);
    if (!value.contains(at) || !value.at(at).is_string()) return std::nullopt;
    return value.at(at).get<std::string>();
}

std::expected<json, std::string> answer_data(std::string_view body, const std::string& url) {
    auto parsed = base::parse_json(body);
    if (!parsed) return std::unexpected(url + ": " + parsed.error().message);
    const json& answer = *parsed;
    const auto code = answer.is_object() ? answer.find("code") : answer.end();
    if (code == answer.end() || !code->is_number_integer() || code->get<std::int64_t>() != 0) {
        const auto msg = answer.is_object() ? text_at(answer, "/msg") : std::nullopt;
        return std::unexpected(url + ": " + msg.value_or("refused"));
    }
    const auto found = answer.find("data");
    return found == answer.end() ? json() : *found;
}

// Status at /result/job_status: a whole number as it is, another number 1,
// anything else still running (1).
std::int64_t job_status(const json& polled) {
    const json::json_pointer at("/result/job_status");
    if (!polled.contains(at) || !polled.at(at).is_number()) return 1;
    const json& status = polled.at(at);
    if (status.is_number_unsigned()) {
        const auto value = status.get<std::uint64_t>();
        return value <= static_cast<std::uint64_t>(INT64_MAX) ? static_cast<std::int64_t>(value) : 1;
    }
    if (status.is_number_integer()) return status.get<std::int64_t>();
    return 1;
}

}  // namespace

std::optional<Entry> entry_of(const json& value) {
    if (!value.is_object()) return std::nullopt;
    Entry entry;
    for (auto [key, into] : {std::pair{"token", &entry.token}, {"name", &entry.name}, {"type", &entry.type}}) {
        const auto found = value.find(key);
        if (found == value.end() || !found->is_string()) return std::nullopt;
        *into = found->get<std::string>();
    }
    if (const auto modified = value.find("modified_time"); modified != value.end() && !modified->is_null()) {
        if (!modified->is_string()) return std::nullopt;
        entry.modified_time = modified->get<std::string>();
    }
    if (const auto size = value.find("size"); size != value.end() && !size->is_null()) {
        if (!size->is_number_unsigned()) return std::nullopt;
        entry.size = size->get<std::uint64_t>();
    }
    return entry;
}

std::expected<json, std::string> data(Fetch& fetch, const std::string& url) {
    auto body = fetch.get(url, page_cap);
    if (!body) return std::unexpected(body.error());
    return answer_data(*body, url);
}

std::expected<std::vector<Entry>, std::string> entries(Fetch& fetch, std::string_view base, std::string_view folder,
                                                       std::vector<std::string>& failed) {
    const std::string first =
        std::string(base) + "/drive/v1/files?page_size=200&folder_token=" + percent_encoded(folder);
    PageGuard guard{first};
    std::vector<Entry> listed;
    std::string url = first;
    for (;;) {
        auto page = data(fetch, url);
        if (!page) return std::unexpected(page.error());
        if (const auto files = page->is_object() ? page->find("files") : page->end();
            page->is_object() && files != page->end() && files->is_array())
            for (const auto& element : *files)
                if (auto entry = entry_of(element)) listed.push_back(std::move(*entry));
        const bool more = page->is_object() && page->value("has_more", json()) == json(true);
        const auto next = page->is_object() ? text_at(*page, "/next_page_token") : std::nullopt;
        if (!more || !next || next->empty()) return listed;
        if (auto stop = guard.stop_before(*next)) {
            failed.push_back(std::move(*stop));
            return listed;
        }
        url = first + "&page_token=" + percent_encoded(*next);
    }
}

std::expected<void, std::string> export_workbook(Fetch& fetch, std::string_view base, const Entry& entry,
                                                 const Pause& pause, const fs::path& file) {
    const std::string api(base);
    const std::string task_url = api + "/drive/v1/export_tasks";
    nlohmann::ordered_json body;
    body["file_extension"] = "xlsx";
    body["token"] = entry.token;
    body["type"] = entry.type;
    auto posted = fetch.post(task_url, body.dump(-1, ' ', false, json::error_handler_t::replace));
    if (!posted) return std::unexpected(posted.error());
    auto started = answer_data(*posted, task_url);
    if (!started) return std::unexpected(started.error());
    const auto ticket = text_at(*started, "/ticket");
    if (!ticket) return std::unexpected("no export ticket");
    const std::string status_url =
        task_url + "/" + percent_encoded(*ticket) + "?token=" + percent_encoded(entry.token);
    for (int poll = 0; poll < polls; ++poll) {
        if (poll > 0) pause();
        auto polled = data(fetch, status_url);
        if (!polled) return std::unexpected(polled.error());
        const std::int64_t status = job_status(*polled);
        if (status == 0) {
            const auto file_token = text_at(*polled, "/result/file_token");
            if (!file_token) return std::unexpected("no exported file");
            return fetch.download(task_url + "/file/" + percent_encoded(*file_token) + "/download", file, size_cap);
        }
        if (status != 1 && status != 2) return std::unexpected(fmt::format("the export failed ({})", status));
    }
    return std::unexpected("the export was not ready in time");
}

std::expected<Mirrored, std::string> mirror_paced(Fetch& fetch, std::string_view base, const fs::path& root,
                                                  const NeverRead& never_read, const Pause& pause) {
    struct Folder {
        std::string token;
        fs::path path;
        std::size_t depth = 0;
    };
    const std::string api(base);
    std::deque<Folder> queue{{"", {}, 0}};
    std::optional<Pass> pass;
    std::vector<std::string> cut;
    while (!queue.empty()) {
        const Folder folder = std::move(queue.front());
        queue.pop_front();
        auto listed = entries(fetch, base, folder.token, cut);
        if (!pass) {
            if (!listed) return std::unexpected(listed.error());
            pass.emplace(root);
        }
        if (!listed) {
            pass->fail(path_text(folder.path) + ": " + listed.error());
            continue;
        }
        std::map<fs::path, std::size_t> produced;
        for (const auto& entry : *listed) {
            const Kind kind = kind_of(entry);
            if (kind == Kind::none) continue;
            const std::string name = local_name(entry, kind);
            fs::path relative = folder.path / name;
            if (produced[relative]++ > 0) relative = folder.path / safe_name(name + " (" + entry.token + ")");
            if (never_read.holds(entry.token, relative, {})) {
                if (kind != Kind::folder) pass->hold(entry.token, relative);
                continue;
            }
            if (kind == Kind::folder) {
                pass->make_folder(relative);
                if (folder.depth <= deepest_listed) queue.push_back({entry.token, relative, folder.depth + 1});
                continue;
            }
            const std::string version = entry.modified_time.value_or("");
            Pass::Fill fill;
            const std::string token = percent_encoded(entry.token);
            if (kind == Kind::file) {
                fill = download_of(fetch, api + "/drive/v1/files/" + token + "/download");
            } else if (kind == Kind::workbook) {
                fill = [&, entry](const fs::path& part) { return export_workbook(fetch, base, entry, pause, part); };
            } else {
                fill = [&, url = api + "/docx/v1/documents/" + token + "/raw_content"](
                           const fs::path& part) -> std::expected<void, std::string> {
                    // The text is capped like any download; its JSON form may be larger.
                    auto body = fetch.get(url, 2 * size_cap);
                    if (!body) return std::unexpected(body.error());
                    auto document = answer_data(*body, url);
                    if (!document) return std::unexpected(document.error());
                    std::string text = text_at(*document, "/content").value_or("");
                    if (text.size() > size_cap) return std::unexpected(too_big_text(size_cap));
                    return bytes_of(std::move(text))(part);
                };
            }
            // Without a version nothing shows the copy as current.
            if (version.empty())
                pass->write(entry.token, version, relative, fill);
            else
                pass->copy(entry.token, version, relative, fill);
        }
    }
    for (auto& line : cut) pass->fail(std::move(line));
    return pass->finish();
}

std::expected<Mirrored, std::string> mirror_except(Fetch& fetch, std::string_view base, const fs::path& root,
                                                   const NeverRead& never_read) {
    return mirror_paced(fetch, base, root, never_read, [] { std::this_thread::sleep_for(std::chrono::seconds(1)); });
}

}  // namespace korvex::connectors::feishu
