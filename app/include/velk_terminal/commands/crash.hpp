#pragma once
// Crash reports. A hook writes every fatal failure down as a text file in the
// logs folder before the process dies; the settings view lists the reports
// that wait, and the person sends one or sets it aside. Nothing is sent unless
// the person asks, and the home folder is written as "~" in every report.
//
// Report files are "crash_" + Unix milliseconds + ".txt" while waiting, and
// keep their number under ".aside.txt" or ".sent.txt" once dealt with.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "velk_terminal/router.hpp"

namespace velk_terminal::commands::crash {

// One waiting report as the interface receives it.
struct Waiting {
    std::string file;  // the file name alone
    std::int64_t at_ms = 0;
    std::string text;

    bool operator==(const Waiting&) const = default;
};

// The lines of a report, in the order they are written.
struct ReportFields {
    std::string_view version;
    std::string_view system;
    std::string_view time;
    std::string_view thread;
    std::string_view what;
    std::string_view where;
    std::string_view backtrace;
};

// Installs the hook, once per process (later calls do nothing): a
// std::terminate handler and handlers of SIGSEGV, SIGBUS, SIGFPE, SIGILL and
// SIGABRT. Each writes a report, then hands the failure on to what was
// installed before, so the process still prints what it printed and dies by
// its signal. Call it right after logging is set up, on the main thread: that
// thread gets a spare stack, so a stack overflow there is reported too.
void install();

// The number of a waiting report's file name: "crash_" + a signed 64-bit
// decimal ("+" or "-" allowed) + ".txt"; none for anything else.
std::optional<std::int64_t> waiting_at(std::string_view file_name);

// The report's text. Every occurrence of `home` is written "~" unless it is
// shorter than two characters (no home, or the root folder). Invalid UTF-8 in
// a field becomes U+FFFD, so the report can always be listed.
std::string report_text(const ReportFields& fields, std::string_view home);

// "2026-12-17T18:00:00.123+00:00": UTC, with a fraction of 3, 6 or 9 digits
// when the second has one.
std::string report_time(base::SystemTime time);

// "{PRETTY_NAME of os-release} {kernel release} ({arch})"; os-release's own
// default "Linux" stands in for a missing or empty PRETTY_NAME.
std::string system_line(std::string_view os_release, std::string_view kernel_release, std::string_view arch);
// This machine's system line, computed on first use and kept for the run.
const std::string& system();

// The waiting reports of `folder`, newest first, at most 10. The 10 newest
// names are chosen first; of those, a file that is not a regular file, is
// larger than 1 MiB or is not UTF-8 is left out without making room.
std::vector<Waiting> waiting(const std::filesystem::path& folder);
// `waiting` of the logs folder.
std::vector<Waiting> crash_reports();

// Renames the waiting report `file` in `folder` to "crash_{n}.{word}.txt";
// "not a crash report" for a name that is not a waiting report's.
base::Result<void> mark(const std::filesystem::path& folder, std::string_view file, std::string_view word);
// `mark` in the logs folder with the word "aside".
base::Result<void> crash_report_aside(std::string_view file);

// Installs crash_reports and crash_report_aside. Sending a report needs the
// account's messaging client, so crash_report_send keeps the router's
// not-built answer for now.
base::Result<void> register_crash_commands(router::Router& router);

}  // namespace velk_terminal::commands::crash
