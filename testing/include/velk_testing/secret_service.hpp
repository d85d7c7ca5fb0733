#pragma once
// The real Secret Service for tests: gnome-keyring in a D-Bus session of our
// own, with HOME and the XDG folders in a temporary folder so the person's
// keyring is never touched. The test program runs again inside it, limited
// to the tests `filter` names, with `inside_flag` set in its environment.
//
// The session's bus starts no service on demand. A standard session bus would
// start a second, password-less keyring daemon from its .service file for the
// first call that comes before ours has joined (as happens under load); that
// one then owns the Secret Service without a login collection, and every store
// asks for a prompt that no one can answer.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.hpp"
#include "base/process.hpp"
#include "velk_testing/support.hpp"

namespace velk_testing::secret_service {

struct Session {
    base::process::Output output;
    bool keyring_in_temp_home = false;
};

namespace detail {

// A session bus that listens in `folder`/run and starts nothing on demand.
inline std::filesystem::path write_private_bus_config(const std::filesystem::path& folder) {
    const std::filesystem::path bus_config = folder / "bus.conf";
    std::ofstream(bus_config) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=)" << (folder / "run").string()
                              << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
    return bus_config;
}

// The daemon stays in the foreground, so it is in our process group and
// killed with it should the run overrun; on every way out it is stopped.
// --unlock with the password on stdin creates the login collection.
inline constexpr std::string_view session_script = R"sh(
printf 'velk-test-password' | /usr/bin/gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
keyring=$!
trap 'kill "$keyring" 2>/dev/null; wait "$keyring"' EXIT
/usr/bin/gdbus wait --session --timeout 20 org.freedesktop.secrets || {
  echo "the keyring daemon did not join the bus" >&2
  exit 3
}
# The login collection is made and unlocked a moment after the daemon joins.
deadline=$(( $(date +%s) + 20 ))
until /usr/bin/gdbus call --session --dest org.freedesktop.secrets \
    --object-path /org/freedesktop/secrets/collection/login \
    --method org.freedesktop.DBus.Properties.Get org.freedesktop.Secret.Collection Locked 2>/dev/null \
    | grep -q false; do
  if [ "$(date +%s)" -ge "$deadline" ]; then
    echo "the login collection was not there and unlocked in time" >&2
    exit 3
  fi
  sleep 0.05
done
"$1" --gtest_filter="$2" --gtest_brief=1
)sh";

}  // namespace detail

// Why the session cannot run here, or none when it can.
inline std::optional<std::string> missing_tools() {
    for (const char* tool : {"/usr/bin/dbus-run-session", "/usr/bin/gnome-keyring-daemon", "/usr/bin/gdbus"})
        if (!std::filesystem::exists(tool)) return "needs dbus-run-session, gnome-keyring-daemon and gdbus";
    return std::nullopt;
}

inline Session run_inside(const std::string& filter, std::string_view inside_flag) {
    base::PrivateTempDir temp = ok(base::PrivateTempDir::create());
    for (const char* folder : {"home", "data", "config", "run"})
        std::filesystem::create_directory(temp.path() / folder);
    std::filesystem::permissions(temp.path() / "run", std::filesystem::perms(0700));
    const auto bus_config = detail::write_private_bus_config(temp.path());
    Session session;
    session.output =
        ok(base::process::run({
            .program = "/usr/bin/dbus-run-session",
            .args = {"--config-file=" + bus_config.string(), "--", "/bin/sh", "-c", std::string(detail::session_script),
                     "sh", std::filesystem::read_symlink("/proc/self/exe").string(), filter},
            .env =
                std::vector<std::string>{
                    "PATH=/usr/bin:/bin",
                    "HOME=" + (temp.path() / "home").string(),
                    "XDG_DATA_HOME=" + (temp.path() / "data").string(),
                    "XDG_CONFIG_HOME=" + (temp.path() / "config").string(),
                    "XDG_RUNTIME_DIR=" + (temp.path() / "run").string(),
                    std::string(inside_flag) + "=1",
                },
            .time_limit = std::chrono::seconds(60),
        }));
    session.keyring_in_temp_home = std::filesystem::exists(temp.path() / "data" / "keyrings");
    return session;
}

}  // namespace velk_testing::secret_service
