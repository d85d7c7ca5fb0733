/*
 * Checks migrate_to, which copies the live logins of an unlocked vault into a new file with its
 * own password and Recovery Key. The fixture creates a temporary folder and an initialised source
 * vault in it. Tests fill the source through manager_, migrate, and then either open the copy or
 * look at what the call left in the folder. The refusal tests check the error kind and also that
 * no new file appeared.
 */
#include "drusk/migrate.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/encoding.hpp"
#include "base/fs.hpp"
#include "drusk/manager.hpp"
#include "vault_testing.hpp"

namespace drusk::migrate {
namespace {

using base::byte_span;
using drusk::testing::error_of;
using drusk::testing::ok;
using manager::VaultManager;
using vault::VaultErrorKind;

const crypto::KdfParams small{.m_kib = 8, .t_cost = 1, .p_lanes = 1};
constexpr std::string_view old_password = "an old master phrase of some length 17";
constexpr std::string_view new_password = "a brand new master phrase for the copy 23";

login::Login login_for(std::string name, std::string url) {
    login::Login login;
    login.name = std::move(name);
    login.username = "ada";
    login.password = "pw of " + login.name;
    login.urls = {std::move(url)};
    return login;
}

class MigrateTest : public ::testing::Test {
protected:
    // Members are built in this order, and both paths and manager_ are made from dir_, so it has
    // to come first. manager_ is also destroyed before it.
    base::PrivateTempDir dir_ = ok(base::PrivateTempDir::create());
    std::filesystem::path source_ = dir_.path() / "vault.db";
    std::filesystem::path dest_ = dir_.path() / "moved.db";
    VaultManager manager_ = [this] {
        VaultManager made = ok(VaultManager::open_as(source_, "device-a", manager::Options{.kdf = small}));
        ok(made.init(byte_span(old_password)));
        return made;
    }();

    std::vector<std::string> folder() {
        std::vector<std::string> names;
        for (const auto& item : std::filesystem::directory_iterator(dir_.path()))
            names.push_back(item.path().filename().string());
        // Directory iteration has no fixed order; sorting lets the tests compare against a literal
        // list.
        std::ranges::sort(names);
        return names;
    }
};

TEST_F(MigrateTest, CopiesLiveLoginsWithTheirHistoryUnderANewAccount) {
    const std::string kept = ok(manager_.add_login(login_for("Mail", "https://mail.example")));
    const std::string edited = ok(manager_.add_login(login_for("Bank", "https://bank.example")));
    const std::string gone = ok(manager_.add_login(login_for("Old", "https://old.example")));
    ok(manager_.add_login(login_for("Shop", "https://shop.example")));
    for (const char* password : {"second", "third"}) {
        login::Login changed = login_for("Bank", "https://bank.example");
        changed.password = password;
        ok(manager_.update_login(edited, changed));
    }
    ok(manager_.delete_login(gone));

    const MigrationReport report = ok(manager_.migrate_to(dest_, byte_span(new_password)));
    // Four logins less the deleted one make 3 entries. The two updates of Bank replaced "pw of
    // Bank" and then "second", which makes 2 versions; "third" is the live one.
    EXPECT_EQ(report.entries_moved, 3u);
    EXPECT_EQ(report.versions_moved, 2u);
    // The source is still open and has its SQLite -shm and -wal files beside it. The copy has
    // neither, so moved.db holds the whole result by itself.
    EXPECT_EQ(folder(), (std::vector<std::string>{"moved.db", "vault.db", "vault.db-shm", "vault.db-wal"}));

    VaultManager moved = ok(VaultManager::open_as(dest_, "device-a", manager::Options{.kdf = small}));
    EXPECT_EQ(error_of(moved.unlock(byte_span(old_password))), VaultErrorKind::wrong_password);
    ok(moved.unlock(byte_span(new_password)));
    EXPECT_EQ(ok(moved.list_logins()), ok(manager_.list_logins()));
    // Ids are carried over, so an id handed out by the source finds the same login in the copy.
    EXPECT_EQ(ok(moved.get_login(edited)).password, "third");
    EXPECT_EQ(ok(moved.entry_history(edited)).size(), 2u);
    EXPECT_EQ(error_of(moved.get_login(gone)), VaultErrorKind::entry_not_found);
    EXPECT_EQ(ok(moved.match_origin("https://mail.example/inbox")), ok(manager_.match_origin("https://mail.example/inbox")));
    const auto source_row = ok(db::entry::get(manager_.engine().db(), kept));
    const auto moved_row = ok(db::entry::get(moved.engine().db(), kept));
    EXPECT_EQ(moved_row->created_at, source_row->created_at);

    // The new Recovery Key belongs to the copy alone.
    ok(moved.reset_master_password(report.recovery_key, byte_span("yet another long master phrase 99")));
    // The password offered here is a strong one, so the key is what the source refuses.
    EXPECT_EQ(error_of(manager_.reset_master_password(report.recovery_key, byte_span(new_password))),
              VaultErrorKind::wrong_recovery_key);
}

TEST_F(MigrateTest, RefusesEveryDestinationThatIsTaken) {
    ok(manager_.add_login(login_for("Mail", "https://mail.example")));
    const std::filesystem::path file = dir_.path() / "taken.db";
    const std::filesystem::path folder_path = dir_.path() / "folder";
    const std::filesystem::path dangling = dir_.path() / "dangling.db";
    ok(base::write_file_atomic(file, std::string_view("keep me")));
    std::filesystem::create_directory(folder_path);
    // exists() follows a link and reports false for one that points nowhere, so a check built on
    // it would take this path as free and create nowhere.db through the link.
    std::filesystem::create_symlink(dir_.path() / "nowhere.db", dangling);
    for (const auto& taken : {file, folder_path, dangling, source_}) {
        EXPECT_EQ(error_of(manager_.migrate_to(taken, byte_span(new_password))), VaultErrorKind::destination_exists)
            << taken;
    }
    EXPECT_EQ(manager_.migrate_to(file, byte_span(new_password)).error().text(),
              "migration destination already exists; choose a new path");
    EXPECT_EQ(ok(base::read_file(file, 100)), "keep me");
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "nowhere.db"));
    EXPECT_EQ(ok(manager_.list_logins()).size(), 1u);
}

TEST_F(MigrateTest, AWeakPasswordLeavesNothingAndARetryWorks) {
    EXPECT_EQ(error_of(manager_.migrate_to(dest_, byte_span("password"))), VaultErrorKind::weak_password);
    EXPECT_EQ(folder(), (std::vector<std::string>{"vault.db", "vault.db-shm", "vault.db-wal"}));
    // The refused attempt left dest_ free, so the same path works now. The count is 0 because no
    // login was added.
    EXPECT_EQ(ok(manager_.migrate_to(dest_, byte_span(new_password))).entries_moved, 0u);
}

TEST_F(MigrateTest, AFileUriTextIsAPathNotAUri) {
    ok(manager_.add_login(login_for("Mail", "https://mail.example")));
    // Read as an SQLite URI, this text would open the source vault itself for writing. Read as a
    // path, it leads through a directory named "file:" that does not exist, so the result is a
    // store error and not destination_exists.
    const std::string uri = "file:" + source_.string() + "?mode=rwc";
    auto refused = manager_.migrate_to(uri, byte_span(new_password));
    EXPECT_EQ(error_of(refused), VaultErrorKind::store);
    EXPECT_EQ(folder(), (std::vector<std::string>{"vault.db", "vault.db-shm", "vault.db-wal"}));
    EXPECT_EQ(ok(manager_.list_logins()).size(), 1u);
}

TEST_F(MigrateTest, ALockedVaultCreatesNothing) {
    manager_.lock();
    EXPECT_EQ(error_of(manager_.migrate_to(dest_, byte_span(new_password))), VaultErrorKind::locked);
    EXPECT_FALSE(std::filesystem::exists(dest_));
}

}  // namespace
}  // namespace drusk::migrate
