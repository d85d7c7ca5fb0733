/*
 * Checks how the readability of three folders under Library is turned into one answer about full
 * disk access. Each case builds a fresh home in a temp folder, gives the three entries their
 * states, and asks the question in a child process whose exit code carries the answer back.
 */
#include "korvex/scanner/disk_access.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using velk_testing::ok;

enum class State { missing, readable, refused, plain_file };

// Refusals need a user whom permissions bind: the check runs in a child
// that drops to "nobody" when the tests run as root.
TEST(DiskAccessTest, OnlyARefusalWithoutAnyReadableFolderDeniesAccess) {
    struct Case {
        std::vector<State> safari_mail_messages;
        bool access;
    };
    // Missing folders prove nothing, so they leave access granted. One readable folder outweighs
    // refusals wherever it stands in the list, and a refusal counts against access when no folder
    // is readable. A plain file in a folder's place is not a refusal.
    const std::vector<Case> cases = {
        {{State::missing, State::missing, State::missing}, true},
        {{State::readable, State::refused, State::refused}, true},
        {{State::refused, State::refused, State::readable}, true},
        {{State::refused, State::missing, State::missing}, false},
        {{State::missing, State::missing, State::refused}, false},
        {{State::plain_file, State::missing, State::missing}, true},
    };
    const velk_testing::ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);  // a temp folder nobody can enter
    const velk_testing::ScopedEnv tmp("TMPDIR", std::nullopt);
    for (const auto& c : cases) {
        auto temp = ok(base::PrivateTempDir::create());
        ::chmod(temp.path().c_str(), 0755);
        const fs::path library = temp.path() / "Library";
        fs::create_directories(library);
        // Same order as the states in a case, since both are read with one index.
        const std::vector<std::string> names = {"Safari", "Mail", "Messages"};
        for (std::size_t i = 0; i < names.size(); ++i) {
            const fs::path folder = library / names[i];
            if (c.safari_mail_messages[i] == State::plain_file) std::ofstream(folder) << "x";
            if (c.safari_mail_messages[i] == State::readable || c.safari_mail_messages[i] == State::refused) {
                fs::create_directory(folder);
            }
            // Mode 0 shuts out the owner as well, so the refusal also holds when the tests do not
            // run as root.
            if (c.safari_mail_messages[i] == State::refused) ::chmod(folder.c_str(), 0);
        }
        // The group is dropped before the user, because a process that has given up root can no
        // longer change its group. Exit code 3 marks a failed drop and matches neither expected
        // code, so it cannot pass for an answer.
        EXPECT_EXIT(
            {
                if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(3);
                std::_Exit(korvex::scanner::access::full_disk_access(temp.path()) ? 0 : 1);
            },
            ::testing::ExitedWithCode(c.access ? 0 : 1), "")
            << ::testing::PrintToString(static_cast<int>(c.safari_mail_messages[0]));
    }
}

}  // namespace
