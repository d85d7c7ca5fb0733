// Browsing against a real avahi-daemon on a network of the test's own
// (testing/scripts/private_mdns.sh): services published with avahi's own
// tools, browsed by the probe program. Leaving the process namespace ends
// every process the test started. Skipped where namespaces are refused.

#include <algorithm>
#include <sstream>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/process.hpp"
#include "korvex/lan/bonjour.hpp"
#include "velk_testing/support.hpp"

namespace {

using namespace std::chrono_literals;

// Publishes two hosts' services (one of them also over AFP), waits until
// both SMB services resolve, then runs the probe both ways.
constexpr const char* publish_and_probe = R"sh(set -eu
probe=$1
avahi-publish-address -R office-nas.local 10.77.0.9 >/dev/null 2>&1 &
avahi-publish-address -R attic.local 10.77.0.10 >/dev/null 2>&1 &
avahi-publish-service -H office-nas.local "Office NAS" _smb._tcp 445 >/dev/null 2>&1 &
avahi-publish-service -H office-nas.local "Office NAS" _afpovertcp._tcp 548 >/dev/null 2>&1 &
avahi-publish-service -H attic.local Attic _smb._tcp 8445 >/dev/null 2>&1 &
for _ in $(seq 300); do
  [ "$(avahi-browse -rtp _smb._tcp 2>/dev/null | grep -c '^=')" -ge 2 ] && break
  sleep 0.1
done
echo "browse $("$probe" browse _smb._tcp 3000)"
echo "nearby $("$probe" nearby 2000)"
)sh";

// Tries the privileged steps a private network depends on, rather than asking about the user or
// kernel: a veth pair in a new network namespace and a tmpfs over /run in a new mount namespace. A
// failed start and a non-zero exit both count as refused. The interfaces and the mount vanish with
// their namespaces.
bool namespaces_allowed() {
    auto tried = base::process::run({.program = "/usr/bin/unshare",
                                     .args = {"-n", "-m", "-p", "-f", "/bin/sh", "-c",
                                              "ip link add v0 type veth peer name v1 && mount -t tmpfs tmpfs /run"},
                                     .time_limit = 10s});
    return tried && tried->success();
}

TEST(LanAvahi, FindsServicesPublishedOnAPrivateNetwork) {
    for (const char* tool : {"/usr/sbin/avahi-daemon", "/usr/bin/avahi-publish-service", "/usr/bin/dbus-daemon"}) {
        if (!std::filesystem::exists(tool)) SKIP_WITHOUT_SETUP(tool << " is not installed");
    }
    if (!namespaces_allowed()) GTEST_SKIP() << "network and mount namespaces are refused here";
    const velk_testing::TempFiles folder;
    const auto script = folder.write("publish.sh", publish_and_probe);
    // With -p and -f the bash started here is process 1 of its own process namespace, so the
    // kernel kills the publishers left in the background when it exits. Private propagation keeps
    // mounts made inside from reaching the host. The limit has to cover up to 300 waits of 0.1 s
    // plus both probe runs.
    const auto ran = velk_testing::ok(base::process::run(
        {.program = "/usr/bin/unshare",
         .args = {"-n", "-m", "-p", "-f", "--propagation", "private", "/bin/bash",
                  VELK_SOURCE_DIR "/testing/scripts/private_mdns.sh", folder.temp.path().string(), "/bin/bash",
                  script.string(), KORVEX_LAN_PROBE},
         .time_limit = 120s}));
    ASSERT_TRUE(ran.success()) << ran.stderr_data;

    // The ordered variant keeps keys as they were parsed, which the text comparison of nearby
    // below depends on.
    nlohmann::ordered_json browsed, nearby;
    std::istringstream lines(ran.stdout_data);
    for (std::string line; std::getline(lines, line);) {
        // Both prefixes are seven characters long, and lines with neither are passed over. If no
        // such line comes, the value stays null and the expectations fail.
        if (line.starts_with("browse ")) browsed = nlohmann::ordered_json::parse(line.substr(7));
        if (line.starts_with("nearby ")) nearby = nlohmann::ordered_json::parse(line.substr(7));
    }
    std::vector<std::string> found;
    for (const auto& service : browsed) {
        found.push_back(fmt::format("{} {} {}", service["name"].get<std::string>(), service["host"].get<std::string>(),
                                    service["port"].get<int>()));
    }
    // Browsing returns services in the order they were first seen, which varies between runs here.
    std::ranges::sort(found);
    EXPECT_THAT(found, ::testing::ElementsAre("Attic attic.local 8445", "Office NAS office-nas.local 445"));
    // Office NAS is published over SMB and AFP but appears once, as smb. Its port 445 is the
    // default and is left out of the URL, while 8445 stays.
    EXPECT_EQ(nearby.dump(),
              R"([{"name":"Attic","host":"attic.local","kind":"smb","url":"smb://attic.local:8445"},)"
              R"({"name":"Office NAS","host":"office-nas.local","kind":"smb","url":"smb://office-nas.local"}])");
}

TEST(LanAvahi, WithoutADaemonNothingIsFound) {
    // Has to stay in scope during the browse, which then finds no socket at the bus address.
    const velk_testing::ScopedEnv no_bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/velk-bus");
    EXPECT_TRUE(korvex::lan::bonjour::browse("_smb._tcp", korvex::lan::bonjour::any_interface, 300ms).empty());
}

}  // namespace
