#include "korvex/db/device.hpp"

#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "korvex/db/database.hpp"
#include "velk_testing/support.hpp"

namespace {

using velk_testing::ok;

namespace fs = std::filesystem;
using base::sqlite::Connection;
using korvex::db::device::DeviceStore;


std::string file_text(const fs::path& path) {
    std::stringstream text;
    text << std::ifstream(path).rdbuf();
    return text.str();
}

bool is_device_id(std::string_view id) {
    return id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The current id is process-wide: each scenario runs in a child process of
// its own and reports what went wrong on stderr.
struct Scenario {
    base::PrivateTempDir temp = ok(base::PrivateTempDir::create());
    fs::path db_path = temp.path() / "korvex.db";
    fs::path id_file = temp.path() / "device_id";
    Connection db = open();

    Connection open() {
        auto connection = ok(korvex::db::open_sync(db_path));
        if (auto applied = korvex::db::schema::init(connection); !applied) throw std::runtime_error("schema");
        return connection;
    }
    std::int64_t count(std::string_view sql) { return ok(db.query_row<std::int64_t>(sql)).value(); }
};

#define CHECK(condition)                                                      \
    do {                                                                      \
        if (!(condition)) {                                                   \
            std::cerr << "check failed: " #condition " (line " << __LINE__ << ")\n"; \
            std::exit(1);                                                     \
        }                                                                     \
    } while (0)

template <class F>
void in_child(F scenario) {
    EXPECT_EXIT(
        {
            try {
                scenario();
            } catch (const std::exception& e) {
                std::cerr << e.what() << "\n";
                std::exit(1);
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(DeviceRegistry, FirstRegistrationMakesAndKeepsAnId) {
    in_child([] {
        Scenario s;
        const auto id = ok(DeviceStore(s.db).register_current(s.db_path));
        CHECK(is_device_id(id));
        CHECK(file_text(s.id_file) == id);
        CHECK(s.count("SELECT COUNT(*) FROM devices WHERE is_current = 1 AND type = 'desktop' AND os = 'linux'") == 1);
        CHECK(ok(DeviceStore(s.db).register_current(s.db_path)) == id);
        CHECK(korvex::db::device::current_device_id() == id);
        CHECK(s.count("SELECT COUNT(*) FROM devices") == 1);
    });
}

TEST(DeviceRegistry, IdFileIsTrimmedAndTakenAsIsWithoutRewrite) {
    struct Case {
        std::string content;
        std::string id;
    };
    for (const Case& c : {Case{"0123456789abcdef0123456789abcdef\n", "0123456789abcdef0123456789abcdef"},
                          Case{"  not-a-uuid  ", "not-a-uuid"}}) {
        in_child([&] {
            Scenario s;
            std::ofstream(s.id_file) << c.content;
            CHECK(ok(DeviceStore(s.db).register_current(s.db_path)) == c.id);
            CHECK(file_text(s.id_file) == c.content);
        });
    }
}

TEST(DeviceRegistry, EarlierCurrentDevicesHandTheirFilesOver) {
    in_child([] {
        Scenario s;
        CHECK(s.db.execute_batch(R"sql(
            INSERT INTO devices VALUES ('old1', 'a', 'desktop', 'linux', 1, 1, NULL, 1),
                                       ('old2', 'b', 'desktop', 'linux', 1, 1, NULL, 1),
                                       ('phone', 'c', 'mobile', 'ios', 1, 1, NULL, 0);
            INSERT INTO files (id, device_id, uri, path, filename, file_type, indexed_at, source)
                VALUES ('f1', 'old1', 'file:///a', '/a', 'a', 'txt', 1, 'imported'),
                       ('f2', 'old2', 'file:///b', '/b', 'b', 'txt', 1, 'imported'),
                       ('f3', 'phone', 'file:///c', '/c', 'c', 'txt', 1, 'imported');
        )sql"));
        const auto id = ok(DeviceStore(s.db).register_current(s.db_path));
        CHECK(ok(s.db.query_row<std::int64_t>("SELECT COUNT(*) FROM files WHERE device_id = ?1", id)) == 2);
        CHECK(s.count("SELECT COUNT(*) FROM devices") == 2);
        CHECK(s.count("SELECT COUNT(*) FROM files WHERE device_id = 'phone'") == 1);
    });
}

TEST(DeviceRegistry, IdHandedOutBeforeRegistrationIsTheOneRegistered) {
    in_child([] {
        Scenario s;
        std::ofstream(s.id_file) << "fedcba9876543210fedcba9876543210";
        const auto early = korvex::db::device::current_device_id();
        CHECK(early != "fedcba9876543210fedcba9876543210");
        CHECK(ok(DeviceStore(s.db).register_current(s.db_path)) == early);
        CHECK(file_text(s.id_file) == early);
    });
}

TEST(DeviceRegistry, RotationMovesEverythingAndBecomesCurrent) {
    in_child([] {
        Scenario s;
        const auto old_id = ok(DeviceStore(s.db).register_current(s.db_path));
        CHECK(s.db.execute("INSERT INTO files (id, device_id, uri, path, filename, file_type, indexed_at, source) "
                           "VALUES ('f1', ?1, 'file:///a', '/a', 'a', 'txt', 1, 'imported')",
                           old_id));
        const auto new_id = ok(korvex::db::device::rotate_device_id(s.db_path));
        CHECK(is_device_id(new_id) && new_id != old_id);
        CHECK(korvex::db::device::current_device_id() == new_id);
        CHECK(file_text(s.id_file) == new_id);
        CHECK(ok(s.db.query_row<std::int64_t>("SELECT COUNT(*) FROM devices WHERE id = ?1 AND is_current = 1",
                                              new_id)) == 1);
        CHECK(s.count("SELECT COUNT(*) FROM devices") == 1);
        CHECK(ok(s.db.query_row<std::string>("SELECT device_id FROM files")) == new_id);
        // A later registration in this process keeps the new id.
        CHECK(ok(DeviceStore(s.db).register_current(s.db_path)) == new_id);
        CHECK(ok(s.db.query_row<std::string>("SELECT device_id FROM files")) == new_id);
    });
}

TEST(DeviceRegistry, RotationWithoutARowMovesFilesOnly) {
    in_child([] {
        Scenario s;
        const auto old_id = korvex::db::device::current_device_id();
        CHECK(s.db.execute_batch("PRAGMA foreign_keys = OFF"));
        CHECK(s.db.execute("INSERT INTO files (id, device_id, uri, path, filename, file_type, indexed_at, source) "
                           "VALUES ('f1', ?1, 'file:///a', '/a', 'a', 'txt', 1, 'imported')",
                           old_id));
        const auto new_id = ok(korvex::db::device::rotate_device_id(s.db_path));
        CHECK(s.count("SELECT COUNT(*) FROM devices") == 0);
        CHECK(ok(s.db.query_row<std::string>("SELECT device_id FROM files")) == new_id);
    });
}

TEST(DeviceRegistry, RotationFailsAtOnceWhileAnotherConnectionWrites) {
    in_child([] {
        Scenario s;
        const auto old_id = ok(DeviceStore(s.db).register_current(s.db_path));
        auto writing = ok(s.db.begin_immediate());
        auto rotated = korvex::db::device::rotate_device_id(s.db_path);
        CHECK(!rotated && base::sqlite::is_busy_or_locked(rotated.error()));
        CHECK(korvex::db::device::current_device_id() == old_id);
        CHECK(file_text(s.id_file) == old_id);
    });
}

// Another service holds the write lock and commits while registration waits:
// registration must wait it out, not fail on a snapshot that commit made stale.
TEST(DeviceRegistry, RegistrationWaitsOutAnotherServicesWrite) {
    in_child([] {
        Scenario s;
        Connection other = s.open();
        auto writing = ok(other.begin_immediate());
        ok(other.execute("CREATE TABLE another_services_rows (x)"));
        std::jthread registering([&s] {
            auto id = DeviceStore(s.db).register_current(s.db_path);
            if (!id) std::cerr << "registration failed: " << id.error().message << "\n";
            CHECK(id.has_value());
        });
        // Registration is left waiting on the lock before the other commits.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ok(writing.commit());
        registering.join();
        CHECK(s.count("SELECT COUNT(*) FROM devices WHERE is_current = 1") == 1);
    });
}

TEST(DeviceRegistry, DisplayNameIsNeverEmpty) { EXPECT_FALSE(korvex::db::device::device_display_name().empty()); }

}  // namespace
