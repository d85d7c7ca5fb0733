/*
 * Starts a served shell on a loopback port and talks to it as a browser page would: over a
 * WebSocket for calls, replies and events, and over plain HTTP for the page, local files and
 * media. The fixture runs the shell's loop on a second thread, while the test body plays the
 * client on its own thread. A page proves itself with the shell's key in its first frame, and the
 * answer carries the two address prefixes that the HTTP tests then use. What the handlers record
 * belongs to the loop's thread, so a test reads it in a posted task, or after teardown has joined
 * the loop.
 */
#include "platform/served.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <future>
#include <thread>

#include "base/json.hpp"
#include "platform/interface_assets.hpp"
#include "velk_testing/raw_http.hpp"
#include "velk_testing/served_page.hpp"
#include "velk_testing/support.hpp"

namespace {

using velk_testing::Page;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using platform::shell::Call;
using platform::shell::Json;

// Teardown follows a fixed order: quit, join the loop, join the workers, then compare the run
// events. Each step relies on the one before it.
class Served : public ::testing::Test {
protected:
    // Virtual so that a derived fixture can change the start options. SetUp calls it rather than
    // the constructor, so the override is in effect by then. Port 0 lets the system pick a free
    // port, which is why the tests ask shell_->port() for it. The 200 ms limit keeps the test of a
    // silent connection short, but it also bounds how long a test may wait before sending the key.
    virtual platform::shell::ServedOptions options() const {
        return {.port = 0, .assets = platform::interface_assets(), .auth_timeout = std::chrono::milliseconds(200)};
    }

    void SetUp() override {
        shell_ = velk_testing::ok(platform::shell::ServedShell::start(options()));
        // Set before the loop's thread starts, so no call can arrive while there is no handler.
        shell_->set_call_handler([this](Call call) { handle(std::move(call)); });
        loop_ = std::jthread([this] { shell_->run([this](platform::shell::RunEvent event) { run_events_.push_back(event); }); });
    }

    void TearDown() override {
        // Without the quit, the join on the next line would wait for a loop that nothing ends.
        shell_->quit(0);
        loop_.join();
        // Clearing the vector joins the worker threads. It must follow the loop's end, because
        // handle() appends to the same vector on the loop's thread.
        workers_.clear();
        EXPECT_EQ(run_events_, (std::vector{platform::shell::RunEvent::ready, platform::shell::RunEvent::exit}));
    }

    // Runs on the loop's thread and acts as the application behind the commands the tests use. The
    // "emit" branch sends an event and, like an unknown command, does not settle its own call.
    void handle(Call call) {
        seen_.push_back({call.label, call.url});
        if (call.command == "echo") call.respond.resolve(call.args);
        else if (call.command == "fail") call.respond.reject("nope");
        else if (call.command == "later")
            workers_.emplace_back([respond = call.respond] { respond.resolve("from a worker"); });
        else if (call.command == "emit") (void)shell_->emit("pong", call.args);
        // Any other command drops its responder unsettled.
    }

    std::string origin() const { return shell_->origin(); }
    std::string host() const { return "127.0.0.1:" + std::to_string(shell_->port()); }

    // Connects, sends the key and keeps the prefixes from the answer in assets_ and streams_,
    // where a later call overwrites them. connect() gives an error code, so false means success.
    // The checks are EXPECT and not ASSERT because a function that returns a value cannot use
    // ASSERT.
    std::unique_ptr<Page> authenticated_page() {
        auto page = std::make_unique<Page>();
        EXPECT_FALSE(page->connect(shell_->port(), origin(), host()));
        page->send({{"type", "auth"}, {"key", shell_->key()}});
        const Json accepted = page->next();
        EXPECT_EQ(accepted["type"], "auth");
        EXPECT_EQ(accepted["ok"], true);
        // A missing field becomes an empty string, so a test fails on its own prefix check instead
        // of on an exception here.
        assets_ = accepted.value("assets", std::string());
        streams_ = accepted.value("streams", std::string());
        return page;
    }

    std::unique_ptr<platform::shell::ServedShell> shell_;
    std::vector<platform::shell::RunEvent> run_events_;
    std::vector<std::pair<std::string, std::string>> seen_;  // GUI thread only
    std::vector<std::jthread> workers_;                      // answer off the loop; GUI thread only
    std::string assets_;  // the local files' prefix, as the page learnt it
    std::string streams_;  // and the media addresses' one
    // Declared last and therefore destroyed first, so the thread is joined before the members its
    // handlers use go away.
    std::jthread loop_;
};

TEST_F(Served, CallsRoundTrip) {
    const auto owned = authenticated_page();
    Page& page = *owned;
    struct Case {
        Json call;
        Json reply;
    };
    // A call without "args" reaches the handler as an empty object (id 2). A call nobody settles
    // is answered with an error that names the command (id 5). Array arguments are refused, yet
    // still answered, since the frame has a usable id (id 6).
    const std::vector<Case> cases{
        {{{"type", "call"}, {"id", 1}, {"cmd", "echo"}, {"args", {{"a", {1, 2}}, {"b", "ü"}}}},
         {{"type", "reply"}, {"id", 1}, {"ok", true}, {"value", {{"a", {1, 2}}, {"b", "ü"}}}}},
        {{{"type", "call"}, {"id", 2}, {"cmd", "echo"}}, {{"type", "reply"}, {"id", 2}, {"ok", true}, {"value", Json::object()}}},
        {{{"type", "call"}, {"id", 3}, {"cmd", "fail"}, {"args", Json::object()}},
         {{"type", "reply"}, {"id", 3}, {"ok", false}, {"error", "nope"}}},
        {{{"type", "call"}, {"id", 4}, {"cmd", "later"}}, {{"type", "reply"}, {"id", 4}, {"ok", true}, {"value", "from a worker"}}},
        {{{"type", "call"}, {"id", 5}, {"cmd", "unanswered"}},
         {{"type", "reply"}, {"id", 5}, {"ok", false}, {"error", "unanswered: no answer"}}},
        {{{"type", "call"}, {"id", 6}, {"cmd", "echo"}, {"args", {1, 2}}},
         {{"type", "reply"}, {"id", 6}, {"ok", false}, {"error", "a call needs a command name and object arguments"}}},
    };
    // Every reply is read before the next call goes out, so the worker's late answer to id 4
    // cannot change places with the reply to id 5.
    for (const Case& c : cases) {
        page.send(c.call);
        EXPECT_EQ(page.next(), c.reply) << c.call;
    }
    // Frames that are no call are ignored; the connection stays usable.
    for (const Json& junk : {Json("text"), Json{{"type", "call"}, {"cmd", "echo"}}, Json{{"type", "call"}, {"id", -1}, {"cmd", "echo"}}})
        page.send(junk);
    page.send({{"type", "call"}, {"id", 7}, {"cmd", "echo"}, {"args", {{"ok", 1}}}});
    // The first frame to come back belongs to id 7, which shows that the three ignored frames got
    // no reply at all.
    EXPECT_EQ(page.next()["id"], 7);

    // seen_ may be touched only on the loop's thread, so the check is posted there. A failed
    // ASSERT leaves just the lambda, which is enough to keep front() off an empty vector.
    shell_->post([this] {
        ASSERT_FALSE(seen_.empty());
        EXPECT_EQ(seen_.front(), (std::pair<std::string, std::string>{"main", origin() + "/"}));
    });
}

// Arguments nested past the reader's cap are refused before any tree is
// built; the connection and the server keep answering the calls after them.
TEST_F(Served, DeeplyNestedFramesAreRefusedAndTheServerKeepsAnswering) {
    const std::size_t cap = base::max_json_depth;
    // A depth of 3 gives [[[]]], three levels.
    const auto arrays = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // A depth of 2 gives {"a":{"a":1}}; the innermost value is a number and adds no level.
    const auto objects = [](std::size_t depth) {
        std::string text;
        for (std::size_t i = 0; i < depth; ++i) text += R"({"a":)";
        return text + "1" + std::string(depth, '}');
    };
    // The frame and its arguments are two levels of their own.
    const auto call = [](std::uint64_t id, const std::string& argument) {
        // Put together as text, because a Json object holds one value per key and could not carry
        // the repeated key of a later case. If the cap were 10, an argument of 8 levels would make
        // 10 with the frame and "args" and be answered, while 9 would make 11 and be refused.
        return R"({"type":"call","id":)" + std::to_string(id) + R"(,"cmd":"echo","args":{"a":)" + argument + "}}";
    };
    struct Case {
        std::string argument;
        bool answered;
    };
    // The depths sit on both sides of the limit and then far past it. Brackets inside a string are
    // no nesting, so 100,000 of them pass. A key repeated within one object is refused, while the
    // same key in two neighbouring objects is fine.
    const std::vector<Case> cases{
        {arrays(cap - 2), true},
        {objects(cap - 2), true},
        {arrays(cap - 1), false},
        {objects(cap - 1), false},
        {arrays(100'000), false},
        {objects(100'000), false},
        {R"(")" + std::string(100'000, '[') + R"(")", true},
        {R"({"to":["a@x"],"to":["b@y"]})", false},
        {R"([{"k":1},{"k":2}])", true},
    };
    const auto owned = authenticated_page();
    Page& page = *owned;
    std::uint64_t id = 0;
    for (const Case& c : cases) {
        page.send_text(call(++id, c.argument));
        // Each case is followed by a plain echo with the next id. The first case uses ids 1 and 2,
        // the second 3 and 4. Whichever id comes back first tells whether the case's own frame was
        // answered, without waiting for a silence.
        page.send({{"type", "call"}, {"id", ++id}, {"cmd", "echo"}});
        const Json first = page.next();
        if (c.answered) {
            EXPECT_EQ(first["id"], id - 1) << first.dump().substr(0, 80);
            EXPECT_EQ(first["value"]["a"], Json::parse(c.argument));
            // The plain echo's reply has to be read as well, or the next case would take it for
            // its own first answer.
            EXPECT_EQ(page.next()["id"], id);
        } else {
            // A refused frame gets no reply, so the first thing to arrive is the answer to the
            // plain echo.
            EXPECT_EQ(first, (Json{{"type", "reply"}, {"id", id}, {"ok", true}, {"value", Json::object()}}))
                << first.dump().substr(0, 80);
        }
    }
    // A second connection shows that the server still accepts pages, not merely that the first one
    // survived.
    const auto another = authenticated_page();
    another->send({{"type", "call"}, {"id", 1}, {"cmd", "echo"}});
    EXPECT_EQ(another->next()["id"], 1);
}

TEST_F(Served, EventsReachOnlyAuthenticatedPages) {
    const auto owned = authenticated_page();
    Page& listening = *owned;
    // This page connects but holds its key back until the events have been sent. Everything up to
    // that point has to fit in the fixture's 200 ms authentication time, or the server closes it.
    Page unauthenticated;
    ASSERT_FALSE(unauthenticated.connect(shell_->port(), origin(), host()));

    ASSERT_TRUE(shell_->emit("scan-progress", {{"done", 3}}));
    // The listening page goes by the label "main". For "layer" and "view_1" emit answers false,
    // and the frames read below show that nothing was sent for them.
    ASSERT_TRUE(shell_->emit("to-main", nullptr, "main"));
    EXPECT_FALSE(shell_->emit("to-layer", nullptr, "layer"));
    EXPECT_FALSE(shell_->emit("to-tab", nullptr, "view_1"));
    EXPECT_EQ(listening.next(),
              (Json{{"type", "event"}, {"event", "scan-progress"}, {"payload", {{"done", 3}}}}));
    EXPECT_EQ(listening.next()["event"], "to-main");

    // Events sent before authentication never reach that page.
    unauthenticated.send({{"type", "auth"}, {"key", shell_->key()}});
    // The answer to the key is the first frame here, so the earlier events were not kept for the
    // page either.
    EXPECT_EQ(unauthenticated.next()["type"], "auth");

    // An event emitted from a call reaches the page after the call's own frames.
    listening.send({{"type", "call"}, {"id", 9}, {"cmd", "emit"}, {"args", {{"n", 1}}}});
    EXPECT_EQ(listening.next(), (Json{{"type", "event"}, {"event", "pong"}, {"payload", {{"n", 1}}}}));
}

// The frames differ from a right one in one respect at a time: the key's characters, one character
// fewer, one more, a number as key, no key, the right key in a frame of another type, and a frame
// that is no object. Each needs a new connection, because the server closes the one it refuses.
TEST_F(Served, WrongKeyClosesTheConnection) {
    const std::string key = shell_->key();
    const std::vector<Json> first_frames{
        {{"type", "auth"}, {"key", std::string(key.size(), '0')}},
        {{"type", "auth"}, {"key", key.substr(0, key.size() - 1)}},
        {{"type", "auth"}, {"key", key + "0"}},
        {{"type", "auth"}, {"key", 42}},
        {{"type", "auth"}},
        {{"type", "call"}, {"id", 1}, {"cmd", "echo"}, {"key", key}},
        Json("not an object"),
    };
    for (const Json& frame : first_frames) {
        Page page;
        ASSERT_FALSE(page.connect(shell_->port(), origin(), host()));
        page.send(frame);
        const auto answer = page.receive();
        ASSERT_FALSE(answer) << frame;
        EXPECT_EQ(answer.error(), websocket::error::closed) << frame;
        EXPECT_EQ(page.close_reason().code, websocket::close_code::policy_error) << frame;
    }
}

TEST_F(Served, LargeFrameBeforeAuthenticationClosesTheConnection) {
    Page page;
    ASSERT_FALSE(page.connect(shell_->port(), origin(), host()));
    // The key is right, so it is the size that gets the frame refused: the padding alone is 8192
    // bytes.
    page.send({{"type", "auth"}, {"key", shell_->key()}, {"padding", std::string(8192, 'x')}});
    EXPECT_FALSE(page.receive());
}

TEST_F(Served, SilentConnectionIsClosedAfterTheAuthenticationTime) {
    Page page;
    ASSERT_FALSE(page.connect(shell_->port(), origin(), host()));
    // Nothing is sent, so receive() blocks until the server's 200 ms limit closes the connection.
    const auto answer = page.receive();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), websocket::error::closed);
    EXPECT_EQ(page.close_reason().code, websocket::close_code::policy_error);
}

TEST_F(Served, OtherOriginsAndHostsAreRefusedBeforeTheUpgrade) {
    const std::string port = std::to_string(shell_->port());
    // Used in a header alone; nothing connects to this port.
    const std::string other_port = std::to_string(shell_->port() + 1);
    const std::vector<std::pair<std::string, std::string>> cases{
        {"", host()},
        {"null", host()},
        {"http://localhost:" + port, host()},
        {"http://127.0.0.1:" + other_port, host()},
        {"https://127.0.0.1:" + port, host()},
        {"http://127.0.0.1:" + port + "/", host()},
        {"https://evil.example", host()},
        {origin(), "localhost:" + port},
        {origin(), "evil.example"},
    };
    for (const auto& [page_origin, page_host] : cases) {
        Page page;
        EXPECT_EQ(page.connect(shell_->port(), page_origin, page_host), websocket::error::upgrade_declined)
            << page_origin << " " << page_host;
    }
}

// A connection that sends no complete request in time is closed: one that never
// does, and one that sits idle after a keep-alive answer.
class ServedIdle : public Served {
protected:
    platform::shell::ServedOptions options() const override {
        // The qualified call keeps the base fixture's settings and avoids calling this override
        // again. The limit is 1 second while the client waits up to 20, so a slow machine does not
        // look like a connection left open.
        auto options = Served::options();
        options.request_timeout = std::chrono::seconds(1);
        return options;
    }

    // What the server sent until it closed; nothing when it kept the
    // connection open far past the request time.
    std::optional<std::string> received_until_closed(std::string_view sent) const {
        return velk_testing::raw_http::exchange_tcp_within(shell_->port(), sent, std::chrono::seconds(20));
    }
};

TEST_F(ServedIdle, ConnectionsWithoutACompleteRequestAreClosed) {
    struct Case {
        std::string name;
        std::string sent;
        bool answered;
    };
    // The second request lacks the blank line that ends a head, so it never becomes complete. The
    // third is complete, and HTTP/1.1 keeps its connection open unless told otherwise, so the
    // server has to end it by time.
    const std::vector<Case> cases{
        {"silent", "", false},
        {"half a request head", "GET / HTTP/1.1\r\nHost: " + host() + "\r\n", false},
        {"idle after a keep-alive answer", "GET / HTTP/1.1\r\nHost: " + host() + "\r\n\r\n", true},
    };
    for (const Case& c : cases) {
        const auto received = received_until_closed(c.sent);
        // An empty string counts as closed without an answer; only a missing value means the
        // connection stayed open.
        ASSERT_TRUE(received) << c.name << ": still open";
        EXPECT_EQ(received->starts_with("HTTP/1.1 200 OK"), c.answered) << c.name;
    }
}

// Plain HTTP: the embedded files with the policy, for this host only.
class ServedHttp : public Served {
protected:
    // The answer; an empty 0-status response when the server closed instead.
    http::response<http::string_body> get(std::string_view target, http::verb verb = http::verb::get,
                                          std::string host_header = {},
                                          std::vector<std::pair<std::string, std::string>> extra = {}) {
        // Every request has a connection of its own, closed when the stream goes out of scope. The
        // steps share one error code, and each runs only while it is clear.
        asio::io_context io;
        beast::tcp_stream stream(io);
        beast::error_code ec;
        stream.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), shell_->port()), ec);
        http::request<http::empty_body> request{verb, target, 11};
        // An empty argument selects the right host, so this helper cannot send an empty Host
        // header.
        request.set(http::field::host, host_header.empty() ? host() : host_header);
        for (const auto& [name, value] : extra) request.set(name, value);
        if (!ec) http::write(stream, request, ec);
        beast::flat_buffer buffer;
        http::response<http::string_body> response;
        if (!ec) http::read(stream, buffer, response, ec);
        // Drops whatever was read before the error, so a broken answer cannot pass for a whole
        // one.
        if (ec) response = {};
        return response;
    }
};

TEST_F(ServedHttp, ServesThePageWithItsPolicyAndRefusesTheRest) {
    const auto page = get("/");
    EXPECT_EQ(page.result(), http::status::ok);
    EXPECT_NE(page.body().find("<div id=\"root\">"), std::string::npos);
    const std::string policy(page["Content-Security-Policy"]);
    // The policy names this run's own WebSocket address, port included, so it has to be made after
    // the port is known.
    EXPECT_NE(policy.find("connect-src ipc: http://ipc.localhost ws://" + host() + ";"), std::string::npos);
    EXPECT_NE(policy.find("'sha256-"), std::string::npos);

    // A path that names no embedded file is answered with the page itself, so the bodies are
    // compared instead of looking for an error status.
    for (const char* hostile : {"/%2e%2e/%2e%2e/etc/passwd", "/../../etc/passwd", "/assets/%00x.js", "/nothing?x=1"}) {
        const auto answer = get(hostile);
        EXPECT_EQ(answer.body(), page.body()) << hostile;
    }
    // 5000 characters are still a path like any other; 100,000 are past the server's limit and get
    // a status of their own.
    EXPECT_EQ(get("/" + std::string(5000, 'a')).body(), page.body());
    EXPECT_EQ(get("/" + std::string(100000, 'a')).result(), http::status::uri_too_long);
    EXPECT_EQ(get("/", http::verb::post).result(), http::status::method_not_allowed);
    EXPECT_EQ(get("/", http::verb::get, "evil.example").result(), http::status::forbidden);
    EXPECT_EQ(get("/", http::verb::get, "localhost:" + std::to_string(shell_->port())).result(), http::status::forbidden);
}

// The interface learns its platform from the page itself, before its first word.
TEST_F(ServedHttp, ThePageNamesItsPlatform) {
    const auto page = get("/");
    const std::string mark = R"(<meta name="velk-platform" content="linux">)";
    // The mark must directly follow the opening tag: with <head> at position 21 it has to start at
    // 27. If neither is present the sum wraps round to a small number, which differs from npos, so
    // the test still fails.
    EXPECT_EQ(page.body().find(mark), page.body().find("<head>") + std::string_view("<head>").size()) << page.body();

    // A HEAD answer has no body to read, so its parser skips it.
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), shell_->port()));
    http::request<http::empty_body> request{http::verb::head, "/", 11};
    request.set(http::field::host, host());
    http::write(stream, request);
    beast::flat_buffer buffer;
    http::response_parser<http::empty_body> head;
    head.skip(true);
    http::read(stream, buffer, head);
    // The length announced for HEAD is that of the body GET delivers, with the platform mark
    // counted in.
    EXPECT_EQ(head.get()[http::field::content_length], std::to_string(page.body().size()));
}

}  // namespace

// Media addresses come the same way, under a prefix of their own.
TEST_F(ServedHttp, MediaAddressesComeUnderTheirOwnPrefix) {
    std::vector<std::string> asked;  // GUI thread only
    shell_->set_stream_handler([&asked](platform::shell::StreamRequest request, platform::shell::StreamResponder respond) {
        asked.push_back(request.uri);
        respond({206, {{"Content-Type", "video/mp4"}}, "mp4"});
    });
    // Called for the prefixes it stores. The returned page is destroyed at once, and the addresses
    // go on working without it.
    authenticated_page();
    ASSERT_TRUE(streams_.starts_with("/stream-")) << streams_;
    ASSERT_NE(streams_, assets_);
    const std::string clip = streams_ + "local/videos/%2Fhome%2Fme%2Fa.mp4";
    EXPECT_EQ(get(clip, http::verb::get, {}, {{"Range", "bytes=0-"}}).result_int(), 206);
    EXPECT_EQ(get(clip, http::verb::get, {}, {{"Origin", "http://evil.example"}}).result_int(), 403);
    // The list is copied on the loop's thread and handed over through the promise. Its single
    // entry also shows that the request from another origin never reached the handler.
    std::promise<std::vector<std::string>> seen;
    shell_->post([&asked, &seen] { seen.set_value(asked); });
    EXPECT_EQ(seen.get_future().get(), std::vector<std::string>{"stream://local/videos/%2Fhome%2Fme%2Fa.mp4"});
}

// Local files come only under the prefix the page learnt with its key, only
// to the page's own origin, and as the asset handler answers them.
TEST_F(ServedHttp, LocalFilesComeUnderThePerRunPrefixToThePageOnly) {
    std::vector<platform::shell::StreamRequest> asked;  // GUI thread only
    shell_->set_asset_handler([this, &asked](platform::shell::StreamRequest request, platform::shell::StreamResponder respond) {
        asked.push_back(request);
        // Answered from another thread, as the application's handler does.
        workers_.emplace_back([respond] { respond({206, {{"Content-Type", "image/jpeg"}}, "jpeg"}); });
    });
    authenticated_page();
    ASSERT_TRUE(assets_.starts_with("/asset-")) << assets_;
    // The prefix is "/asset-", 32 characters and a closing slash: 7 + 32 + 1 = 40.
    ASSERT_EQ(assets_.size(), std::string_view("/asset-").size() + 32 + 1);
    const std::string file = assets_ + "%2Fhome%2Fme%2Fa.jpg?size=320";

    const auto answer = get(file, http::verb::get, {}, {{"Range", "bytes=0-3"}, {"Sec-Fetch-Site", "same-origin"}});
    EXPECT_EQ(answer.result_int(), 206);
    EXPECT_EQ(answer.body(), "jpeg");
    EXPECT_EQ(answer["Content-Type"], "image/jpeg");

    struct Case {
        const char* name;
        std::string target;
        std::string host;
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
    };
    // Each request breaks one condition and keeps the rest right.
    const std::vector<Case> refused{
        {"another origin", file, {}, {{"Origin", "http://evil.example"}}, 403},
        {"another site's page", file, {}, {{"Sec-Fetch-Site", "cross-site"}}, 403},
        {"another host", file, "evil.example", {}, 403},
    };
    for (const Case& c : refused) EXPECT_EQ(get(c.target, http::verb::get, c.host, c.headers).result_int(), c.status) << c.name;
    // A guessed prefix reaches the page's files, not the handler.
    EXPECT_EQ(get("/asset-00000000000000000000000000000000/%2Fhome%2Fme%2Fa.jpg").body(), get("/").body());
    // The page's own origin is accepted. This is the second request to reach the handler, hence
    // the count of 2 below.
    EXPECT_EQ(get(file, http::verb::get, {}, {{"Origin", origin()}}).result_int(), 206);

    std::promise<void> checked;
    shell_->post([&asked, &checked] {
        // The pointer serves as a scope guard: its deleter sets the promise however the task ends,
        // also when an ASSERT returns early. Without it the wait() below would hang on a failure.
        // It points at something real because unique_ptr does not call its deleter for null.
        const auto done = [&checked](void*) { checked.set_value(); };
        const std::unique_ptr<void, decltype(done)> at_end(&checked, done);
        ASSERT_EQ(asked.size(), 2u) << "refusals never reach the handler";
        EXPECT_EQ(asked[0].uri, "asset://localhost/%2Fhome%2Fme%2Fa.jpg?size=320");
        EXPECT_EQ(asked[0].method, "GET");
        EXPECT_EQ(asked[0].label, "main");
        // Of the headers sent with the first request, Range is passed on and Sec-Fetch-Site is
        // not.
        EXPECT_EQ(asked[0].headers, (std::vector<std::pair<std::string, std::string>>{{"Range", "bytes=0-3"}}));
    });
    // Keeps the two locals alive until the posted task has finished with them.
    checked.get_future().wait();
}
