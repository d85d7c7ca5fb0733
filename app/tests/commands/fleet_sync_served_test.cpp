// One person's two computers, each the real application served on a home of
// its own, on one relay stand-in in this process: A founds the group and B
// joins it; A is stopped and started again, and a file put in A's folder
// after that reaches B, where it is A's file, read there, and no work of B's.

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "served_app.hpp"
#include "tamsel/standin/server.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using velk_testing::ok;
using velk_testing::served::call;
using velk_testing::served::Home;
using velk_testing::served::ServedApp;

ordered_json value_of(const ordered_json& reply) {
    EXPECT_EQ(reply["ok"], true) << reply.dump();
    return reply["value"];
}

// The box's hit named `name` once a search for `words` finds it; null if it never does.
ordered_json found_on(velk_testing::Page& page, int& id, std::string_view words, std::string_view name) {
    ordered_json found;
    velk_testing::eventually([&] {
        ++id;
        const ordered_json reply = call(page, id, "box_search", {{"query", words}, {"seq", id}});
        for (const auto& hit : reply.value("value", ordered_json::array()))
            if (hit.value("name", "") == name) found = hit;
        if (found.is_null()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return !found.is_null();
    });
    return found;
}

TEST(FleetSyncServed, SyncComesBackAfterARestartAndAnotherDevicesFileIsNoWorkHere) {
    const auto relay_home = ok(base::PrivateTempDir::create());
    auto relay = ok(tamsel::standin::Server::start({.database = relay_home.path() / "relay.db", .port = 0}));
    const std::vector<std::string> on_relay{"VELK_SYNC_SERVER=" + relay->address()};
    const Home home_a, home_b;
    std::optional<ServedApp> a(std::in_place, home_a, on_relay);
    ServedApp b(home_b, on_relay);
    ASSERT_TRUE(a->sign_in());
    ASSERT_TRUE(b.sign_in());
    int id = 0;

    value_of(call(a->page, ++id, "fleet_start_fresh"));
    const auto offer = value_of(call(a->page, ++id, "fleet_create_offer"));
    EXPECT_EQ(value_of(call(b.page, ++id, "fleet_join", {{"offerJson", offer}})), nullptr);
    ordered_json this_one;
    for (const auto& device : value_of(call(a->page, ++id, "fleet_devices")))
        if (device["is_this"] == true) this_one = device;
    ASSERT_FALSE(this_one.is_null());

    // Nobody asks A to start syncing after its restart.
    a.reset();
    a.emplace(home_a, on_relay);
    ASSERT_TRUE(a->sign_in());
    const fs::path notes = home_a.folder.path() / "notes";
    fs::create_directories(notes);
    ok(base::write_file_atomic(notes / "quillwort.txt", "quillwort beds by the north shore"));
    EXPECT_EQ(call(a->page, ++id, "add_data_source", {{"path", notes.string()}})["ok"], true);

    const auto hit = found_on(b.page, id, "quillwort", "quillwort.txt");
    ASSERT_FALSE(hit.is_null()) << "A's file never reached B";
    EXPECT_EQ(hit["origin_device"], this_one["name"]);

    const auto health = [&](ordered_json args) {
        return value_of(call(b.page, ++id, "get_file_dashboard", std::move(args)))["health"];
    };
    // Once A has read it, B holds it as read, and it was never B's to wait on.
    ordered_json of_a;
    std::uint64_t most_pending = 0;
    EXPECT_TRUE(velk_testing::eventually([&] {
        of_a = health({{"deviceId", this_one["device_id"]}});
        most_pending = std::max(most_pending, of_a["pending"].get<std::uint64_t>());
        return of_a["indexed"] == 1 && of_a["total"] == 1;
    })) << of_a.dump();
    EXPECT_EQ(most_pending, 0u);
    ordered_json all;
    EXPECT_TRUE(velk_testing::eventually([&] {
        all = health(ordered_json::object());
        return all["pending"] == 0;
    })) << all.dump();
}

}  // namespace
