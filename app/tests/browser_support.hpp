#pragma once
// What the companion-browser tests share: the stand-in browser's path,
// process liveness read from /proc, and bounded waits for events.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <sys/types.h>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "velk_terminal/browser/process.hpp"
#include "velk_terminal/browser/types.hpp"

namespace velk_testing::browser {

namespace types = velk_terminal::browser::types;

// Long enough for a loaded machine; only a hang ever reaches it.
inline constexpr std::chrono::seconds patience{20};

inline velk_terminal::browser::process::ProcessResult<std::filesystem::path> stand_in() {
    return std::filesystem::path(STAND_IN_BROWSER);
}

// A machine without the companion browser.
inline velk_terminal::browser::process::ProcessResult<std::filesystem::path> not_installed() {
    return std::unexpected(velk_terminal::browser::process::ProcessError::executable_not_found("Velk Browser"));
}

// The state letter and process group of a process, from /proc/<pid>/stat.
struct ProcStat {
    char state = '?';
    pid_t group = 0;
};

inline std::optional<ProcStat> proc_stat(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(in, text)) return std::nullopt;
    // The command name in parentheses may hold spaces: read after its end.
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    ProcStat stat;
    pid_t parent = 0;
    rest >> stat.state >> parent >> stat.group;
    return stat;
}

// A zombie has ended: only its parent's wait is missing.
inline bool alive(pid_t pid) {
    const auto stat = proc_stat(pid);
    return stat && stat->state != 'Z' && stat->state != 'X';
}

// Live processes of one process group.
inline std::vector<pid_t> group_members(pid_t group) {
    std::vector<pid_t> members;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::stoi(name);
        if (const auto stat = proc_stat(pid); stat && stat->group == group && alive(pid)) members.push_back(pid);
    }
    return members;
}

// Polls until `done` holds or patience runs out; answers the last look.
template <class Done>
bool eventually(Done done) {
    const auto give_up = std::chrono::steady_clock::now() + patience;
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Waits for `done`, moving the clock past every wait the work parks on it,
// so a shutdown's grace and reaping limits pass without real time passing.
template <class T>
T finish_on(base::ManualClock& clock, std::future<T>& done) {
    while (done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
        if (clock.sleepers() > 0) clock.advance(std::chrono::seconds(1));
    }
    return done.get();
}

// The next event that is not a Started report (the stand-in sends its own
// beside the process's), or none when nothing comes.
inline std::optional<types::BrowserEvent> next_event(base::Receiver<types::BrowserEvent>& events) {
    for (;;) {
        auto event = events.recv_until(base::system_clock(), base::system_clock().now() + patience);
        if (!event) return std::nullopt;
        if (!std::holds_alternative<types::event::Started>(*event)) return std::move(*event);
    }
}

}  // namespace velk_testing::browser
