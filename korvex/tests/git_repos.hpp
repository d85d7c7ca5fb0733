#pragma once
// Real git repositories for tests, made with libgit2.

#include <filesystem>

#include <git2.h>
#include <gtest/gtest.h>

namespace korvex::testing {

// Keeps libgit2 initialised for a test's lifetime.
struct Libgit2 {
    Libgit2() { git_libgit2_init(); }
    ~Libgit2() { git_libgit2_shutdown(); }
};

// A repository in `folder`, with an "origin" remote when `origin` is given.
inline void make_repo(const std::filesystem::path& folder, const char* origin) {
    git_repository* repository = nullptr;
    ASSERT_EQ(git_repository_init(&repository, folder.c_str(), 0), 0);
    if (origin != nullptr) {
        git_remote* remote = nullptr;
        ASSERT_EQ(git_remote_create(&remote, repository, "origin", origin), 0);
        git_remote_free(remote);
    }
    git_repository_free(repository);
}

}  // namespace korvex::testing
