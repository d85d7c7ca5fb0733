/*
 * Checks how the browser extension's folder is installed and replaced on disk, with real files in
 * temporary directories. Sources are made by shipped(), whose version letter begins each file, so
 * a later read tells which copy a file came from. install() answers true when it wrote a copy,
 * false when the installed one already matched, and an error when it could not go on; the tests
 * then look at the target and at what lies beside it. Further tests cover which shipped copy is
 * chosen, the install at start, and the real extension's manifest and id.
 */
#include "velk_terminal/browser_bridge/extension.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "base/encoding.hpp"
#include "base/fs.hpp"
#include "velk_terminal/browser_bridge/manifests.hpp"
#include "velk_testing/log_capture.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace fs = std::filesystem;
namespace extension = velk_terminal::browser_bridge::extension;
using velk_testing::ok;

// Short waits so the lock's give-up path runs in a moment.
constexpr extension::LockTiming quick_lock{.wait = std::chrono::milliseconds(200),
                                           .stale_after = std::chrono::seconds(60),
                                           .poll = std::chrono::milliseconds(5)};

std::string read(const fs::path& path) { return ok(base::read_file(path, 1 << 20)); }

// Every file and folder under `root`, relative.
std::set<std::string> tree(const fs::path& root) {
    std::set<std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        entries.insert(entry.path().lexically_relative(root).native());
    }
    return entries;
}

// tree() lists folders as well as files, so icons is added by hand to the files it holds.
std::set<std::string> seven_files() {
    std::set<std::string> files(extension::extension_files.begin(), extension::extension_files.end());
    files.insert("icons");
    return files;
}

// Moves the modification time into the past, so a test of age needs no waiting. Call it after the
// last write to the path, since a later write would set the time to the present again.
void age(const fs::path& path, std::chrono::seconds by) {
    fs::last_write_time(path, fs::file_time_type::clock::now() - by);
}

class ExtensionInstall : public ::testing::Test, protected velk_testing::TempFiles {
protected:
    // An extension folder whose every file starts with its version letter.
    fs::path shipped(std::string_view name, char version) const {
        const fs::path folder = temp.path() / name;
        fs::create_directories(folder / "icons");
        for (const std::string_view file : extension::extension_files) {
            ok(base::write_file_atomic(folder / file, fmt::format("{}:{}", version, file)));
        }
        return folder;
    }

    // Dot names are listed as well, so a lock or a half-made folder left behind by an install
    // shows up here. data_ must exist, or the iterator throws.
    std::set<std::string> beside_target() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(data_)) names.insert(entry.path().filename().native());
        return names;
    }

    fs::path data_ = temp.path() / "data";
    fs::path target_ = data_ / "browser-extension";
};

TEST_F(ExtensionInstall, AFirstInstallLeavesExactlyTheSevenFilesForTheOwnerAlone) {
    const fs::path source = shipped("shipped", 'A');
    ok(base::write_file_atomic(source / "README.txt", "not part of the extension"));

    EXPECT_TRUE(ok(extension::install(source, target_)));
    EXPECT_EQ(tree(target_), seven_files());
    EXPECT_EQ(read(target_ / "popup.js"), "A:popup.js");
    EXPECT_EQ(beside_target(), std::set<std::string>{"browser-extension"});
    for (const auto& entry : fs::recursive_directory_iterator(target_)) {
        const auto perms = fs::status(entry.path()).permissions();
        EXPECT_EQ(perms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none) << entry.path();
    }
}

TEST_F(ExtensionInstall, AnUnchangedCopyIsLeftAloneEvenWithExtraFilesInIt) {
    const fs::path source = shipped("shipped", 'A');
    ok(extension::install(source, target_));
    ok(base::write_file_atomic(target_ / "notes.txt", "the person's own"));
    // An hour-old time makes a rewrite visible: had the file been written again, its time would
    // have jumped to the present and would differ from before.
    age(target_ / "popup.js", std::chrono::seconds(3600));
    const auto before = fs::last_write_time(target_ / "popup.js");

    EXPECT_FALSE(ok(extension::install(source, target_)));
    EXPECT_EQ(fs::last_write_time(target_ / "popup.js"), before);
    EXPECT_TRUE(fs::exists(target_ / "notes.txt"));
}

TEST_F(ExtensionInstall, OneChangedByteReplacesTheWholeFolder) {
    ok(extension::install(shipped("shipped", 'A'), target_));
    ok(base::write_file_atomic(target_ / "notes.txt", "left in the old copy"));
    const fs::path source = shipped("shipped", 'A');
    // Same length, one letter in another case: A:popup.js becomes A:popup.jS. Sizes alone would
    // not tell the copies apart, so the contents must be compared.
    ok(base::write_file_atomic(source / "popup.js", "A:popup.jS"));

    EXPECT_TRUE(ok(extension::install(source, target_)));
    EXPECT_EQ(read(target_ / "popup.js"), "A:popup.jS");
    EXPECT_EQ(tree(target_), seven_files()) << "the old folder was written into, not replaced";
    EXPECT_EQ(beside_target(), std::set<std::string>{"browser-extension"});
}

TEST_F(ExtensionInstall, AnIncompleteInstalledCopyIsReplacedWithoutComparing) {
    const fs::path source = shipped("shipped", 'A');
    ok(extension::install(source, target_));
    fs::remove(target_ / "icons/128.png");

    EXPECT_TRUE(ok(extension::install(source, target_)));
    EXPECT_TRUE(extension::is_complete(target_));
}

TEST_F(ExtensionInstall, AnIncompleteShippedCopyIsRefusedAndTheInstalledOneKept) {
    ok(extension::install(shipped("good", 'A'), target_));
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> spoil;
    };
    const Case cases[] = {
        {"a missing icon", [](const fs::path& folder) { fs::remove(folder / "icons/128.png"); }},
        {"a folder in a file's place",
         [](const fs::path& folder) {
             // The name still exists after this, but as a folder, so a check for existence alone
             // would let it pass.
             fs::remove(folder / "content.js");
             fs::create_directory(folder / "content.js");
         }},
    };
    for (const auto& c : cases) {
        // The letter B, against the installed A, would show in popup.js if the refused copy had
        // been put in place. The label doubles as the folder's name.
        const fs::path source = shipped(c.what, 'B');
        c.spoil(source);
        const auto installed = extension::install(source, target_);
        ASSERT_FALSE(installed) << c.what;
        EXPECT_EQ(installed.error().message, "the extension is incomplete at " + source.native()) << c.what;
        EXPECT_EQ(read(target_ / "popup.js"), "A:popup.js") << c.what;
    }
}

TEST_F(ExtensionInstall, LeftoversOfAnyProcessAreClearedButLookalikesAreNot) {
    // Neither leftover was made by this test's own install, and one has a subfolder, so clearing
    // has to go by the name's pattern and reach into folders. The .browser-extension.newer folder
    // made below shares only the beginning of the pattern and has to stay.
    for (const char* leftover : {".browser-extension.new-99999-7/icons", ".browser-extension.old-1-0"}) {
        fs::create_directories(data_ / leftover);
    }
    fs::create_directories(data_ / ".browser-extension.newer");

    ok(extension::install(shipped("shipped", 'A'), target_));
    EXPECT_EQ(beside_target(), (std::set<std::string>{"browser-extension", ".browser-extension.newer"}));
}

TEST_F(ExtensionInstall, AStaleLockIsTakenOverOnlyWhenNobodyHoldsIt) {
    const fs::path source = shipped("shipped", 'A');
    const fs::path lock = data_ / ".browser-extension.lock";
    struct Case {
        const char* what;
        std::chrono::seconds age;
        bool owner_alive;
        bool installs;
    };
    // quick_lock calls a lock stale after 60 seconds, so 61 is just past the limit and 10 is well
    // inside it. Age alone is not enough: in the third case the flock below still marks a living
    // owner, and the install gives up after its 200 ms wait.
    const Case cases[] = {
        {"left by a crash a minute ago", std::chrono::seconds(61), false, true},
        {"taken ten seconds ago", std::chrono::seconds(10), false, false},
        {"old but its owner still works", std::chrono::seconds(61), true, false},
    };
    for (const auto& c : cases) {
        fs::remove_all(target_);
        fs::create_directories(lock);
        age(lock, c.age);
        const base::UniqueFd owner(::open(lock.c_str(), O_RDONLY | O_DIRECTORY));
        // flock belongs to the open file description, so this lock conflicts with an attempt
        // through another open of the same folder, even within one process.
        if (c.owner_alive) {
            ASSERT_EQ(::flock(owner.get(), LOCK_EX), 0);
        }

        const auto installed = extension::install(source, target_, quick_lock);
        if (c.installs) {
            EXPECT_TRUE(installed.value_or(false)) << c.what;
            EXPECT_FALSE(fs::exists(lock)) << c.what;
        } else {
            ASSERT_FALSE(installed) << c.what;
            EXPECT_EQ(installed.error().message, "another install holds " + lock.native()) << c.what;
            EXPECT_FALSE(fs::exists(target_)) << c.what;
        }
        // After a refused case the lock is still there and would carry over into the next one.
        fs::remove_all(lock);
    }
}

// Reads the seven files through one open folder, so they come from one
// folder even if a swap happens meanwhile: the versions seen, or none when
// the folder went away while reading.
std::set<char> versions_in(const fs::path& target) {
    const base::UniqueFd folder(::open(target.c_str(), O_RDONLY | O_DIRECTORY));
    if (!folder) return {};
    std::set<char> versions;
    for (const std::string_view file : extension::extension_files) {
        // Opened relative to the folder's descriptor, which keeps naming the same folder after a
        // rename; opening by path could meet the old copy for one file and the new one for the
        // next. The string supplies the terminating zero that a string_view does not promise.
        const base::UniqueFd fd(::openat(folder.get(), std::string(file).c_str(), O_RDONLY));
        char version = 0;
        if (!fd || ::read(fd.get(), &version, 1) != 1) return {};
        versions.insert(version);
    }
    return versions;
}

TEST_F(ExtensionInstall, RacingInstallersNeverShowAHalfFolder) {
    const fs::path sources[] = {shipped("a", 'A'), shipped("b", 'B')};
    constexpr int installers = 4;
    constexpr int rounds = 15;
    std::atomic<int> finished{0};
    std::atomic<int> failures{0};
    std::atomic<int> mixed{0};
    std::atomic<int> whole{0};
    {
        // Leaving this block joins the threads, so the checks below see final counts. The reader
        // stops once finished reaches 4, and each installer raises it after its last round,
        // whether or not its installs failed.
        std::vector<std::jthread> threads;
        threads.emplace_back([&] {
            while (finished.load() < installers) {
                const auto seen = versions_in(target_);
                // An empty set means the folder was absent or could not be read to the end, and
                // counts for neither.
                if (seen.size() > 1) ++mixed;
                if (seen.size() == 1) ++whole;
            }
        });
        for (int i = 0; i < installers; ++i) {
            threads.emplace_back([&, i] {
                for (int round = 0; round < rounds; ++round) {
                    // The parity of the sum alternates the copies: installer 0 begins with a,
                    // installer 1 with b, and each switches every round, which keeps the folder
                    // changing under the reader. Only an error counts as a failure; false just
                    // means that copy was already in place.
                    if (!extension::install(sources[(i + round) % 2], target_)) ++failures;
                }
                ++finished;
            });
        }
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(mixed.load(), 0) << "a reader saw files of two copies in one folder";
    // Without at least one complete read, zero mixed reads would prove nothing.
    EXPECT_GT(whole.load(), 0);
    EXPECT_EQ(tree(target_), seven_files());
    EXPECT_EQ(beside_target(), std::set<std::string>{"browser-extension"});
}

TEST(ExtensionShippedCopy, TheFirstCompleteCandidateBesideTheExecutableWins) {
    const auto temp = ok(base::PrivateTempDir::create());
    const fs::path bin = temp.path() / "app" / "bin";
    fs::create_directories(bin);
    const auto place = [](const fs::path& folder, bool complete) {
        fs::create_directories(folder / "icons");
        for (const std::string_view file : extension::extension_files) {
            if (complete || file != "manifest.json") ok(base::write_file_atomic(folder / file, "x"));
        }
    };
    EXPECT_EQ(extension::bundled_dir_beside(bin), std::nullopt);

    place(bin / "../share/velk/extension", true);
    EXPECT_EQ(extension::bundled_dir_beside(bin), bin / "../share/velk/extension");
    // This copy ranks first but lacks its manifest, so it is passed over and resources/extension
    // wins, which also beats the share copy placed earlier. Completing it below moves the answer
    // to it.
    place(bin / "../Resources/extension", false);
    place(bin / "resources/extension", true);
    EXPECT_EQ(extension::bundled_dir_beside(bin), bin / "resources/extension");
    place(bin / "../Resources/extension", true);
    EXPECT_EQ(extension::bundled_dir_beside(bin), bin / "../Resources/extension");
}

TEST(ExtensionAtStart, WithoutAShippedCopyNothingIsInstalledAndTheReasonIsLogged) {
    const auto temp = ok(base::PrivateTempDir::create());
    const velk_testing::LogCapture log("info");

    extension::install_at_start_from(std::nullopt, temp.path() / "browser-extension");
    EXPECT_FALSE(fs::exists(temp.path() / "browser-extension"));
    EXPECT_TRUE(log.has("browser extension: no complete copy in this build; not installed"));
}

// The build places our extension beside its programs, this test's included.
TEST(ExtensionAtStart, TheShippedCopyIsInstalledOnceIntoTheDataFolder) {
    ASSERT_TRUE(extension::bundled_dir().has_value());
    const auto temp = ok(base::PrivateTempDir::create());
    const velk_testing::ScopedEnv data("XDG_DATA_HOME", temp.path().native());
    const velk_testing::LogCapture log("info");
    const fs::path target = temp.path() / "Velk" / "browser-extension";

    extension::install_at_start();
    EXPECT_TRUE(extension::is_complete(target));
    EXPECT_TRUE(log.has("browser extension: installed at " + target.native()));
    extension::install_at_start();
    EXPECT_TRUE(log.has("browser extension: up to date at " + target.native()));
}

// Chromium's id of an unpacked extension with a "key": the first 16 bytes of
// the key's SHA-256, each hex digit written as a letter from 'a' to 'p'.
std::string chromium_id(const std::vector<std::uint8_t>& key) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    EXPECT_EQ(EVP_Digest(key.data(), key.size(), digest.data(), &size, EVP_sha256(), nullptr), 1);
    std::string id;
    for (std::size_t i = 0; i < 16; ++i) {
        // The high half comes first: a byte 0x3f gives d and then p. Sixteen bytes make 32
        // letters.
        id += static_cast<char>('a' + (digest[i] >> 4));
        id += static_cast<char>('a' + (digest[i] & 0xf));
    }
    return id;
}

TEST(OurExtension, IsCompleteAndLoadsUnderTheIdTheManifestsAllow) {
    const fs::path source = VELK_EXTENSION_SOURCE;
    ASSERT_TRUE(extension::is_complete(source));
    const auto manifest = nlohmann::json::parse(read(source / "manifest.json"));
    EXPECT_EQ(manifest.at("manifest_version"), 3);
    const auto key = ok(base::from_base64(manifest.at("key").get<std::string>()));
    // The id follows from the key alone, so a new key in manifest.json needs a new extension_id in
    // the manifests as well.
    EXPECT_EQ(chromium_id(key), velk_terminal::browser_bridge::manifests::extension_id);
    EXPECT_EQ(manifest.at("browser_specific_settings").at("gecko").at("id"),
              velk_terminal::browser_bridge::manifests::firefox_extension_id);
    // Only the host; pages are reached through the content script's own list.
    EXPECT_EQ(manifest.at("permissions"), nlohmann::json::array({"nativeMessaging"}));
    EXPECT_FALSE(manifest.contains("host_permissions"));
    // The shipped copy is the source's, byte for byte.
    const auto shipped = extension::bundled_dir();
    ASSERT_TRUE(shipped.has_value());
    for (const std::string_view file : extension::extension_files) {
        EXPECT_EQ(read(*shipped / file), read(source / file)) << file;
    }
}

}  // namespace
