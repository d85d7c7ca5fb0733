#pragma once
// The crash reports the hook (crash_hook.hpp) left in the logs folder: the
// settings view lists those that wait, and the person sends one or sets it
// aside. Nothing is sent unless the person asks.
//
// A waiting report keeps its number under ".aside.txt" or ".sent.txt" once
// dealt with.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "velk_terminal/commands/team/in_force.hpp"
#include "velk_terminal/core/paths.hpp"
#include "velk_terminal/core/router.hpp"

namespace velk_terminal::commands::crash {

// One waiting report as the interface receives it.
struct Waiting {
    std::string file;  // the file name alone
    std::int64_t at_ms = 0;
    std::string text;

    bool operator==(const Waiting&) const = default;
};

// The number of a waiting report's file name: "crash_" + a signed 64-bit
// decimal ("+" or "-" allowed) + ".txt"; none for anything else.
std::optional<std::int64_t> waiting_at(std::string_view file_name);

// The waiting reports of `folder`, newest first, at most 10. The 10 newest
// names are chosen first; of those, a file that is not a regular file, is
// larger than 1 MiB or is not UTF-8 is left out without making room.
std::vector<Waiting> waiting(const std::filesystem::path& folder);

// Renames the waiting report `file` in `folder` to "crash_{n}.{word}.txt";
// "not a crash report" for a name that is not a waiting report's.
base::Result<void> mark(const std::filesystem::path& folder, std::string_view file, std::string_view word);

// Sends a report's text (already cut to what the service takes) to the makers
// over the account link; the error is the text the person sees.
using Send = std::function<std::expected<void, std::string>(std::string report)>;

struct Services {
    // Where the reports wait; asked at each call.
    std::function<std::filesystem::path()> folder = paths::logs_dir;
    Send send;
};

// Sends as ReportCrash over the live account link ("velk-terminal", this
// version, the system line); a refusal reads as the service's own words.
Send over_account(team::HeldLink held);

// Reads the waiting report `file` of `folder`, sends its text cut to
// morva::proto::crash::max_report_bytes, and marks it "sent" only once the
// service said ok; on any failure it stays waiting.
base::Result<void> send_report(const std::filesystem::path& folder, std::string_view file, const Send& send);

// Installs crash_reports, crash_report_aside and crash_report_send.
base::Result<void> register_crash_commands(router::Router& router, Services services);

}  // namespace velk_terminal::commands::crash
