#pragma once
// A process's peak resident memory, as the kernel counts it, for tests that
// bound what a flood may make a process hold: no clock involved.

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace velk_testing {

inline std::string proc_file(pid_t pid, const char* name) {
    return "/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid)) + "/" + name;
}

// VmHWM of /proc/<pid>/status in KiB (pid 0: this process); 0 when unreadable.
inline std::uint64_t peak_memory_kib(pid_t pid = 0) {
    std::ifstream status(proc_file(pid, "status"));
    for (std::string line; std::getline(status, line);) {
        if (!line.starts_with("VmHWM:")) continue;
        std::istringstream fields(line.substr(6));
        std::uint64_t kib = 0;
        fields >> kib;
        return kib;
    }
    return 0;
}

// Sets the peak back to what the process holds now, so that a later
// peak_memory_kib tells what came after.
inline bool reset_peak_memory(pid_t pid = 0) {
    std::ofstream clear(proc_file(pid, "clear_refs"));
    clear << "5";
    return static_cast<bool>(clear.flush());
}

}  // namespace velk_testing
