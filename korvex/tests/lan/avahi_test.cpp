// Browsing against a real avahi-daemon: the test starts one on a private
// system bus, in network, mount and process namespaces of its own (a veth
// pair carries the multicast), publishes services with avahi's own tools and
// runs the browsing probe there. Leaving the process namespace ends every
// process the test started. Skipped where namespaces are refused.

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

constexpr const char* network_script = R"sh(set -eu
folder=$1 probe=$2
ip link set lo up
ip link add v0 type veth peer name v1
ip link set v1 up
ip link set v0 multicast on up
ip addr add 10.77.0.1/24 dev v0
mount -t tmpfs tmpfs /run
mkdir -p /run/avahi-daemon
cat > "$folder/bus.conf" <<END
<busconfig><type>system</type><listen>unix:path=$folder/bus</listen><auth>EXTERNAL</auth>
<policy context="default"><allow user="*"/><allow own="*"/><allow send_destination="*"/><allow receive_sender="*"/></policy></busconfig>
END
cat > "$folder/avahi.conf" <<END
[server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=v0
[publish]
publish-hinfo=no
publish-workstation=no
[wide-area]
enable-wide-area=no
END
dbus-daemon --config-file="$folder/bus.conf" --fork
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$folder/bus
for i in $(seq 100); do [ -S "$folder/bus" ] && break; sleep 0.1; done
avahi-daemon -f "$folder/avahi.conf" --no-drop-root --no-chroot --no-rlimits -D
for i in $(seq 100); do avahi-browse -at >/dev/null 2>&1 && break; sleep 0.1; done
avahi-publish-address -R office-nas.local 10.77.0.9 >/dev/null 2>&1 &
avahi-publish-address -R attic.local 10.77.0.10 >/dev/null 2>&1 &
avahi-publish-service -H office-nas.local "Office NAS" _smb._tcp 445 >/dev/null 2>&1 &
avahi-publish-service -H office-nas.local "Office NAS" _afpovertcp._tcp 548 >/dev/null 2>&1 &
avahi-publish-service -H attic.local Attic _smb._tcp 8445 >/dev/null 2>&1 &
# Until both SMB services resolve, so the probe browses a settled network.
for i in $(seq 300); do
  [ "$(avahi-browse -rtp _smb._tcp 2>/dev/null | grep -c '^=')" -ge 2 ] && break
  sleep 0.1
done
echo "browse $("$probe" browse _smb._tcp 3000)"
echo "nearby $("$probe" nearby 2000)"
)sh";

bool namespaces_allowed() {
    auto tried = base::process::run({.program = "/usr/bin/unshare",
                                     .args = {"-n", "-m", "-p", "-f", "/bin/sh", "-c",
                                              "ip link add v0 type veth peer name v1 && mount -t tmpfs tmpfs /run"},
                                     .time_limit = 10s});
    return tried && tried->success();
}

TEST(LanAvahi, FindsServicesPublishedOnAPrivateNetwork) {
    for (const char* tool : {"/usr/sbin/avahi-daemon", "/usr/bin/avahi-publish-service", "/usr/bin/dbus-daemon"}) {
        if (!std::filesystem::exists(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    if (!namespaces_allowed()) GTEST_SKIP() << "network and mount namespaces are refused here";
    const velk_testing::TempFiles folder;
    const auto script = folder.write("network.sh", network_script);
    const auto ran = velk_testing::ok(base::process::run(
        {.program = "/usr/bin/unshare",
         .args = {"-n", "-m", "-p", "-f", "--propagation", "private", "/bin/bash", script.string(),
                  folder.temp.path().string(), KORVEX_LAN_PROBE},
         .time_limit = 120s}));
    ASSERT_TRUE(ran.success()) << ran.stderr_data;

    nlohmann::ordered_json browsed, nearby;
    std::istringstream lines(ran.stdout_data);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("browse ")) browsed = nlohmann::ordered_json::parse(line.substr(7));
        if (line.starts_with("nearby ")) nearby = nlohmann::ordered_json::parse(line.substr(7));
    }
    std::vector<std::string> found;
    for (const auto& service : browsed) {
        found.push_back(fmt::format("{} {} {}", service["name"].get<std::string>(), service["host"].get<std::string>(),
                                    service["port"].get<int>()));
    }
    std::ranges::sort(found);
    EXPECT_THAT(found, ::testing::ElementsAre("Attic attic.local 8445", "Office NAS office-nas.local 445"));
    EXPECT_EQ(nearby.dump(),
              R"([{"name":"Attic","host":"attic.local","kind":"smb","url":"smb://attic.local:8445"},)"
              R"({"name":"Office NAS","host":"office-nas.local","kind":"smb","url":"smb://office-nas.local"}])");
}

TEST(LanAvahi, WithoutADaemonNothingIsFound) {
    const velk_testing::ScopedEnv no_bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/velk-bus");
    EXPECT_TRUE(korvex::lan::bonjour::browse("_smb._tcp", korvex::lan::bonjour::any_interface, 300ms).empty());
}

}  // namespace
