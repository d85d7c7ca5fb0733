#include "platform/secret_store.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "base/process.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using platform::FileSecretStore;
using platform::MemorySecretStore;
using platform::SecretStore;
using velk_testing::ok;

// Set only in the child that the private-session test starts.
constexpr const char* inside_session_flag = "VELK_TEST_INSIDE_SECRET_SERVICE";

mode_t mode_of(const fs::path& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? info.st_mode & 0777 : 0;
}

std::optional<std::string> item(SecretStore& store, std::string_view service, std::string_view account) {
    return ok(store.get(service, account));
}

// What every back-end promises, run against each of them.
void check_contract(SecretStore& store) {
    EXPECT_EQ(item(store, "velk-test", "nobody"), std::nullopt) << "absent is no error";
    ok(store.remove("velk-test", "nobody"));

    ok(store.put("velk-test", "alice", "first"));
    ok(store.put("velk-test", "alice", "second"));
    EXPECT_EQ(item(store, "velk-test", "alice"), "second") << "a put replaces";

    ok(store.put("velk-test-other", "alice", "elsewhere"));
    ok(store.put("ab", "c", "one"));
    ok(store.put("a", "bc", "two"));
    EXPECT_EQ(item(store, "velk-test", "alice"), "second");
    EXPECT_EQ(item(store, "ab", "c"), "one");
    EXPECT_EQ(item(store, "a", "bc"), "two");

    ok(store.remove("velk-test", "alice"));
    EXPECT_EQ(item(store, "velk-test", "alice"), std::nullopt);
    EXPECT_EQ(item(store, "velk-test-other", "alice"), "elsewhere");
    for (auto [service, account] : {std::pair{"velk-test-other", "alice"}, {"ab", "c"}, {"a", "bc"}}) {
        ok(store.remove(service, account));
    }
}

class SecretStores : public ::testing::Test {
protected:
    base::PrivateTempDir temp = ok(base::PrivateTempDir::create());
};

TEST_F(SecretStores, EveryBackEndKeepsTheContract) {
    FileSecretStore files(temp.path() / "secrets");
    MemorySecretStore memory;
    for (SecretStore* store : std::initializer_list<SecretStore*>{&files, &memory}) {
        SCOPED_TRACE(std::string(store->kind()));
        check_contract(*store);
    }
    EXPECT_EQ(memory.size(), 0u);
}

TEST_F(SecretStores, FileStoreIsPrivateAndLeavesNoTemporaries) {
    const fs::path folder = temp.path() / "secrets";
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms(0755));
    FileSecretStore store(folder);

    ok(store.put("velk-identity", "../../escape", "deadbeef"));
    const fs::path file = store.item_path("velk-identity", "../../escape");
    EXPECT_EQ(file.parent_path(), folder) << "the account cannot steer the path";
    EXPECT_EQ(mode_of(folder), 0700u) << "a wider folder is tightened";
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);

    ok(store.remove("velk-identity", "../../escape"));
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(SecretStores, FileStoreReportsAnUnusableFolderAsAnError) {
    std::ofstream(temp.path() / "plain") << "x";
    FileSecretStore store(temp.path() / "plain" / "secrets");
    EXPECT_FALSE(store.put("velk-profile", "a", "b"));
    auto read = store.get("velk-profile", "a");
    ASSERT_FALSE(read) << "a folder that cannot exist is not an absent item";
    EXPECT_FALSE(read.error().message.empty());
}

TEST_F(SecretStores, MemoryDoubleFailsAndForgetsOnDemand) {
    MemorySecretStore store;
    ok(store.put("s", "a", "kept"));
    using Operation = MemorySecretStore::Operation;
    const std::vector<std::pair<Operation, std::function<bool()>>> calls = {
        {Operation::get, [&] { return store.get("s", "a").has_value(); }},
        {Operation::put, [&] { return store.put("s", "a", "other").has_value(); }},
        {Operation::remove, [&] { return store.remove("s", "a").has_value(); }},
    };
    for (const auto& [operation, call] : calls) {
        store.fail(operation, "keychain offline");
        EXPECT_FALSE(call());
        store.clear_faults();
    }
    store.fail(Operation::get, "keychain offline");
    auto failed = store.get("s", "a");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "keychain offline");
    store.clear_faults();
    EXPECT_EQ(store.peek("s", "a"), "kept") << "failed calls change nothing";

    store.forget_puts(true);
    ok(store.put("s", "b", "lost"));
    EXPECT_EQ(item(store, "s", "b"), std::nullopt);
}

// A session bus that listens in `folder`/run and starts nothing on demand.
fs::path write_private_bus_config(const fs::path& folder) {
    const fs::path bus_config = folder / "bus.conf";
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
constexpr std::string_view session_script = R"sh(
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
"$1" --gtest_filter='SecretServiceSession.*' --gtest_brief=1
)sh";

// The real Secret Service: gnome-keyring in a D-Bus session of our own, with
// HOME and the XDG folders in a temporary folder so the person's keyring is
// never touched. The child test below runs inside it.
//
// The session's bus starts no service on demand. A standard session bus would
// start a second, password-less keyring daemon from its .service file for the
// first call that comes before ours has joined (as happens under load); that
// one then owns the Secret Service without a login collection, and every store
// asks for a prompt that no one can answer.
TEST(SecretService, RoundTripsInsideAPrivateSession) {
    const fs::path dbus_run_session = "/usr/bin/dbus-run-session";
    const fs::path keyring_daemon = "/usr/bin/gnome-keyring-daemon";
    const fs::path gdbus = "/usr/bin/gdbus";
    if (!fs::exists(dbus_run_session) || !fs::exists(keyring_daemon) || !fs::exists(gdbus)) {
        GTEST_SKIP() << "needs dbus-run-session, gnome-keyring-daemon and gdbus";
    }
    base::PrivateTempDir temp = ok(base::PrivateTempDir::create());
    for (const char* folder : {"home", "data", "config", "run"}) fs::create_directory(temp.path() / folder);
    fs::permissions(temp.path() / "run", fs::perms(0700));
    const fs::path bus_config = write_private_bus_config(temp.path());
    const auto output =
        ok(
            base::process::run(
                {
                    .program = dbus_run_session,
                    .args = {"--config-file=" + bus_config.string(), "--", "/bin/sh", "-c", std::string(session_script),
                             "sh", fs::read_symlink("/proc/self/exe").string()},
                    .env =
                        std::vector<std::string>{
                            "PATH=/usr/bin:/bin",
                            "HOME=" + (temp.path() / "home").string(),
                            "XDG_DATA_HOME=" + (temp.path() / "data").string(),
                            "XDG_CONFIG_HOME=" + (temp.path() / "config").string(),
                            "XDG_RUNTIME_DIR=" + (temp.path() / "run").string(),
                            std::string(inside_session_flag) + "=1",
                        },
                    .time_limit = std::chrono::seconds(60),
                }));
    EXPECT_TRUE(output.success()) << output.stdout_data << output.stderr_data;
    EXPECT_NE(output.stdout_data.find("[  PASSED  ] 1 test"), std::string::npos) << output.stdout_data;
    EXPECT_TRUE(fs::exists(temp.path() / "data" / "keyrings")) << "the keyring lived in the temporary HOME";
}

TEST(SecretServiceSession, KeepsTheContract) {
    if (std::getenv(inside_session_flag) == nullptr) {
        GTEST_SKIP() << "runs inside the session SecretService.RoundTripsInsideAPrivateSession starts";
    }
    auto store = ok(platform::LibsecretStore::connect());
    check_contract(*store);

    // An item kept while no Secret Service answered moves into it when read.
    const auto folder = fs::path(std::getenv("HOME")) / "secrets";
    FileSecretStore files(folder);
    ok(files.put("velk-identity", "system_identity", "kept without a bus"));
    auto& session = platform::session_secret_store(folder);
    EXPECT_EQ(session.kind(), "Secret Service");
    EXPECT_EQ(item(session, "velk-identity", "system_identity"), "kept without a bus");
    EXPECT_EQ(item(*store, "velk-identity", "system_identity"), "kept without a bus");
    EXPECT_EQ(item(files, "velk-identity", "system_identity"), std::nullopt);
    ok(session.remove("velk-identity", "system_identity"));
}

}  // namespace
