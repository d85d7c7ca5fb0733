#pragma once
// One run of the companion Velk Browser: found on disk, started as a child in
// a process group of its own with a command line built from its settings,
// driven through its stdin/stdout, and shut down, first by asking and then by
// killing its whole group (the browser and every helper it started).

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "base/clock.hpp"
#include "base/process.hpp"
#include "base/runtime.hpp"
#include "velk_terminal/browser/ipc_transport.hpp"
#include "velk_terminal/browser/types.hpp"

namespace velk_terminal::browser::process {

// Names the companion browser's program (an absolute path). Without it the
// program is looked for beside this one, never on PATH.
inline constexpr const char* program_variable = "VELK_BROWSER";
// The shutdown's two waits: for the browser to leave by itself, then for the
// killed browser to be reaped.
inline constexpr std::chrono::seconds grace_time{2};
inline constexpr std::chrono::seconds reap_time{2};
inline constexpr std::chrono::milliseconds exit_poll{100};

class ProcessError {
public:
    enum class Kind { spawn_failed, executable_not_found, already_running, not_running, io, tab_not_found };

    static ProcessError spawn_failed(std::string reason) { return {Kind::spawn_failed, std::move(reason)}; }
    static ProcessError executable_not_found(std::string path) { return {Kind::executable_not_found, std::move(path)}; }
    static ProcessError already_running() { return {Kind::already_running, {}}; }
    static ProcessError not_running() { return {Kind::not_running, {}}; }
    static ProcessError io(std::string reason) { return {Kind::io, std::move(reason)}; }
    static ProcessError tab_not_found(std::string id) { return {Kind::tab_not_found, std::move(id)}; }

    Kind kind() const { return kind_; }
    // What the interface shows, e.g. "Browser binary not found at: Velk Browser".
    std::string text() const;
    bool operator==(const ProcessError&) const = default;

private:
    ProcessError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

    Kind kind_;
    std::string detail_;
};

template <class T = void>
using ProcessResult = std::expected<T, ProcessError>;

// The program `named` gives (the variable's value) when set; otherwise the
// first executable of "Velk Browser", "velk-browser" and "../lib/velk/velk-browser"
// beside this program's folder `own_dir`. Not found: "Velk Browser", or the
// named path.
ProcessResult<std::filesystem::path> find_executable_in(const std::optional<std::string>& named,
                                                        const std::optional<std::filesystem::path>& own_dir);
// The same for this process: $VELK_BROWSER and /proc/self/exe.
ProcessResult<std::filesystem::path> find_executable();

// $XDG_CONFIG_HOME (else ~/.config) + "Velk Browser"; none without a home.
std::optional<std::filesystem::path> profile_dir();

// The browser's arguments, each its own element, never joined into a shell
// string.
std::vector<std::string> command_line(const types::BrowserConfig& config, pid_t parent_pid,
                                      const std::optional<std::filesystem::path>& profile);

// SIGKILL to the browser's process group: the browser and its helpers, and
// nobody else's processes (a kill by name would reach any process whose
// command line mentions the browser). Does nothing once the browser has been
// reaped, nor without a pid, which names the browser in the log.
void kill_helper_processes(const base::process::Child& child, std::optional<std::uint32_t> pid);

struct ProcessContext {
    // Reaps a killed browser without holding up the shutdown past its limit.
    base::TaskPool& blocking;
    // Paces the shutdown's waits.
    const base::Clock& clock = base::system_clock();
    std::function<ProcessResult<std::filesystem::path>()> locate = find_executable;
};

class BrowserProcess {
public:
    BrowserProcess(types::BrowserConfig config, ipc_transport::EventSender events, ProcessContext context);
    // A browser still running is killed with its helpers.
    ~BrowserProcess();
    BrowserProcess(const BrowserProcess&) = delete;
    BrowserProcess& operator=(const BrowserProcess&) = delete;

    // Starts the browser, once; answers its pid and reports Started.
    ProcessResult<std::uint32_t> spawn();
    // False once the browser has ended; every such call reports Exited again.
    bool is_running();
    ProcessResult<void> send_command(const types::BrowserCommand& command);
    // Asks the browser to leave, gives it grace_time, then kills its group and
    // waits up to reap_time more. Fails only when it never started.
    ProcessResult<void> shutdown();
    // Kills the browser and its helpers at once.
    void force_kill();

    std::optional<std::uint32_t> pid() const { return pid_; }
    types::BrowserStatus status() const { return status_; }

private:
    bool exited_within_grace();
    void reap(base::process::Child child);

    types::BrowserConfig config_;
    ipc_transport::EventSender events_;
    ProcessContext context_;
    std::optional<std::uint32_t> pid_;
    types::BrowserStatus status_ = types::BrowserStatus::idle;
    std::optional<base::process::Child> child_;
    // Destroyed before the child: the reader stops and stdin closes first.
    std::mutex transport_lock_;
    std::unique_ptr<ipc_transport::IpcTransport> transport_;
};

}  // namespace velk_terminal::browser::process
