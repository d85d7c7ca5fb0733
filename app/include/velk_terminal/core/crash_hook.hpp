#pragma once
// The crash hook: writes every fatal failure down as a text file in the logs
// folder before the process dies, then lets the failure go on as it would
// have. Everything the handlers touch is fixed at install, so a report is
// written without allocating, and the home folder is written as "~" in it.
//
// A waiting report is named "crash_" + Unix milliseconds + ".txt".

#include <string>
#include <string_view>

#include "base/time.hpp"

namespace velk_terminal::crash_hook {

inline constexpr std::string_view report_prefix = "crash_";
inline constexpr std::string_view report_suffix = ".txt";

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

}  // namespace velk_terminal::crash_hook
