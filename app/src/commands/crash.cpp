/*
 * Finds crash reports in a folder by the shape of their file names, lists the newest with their
 * text, and lets one be sent or set aside. The file name is the only record of a report's state:
 * waiting_at reads a time out of it, and mark renames the file so that it no longer parses and
 * drops out of later lists. send_report renames only after the sender has succeeded, so a failed
 * send leaves the report waiting. The router commands wrap these functions and ask Services for
 * the folder on each call.
 */
#include "velk_terminal/commands/crash.hpp"

#include <algorithm>
#include <charconv>
#include <functional>
#include <system_error>
#include <utility>

#include <fmt/core.h>

#include "base/fs.hpp"
#include "base/utf8.hpp"
#include "morva/client/client.hpp"
#include "morva/proto/crash.hpp"
#include "velk_terminal/core/crash_hook.hpp"
#include "velk_terminal/core/paths.hpp"

namespace velk_terminal::commands::crash {
namespace {

namespace fs = std::filesystem;
using crash_hook::report_prefix;
using crash_hook::report_suffix;

constexpr std::size_t listed_count = 10;
// The hook's own reports stay far below this; a larger file is not one of them.
constexpr std::size_t max_listed_bytes = 1 << 20;

// A report is a regular file the hook wrote; a link to elsewhere is not one.
std::optional<std::string> read_report(const fs::path& path) {
    std::error_code error;
    // symlink_status looks at the entry itself, where status would follow a link. On an error it
    // yields a type that is not regular, so a missing entry ends here too.
    if (!fs::is_regular_file(fs::symlink_status(path, error))) return std::nullopt;
    auto text = base::read_file(path, max_listed_bytes);
    // The text goes into a JSON string, and nlohmann's dump throws on invalid UTF-8 by default.
    if (!text || !base::is_valid_utf8(*text)) return std::nullopt;
    return std::move(*text);
}

nlohmann::ordered_json to_json(const Waiting& report) {
    nlohmann::ordered_json out;
    out["file"] = report.file;
    out["at_ms"] = report.at_ms;
    out["text"] = report.text;
    return out;
}

}  // namespace

// Prefix, 1700, suffix gives 1700. Prefix, 1700.sent, suffix gives nothing, because the dot is not
// a digit; that is how a marked report stops waiting.
std::optional<std::int64_t> waiting_at(std::string_view file_name) {
    // The size test asks for at least one character in the middle, and keeps the subtraction below
    // from wrapping when prefix and suffix would overlap.
    if (file_name.size() <= report_prefix.size() + report_suffix.size() || !file_name.starts_with(report_prefix) ||
        !file_name.ends_with(report_suffix)) {
        return std::nullopt;
    }
    auto number =
        file_name.substr(report_prefix.size(), file_name.size() - report_prefix.size() - report_suffix.size());
    // from_chars reads a "-" but not a "+"; one sign at most.
    const bool plus = number.starts_with('+');
    if (plus) number.remove_prefix(1);
    // After a plus no minus is skipped, so "+-5" fails the digit test, while "-5" is tested as "5"
    // and still parsed with its sign.
    const auto digits = number.substr(!plus && number.starts_with('-') ? 1 : 0);
    if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    // A number too large for 64 bits comes back as an error and is refused.
    if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
    return value;
}

std::vector<Waiting> waiting(const fs::path& folder) {
    std::vector<std::pair<std::int64_t, std::string>> named;
    std::error_code error;
    // A folder that cannot be opened sets error and gives an empty list; an error midway keeps the
    // names found so far.
    for (fs::directory_iterator entry(folder, error); !error && entry != fs::directory_iterator();
         entry.increment(error)) {
        auto name = base::to_valid_utf8(entry->path().filename().native());
        if (const auto at = waiting_at(name)) named.emplace_back(*at, std::move(name));
    }
    std::ranges::stable_sort(named, std::greater{}, &std::pair<std::int64_t, std::string>::first);
    // The cut comes before any file is read, so a report that read_report turns down shortens the
    // list and no older one takes its place.
    if (named.size() > listed_count) named.resize(listed_count);

    std::vector<Waiting> reports;
    for (auto& [at, name] : named) {
        if (auto text = read_report(folder / name)) reports.push_back({std::move(name), at, std::move(*text)});
    }
    return reports;
}

std::vector<Waiting> crash_reports() { return waiting(paths::logs_dir()); }

// The new name is built from the parsed number, so a leading plus or zeros are lost: "+0042"
// marked "sent" becomes "42.sent" between prefix and suffix.
base::Result<void> mark(const fs::path& folder, std::string_view file, std::string_view word) {
    const auto at = waiting_at(file);
    if (!at) return base::fail(base::ErrorKind::invalid_input, "not a crash report");
    std::error_code error;
    fs::rename(folder / file, folder / fmt::format("{}{}.{}{}", report_prefix, *at, word, report_suffix), error);
    if (error) return base::fail(base::ErrorKind::io, error.message(), error.value());
    return {};
}

Send over_account(team::HeldLink held) {
    return [held = std::move(held)](std::string report) -> std::expected<void, std::string> {
        // The link is asked for at each send, not when the sender is made.
        auto link = held();
        if (!link) return std::unexpected(std::move(link.error()));
        morva::proto::v0::Request::Kind kind;
        kind.set_report_crash(morva::proto::v0::ReportCrash{.app = "velk-terminal",
                                                            .version = VELK_TERMINAL_VERSION,
                                                            .os = crash_hook::system(),
                                                            .report = std::move(report)});
        auto sent = (*link)->client->ok(std::move(kind));
        if (sent) return {};
        if (const auto* status = sent.error().service_status()) return std::unexpected(status->message);
        return std::unexpected(sent.error().display());
    };
}

base::Result<void> send_report(const fs::path& folder, std::string_view file, const Send& send) {
    if (!waiting_at(file)) return base::fail(base::ErrorKind::invalid_input, "not a crash report");
    auto text = base::read_file(folder / file, max_listed_bytes);
    if (!text) return std::unexpected(std::move(text.error()));
    if (auto sent = send(std::string(morva::proto::crash::report_cut(*text))); !sent) {
        return base::fail(base::ErrorKind::network, std::move(sent.error()));
    }
    // An io error from here means the report did go out but still has its waiting name.
    return mark(folder, file, "sent");
}

base::Result<void> register_crash_commands(router::Router& router, Services services) {
    if (!services.folder || !services.send) {
        return base::fail(base::ErrorKind::invalid_input, "the crash commands need the logs folder and a sender");
    }
    auto listed = router.handle("crash_reports", [folder = services.folder](const router::Args&) -> router::Answer {
        auto list = nlohmann::ordered_json::array();
        for (const auto& report : waiting(folder())) list.push_back(to_json(report));
        return list;
    });
    if (!listed) return listed;
    auto aside = router.handle("crash_report_aside", [folder = services.folder](const router::Args& args) -> router::Answer {
        router::ArgReader read(args);
        const auto file = read.required<std::string>("file");
        if (read.failed()) return read.error();
        if (auto moved = mark(folder(), file, "aside"); !moved) return router::answer_error(moved.error());
        return nullptr;
    });
    if (!aside) return aside;
    return router.handle("crash_report_send", [folder = services.folder, send = services.send](const router::Args& args)
                                                  -> router::Answer {
        router::ArgReader read(args);
        const auto file = read.required<std::string>("file");
        if (read.failed()) return read.error();
        if (auto sent = send_report(folder(), file, send); !sent) return router::answer_error(sent.error());
        return nullptr;
    });
}

}  // namespace velk_terminal::commands::crash
