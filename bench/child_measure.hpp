#pragma once
// Runs a benchmark's child program to its end, for its wall time, its CPU
// time and its own peak resident size, apart from the benchmark process.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/core.h>

extern char** environ;

namespace bench {

struct Measured {
    double seconds = 0;
    long max_rss_kib = 0;
    int status = -1;
    double cpu_seconds = 0;  // user and system
};

// The child's high-water resident size, 0 once it has ended. (Its
// ru_maxrss would count this process's size from before its exec.)
inline long high_water_kib(pid_t pid) {
    std::FILE* status = std::fopen(fmt::format("/proc/{}/status", pid).c_str(), "r");
    if (status == nullptr) return 0;
    long kib = 0;
    char line[256];
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
    }
    std::fclose(status);
    return kib;
}

// Runs the program to its end, timed, its peak size sampled as it runs; its
// standard output goes to the file `output` when one is named.
inline Measured measured(const std::vector<std::string>& argv, const std::string& output = {}) {
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    if (!output.empty())
        ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return {};
    int status = 0;
    long peak = 0;
    struct rusage usage {};
    while (::wait4(pid, &status, WNOHANG, &usage) == 0) {
        peak = std::max(peak, high_water_kib(pid));
        ::usleep(2000);
    }
    const auto seconds_of = [](const timeval& at) { return static_cast<double>(at.tv_sec) + at.tv_usec / 1e6; };
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), peak,
            WIFEXITED(status) ? WEXITSTATUS(status) : -1, seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime)};
}

}  // namespace bench
