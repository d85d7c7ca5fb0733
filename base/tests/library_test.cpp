#include "base/library.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// A library the program already holds is used as it is; nothing else is
// looked for anywhere but beside the program.
TEST(LibraryBesideProgram, FindsEntriesOfLoadedLibrariesAndRefusesTheRest) {
    const auto found = base::entry_beside_program("libc.so.6", "getpid");
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(reinterpret_cast<decltype(&::getpid)>(*found)(), ::getpid());

    struct Case {
        const char* library;
        const char* entry;
    };
    // GTK is installed in the loader's search path but neither loaded nor
    // beside this program.
    for (const auto& [library, entry] : {Case{"libc.so.6", "no_such_entry"}, Case{"libvelk_missing.so", "x"},
                                         Case{"libgtk-3.so.0", "gtk_init"}, Case{"../libc.so.6", "getpid"}}) {
        const auto refused = base::entry_beside_program(library, entry);
        ASSERT_FALSE(refused) << library;
        EXPECT_EQ(refused.error().kind, base::ErrorKind::unavailable) << library;
    }
}

}  // namespace
