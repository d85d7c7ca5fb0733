#pragma once
// Benchmarks whose nodes send multicast run themselves again inside network,
// mount and process namespaces of their own (testing/scripts/private_mdns.sh,
// without avahi), with `inside_flag` set there; what the inner run prints is
// printed, and its exit status answered.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "base/process.hpp"

namespace bench {

inline int again_in_private_network(const char* inside_flag, const std::vector<std::string>& args) {
    auto folder = base::PrivateTempDir::create();
    if (!folder) {
        std::fprintf(stderr, "no temporary folder: %s\n", folder.error().message.c_str());
        return 1;
    }
    std::vector<std::string> command{"PRIVATE_MDNS_AVAHI=no",
                                     "/usr/bin/unshare",
                                     "-n",
                                     "-m",
                                     "-p",
                                     "-f",
                                     "--mount-proc",
                                     "--propagation",
                                     "private",
                                     "/bin/bash",
                                     VELK_SOURCE_DIR "/testing/scripts/private_mdns.sh",
                                     folder->path().string(),
                                     "/usr/bin/env",
                                     std::string(inside_flag) + "=1",
                                     std::filesystem::read_symlink("/proc/self/exe").string()};
    command.insert(command.end(), args.begin(), args.end());
    auto ran = base::process::run({.program = "/usr/bin/env", .args = command, .time_limit = std::chrono::minutes(10)});
    if (!ran) {
        std::fprintf(stderr, "%s\n", ran.error().message.c_str());
        return 1;
    }
    std::fputs(ran->stdout_data.c_str(), stdout);
    std::fputs(ran->stderr_data.c_str(), stderr);
    return ran->success() ? 0 : 1;
}

}  // namespace bench
