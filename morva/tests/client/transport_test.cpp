/*
 * Runs connection::connect against a scripted peer on loopback and checks what comes back: the
 * Welcome, or an Error compared by kind, by value or by its exact display text. A handshake test
 * pairs a FakeService, whose script plays the service's side, with a ClientLoop that runs the
 * coroutine to its end. Most go through open(), which keeps the Welcome or the error and lets the
 * connection go. The last two tests need no peer: one is a table of Error values, the other looks
 * into the certificate store of the shared TLS context.
 */
#include "morva/client/transport.hpp"

#include <gtest/gtest.h>

#include <memory>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "client/fake_service.hpp"
#include "client/loopback_tls.hpp"
#include "morva/client/connection.hpp"

namespace morva::client {
namespace {

using testing::ClientLoop;
using testing::make_loopback_certificate;
using testing::FakeService;
using testing::Peer;
namespace net = boost::asio;
namespace v0 = proto::v0;

// A fresh value on each call, with equal content: the Hello sent and the Hello expected in
// SendsTheHelloUnchanged are two separate builds of it.
v0::Hello anonymous_hello() {
    v0::Hello hello;
    hello.client.emplace().platform = client_platform;
    hello.auth.set_anonymous();
    return hello;
}

// The long handshake timeout keeps a slow run from turning a case's expected error into a timeout;
// the deadline has its own test, which calls connect directly. Leaving out `trust` means the
// public roots.
Result<v0::Welcome> open(ClientLoop& loop, const std::string& url, tls::Trust trust = {}) {
    Timings timings;
    timings.handshake_timeout = std::chrono::seconds(30);
    auto opened = loop.run(connection::connect(loop.executor(), url, anonymous_hello(), timings, std::move(trust)));
    if (!opened) return std::unexpected(opened.error());
    return opened->welcome;
}

v0::Frame error_response(v0::Status::Code code, std::string message) {
    v0::Frame frame;
    auto& status = frame.body.set_response().kind.set_error();
    status.code = code;
    status.message = std::move(message);
    return frame;
}

// Each script answers the Hello with one kind of first frame. A refusal keeps its status code in
// the text, while a well-formed frame of the wrong kind becomes a protocol error.
TEST(Handshake, OnlyAWelcomeOpensTheConnection) {
    struct Case {
        const char* name;
        std::function<void(Peer&)> answer;
        const char* shown;  // the display text, or "" for success
    };
    // The lambdas in the table hold these frames by reference, so the frames are declared first
    // and outlive every case that sends them.
    v0::Frame push;
    push.body.set_push().kind.set_typing();
    v0::Frame ok;
    ok.body.set_response().kind.set_ok();
    v0::Frame welcome;
    welcome.body.set_welcome().principal_id = "account-1";
    const Case cases[] = {
        {"welcome", [&](Peer& p) { p.send(welcome); }, ""},
        {"ping first", [&](Peer& p) { p.send_ping(); p.send(welcome); }, ""},
        // A service refusal stays a Status: the session signs out on it.
        {"refused", [](Peer& p) { p.send(error_response(v0::Status::Code::CODE_UNAUTHENTICATED, "bad token")); },
         "CODE_UNAUTHENTICATED: bad token"},
        {"ok response", [&](Peer& p) { p.send(ok); }, "protocol: a response before Welcome"},
        {"push", [&](Peer& p) { p.send(push); }, "protocol: the first frame was not Welcome"},
        {"no body", [](Peer& p) { p.send(v0::Frame{}); }, "protocol: the first frame was not Welcome"},
        {"text", [](Peer& p) { p.send_text("hi"); }, "the connection closed"},
        {"close", [](Peer& p) { p.close(); }, "the connection closed"},
        // Garbled bytes are a transport fault to retry, never a refusal.
        {"garbage", [](Peer& p) { p.send_bytes({0x0E}); }, "protocol: not a frame: wire type 6 at Frame"},
        {"over the limit", [](Peer& p) { p.send_bytes(std::vector<std::uint8_t>(1'048'577, 0)); },
         "CODE_TOO_LARGE: frame of 1048577 bytes; the limit is 1048576"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A service and a loop for each case, so nothing carries over. The loop is declared second
        // and so destroyed first: the client's side is gone before the service is torn down.
        FakeService service([&](Peer& peer) {
            if (!peer.read_frame()) return;
            c.answer(peer);
            (void)peer.read_frame();  // until the client goes
        });
        ClientLoop loop;
        const auto welcomed = open(loop, service.url());
        if (std::string(c.shown).empty()) {
            ASSERT_TRUE(welcomed) << welcomed.error().display();
            EXPECT_EQ(welcomed->principal_id, "account-1");
        } else {
            ASSERT_FALSE(welcomed);
            EXPECT_EQ(welcomed.error().display(), c.shown);
        }
    }
}

TEST(Handshake, SendsTheHelloUnchanged) {
    std::optional<v0::Hello> received;
    ClientLoop loop;
    {
        // `received` is written on the service's thread and read on this one without a lock. It is
        // the end of this block, where the service goes, that puts the write before the read.
        FakeService service([&](Peer& peer) {
            received = peer.greet();
            (void)peer.read_frame();
        });
        ASSERT_TRUE(open(loop, service.url()));
    }  // the service's thread has finished
    ASSERT_TRUE(received);
    EXPECT_EQ(*received, anonymous_hello());
}

TEST(Handshake, RefusesAddressesThatAreNotSafeWebSockets) {
    ClientLoop loop;
    // In turn: a scheme that is not a WebSocket's, plain ws to a named host, plain ws to a private
    // address, which is still not this machine, and text that is no URL.
    for (const char* url : {"https://127.0.0.1/v0/ws", "ws://example.com/v0/ws", "ws://10.0.0.1:8080/v0/ws", "not a url"}) {
        SCOPED_TRACE(url);
        const auto welcomed = open(loop, url);
        ASSERT_FALSE(welcomed);
        EXPECT_TRUE(std::holds_alternative<Error::Connect>(welcomed.error().value)) << welcomed.error().debug();
        EXPECT_TRUE(welcomed.error().display().starts_with("cannot connect: "));
    }
}

TEST(Handshake, SecureWebSocketTrustsOnlyTheRootsItIsGiven) {
    const auto made = make_loopback_certificate();
    ASSERT_FALSE(made.certificate.empty());
    net::ssl::context server_tls(net::ssl::context::tls_server);
    // The one certificate is both what the server presents and, in the first block, the client's
    // only root. The context is handed over by pointer, so it stands outside both blocks to
    // outlive the services.
    server_tls.use_certificate_chain(net::buffer(made.certificate));
    server_tls.use_private_key(net::buffer(made.key), net::ssl::context::pem);
    auto script = [](Peer& peer) {
        peer.greet();
        (void)peer.read_frame();
    };
    ClientLoop loop;
    {
        FakeService service(script, &server_tls);
        auto trust = tls::Trust::only(made.certificate);
        ASSERT_TRUE(trust);
        const auto welcomed = open(loop, service.url("wss"), *trust);
        ASSERT_TRUE(welcomed) << welcomed.error().display();
        EXPECT_EQ(welcomed->principal_id, "account-1");
    }
    {
        // The public roots do not know the test's certificate.
        FakeService service(script, &server_tls);
        // The same server and script as above; the trust argument alone differs. The failure is a
        // Connect error, since TLS fails before any frame is exchanged.
        const auto welcomed = open(loop, service.url("wss"));
        ASSERT_FALSE(welcomed);
        EXPECT_TRUE(std::holds_alternative<Error::Connect>(welcomed.error().value)) << welcomed.error().debug();
    }
    // Text that holds no certificate gives no Trust at all, rather than one that falls back to the
    // public roots.
    EXPECT_FALSE(tls::Trust::only("not a certificate"));
}

TEST(Handshake, GivesUpAtTheDeadline) {
    // The first read takes the Hello, the second blocks with nothing sent, so only the client's
    // 200 ms can end the attempt.
    FakeService service([](Peer& peer) { (void)peer.read_frame(); (void)peer.read_frame(); });
    ClientLoop loop;
    Timings timings;
    timings.handshake_timeout = std::chrono::milliseconds(200);
    auto opened = loop.run(connection::connect(loop.executor(), service.url(), anonymous_hello(), timings));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), Error::timeout());
}

TEST(ClientError, DisplayDebugAndWhetherOnlyTheFileFailed) {
    auto status = [](int code) {
        v0::Status s;
        s.code = static_cast<v0::Status::Code>(code);
        s.message = "m";
        return Error::status(s);
    };
    struct Case {
        Error error;
        const char* shown;
        const char* debug;
        bool only_the_file;
    };
    // An empty `shown` or `debug` means that text is not checked in the row; the last column is
    // checked in every row. The four store errors are of one kind and differ only in their
    // message, so the message decides: "disk full" is not about the file, the other three are.
    // Rewording one of those messages can change the result.
    const Case cases[] = {
        {status(3), "CODE_NOT_FOUND: m", "", true},
        {status(12), "", "", true},
        {status(1), "", "", false},
        {status(5), "", "", false},
        {status(7), "", "", false},
        {status(9), "", "", false},
        {Error::store("the file is larger than its message says (9 bytes)"),
         "the file store: the file is larger than its message says (9 bytes)", "", true},
        {Error::store("the file could not be read (403 Forbidden)"), "", "", true},
        {Error::store("the file is not the one its message names"), "", "", true},
        {Error::store("disk full"), "", "Store(\"disk full\")", false},
        {Error::connect("refused"), "cannot connect: refused", "Connect(\"refused\")", false},
        {Error::closed(), "the connection closed", "Closed", false},
        {Error::timeout(), "no answer in time", "Timeout", false},
        {Error::protocol("say \"hi\""), "protocol: say \"hi\"", "Protocol(\"say \\\"hi\\\"\")", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.debug());
        if (*c.shown) {
            EXPECT_EQ(c.error.display(), c.shown);
        }
        if (*c.debug) {
            EXPECT_EQ(c.error.debug(), c.debug);
        }
        EXPECT_EQ(c.error.not_the_file(), c.only_the_file);
    }
}

// The public roots are compiled in: the shared context holds Debian's bundle
// (about 140 roots) without reading a file, among them a root real services use.
TEST(TlsPublicRoots, AreCompiledIntoTheSharedContext) {
    tls::ready();
    X509_STORE* store = SSL_CTX_get_cert_store(tls::Trust{}.context().native_handle());
    int certificates = 0;
    bool has_isrg_root = false;
    const STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        // The get0 calls lend pointers that the store still owns, so nothing is freed here. The
        // certificate is null for an object of another type, such as a revocation list.
        X509* certificate = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
        if (certificate == nullptr) continue;
        ++certificates;
        char subject[256];
        X509_NAME_oneline(X509_get_subject_name(certificate), subject, sizeof subject);
        has_isrg_root = has_isrg_root || std::string_view(subject).ends_with("/CN=ISRG Root X1");
    }
    EXPECT_GT(certificates, 100);
    EXPECT_TRUE(has_isrg_root);
    // OpenSSL keeps its error queue per thread, and a leftover entry could be taken for the
    // failure of a later, unrelated call. Peeking leaves the entry in place.
    EXPECT_EQ(ERR_peek_error(), 0UL) << "loading left an error on the queue";
}

}  // namespace
}  // namespace morva::client
