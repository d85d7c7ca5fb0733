/*
 * Holds the secret stores to one contract: check_contract() runs the same puts, gets and removes
 * against the file store, the memory store and the real Secret Service. Further tests cover what
 * belongs to a single store, such as file modes or faults set on purpose. The Secret Service part
 * takes two steps: one test starts a private session and runs this program's SecretServiceSession
 * test inside it, and an environment variable tells that test it may proceed. Outside such a
 * session it skips itself.
 */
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
#include "velk_testing/secret_service.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using platform::FileSecretStore;
using platform::MemorySecretStore;
using platform::SecretStore;
using velk_testing::ok;

// Set only in the child that the private-session test starts.
constexpr const char* inside_session_flag = "VELK_TEST_INSIDE_SECRET_SERVICE";

// Gives the permission bits alone, without the file type. If the path cannot be read the result is
// 0, which matches none of the modes expected below.
mode_t mode_of(const fs::path& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? info.st_mode & 0777 : 0;
}

// Takes off the layer that says whether the call worked. What remains is the item, or no value
// when it is absent.
std::optional<std::string> item(SecretStore& store, std::string_view service, std::string_view account) {
    return ok(store.get(service, account));
}

// What every back-end promises, run against each of them.
void check_contract(SecretStore& store) {
    EXPECT_EQ(item(store, "velk-test", "nobody"), std::nullopt) << "absent is no error";
    // Removing an item that does not exist has to succeed as well.
    ok(store.remove("velk-test", "nobody"));

    ok(store.put("velk-test", "alice", "first"));
    ok(store.put("velk-test", "alice", "second"));
    EXPECT_EQ(item(store, "velk-test", "alice"), "second") << "a put replaces";

    ok(store.put("velk-test-other", "alice", "elsewhere"));
    // Both pairs join to "abc". A store that built its key by simply joining service and account
    // would let the second put overwrite the first.
    ok(store.put("ab", "c", "one"));
    ok(store.put("a", "bc", "two"));
    EXPECT_EQ(item(store, "velk-test", "alice"), "second");
    EXPECT_EQ(item(store, "ab", "c"), "one");
    EXPECT_EQ(item(store, "a", "bc"), "two");

    // Removal must match the whole pair: the same account under another service has to survive it.
    ok(store.remove("velk-test", "alice"));
    EXPECT_EQ(item(store, "velk-test", "alice"), std::nullopt);
    EXPECT_EQ(item(store, "velk-test-other", "alice"), "elsewhere");
    // Leaves the store as it was found. The caller checks that the memory store ends up empty.
    for (auto [service, account] : {std::pair{"velk-test-other", "alice"}, {"ab", "c"}, {"a", "bc"}}) {
        ok(store.remove(service, account));
    }
}

class SecretStores : public ::testing::Test {
protected:
    base::PrivateTempDir temp = ok(base::PrivateTempDir::create());
};

TEST_F(SecretStores, EveryBackEndKeepsTheContract) {
    // The folder does not exist yet, so the contract's first get also shows that a store never
    // written to answers absent, not an error.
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
    // Set explicitly because the mode of a newly created folder depends on the umask, and the test
    // needs one that is wider than 0700.
    fs::permissions(folder, fs::perms(0755));
    FileSecretStore store(folder);

    // Used as a plain file name, this account would lead two levels above the folder.
    ok(store.put("velk-identity", "../../escape", "deadbeef"));
    const fs::path file = store.item_path("velk-identity", "../../escape");
    EXPECT_EQ(file.parent_path(), folder) << "the account cannot steer the path";
    EXPECT_EQ(mode_of(folder), 0700u) << "a wider folder is tightened";
    EXPECT_EQ(mode_of(file), 0600u);
    // Exactly one entry may remain. A temporary file left behind by the write would make it two.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);

    ok(store.remove("velk-identity", "../../escape"));
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(SecretStores, FileStoreReportsAnUnusableFolderAsAnError) {
    // A regular file stands where the parent folder should be, so the store's folder cannot be
    // created or opened below it.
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
    // Here has_value() tells whether the call succeeded, not whether the item exists, because get
    // wraps the optional item in a result.
    const std::vector<std::pair<Operation, std::function<bool()>>> calls = {
        {Operation::get, [&] { return store.get("s", "a").has_value(); }},
        {Operation::put, [&] { return store.put("s", "a", "other").has_value(); }},
        {Operation::remove, [&] { return store.remove("s", "a").has_value(); }},
    };
    for (const auto& [operation, call] : calls) {
        // The fault is set for one operation and cleared again in each round, so every call has to
        // fail through its own fault and not through one left over.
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

    // The put still reports success, yet the item is gone when read back. Code that must notice a
    // silently lost write can be tested this way.
    store.forget_puts(true);
    ok(store.put("s", "b", "lost"));
    EXPECT_EQ(item(store, "s", "b"), std::nullopt);
}

// The real Secret Service in a private session; the child test below runs inside it.
TEST(SecretService, RoundTripsInsideAPrivateSession) {
    if (const auto missing = velk_testing::secret_service::missing_tools()) SKIP_WITHOUT_SETUP(*missing);
    const auto session = velk_testing::secret_service::run_inside("SecretServiceSession.*", inside_session_flag);
    EXPECT_TRUE(session.output.success()) << session.output.stdout_data << session.output.stderr_data;
    // A successful exit is not enough, since a run in which the test was skipped succeeds too. The
    // summary has to name one passed test.
    EXPECT_NE(session.output.stdout_data.find("[  PASSED  ] 1 test"), std::string::npos) << session.output.stdout_data;
    EXPECT_TRUE(session.keyring_in_temp_home) << "the keyring lived in the temporary HOME";
}

TEST(SecretServiceSession, KeepsTheContract) {
    // In an ordinary run the test stops here, before it connects to the Secret Service of the
    // person running it.
    if (std::getenv(inside_session_flag) == nullptr) {
        GTEST_SKIP() << "runs inside the session SecretService.RoundTripsInsideAPrivateSession starts";
    }
    auto store = ok(platform::LibsecretStore::connect());
    check_contract(*store);

    // An item kept while no Secret Service answered moves into it when read.
    const auto folder = fs::path(std::getenv("HOME")) / "secrets";
    // HOME is the session's temporary one here, so the file store does not touch the user's own
    // folder.
    FileSecretStore files(folder);
    ok(files.put("velk-identity", "system_identity", "kept without a bus"));
    auto& session = platform::session_secret_store(folder);
    EXPECT_EQ(session.kind(), "Secret Service");
    // This read is what moves the item, so it has to come before the two checks below: the Secret
    // Service then holds the value and the file store no longer does.
    EXPECT_EQ(item(session, "velk-identity", "system_identity"), "kept without a bus");
    EXPECT_EQ(item(*store, "velk-identity", "system_identity"), "kept without a bus");
    EXPECT_EQ(item(files, "velk-identity", "system_identity"), std::nullopt);
    ok(session.remove("velk-identity", "system_identity"));
}

}  // namespace
