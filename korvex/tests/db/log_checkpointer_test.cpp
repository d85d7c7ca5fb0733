#include "korvex/db/log_checkpointer.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "korvex/db/database.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using velk_testing::ok;

// A handed-over writer's commit wakes the checkpointer, whose pass copies
// every frame into the database; a commit of a few frames wakes nothing.
TEST(LogCheckpointer, AHandedOverWritersLogIsCopiedByItsThread) {
    const auto temp = ok(base::PrivateTempDir::create());
    const fs::path path = temp.path() / "korvex.db";
    auto db = ok(korvex::db::open_sync(path));
    auto checkpointer = ok(korvex::db::LogCheckpointer::open(path));
    checkpointer->take_over(db);
    ok(db.execute("CREATE TABLE filler (x BLOB)"));
    ok(db.execute("INSERT INTO filler VALUES (x'00')"));
    EXPECT_EQ(checkpointer->passes(), 0u);

    const std::string blob(1 << 20, 'x');
    {
        auto transaction = ok(db.begin_immediate());
        for (int i = 0; i < 6; ++i) ok(db.execute("INSERT INTO filler VALUES (?1)", blob));
        ok(transaction.commit());
    }
    // Pages reach the database file only by a checkpoint.
    checkpointer->wait_until_idle();
    EXPECT_GE(checkpointer->passes(), 1u);
    EXPECT_GT(fs::file_size(path), std::uintmax_t{6 << 20});
    EXPECT_EQ(ok(db.query_row<std::int64_t>("SELECT COUNT(*) FROM filler")), 7);
}

}  // namespace
