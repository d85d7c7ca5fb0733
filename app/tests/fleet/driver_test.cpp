// Three devices of one profile, each with its own data folder (engine
// database, courier.db, file secret store, a vault of one account), synced
// through the relay stand-in on a loopback port by the real driver.

#include "velk_terminal/fleet/driver.hpp"

#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/encoding.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/uuid.hpp"
#include "drusk/manager.hpp"
#include "korvex/db/database.hpp"
#include "korvex/db/device.hpp"
#include "korvex/partition/export.hpp"
#include "korvex/search/service.hpp"
#include "platform/secret_store.hpp"
#include "tamsel/client.hpp"
#include "tamsel/envelope.hpp"
#include "tamsel/identity/roster.hpp"
#include "tamsel/identity/rotation.hpp"
#include "tamsel/standin/server.hpp"
#include "tamsel/types.hpp"
#include "velk_terminal/fleet/envelope.hpp"
#include "velk_terminal/fleet/keychain.hpp"
#include "velk_terminal/fleet/vault_codec.hpp"
#include "velk_testing/log_capture.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace driver = velk_terminal::fleet::driver;
namespace keys = tamsel::identity::keys;
namespace roster = tamsel::identity::roster;
namespace rotation = tamsel::identity::rotation;
namespace http = boost::beast::http;
using driver::FleetDriver;
using tamsel::types::Retention;
using velk_testing::ok;

// The one password of every vault in these tests: device() sets up and unlocks with it, and a test
// that locks a vault unlocks it with the same.
constexpr std::string_view master = "correct horse battery staple";
// A view, not a copy, so the text must outlive its use; master is a constant and does.
drusk::crypto::ByteView bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// One device's data folder; its own secret cache, as a process has one.
struct Device {
    // Declared first because the members and the constructor below take paths from it. Members are
    // destroyed in reverse order, so the folder also outlives the vault and the secret store kept
    // in it.
    base::PrivateTempDir temp = ok(base::PrivateTempDir::create());
    std::string id = base::uuid_v4_simple();
    std::string name;
    driver::FleetConfig config;
    platform::FileSecretStore keychain{temp.path() / "secrets"};
    velk_terminal::fleet::SecretCache cache;
    // Null until FleetDriverTest::device() has set up the vault; logins() dereferences it without
    // a check.
    std::shared_ptr<velk_terminal::SharedVault> vault;

    // Lays down what a device has before it joins a fleet: a database with the schema, its own row
    // marked as current, and the id file that belongs to the database path. The row and the file
    // must carry the same id, since the tests look up files and channels by it.
    Device(std::string name_, std::string server) : name(std::move(name_)) {
        config = {std::move(server), temp.path() / "korvex.db", temp.path() / "courier.db"};
        auto db = ok(korvex::db::open_sync(config.db_path));
        ok(korvex::db::schema::init(db));
        ok(
            db.execute("INSERT INTO devices (id, name, type, os, created_at, last_seen_at, is_current) "
                       "VALUES (?1, ?2, 'desktop', 'linux', 1, 1, 1)",
                       id, name));
        ok(base::write_file_atomic(korvex::db::device::device_id_file(config.db_path), id + "\n"));
    }

    // Opens the state file afresh on each call, beside any driver that is already running. The
    // tests therefore read cursors, marks and epochs as they were stored, not as a driver
    // remembers them.
    tamsel::state::CourierState state() {
        return ok(tamsel::state::CourierState::open_with_secrets(
            config.state_path, std::make_unique<velk_terminal::fleet::KeychainStore>(keychain, cache)));
    }
    // An empty optional is an answer, not an error: the device is in no fleet, or was removed and
    // has been healed. Errors go to ok(), so a test that expects one calls open_with_state itself.
    std::optional<FleetDriver> open() { return ok(FleetDriver::open_with_state(config, state())); }

    // Adds one file as if it had been scanned: the file name serves as id, uri, path and filename
    // alike. Both indexed_at values are 5, and the publish mark test finds them again in
    // "1:5:1:5".
    void catalogue(std::string_view file, std::string_view text) {
        auto db = ok(korvex::db::open_sync(config.db_path));
        ok(
            db.execute("INSERT INTO files (id, device_id, uri, path, filename, file_type, indexed_at, source) "
                       "VALUES (?1, ?2, ?1, ?1, ?1, 'document', 5, 'auto_scan')",
                       std::string(file), id));
        ok(
            db.execute("INSERT INTO file_content (file_id, full_text, extraction_type, indexed_at) "
                       "VALUES (?1, ?2, 'txt_read', 5)",
                       std::string(file), std::string(text)));
        // The search row takes the rowid of the content row, which ties a match back to its file.
        // It has to come after the insert above, because it selects from that table.
        ok(
            db.execute("INSERT INTO file_content_fts (rowid, full_text) "
                       "SELECT rowid, full_text FROM file_content WHERE file_id = ?1",
                       std::string(file)));
    }
    // Own files and files taken in from others lie in one table and differ only by device_id, so
    // this count shows what has arrived from, or been dropped for, one device.
    std::int64_t files_of(std::string_view device) {
        auto db = ok(korvex::db::open_sync(config.db_path));
        return ok(db.query_row<std::int64_t>("SELECT COUNT(*) FROM files WHERE device_id = ?1", std::string(device)))
            .value();
    }
    std::vector<std::string> logins() {
        std::vector<std::string> names;
        // There are two answers to unwrap: the star takes the one about the shared lock, which
        // fails once the vault is poisoned, and ok() takes the vault's own.
        for (const auto& entry : ok(*vault->with([](auto& m) { return m.list_logins(); }))) names.push_back(entry.name);
        return names;
    }
};

// Between a driver and the relay: each request goes on unchanged and its
// answer comes back through `rewrite`, which may change it.
class RelayFront {
public:
    using Request = http::request<http::string_body>;
    using Response = http::response<http::string_body>;
    using Rewrite = std::function<void(const Request&, Response&)>;

    // The thread is started in the body, when all members exist. The acceptor is bound by its
    // member initialiser by then, so address() is valid as soon as the constructor returns.
    RelayFront(std::uint16_t relay_port, Rewrite rewrite) : relay_port_(relay_port), rewrite_(std::move(rewrite)) {
        thread_ = std::jthread([this] { accept_all(); });
    }
    ~RelayFront() {
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);  // wakes the blocked accept
        // Joined before the connections are cleared: after this no thread can add another one to
        // the list.
        thread_.join();
        const std::lock_guard lock(mutex_);
        // Destroying a jthread joins it, so this waits for requests still under way. The lock is
        // held meanwhile, which works because pass_on does not take it; code added there must not
        // either.
        connections_.clear();
    }
    std::string address() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

private:
    using tcp = boost::asio::ip::tcp;

    void accept_all() {
        for (;;) {
            tcp::socket socket(io_);
            boost::system::error_code failed;
            acceptor_.accept(socket, failed);
            // Any accept error ends the loop, and the destructor relies on that: its shutdown
            // makes the blocked accept fail.
            if (failed) return;
            const std::lock_guard lock(mutex_);
            // Each connection gets a thread of its own, so a long-poll that the relay holds open
            // does not keep other requests waiting. The lambda is mutable because it moves the
            // socket out of its own capture.
            connections_.emplace_back([this, socket = std::move(socket)]() mutable { pass_on(std::move(socket)); });
        }
    }

    // One request and its answer; the relay closes after each, and so does this.
    void pass_on(tcp::socket client) {
        boost::system::error_code failed;
        boost::beast::flat_buffer buffer;
        http::request_parser<http::string_body> asked;
        // Beast's parsers cap the body size by default; catalogue parts can be larger, so the cap
        // is lifted here and for the answer below.
        asked.body_limit(boost::none);
        http::read(client, buffer, asked, failed);
        if (failed) return;
        auto request = asked.release();
        tcp::socket relay(io_);
        relay.connect({boost::asio::ip::address_v4::loopback(), relay_port_}, failed);
        if (failed) return;
        http::write(relay, request, failed);
        boost::beast::flat_buffer relay_buffer;
        http::response_parser<http::string_body> answered;
        answered.body_limit(boost::none);
        http::read(relay, relay_buffer, answered, failed);
        if (failed && failed != http::error::end_of_stream) return;
        auto response = answered.release();
        rewrite_(request, response);
        // The rewrite may have changed the length of the body. This sets Content-Length anew; with
        // the old value the client would read too little or wait for bytes that do not come.
        response.prepare_payload();
        http::write(client, response, failed);
        client.shutdown(tcp::socket::shutdown_both, failed);
    }

    std::uint16_t relay_port_;
    Rewrite rewrite_;
    boost::asio::io_context io_;
    // Needs io_, which is therefore declared above it. Port 0 lets the system choose a free port,
    // and address() reads back which one it was.
    tcp::acceptor acceptor_{io_, {boost::asio::ip::address_v4::loopback(), 0}};
    std::mutex mutex_;
    std::vector<std::jthread> connections_;
    std::jthread thread_;
};

// Only a 200 carries a list of heads to parse; a long-poll that ends with another status goes
// through untouched.
bool is_long_poll(const RelayFront::Request& request, const RelayFront::Response& response) {
    return request.target().find("/wait") != std::string_view::npos && response.result_int() == 200;
}

// A relay that lists a long-poll's "keys" head twice and numbered 0 (the
// relay decides what it lists), and the pulls of "keys" counted.
class KeysHeadFront {
public:
    // The accept thread starts while front_ is being built, so the counter that the callback uses
    // must exist already; it does, being declared before front_.
    explicit KeysHeadFront(std::uint16_t relay_port)
        : front_(relay_port, [this](const auto& request, auto& response) { rewrite(request, response); }) {}
    std::string address() const { return front_.address(); }
    int keys_pulls() const { return keys_pulls_; }

private:
    void rewrite(const RelayFront::Request& request, RelayFront::Response& response) {
        // Counted by the request alone, before the answer is looked at, so a pull that finds
        // nothing or fails counts too. The counter is atomic because connection threads raise it
        // while the test reads it.
        if (request.target().find("/channels/keys/segments") != std::string_view::npos) ++keys_pulls_;
        if (!is_long_poll(request, response)) return;
        auto heads = ok(tamsel::types::read_wait_response(response.body()));
        std::vector<tamsel::types::ChannelHead> listed;
        for (auto& head : heads.heads) {
            if (head.channel == "keys") {
                // Set before both pushes, so both copies say 0: heads of roster 2 and keys 1
                // become roster 2, keys 0, keys 0. Other heads keep their number and their place.
                head.head_seq = 0;
                listed.push_back(head);
            }
            listed.push_back(std::move(head));
        }
        heads.heads = std::move(listed);
        response.body() = tamsel::types::write_wait_response(heads);
    }

    std::atomic<int> keys_pulls_ = 0;
    RelayFront front_;  // last: its threads stop before the count goes
};

// A relay that replays, once armed: a pull of a catalogue or vault channel
// that finds nothing after the cursor is answered with the first segment
// ever forwarded of that channel, renumbered to follow the cursor, and the
// long-poll lists each such channel one past its head so that it is pulled.
class ReplayingFront {
public:
    explicit ReplayingFront(std::uint16_t relay_port)
        : front_(relay_port, [this](const auto& request, auto& response) { rewrite(request, response); }) {}
    std::string address() const { return front_.address(); }
    void arm() { armed_ = true; }

private:
    // Takes the channel name out of a pull's target: ".../channels/catalog.x/segments?after_seq=2"
    // gives "catalog.x", the 10 being the length of "/channels/". Pulls of "roster" and "keys"
    // give nullopt and are passed on as they are.
    static std::optional<std::string> replayable_channel(std::string_view target) {
        const auto from = target.find("/channels/");
        const auto to = target.find("/segments?after_seq=");
        if (from == std::string_view::npos || to == std::string_view::npos || to < from) return std::nullopt;
        std::string channel(target.substr(from + 10, to - from - 10));
        if (!channel.starts_with("catalog.") && !channel.starts_with("vault.")) return std::nullopt;
        return channel;
    }

    void rewrite(const RelayFront::Request& request, RelayFront::Response& response) {
        // Requests arrive on several connection threads, and all of them read or fill first_; the
        // lock covers the whole rewrite.
        const std::lock_guard lock(mutex_);
        if (is_long_poll(request, response)) {
            if (!armed_) return;
            auto heads = ok(tamsel::types::read_wait_response(response.body()));
            // A driver that has applied up to the real head would see nothing to pull. With head 2
            // listed as 3 it asks for what follows 2, the relay has nothing, and the branch below
            // can put in the replay.
            for (auto& head : heads.heads)
                if (first_.contains(head.channel)) ++head.head_seq;
            response.body() = tamsel::types::write_wait_response(heads);
            return;
        }
        const auto channel = replayable_channel(request.target());
        if (!channel || response.result_int() != 200) return;
        auto pulled = ok(tamsel::types::read_pull_response(response.body()));
        if (!pulled.segments.empty()) {
            // try_emplace leaves an existing entry alone, so the map keeps the first segment seen
            // of each channel. This goes on before arming too, which is why a test must let a
            // first pull through beforehand.
            first_.try_emplace(*channel, pulled.segments.front());
            return;
        }
        const auto first = first_.find(*channel);
        if (!armed_ || first == first_.end()) return;
        const auto target = request.target();
        auto replayed = first->second;
        // Numbers the copy as the next one expected: after_seq=2 gives 3. std::stoull stops at the
        // first character that is no digit, so further query parameters do no harm. Only the
        // relay's number changes; the sealed payload still carries the number its sender gave it.
        replayed.seq = std::stoull(std::string(target.substr(target.find("after_seq=") + 10))) + 1;
        response.body() = tamsel::types::write_pull_response({{replayed}});
    }

    std::mutex mutex_;
    std::map<std::string, tamsel::types::Segment, std::less<>> first_;
    bool armed_ = false;
    // Declared last so that its threads have ended before the map and the mutex they use are
    // destroyed.
    RelayFront front_;
};

// A log sink that runs `then` once, on the thread that writes the first line
// holding `line`: a test's hook at a point between two steps of the driver.
// Unlocked, so the hook may log itself.
class OnLogLine final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
public:
    OnLogLine(std::string line, std::function<void()> then) : line_(std::move(line)), then_(std::move(then)) {}

private:
    void sink_it_(const spdlog::details::log_msg& message) override {
        // Once the hook has run, then_ is empty and later lines return here, even if they hold the
        // text again.
        if (!then_ || std::string_view(message.payload.data(), message.payload.size()).find(line_) == std::string::npos)
            return;
        // The exchange empties then_ before the hook is called. A line that the hook logs comes
        // back into this sink on the same thread, finds no hook and returns, where it could
        // otherwise start the hook a second time.
        std::exchange(then_, nullptr)();
    }
    void flush_() override {}

    std::string line_;
    std::function<void()> then_;
};

// One relay and one profile identity per test, with devices added as the test asks for them.
// Devices meet only through the relay, so whatever turns up on one of them from another has gone
// through a publish and a pass.
class FleetDriverTest : public testing::Test, protected velk_testing::TempFiles {
protected:
    void SetUp() override {
        tamsel::standin::ServerOptions options;
        options.database = temp.path() / "relay.db";
        // Port 0 again: each test's relay gets a free port, and its database lies in the test's
        // own folder.
        options.port = 0;
        server_ = ok(tamsel::standin::Server::start(std::move(options)));
    }

    // The devices are held by unique_ptr, so the reference returned stays valid when later calls
    // make the vector grow; the tests hold several at once.
    Device& device(std::string name) {
        auto& made = *devices_.emplace_back(std::make_unique<Device>(std::move(name), server_->address()));
        // The key derivation is set to 8 KiB and a single pass. Each device derives keys several
        // times during its setup, and at usual costs that would dominate the run time.
        auto vault = ok(drusk::manager::VaultManager::open_as(made.temp.path() / "vault.db", made.id,
                                                              {.kdf = {.m_kib = 8, .t_cost = 1, .p_lanes = 1}}));
        // The first device creates the vault and exports its recovery key; each later one enrols
        // with that key instead of creating a vault of its own. The order in which a test makes
        // its devices decides who does which.
        if (!recovery_) {
            ok(vault.init(bytes(master)));
            recovery_ = ok(vault.export_recovery_key());
        } else {
            ok(vault.enroll(bytes(master), *recovery_));
        }
        // Each device starts out unlocked, so a test about a locked vault has to lock it itself.
        ok(vault.unlock(bytes(master)));
        made.vault = std::make_shared<velk_terminal::SharedVault>(std::move(vault));
        return made;
    }
    // A member: the profile identity stored, then opened (and so enrolled).
    FleetDriver member(Device& device) {
        // The identity has to be stored before the open: without one, open() answers with no
        // driver, as the first test shows.
        ok(device.state().save_profile_identity(identity_));
        auto opened = device.open();
        EXPECT_TRUE(opened);
        return std::move(*opened);
    }
    // Another device's client, as its unlink command would use it.
    tamsel::client::TamselClient client_of(Device& device) {
        // Speaks to the relay directly with the device's own key, so the tests can publish
        // segments that a driver would not send and see what the relay holds.
        return tamsel::client::TamselClient(server_->address(), identity_.profile_id(),
                                            ok(device.state().device_key(device.id)));
    }
    std::vector<tamsel::client::Pulled> channel(Device& reader, std::string_view name) {
        // Reads from 0, which gives what the relay holds now and not everything ever sent: compact
        // publishes may have cleared earlier segments.
        return ok(client_of(reader).pull(name, 0));
    }
    // What an unlink does on the relay: revoke, tell the relay, publish the
    // roster, and rotate the key to the devices left.
    void unlink(Device& by, Device& removed, std::uint64_t epoch) {
        // Works on the roster that `by` has stored, so `by` must have synced since the other
        // device joined, or there is nothing to revoke. The change is not written back here; `by`
        // learns of it, like the others, from the relay on its next pass.
        auto current = *ok(by.state().load_roster(identity_.profile_id()));
        ok(current.revoke(identity_, removed.id, 2'000'000'000));
        auto client = client_of(by);
        ok(client.put_membership(current.membership_view()));
        const auto sealed = ok(current.seal(identity_.profile_key()));
        ok(client.publish("roster", current.version, Retention::retain, base::byte_span(sealed)));
        std::vector<std::pair<std::string, std::string>> recipients;
        // Collected after the revocation, so the removed device is not among the recipients and
        // gets no copy of the new key.
        for (const auto* entry : current.active_devices()) recipients.emplace_back(entry->device_id, entry->pubkey_b64);
        const auto rotated = ok(rotation::KeyRotation::rotate(identity_, epoch, recipients));
        // The epoch doubles as the relay number in "keys": unlinking with epoch 2 publishes
        // segment 2, and a test that sends more rotations has to number them from there.
        ok(client.publish("keys", epoch, Retention::retain,
                          base::byte_span(rotation::write_rotation(rotated.rotation))));
    }

    const keys::ProfileIdentity identity_ = keys::ProfileIdentity::mint();
    std::unique_ptr<tamsel::standin::Server> server_;
    std::vector<std::unique_ptr<Device>> devices_;
    std::optional<std::string> recovery_;
};

TEST_F(FleetDriverTest, OpeningEnrolsOnceAndHealsARemovedDevice) {
    auto& a = device("Desk A");
    EXPECT_FALSE(a.open()) << "no identity: not in a fleet";

    auto first = member(a);
    auto roster_segments = channel(a, "roster");
    ASSERT_EQ(roster_segments.size(), 1u);
    // Opening with an identity enrols the device: it publishes the roster with itself in it as
    // segment 1 and stores the same roster at version 1.
    EXPECT_EQ(roster_segments[0].seq, 1u);
    auto stored = *ok(a.state().load_roster(identity_.profile_id()));
    EXPECT_TRUE(stored.is_active(a.id));
    EXPECT_EQ(stored.version, 1u);

    // Already active: no second enrolment.
    EXPECT_TRUE(a.open());
    // Still one segment: a device that finds itself active in its stored roster publishes nothing
    // on opening again.
    EXPECT_EQ(channel(a, "roster").size(), 1u);

    // A relay key kept under another id would name this device twice.
    auto& stray = device("Desk S");
    ok(stray.state().save_profile_identity(identity_));
    // Asking for the key of another id leaves a key stored under that id. The open that follows
    // finds it beside the device's own id and refuses, naming both.
    ok(stray.state().device_key("feedfeedfeedfeedfeedfeedfeedfeed"));
    // Called directly rather than through Device::open(), whose ok() would not let the error be
    // examined.
    const auto refused = FleetDriver::open_with_state(stray.config, stray.state());
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("feedfeedfeedfeedfeedfeedfeedfeed"), std::string::npos);
    EXPECT_NE(refused.error().message.find(stray.id), std::string::npos);

    auto& b = device("Desk B");
    auto second = member(b);
    // Joining adds a roster segment and leaves the earlier one on the relay, hence two.
    EXPECT_EQ(channel(a, "roster").size(), 2u);
    b.catalogue("b-only", "kept");
    {
        auto db = ok(korvex::db::open_sync(b.config.db_path));
        ok(
            db.execute("INSERT INTO devices (id, name, type, os, created_at, last_seen_at, is_current) "
                       "VALUES (?1, 'A', 'desktop', 'linux', 1, 1, 0)",
                       a.id));
    }
    a.catalogue("a-file", "foreign");
    ok(first.publish_own_partition());
    ok(second.sync_once(0, 0, nullptr));
    EXPECT_EQ(b.files_of(a.id), 1);

    // A has to take in the roster that names B first; unlink() revokes B in A's stored copy.
    ok(first.sync_once(0, 0, nullptr));
    unlink(a, b, 1);
    EXPECT_FALSE(b.open()) << "removed: healed, no driver";
    // Healing drops what came from the other devices and the fleet state file, and keeps what the
    // device catalogued itself: A's file goes, "b-only" stays.
    EXPECT_EQ(b.files_of(a.id), 0);
    EXPECT_EQ(b.files_of(b.id), 1);
    EXPECT_FALSE(std::filesystem::exists(b.config.state_path));
}

TEST_F(FleetDriverTest, ACatalogueAndALoginReachTheOthersAndARevokedDeviceIsLeftBehind) {
    auto& a = device("Desk A");
    auto& b = device("Desk B");
    auto& c = device("Desk C");
    auto da = member(a);
    auto db = member(b);
    auto dc = member(c);

    a.catalogue("report.txt", "quarterly zebra figures");
    ok(da.publish_own_partition());
    // The count is taken after the first upload, so an equal count after the second call shows
    // that nothing was added.
    const auto published = channel(a, "catalog." + a.id).size();
    ok(da.publish_own_partition());
    EXPECT_EQ(channel(a, "catalog." + a.id).size(), published) << "unchanged: no second upload";

    auto report = ok(db.sync_once(0, 0, b.vault.get()));
    EXPECT_GE(report.applied, 1u);
    {
        auto [service, ready] = korvex::search::service::SearchService::start(
            {.db_path = b.config.db_path, .translate = false, .now = [] { return std::int64_t{1'797'336'000}; }});
        // The query waits until the service reports ready. Its clock is a fixed value, so the
        // result does not hang on the day the test runs.
        ok(ready.wait().value());
        const auto found = ok(service.query_with_filters("quarterly", 10, {}));
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].origin_device, "Desk A");
    }

    drusk::entries::Login login;
    login.name = "Bank";
    login.username = "ann";
    login.password = "s3cret";
    login.urls = {"https://bank.example"};
    ok(*a.vault->with([&](auto& m) { return m.add_login(login); }));
    ok(da.publish_vault(*a.vault));
    (void)b.vault->with([](auto& m) { m.lock(); });
    // A locked vault does not fail the pass: the channel is reported as deferred and its cursor
    // stays, which is why the pass after the unlock still finds the segment. The event of the
    // previous report is handed on as the first argument; most other calls start from 0.
    report = ok(db.sync_once(report.event, 0, b.vault.get()));
    EXPECT_EQ(report.vaults_deferred, 1u);
    EXPECT_EQ(report.vaults_merged, 0u);
    ok(*b.vault->with([](auto& m) { return m.unlock(bytes(master)); }));
    report = ok(db.sync_once(0, 0, b.vault.get()));
    EXPECT_EQ(report.vaults_merged, 1u);
    EXPECT_EQ(b.logins(), std::vector<std::string>{"Bank"});
    EXPECT_EQ(ok(db.sync_once(0, 0, b.vault.get())).vaults_merged, 0u) << "cursor kept: merged once";

    // A's own channels are never pulled back into A.
    EXPECT_EQ(ok(da.sync_once(0, 0, a.vault.get())).vaults_merged, 0u);

    ok(dc.sync_once(0, 0, c.vault.get()));
    unlink(a, b, 1);
    report = ok(dc.sync_once(0, 0, c.vault.get()));
    EXPECT_TRUE(report.key_rotated);
    EXPECT_EQ(ok(c.state().load_key_epoch(identity_.profile_id())).value().epoch, 1u);
    // unlink() only sent the new key to the relay, so A itself adopts it in this pass. What A
    // publishes next is sealed under epoch 1, which C holds by now, and so C ends with two files,
    // the one from before the rotation and the one after.
    ok(da.sync_once(0, 0, a.vault.get()));
    a.catalogue("later.txt", "after the rotation");
    ok(da.publish_own_partition());
    ok(dc.sync_once(0, 0, c.vault.get()));
    EXPECT_EQ(c.files_of(a.id), 2);

    EXPECT_FALSE(b.open());
    EXPECT_EQ(b.files_of(a.id), 0);
    EXPECT_FALSE(std::filesystem::exists(b.config.state_path));
}

// C's channel carries a bad segment while A's carries a good one: B applies
// A's, keeps C's cursor and answers the failure; nothing of C's is written.
TEST_F(FleetDriverTest, ABadSegmentInOneChannelKeepsItsCursorWhileTheOthersApply) {
    auto& a = device("Desk A");
    auto& b = device("Desk B");
    auto& c = device("Desk C");
    auto da = member(a);
    auto db = member(b);
    auto dc = member(c);
    ok(db.sync_once(0, 0, nullptr));

    const auto snapshot_of = [](Device& d) {
        auto conn = ok(korvex::db::open_sync(d.config.db_path));
        // Exported with the number 1 each time. The cases below spoil the envelope, the key or the
        // device, not this number.
        return ok(korvex::partition::export_::export_partition(conn, d.id,
                                                               korvex::partition::export_::ExportDepth::with_text, 1));
    };
    c.catalogue("c-file", "from c");
    a.catalogue("a-file", "from a");
    const auto base_key = identity_.profile_key();
    const keys::Secret<32> unknown_key;
    // Only the last case lets the pass succeed: an epoch for which B holds no key is waited for,
    // not answered as a failure, though the cursor stays all the same. Keep it last, because its
    // segment is still on the relay when the later passes are expected to succeed.
    const struct {
        std::string_view name;
        std::string payload;
        bool fails;
    } cases[] = {
        {"not an envelope", "{\"kind\":", true},
        {"another kind", ok(velk_terminal::fleet::vault_codec::seal_epoch({}, {c.id, 1}, 0, base_key)), true},
        {"another schema", ok(velk_terminal::fleet::envelope::seal_epoch(snapshot_of(c), 3, 0, base_key)), true},
        {"claims another device", ok(velk_terminal::fleet::envelope::seal_epoch(snapshot_of(a), 2, 0, base_key)),
         true},
        {"a wrong key", ok(velk_terminal::fleet::envelope::seal_epoch(snapshot_of(c), 2, 0, unknown_key.bytes)), true},
        {"an epoch never held",
         ok(velk_terminal::fleet::envelope::seal_epoch(snapshot_of(c), 2, 9, unknown_key.bytes)), false},
    };
    auto c_client = client_of(c);
    const std::string c_channel = "catalog." + c.id;
    for (const auto& bad : cases) {
        SCOPED_TRACE(bad.name);
        // The number comes from C's own state, so it rises from case to case and C's proper
        // publish at the end goes on from there.
        const auto seq = ok(c.state().next_publish_seq(identity_.profile_id(), c_channel));
        ok(c_client.publish(c_channel, seq, Retention::compact, base::byte_span(bad.payload)));
        // The cursor is read before and after the pass and compared, so the check holds whether or
        // not one was stored before.
        const auto before = ok(b.state().applied_seq(identity_.profile_id(), c_channel));
        const auto pass = db.sync_once(0, 0, nullptr);
        EXPECT_EQ(pass.has_value(), !bad.fails);
        EXPECT_EQ(ok(b.state().applied_seq(identity_.profile_id(), c_channel)), before);
        EXPECT_EQ(b.files_of(c.id), 0);
        EXPECT_EQ(b.files_of(a.id), 0) << "nothing written under C's channel";
        // Each bad segment is cleared on the relay by the next one (compact).
    }
    ok(da.publish_own_partition());
    ok(db.sync_once(0, 0, nullptr));
    EXPECT_EQ(b.files_of(a.id), 1) << "A's channel went on";
    EXPECT_EQ(b.files_of(c.id), 0);

    // C publishes properly: its channel moves past the bad segments.
    ok(dc.publish_own_partition());
    // The segment numbered after the bad ones applies, and the cursor passes them in one step; C
    // need not repair anything.
    ok(db.sync_once(0, 0, nullptr));
    EXPECT_EQ(b.files_of(c.id), 1);
}

// A replayed older roster, or a replayed older rotation, changes nothing.
TEST_F(FleetDriverTest, ReplaysOfOlderRostersAndRotationsAreNotAdopted) {
    auto& a = device("Desk A");
    auto& b = device("Desk B");
    auto& c = device("Desk C");
    auto da = member(a);
    auto db = member(b);
    auto dc = member(c);
    ok(da.sync_once(0, 0, nullptr));
    ok(dc.sync_once(0, 0, nullptr));
    // A copy from before the revocation, in which B is still active; it is sealed again below as
    // the replay.
    const auto before_unlink = *ok(a.state().load_roster(identity_.profile_id()));
    b.catalogue("b-file", "from b");
    ok(db.publish_own_partition());
    ok(dc.sync_once(0, 0, nullptr));
    EXPECT_EQ(c.files_of(b.id), 1);

    // Goes straight to epoch 2, which leaves epoch 1 free for a well-formed but older rotation to
    // replay.
    unlink(a, b, 2);
    auto report = ok(dc.sync_once(0, 0, nullptr));
    EXPECT_TRUE(report.key_rotated);
    EXPECT_EQ(c.files_of(b.id), 0) << "the revoked device's files dropped";

    // The relay replays the roster before the revocation and an older epoch.
    auto client = client_of(a);
    const auto old_roster = ok(before_unlink.seal(identity_.profile_key()));
    // 99 lies above every number used in the channel, so the relay's number gives no reason to
    // pass the roster by. What marks it as old is the version inside it.
    ok(client.publish("roster", 99, Retention::retain, base::byte_span(old_roster)));
    // Addressed to C with its real public key, so C is a proper recipient; the older epoch is what
    // keeps it from being adopted.
    const auto older =
        ok(rotation::KeyRotation::rotate(identity_, 1, {{c.id, ok(c.state().device_key(c.id)).pubkey_b64()}}));
    ok(client.publish("keys", 3, Retention::retain, base::byte_span(rotation::write_rotation(older.rotation))));
    // And one that does not parse at all.
    ok(client.publish("keys", 4, Retention::retain, base::byte_span(std::string_view("not json"))));
    report = ok(dc.sync_once(0, 0, nullptr));
    EXPECT_FALSE(report.key_rotated);
    EXPECT_EQ(ok(c.state().load_key_epoch(identity_.profile_id())).value().epoch, 2u);
    // The cursor reaches 4: a rotation that is older or does not parse is passed over, not pulled
    // again in each pass. The epoch stays at 2 and B stays removed.
    EXPECT_EQ(ok(c.state().applied_seq(identity_.profile_id(), "keys")), 4u);
    const auto kept = *ok(c.state().load_roster(identity_.profile_id()));
    EXPECT_TRUE(kept.is_removed(b.id));
}

// Vault channels: a locked vault defers each channel once, however many
// segments wait; a broken lock is the pass's failure.
TEST_F(FleetDriverTest, VaultIntakeWaitsForTheUnlockAndAnswersABrokenLock) {
    auto& a = device("Desk A");
    auto& b = device("Desk B");
    auto& c = device("Desk C");
    auto da = member(a);
    auto db = member(b);
    auto dc = member(c);
    EXPECT_EQ(ok(db.sync_once(0, 0, b.vault.get())).vaults_deferred, 0u);

    // Each device publishes twice, once per login. The second segment replaces the first on the
    // relay, and it carries the whole vault, so a single merge per channel brings both logins.
    for (auto* d : {&a, &c}) {
        for (std::string name : {"one", "two"}) {
            drusk::entries::Login login;
            login.name = d->name + " " + name;
            login.password = "pw";
            login.urls = {"https://example.org"};
            ok(*d->vault->with([&](auto& m) { return m.add_login(login); }));
            ok((d == &a ? da : dc).publish_vault(*d->vault));
        }
    }
    ok(da.publish_vault(*a.vault));
    EXPECT_EQ(channel(a, "vault." + a.id).size(), 1u) << "compacted, and unchanged not sent again";
    (void)b.vault->with([](auto& m) { m.lock(); });
    auto report = ok(db.sync_once(0, 0, b.vault.get()));
    // Two channels, A's and C's, so two deferrals.
    EXPECT_EQ(report.vaults_deferred, 2u);
    EXPECT_EQ(report.vaults_merged, 0u);
    ok(*b.vault->with([](auto& m) { return m.unlock(bytes(master)); }));
    report = ok(db.sync_once(0, 0, b.vault.get()));
    EXPECT_EQ(report.vaults_deferred, 0u);
    EXPECT_EQ(report.vaults_merged, 2u);
    auto names = b.logins();
    std::ranges::sort(names);
    EXPECT_EQ(names, (std::vector<std::string>{"Desk A one", "Desk A two", "Desk C one", "Desk C two"}));

    drusk::entries::Login more;
    more.name = "later";
    more.password = "pw";
    ok(*a.vault->with([&](auto& m) { return m.add_login(more); }));
    // Leaves a segment waiting for B, so that the next pass has a reason to touch the vault at
    // all.
    ok(da.publish_vault(*a.vault));
    (void)b.vault->with([](auto&) { throw std::runtime_error("held and failed"); });
    const auto broken = db.sync_once(0, 0, b.vault.get());
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message, driver::vault_poisoned);
    const auto unpublished = db.publish_vault(*b.vault);
    ASSERT_FALSE(unpublished);
    EXPECT_EQ(unpublished.error().message, driver::vault_poisoned);
}

// Two segments in one vault channel, the vault locked once the first has
// merged: the first counts, the channel waits once, and the second is pulled
// again by the pass after the unlock.
TEST_F(FleetDriverTest, AVaultLockedBetweenTwoSegmentsKeepsTheSecondForALaterPass) {
    auto& a = device("Desk A");
    auto& b = device("Desk B");
    auto da = member(a);
    auto db = member(b);
    const std::string a_vault = "vault." + a.id;
    auto client = client_of(a);
    for (std::string name : {"first", "second"}) {
        drusk::entries::Login login;
        login.name = name;
        login.password = "pw";
        ok(*a.vault->with([&](auto& m) { return m.add_login(login); }));
        // Taken from revision 0, so it is the whole vault as it stands: the first batch holds
        // "first" alone, the second holds both. The logins B has between the two passes therefore
        // tell which batches were merged.
        const auto batch = ok(*a.vault->with([](auto& m) { return m.changes_since(0); }));
        const auto seq = ok(a.state().next_publish_seq(identity_.profile_id(), a_vault));
        const auto sealed =
            ok(velk_terminal::fleet::vault_codec::seal_epoch(batch, {a.id, seq}, 0, identity_.profile_key()));
        // Retained, so both segments wait on the relay.
        ok(client.publish(a_vault, seq, Retention::retain, base::byte_span(sealed)));
    }
    ASSERT_EQ(channel(b, a_vault).size(), 2u);

    {
        // The text has to match the driver's log line. If that wording changes, the hook does not
        // run, the vault stays unlocked, and the counts below fail although the driver may be
        // right.
        auto hook = std::make_shared<OnLogLine>("merged vault snapshot from " + a_vault + " (seq 1)",
                                                [&] { (void)b.vault->with([](auto& m) { m.lock(); }); });
        // The line is looked for at level info, so the log is set to that level, with the hook as
        // its sink.
        base::log::init("info", hook);
        const auto report = db.sync_once(0, 0, b.vault.get());
        // Put back before the ASSERT, which leaves the test when it fails and would leave the hook
        // installed, with references to locals that are gone.
        base::log::init_from_env();
        ASSERT_TRUE(report) << report.error().message;
        EXPECT_EQ(report->vaults_merged, 1u);
        EXPECT_EQ(report->vaults_deferred, 1u);
    }
    // The cursor stands between the two segments: past the merged one, before the one that found
    // the vault locked.
    EXPECT_EQ(ok(b.state().applied_seq(identity_.profile_id(), a_vault)), 1u);
    ok(*b.vault->with([](auto& m) { return m.unlock(bytes(master)); }));
    EXPECT_EQ(b.logins(), std::vector<std::string>{"first"});

    const auto report = ok(db.sync_once(0, 0, b.vault.get()));
    EXPECT_EQ(report.vaults_merged, 1u);
    EXPECT_EQ(report.vaults_deferred, 0u);
    EXPECT_EQ(ok(b.state().applied_seq(identity_.profile_id(), a_vault)), 2u);
    auto names = b.logins();
    std::ranges::sort(names);
    EXPECT_EQ(names, (std::vector<std::string>{"first", "second"}));
}

// A relay listing "keys" twice, numbered 0: the first head leads to one key
// step, which pulls past the cursor whatever the head's number says.
TEST_F(FleetDriverTest, OnlyTheFirstKeysHeadIsFollowedAndItsNumberIsNotTrusted) {
    auto& a = device("Desk A");
    auto& b = device("Desk B");
    auto da = member(a);
    KeysHeadFront front(server_->port());
    // Set before member() opens the driver, which takes the config at that moment. A talks to the
    // relay directly, so the front counts only B's pulls.
    b.config.server = front.address();
    auto db = member(b);
    ok(db.sync_once(0, 0, nullptr));
    EXPECT_EQ(front.keys_pulls(), 0) << "no keys head yet";

    // A and B are both recipients and nobody is revoked, so the only thing that changes is the
    // epoch.
    const auto rotated = ok(rotation::KeyRotation::rotate(
        identity_, 1,
        {{a.id, ok(a.state().device_key(a.id)).pubkey_b64()}, {b.id, ok(b.state().device_key(b.id)).pubkey_b64()}}));
    ok(client_of(a).publish("keys", 1, Retention::retain, base::byte_span(rotation::write_rotation(rotated.rotation))));
    auto report = ok(db.sync_once(0, 0, nullptr));
    EXPECT_TRUE(report.key_rotated);
    EXPECT_EQ(ok(b.state().load_key_epoch(identity_.profile_id())).value().epoch, 1u);
    EXPECT_EQ(front.keys_pulls(), 1) << "two keys heads, one key step";

    report = ok(db.sync_once(0, 0, nullptr));
    EXPECT_FALSE(report.key_rotated);
    // B's cursor is at 1 by now and the head says 0, so a driver that compared the two would not
    // pull. It does, finds nothing newer, and reports no rotation.
    EXPECT_EQ(front.keys_pulls(), 2) << "pulled again though the head says 0";
    EXPECT_EQ(ok(b.state().applied_seq(identity_.profile_id(), "keys")), 1u);
}

// The relay failing: the pass answers it and moves no cursor.
TEST_F(FleetDriverTest, RelayFailuresEndThePassWithCursorsKept) {
    auto& a = device("Desk A");
    auto& b = device("Desk B");
    auto da = member(a);
    auto db = member(b);
    a.catalogue("a-file", "from a");
    ok(da.publish_own_partition());
    const std::string a_channel = "catalog." + a.id;
    // The three faults are a failing relay, an answer that cannot be read and a refusal. Each must
    // end the pass without a cursor being stored; nullopt means that nothing of the channel was
    // ever applied.
    for (const auto fault :
         {tamsel::standin::Fault::server_error, tamsel::standin::Fault::malformed, tamsel::standin::Fault::forbidden}) {
        server_->set_fault(tamsel::standin::Route::pull, fault);
        EXPECT_FALSE(db.sync_once(0, 0, nullptr));
        EXPECT_EQ(ok(b.state().applied_seq(identity_.profile_id(), a_channel)), std::nullopt);
        EXPECT_EQ(b.files_of(a.id), 0);
        EXPECT_TRUE(std::filesystem::exists(b.config.state_path)) << "a refusal is no removal: no heal";
    }
    // With the fault cleared, the same driver takes the segment that the failed passes left
    // behind, so nothing was lost by them.
    server_->set_fault(tamsel::standin::Route::pull, std::nullopt);
    ok(db.sync_once(0, 0, nullptr));
    EXPECT_EQ(b.files_of(a.id), 1);
}

// The publish mark: what was uploaded and under which epoch, written only
// after the upload went through.
TEST_F(FleetDriverTest, ThePublishMarkFollowsTheCatalogueItsEnrichmentAndTheEpoch) {
    auto& a = device("Desk A");
    auto& b = device("Desk B");
    auto da = member(a);
    auto db = member(b);
    const std::string channel_name = "catalog." + a.id;
    // Reads the stored mark on each use, so every check sees what the last publish wrote.
    const auto mark = [&] { return ok(a.state().published_mark(identity_.profile_id(), channel_name)); };

    ok(da.publish_own_partition());
    EXPECT_EQ(mark(), "0:0:0:0:e0") << "an empty device publishes once";
    ok(da.publish_own_partition());
    EXPECT_EQ(channel(a, channel_name).back().seq, 1u);

    a.catalogue("a-file", "from a");
    server_->set_fault(tamsel::standin::Route::publish, tamsel::standin::Fault::server_error);
    EXPECT_FALSE(da.publish_own_partition());
    EXPECT_EQ(mark(), "0:0:0:0:e0") << "a failed upload leaves the old mark";
    server_->set_fault(tamsel::standin::Route::publish, std::nullopt);
    ok(da.publish_own_partition());
    EXPECT_EQ(mark(), "1:5:1:5:e0");
    // The number is taken before the upload and is not given back: 1 went through, 2 was lost with
    // the server error, and so the repeated upload is 3.
    EXPECT_EQ(channel(a, channel_name).back().seq, 3u) << "the failed upload used up its number";

    {
        auto conn = ok(korvex::db::open_sync(a.config.db_path));
        // Files and contents stay as they are, so the first four fields of the mark do not move.
        // The tag alone changes it: one tag, set at 77, shows as "t1:77".
        ok(conn.execute("INSERT INTO tag_defs (name, created_at) VALUES ('tax', 1)"));
        ok(
            conn.execute("INSERT INTO file_tags (file_id, tag_id, source, created_at) "
                         "SELECT 'a-file', id, 'user', 77 FROM tag_defs WHERE name = 'tax'"));
    }
    ok(da.publish_own_partition());
    EXPECT_EQ(mark(), "1:5:1:5:f0:t1:77:e0") << "a tag reaches the others";
    ok(db.sync_once(0, 0, nullptr));
    auto conn = ok(korvex::db::open_sync(b.config.db_path));
    EXPECT_EQ(ok(conn.query_row<std::int64_t>("SELECT COUNT(*) FROM file_tags WHERE file_id = 'a-file'")), 1);

    // The same key is stored again under epoch 4, so only the epoch number differs; that is enough
    // for a new mark and a new upload.
    ok(a.state().save_key_epoch(identity_.profile_id(), 4, identity_.profile_key()));
    ok(da.publish_own_partition());
    EXPECT_EQ(mark(), "1:5:1:5:f0:t1:77:e4") << "a new epoch uploads again";
}

// A segment that keeps failing holds its channel for five passes, then is
// passed over; a key adopted by a failing pass is kept all the same.
TEST_F(FleetDriverTest, ASegmentFailingFivePassesIsSkippedAndAnAdoptedKeyOutlivesTheFailure) {
    auto& a = device("Desk A");
    auto& b = device("Desk B");
    auto& c = device("Desk C");
    auto da = member(a);
    auto db = member(b);
    auto dc = member(c);
    ok(da.sync_once(0, 0, nullptr));
    const std::string a_vault = "vault." + a.id;
    const std::string a_catalogue = "catalog." + a.id;
    auto client = client_of(a);
    // "{}" is valid JSON but no envelope, so each pass that reads it fails. One goes to the vault
    // and one to the catalogue, as both kinds of channel must give up in the same way.
    for (const auto& name : {a_vault, a_catalogue})
        ok(client.publish(name, ok(a.state().next_publish_seq(identity_.profile_id(), name)), Retention::compact,
                          base::byte_span(std::string_view("{}"))));
    // Only B is a recipient, and only B's epoch is looked at below.
    const auto rotated =
        ok(rotation::KeyRotation::rotate(identity_, 1, {{b.id, ok(b.state().device_key(b.id)).pubkey_b64()}}));
    ok(client.publish("keys", 1, Retention::retain, base::byte_span(rotation::write_rotation(rotated.rotation))));
    // C's vault is sound and merges in the first failing pass.
    drusk::entries::Login login;
    login.name = "from C";
    login.password = "pw";
    ok(*c.vault->with([&](auto& m) { return m.add_login(login); }));
    ok(dc.publish_vault(*c.vault));

    // The bound is the driver's own constant, so the test follows it if it changes. Up to and
    // including the last of these passes the segments are tried and the cursors stay unset.
    for (int pass = 1; pass <= driver::max_failed_passes; ++pass) {
        SCOPED_TRACE(pass);
        EXPECT_FALSE(db.sync_once(0, 0, b.vault.get()));
        for (const auto& name : {a_vault, a_catalogue})
            EXPECT_EQ(ok(b.state().applied_seq(identity_.profile_id(), name)), std::nullopt) << name;
    }
    EXPECT_EQ(ok(b.state().load_key_epoch(identity_.profile_id())).value().epoch, 1u);
    // The key came in during passes that failed as a whole, yet B already publishes under it, as
    // the e1 in the mark shows.
    ok(db.publish_own_partition());
    EXPECT_EQ(ok(b.state().published_mark(identity_.profile_id(), "catalog." + b.id)), "0:0:0:0:e1");

    // The next pass no longer fails on the two segments: it moves both cursors to 1 and succeeds.
    const auto report = ok(db.sync_once(0, 0, b.vault.get()));
    for (const auto& name : {a_vault, a_catalogue})
        EXPECT_EQ(ok(b.state().applied_seq(identity_.profile_id(), name)), 1u) << name;
    // What the failed passes did is told now: the epoch adopted, C's vault merged.
    EXPECT_TRUE(report.key_rotated);
    // C's vault was merged in an earlier pass, whose report was lost to the failure. Such counts
    // are kept until a pass succeeds and can tell them.
    EXPECT_EQ(report.vaults_merged, 1u);
    EXPECT_EQ(b.logins(), std::vector<std::string>{"from C"});
}

// A relay that answers every later pull with a channel's first snapshot
// numbered as the next: B keeps A's newer catalogue and vault, says so once
// per refusal, and still takes what A really publishes next.
TEST_F(FleetDriverTest, AReplayedFirstSnapshotNumberedAsNewerIsRefused) {
    auto& a = device("Desk A");
    auto& b = device("Desk B");
    auto da = member(a);
    ReplayingFront front(server_->port());
    b.config.server = front.address();
    auto db = member(b);
    // Adds a login and publishes the vault at once, so each call makes one more numbered segment
    // in A's vault channel.
    const auto add_login = [&](std::string name) {
        drusk::entries::Login login;
        login.name = std::move(name);
        login.password = "pw";
        ok(*a.vault->with([&](auto& m) { return m.add_login(login); }));
        ok(da.publish_vault(*a.vault));
    };

    ok(da.publish_own_partition());
    add_login("Bank");
    auto report = ok(db.sync_once(0, 0, b.vault.get()));
    // A's first catalogue is empty and its first vault holds only "Bank". This pass also gives the
    // front the first segments that it will replay, so it has to happen before arming.
    EXPECT_EQ(b.files_of(a.id), 0);
    EXPECT_EQ(report.vaults_merged, 1u);
    a.catalogue("a-one", "first");
    a.catalogue("a-two", "second");
    ok(da.publish_own_partition());
    add_login("Mail");
    // After this pass both channels stand at 2 on B, the figure that the refusals below name.
    report = ok(db.sync_once(0, 0, b.vault.get()));
    EXPECT_EQ(b.files_of(a.id), 2);
    EXPECT_EQ(report.vaults_merged, 1u);

    front.arm();
    // Two passes, because the cursor does not move: the replay is met again each time and must be
    // refused again, with one line per pass. A fresh capture each time keeps the counts apart.
    for (int pass = 1; pass <= 2; ++pass) {
        SCOPED_TRACE(pass);
        const velk_testing::LogCapture log("info");
        report = ok(db.sync_once(0, 0, b.vault.get()));
        EXPECT_EQ(report.applied, 0u);
        EXPECT_EQ(report.vaults_merged, 0u);
        EXPECT_EQ(b.files_of(a.id), 2);
        for (const auto& channel : {"catalog." + a.id, "vault." + a.id}) {
            EXPECT_EQ(log.count(channel + " seq 3 refused: its snapshot is sealed as 1, not newer than 2 applied"), 1u)
                << log.text();
            EXPECT_EQ(ok(b.state().applied_seq(identity_.profile_id(), channel)), 2u) << "the cursor stays";
        }
    }
    auto names = b.logins();
    std::ranges::sort(names);
    EXPECT_EQ(names, (std::vector<std::string>{"Bank", "Mail"}));

    // A's own next snapshots carry the number the replays used.
    a.catalogue("a-three", "third");
    ok(da.publish_own_partition());
    add_login("Shop");
    // The front is still armed, but it replays only when a pull comes back empty. A's real
    // segments numbered 3 go through, and since their sealed numbers are above 2 they are
    // accepted.
    report = ok(db.sync_once(0, 0, b.vault.get()));
    EXPECT_EQ(b.files_of(a.id), 3);
    EXPECT_EQ(report.vaults_merged, 1u);
    EXPECT_EQ(b.logins().size(), 3u);
}

// What a vault channel may carry: a batch sealed without a number (as earlier
// builds sealed them) only until a numbered one was merged from that device,
// and a numbered one only from the device it names, above the last.
TEST_F(FleetDriverTest, AVaultBatchIsMergedOnlyWhenItsSealedNumberGrows) {
    auto& a = device("Desk A");
    auto& b = device("Desk B");
    auto da = member(a);
    auto db = member(b);
    const std::string a_vault = "vault." + a.id;
    const std::string another_device = base::uuid_v4_simple();
    const auto key = identity_.profile_key();
    // Sealed past the vault codec, as schema 1 with no stamp; the codec's own seal_epoch takes a
    // stamp.
    const auto unnumbered = [&](const drusk::batch::ChangeBatch& batch) {
        return ok(tamsel::envelope::seal_epoch("vault.snapshot", 1, 0, key, batch.encode()));
    };
    const auto numbered = [&](const drusk::batch::ChangeBatch& batch, std::string device, std::uint64_t seq) {
        return ok(velk_terminal::fleet::vault_codec::seal_epoch(batch, {std::move(device), seq}, 0, key));
    };
    // Adds a login named after the case and returns the whole vault, earlier logins included.
    // Since the name is new, finding it on B shows that this very batch was merged.
    const auto batch_with = [&](std::string name) {
        drusk::entries::Login login;
        login.name = std::move(name);
        login.password = "pw";
        ok(*a.vault->with([&](auto& m) { return m.add_login(login); }));
        return ok(*a.vault->with([](auto& m) { return m.changes_since(0); }));
    };
    // A pass can succeed without merging: a number that does not grow is refused and the pass goes
    // on, while a batch that names another device fails it. The last field is the highest sealed
    // number B has accepted, nullopt while there is none.
    struct Case {
        std::string_view what;
        std::function<std::string(const drusk::batch::ChangeBatch&)> seal;
        bool fails;
        bool merged;
        std::optional<std::uint64_t> accepted;
    };
    const Case cases[] = {
        {"unnumbered, nothing numbered yet", unnumbered, false, true, std::nullopt},
        {"unnumbered again", unnumbered, false, true, std::nullopt},
        {"numbered by another device", [&](const auto& batch) { return numbered(batch, another_device, 9); }, true,
         false, std::nullopt},
        {"numbered", [&](const auto& batch) { return numbered(batch, a.id, 4); }, false, true, 4},
        {"numbered the same", [&](const auto& batch) { return numbered(batch, a.id, 4); }, false, false, 4},
        {"numbered lower", [&](const auto& batch) { return numbered(batch, a.id, 3); }, false, false, 4},
        {"unnumbered after a numbered one", unnumbered, false, false, 4},
        {"numbered higher", [&](const auto& batch) { return numbered(batch, a.id, 5); }, false, true, 5},
    };
    auto client = client_of(a);
    std::uint64_t seq = 0;
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        const std::string name(test.what);
        // The relay's number rises with each case, so a refusal can only come from the sealed one:
        // "numbered lower" is the sixth segment on the relay but is sealed as 3, below the
        // accepted 4. Compact publishing clears the case before it, the failing one included.
        ok(client.publish(a_vault, ++seq, Retention::compact, base::byte_span(test.seal(batch_with(name)))));
        const auto pass = db.sync_once(0, 0, b.vault.get());
        EXPECT_EQ(pass.has_value(), !test.fails);
        EXPECT_EQ(std::ranges::count(b.logins(), name), test.merged ? 1 : 0);
        EXPECT_EQ(ok(b.state().accepted_seq(identity_.profile_id(), a_vault)), test.accepted);
    }
}

// A relay that, once armed, hands each pull's catalogue segments back in
// reverse order and leaves out the one numbered `hidden`, if any.
class ShufflingFront {
public:
    explicit ShufflingFront(std::uint16_t relay_port)
        : front_(relay_port, [this](const auto& request, auto& response) { rewrite(request, response); }) {}
    std::string address() const { return front_.address(); }
    // May be called again while armed to change or lift the hidden number. It takes the lock
    // because connection threads read both fields.
    void arm(std::optional<std::uint64_t> hidden) {
        const std::lock_guard lock(mutex_);
        armed_ = true;
        hidden_ = hidden;
    }
    void disarm() {
        const std::lock_guard lock(mutex_);
        armed_ = false;
    }

private:
    void rewrite(const RelayFront::Request& request, RelayFront::Response& response) {
        const std::lock_guard lock(mutex_);
        if (!armed_ || request.target().find("/channels/catalog.") == std::string_view::npos ||
            response.result_int() != 200)
            return;
        auto pulled = ok(tamsel::types::read_pull_response(response.body()));
        // With 3 and 4 on the relay, hiding 3 hands back only 4; hiding nothing hands back 4, then
        // 3.
        std::erase_if(pulled.segments, [&](const auto& segment) { return hidden_ && segment.seq == *hidden_; });
        std::ranges::reverse(pulled.segments);
        response.body() = tamsel::types::write_pull_response(pulled);
    }

    std::mutex mutex_;
    bool armed_ = false;
    std::optional<std::uint64_t> hidden_;
    RelayFront front_;
};

// One "id=text" line per file, sorted by id so that a test can compare whole lists. The left join
// keeps a file that has no stored text.
std::vector<std::string> texts_of(Device& device, std::string_view owner) {
    auto db = ok(korvex::db::open_sync(device.config.db_path));
    std::vector<std::string> rows;
    ok(db.for_each(
        "SELECT f.id, c.full_text FROM files f LEFT JOIN file_content c ON c.file_id = f.id WHERE f.device_id = ?1 "
        "ORDER BY f.id",
        [&](const base::sqlite::Statement& row) {
            rows.push_back(std::string(row.column_text(0)) + "=" + std::string(row.column_text(1)));
        },
        std::string(owner)));
    return rows;
}

void change_text(Device& device, std::string_view file, std::string_view text) {
    auto db = ok(korvex::db::open_sync(device.config.db_path));
    // Raising indexed_at goes with the new text, as the publish mark counts times as well as rows.
    // The search table of this device is left as it was.
    ok(db.execute("UPDATE file_content SET full_text = ?2, indexed_at = indexed_at + 1 WHERE file_id = ?1",
                  std::string(file), std::string(text)));
}

void forget(Device& device, std::string_view file) {
    auto db = ok(korvex::db::open_sync(device.config.db_path));
    ok(db.execute("DELETE FROM files WHERE id = ?1", std::string(file)));
}

// B misses three publishes (a file added, one changed, one deleted); C joins
// only after them. One pass brings each to A's catalogue, from whatever the
// relay holds: a whole catalogue and the change parts sent since.
TEST_F(FleetDriverTest, ADeviceThatMissedPartsCatchesUpFromTheRelay) {
    auto& a = device("Desk A");
    auto& b = device("Desk B");
    auto da = member(a);
    auto db = member(b);
    a.catalogue("a-one", "first");
    a.catalogue("a-two", "second");
    ok(da.publish_own_partition());
    ok(db.sync_once(0, 0, nullptr));
    // B holds the whole catalogue from here on; the three publishes that follow happen without a
    // pass on B.
    EXPECT_EQ(texts_of(b, a.id), (std::vector<std::string>{"a-one=first", "a-two=second"}));

    a.catalogue("a-three", "third");
    ok(da.publish_own_partition());
    change_text(a, "a-two", "second, again");
    ok(da.publish_own_partition());
    forget(a, "a-one");
    ok(da.publish_own_partition());
    // In id order, as texts_of returns them: "a-three" sorts before "a-two".
    const std::vector<std::string> now = {"a-three=third", "a-two=second, again"};
    const velk_testing::LogCapture log("info");
    const auto report = ok(db.sync_once(0, 0, nullptr));
    EXPECT_GE(report.applied, 1u);
    EXPECT_EQ(texts_of(b, a.id), now);
    // The parts were handed over in their order, so catching up must not refuse any of them on the
    // way.
    EXPECT_EQ(log.count("refused"), 0u) << log.text();

    auto& c = device("Desk C");
    auto dc = member(c);
    // C starts with no cursor, so the catalogue and the changes made since reach it in its first
    // pass.
    ok(dc.sync_once(0, 0, nullptr));
    EXPECT_EQ(texts_of(c, a.id), now);
    // Text found by search on the device that caught up.
    auto conn = ok(korvex::db::open_sync(c.config.db_path));
    // The word occurs only in the changed text, and C received just files and texts, so a match
    // shows that applying a part fills the search table too.
    EXPECT_EQ(
        ok(conn.query_row<std::int64_t>("SELECT COUNT(*) FROM file_content_fts WHERE file_content_fts MATCH 'again'")),
        1);
}

// Parts handed back out of order, one of them held back, and an earlier part
// replayed under a newer relay number: each is refused with one line and
// leaves the cursor, and the parts in their turn still apply.
TEST_F(FleetDriverTest, PartsOutOfTurnAreRefusedAndThePartsInTurnApply) {
    auto& a = device("Desk A");
    auto& b = device("Desk B");
    auto da = member(a);
    ShufflingFront front(server_->port());
    b.config.server = front.address();
    auto db = member(b);
    const std::string channel_name = "catalog." + a.id;
    for (int i = 0; i < 8; ++i) a.catalogue("a-" + std::to_string(i), "text " + std::to_string(i));
    ok(da.publish_own_partition());
    ok(db.sync_once(0, 0, nullptr));
    // The sealed number of the last part of the whole catalogue, on which the first change part
    // has to follow.
    const auto first = ok(b.state().accepted_seq(identity_.profile_id(), channel_name)).value();

    // Two change parts after the whole catalogue B holds.
    change_text(a, "a-1", "one changed");
    ok(da.publish_own_partition());
    forget(a, "a-2");
    ok(da.publish_own_partition());
    const auto segments = channel(a, channel_name);
    ASSERT_GE(segments.size(), 2u);
    // Counted from the end, because the relay may still hold the catalogue in front of the two
    // changes.
    const auto second = segments[segments.size() - 2].seq;
    const auto third = segments.back().seq;
    // Guards the setup: had the changes cleared the catalogue and been sent as a new whole, the
    // checks on their order would mean nothing.
    ASSERT_GT(second, first) << "the changes followed the catalogue B holds";

    // Holds back the first change, so B is handed the second alone. That one says it follows
    // `second` while B has applied `first`, and B must not skip the gap.
    front.arm(second);
    {
        const velk_testing::LogCapture log("info");
        ok(db.sync_once(0, 0, nullptr));
        EXPECT_EQ(log.count(fmt::format("{} seq {} refused: its part follows {}, not {} applied", channel_name, third,
                                        second, first)),
                  1u)
            << log.text();
        EXPECT_EQ(ok(b.state().applied_seq(identity_.profile_id(), channel_name)), first) << "the cursor stays";
        EXPECT_EQ(b.files_of(a.id), 8);
    }
    front.arm(std::nullopt);
    {
        // Reversed: the later part comes first and is refused; the earlier applies.
        const velk_testing::LogCapture log("info");
        ok(db.sync_once(0, 0, nullptr));
        EXPECT_EQ(log.count("refused: its part follows"), 1u) << log.text();
        // Parts are taken in the order they are handed over, without sorting: the later one is
        // refused, then the earlier one applies. It takes one more pass to bring in the later one,
        // which by then is in its turn.
        EXPECT_EQ(ok(b.state().accepted_seq(identity_.profile_id(), channel_name)), second);
    }
    ok(db.sync_once(0, 0, nullptr));
    EXPECT_EQ(ok(b.state().accepted_seq(identity_.profile_id(), channel_name)), third);
    // Eight files less the forgotten "a-2". In the sorted list "a-1" comes second, hence the index
    // 1 below.
    EXPECT_EQ(b.files_of(a.id), 7);
    EXPECT_EQ(texts_of(b, a.id)[1], "a-1=one changed");

    // The first change part again, under a relay number past the cursor.
    front.disarm();
    auto client = client_of(a);
    // The payload is the one sent before, byte for byte, under a number that B has not seen. The
    // number sealed inside is still `second`, below the `third` that B has applied, and that
    // decides.
    ok(client.publish(channel_name, third + 1, Retention::retain,
                      base::byte_span(std::string(segments[segments.size() - 2].payload.begin(),
                                                  segments[segments.size() - 2].payload.end()))));
    const velk_testing::LogCapture log("info");
    ok(db.sync_once(0, 0, nullptr));
    EXPECT_EQ(log.count(fmt::format("{} seq {} refused: its snapshot is sealed as {}, not newer than {} applied",
                                    channel_name, third + 1, second, third)),
              1u)
        << log.text();
    EXPECT_EQ(b.files_of(a.id), 7);
}

// A catalogue an earlier build published (one whole snapshot) still applies,
// and the parts this build sends after it replace it.
TEST_F(FleetDriverTest, AWholeSnapshotOfAnEarlierBuildStillAppliesAndPartsFollowIt) {
    auto& a = device("Desk A");
    auto& b = device("Desk B");
    auto da = member(a);
    auto db = member(b);
    const std::string channel_name = "catalog." + a.id;
    a.catalogue("a-old", "from the earlier build");
    {
        auto conn = ok(korvex::db::open_sync(a.config.db_path));
        // Taken from A's state, so that the driver's own publish further down is numbered after
        // this segment.
        const auto seq = ok(a.state().next_publish_seq(identity_.profile_id(), channel_name));
        const auto snapshot = ok(korvex::partition::export_::export_partition(
            conn, a.id, korvex::partition::export_::ExportDepth::with_text, seq));
        // Sealed as one whole snapshot and published past the driver, so A's driver has no mark of
        // having sent it.
        const auto sealed = ok(velk_terminal::fleet::envelope::seal_epoch(snapshot, 2, 0, identity_.profile_key()));
        ok(client_of(a).publish(channel_name, seq, Retention::compact, base::byte_span(sealed)));
    }
    ok(db.sync_once(0, 0, nullptr));
    EXPECT_EQ(texts_of(b, a.id), (std::vector<std::string>{"a-old=from the earlier build"}));

    forget(a, "a-old");
    a.catalogue("a-new", "from this build");
    ok(da.publish_own_partition());
    ok(db.sync_once(0, 0, nullptr));
    // "a-old" is gone from B, so what the driver sends after such a snapshot replaces it rather
    // than adding to it.
    EXPECT_EQ(texts_of(b, a.id), (std::vector<std::string>{"a-new=from this build"}));
}

// 300,000 files, written by SQL as the engine would hold them: the whole
// catalogue goes in parts each under the relay's cap and applies on B, and
// one file catalogued after goes alone in one small part.
TEST_F(FleetDriverTest, AThreeHundredThousandFileCatalogueReachesAnotherDeviceAndOneChangeGoesAlone) {
    constexpr std::int64_t files = 300'000;
    auto& a = device("Desk A");
    auto& b = device("Desk B");
    auto da = member(a);
    auto db = member(b);
    const std::string channel_name = "catalog." + a.id;
    {
        auto conn = ok(korvex::db::open_sync(a.config.db_path));
        // One recursive statement writes all the rows. The ids are the row number in 32 hex digits
        // and indexed_at differs from row to row; no texts are stored, so the size comes from the
        // file rows alone.
        ok(conn.execute(
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?2) "
            "INSERT INTO files (id, device_id, uri, path, filename, file_type, size_bytes, indexed_at, source) "
            "SELECT printf('%032x', i), ?1, 'file:///home/me/d/' || i || '.txt', '/home/me/d/' || i || '.txt', "
            "i || '.txt', 'document', 150, 1000 + i, 'auto_scan' FROM n",
            a.id, files));
    }
    ok(da.publish_own_partition());
    const auto whole = channel(a, channel_name);
    ASSERT_GT(whole.size(), 1u) << "more than one part";
    // 64 MiB, checked for each part by itself; the catalogue as a whole may be larger.
    for (const auto& segment : whole) EXPECT_LT(segment.payload.size(), std::size_t{64} << 20);
    ok(db.sync_once(0, 0, nullptr));
    EXPECT_EQ(b.files_of(a.id), files);

    // The generated ids begin with zeros (300,000 is 493e0 in hex), so this id sorts after all of
    // them and back() finds it at the end.
    a.catalogue("ffff-one-more", "the one new file");
    ok(da.publish_own_partition());
    const auto after = channel(a, channel_name);
    // Exactly one segment more: the parts of the whole catalogue stay on the relay and are not
    // sent again. The new part is under 4 KiB, so it cannot carry the other files along.
    ASSERT_EQ(after.size(), whole.size() + 1);
    EXPECT_LT(after.back().payload.size(), std::size_t{4} << 10);
    ok(db.sync_once(0, 0, nullptr));
    EXPECT_EQ(b.files_of(a.id), files + 1);
    EXPECT_EQ(texts_of(b, a.id).back(), "ffff-one-more=the one new file");
}

}  // namespace
