// What the relay client puts on the wire, request by request, as a
// listener that records one request and answers it sees it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "base/uuid.hpp"
#include "tamsel/auth.hpp"
#include "tamsel/client.hpp"
#include "tamsel/identity/roster.hpp"
#include "velk_testing/support.hpp"

namespace {

using tamsel::auth::DeviceKey;
using tamsel::client::TamselClient;
using tamsel::types::Retention;

struct Recorded {
    std::string request_line;
    // A header sent twice keeps its last value, because parse_head assigns by name.
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

// Takes one request on 127.0.0.1 and answers it with `reply`.
class OneRequest {
public:
    // The port is left at 0, so the kernel picks a free one and getsockname reads it back for
    // address(). The socket already listens when the constructor returns, so a client may connect
    // before the thread has reached accept.
    explicit OneRequest(std::string reply) : reply_(std::move(reply)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_.get(), 1) != 0 ||
            ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
            throw std::runtime_error("cannot listen");
        port_ = ntohs(address.sin_port);
        // Started last, when the port is known and the socket listens. From here until the join,
        // recorded_ belongs to the thread.
        thread_ = std::jthread([this] { serve(); });
    }
    // A call that never came leaves the accept waiting: end it.
    ~OneRequest() { ::shutdown(listener_.get(), SHUT_RDWR); }
    OneRequest(const OneRequest&) = delete;
    OneRequest& operator=(const OneRequest&) = delete;

    std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Waits for serve() to finish, which is what makes recorded_ readable without a lock. Call it
    // after the client's request: with no connection the join would wait on accept. A second call
    // finds nothing to join and returns the same record.
    Recorded take() {
        if (thread_.joinable()) thread_.join();
        return recorded_;
    }

private:
    void serve() {
        const base::UniqueFd connection(::accept(listener_.get(), nullptr, nullptr));
        std::string raw;
        char buffer[4096];
        // npos means the end of the head has not been seen yet; afterwards this is the full size
        // of the request in bytes.
        std::size_t wanted = std::string::npos;
        while (wanted == std::string::npos || raw.size() < wanted) {
            const ssize_t got = ::read(connection.get(), buffer, sizeof buffer);
            // A closed connection or a read error ends the request with what has arrived so far.
            if (got <= 0) break;
            raw.append(buffer, static_cast<std::size_t>(got));
            const auto end = raw.find("\r\n\r\n");
            // A read may stop anywhere, so the search runs over all bytes gathered; the second
            // condition keeps the head from being parsed again while the body is still coming in.
            if (end != std::string::npos && wanted == std::string::npos) {
                parse_head(raw.substr(0, end));
                const auto length = recorded_.headers.find("content-length");
                // The 4 is the blank line's "\r\n\r\n". A head of 100 bytes with Content-Length 48
                // gives 152; without that header the request ends with its head, as for a GET.
                wanted = end + 4 + (length == recorded_.headers.end() ? 0 : std::stoul(length->second));
            }
        }
        if (wanted != std::string::npos) recorded_.body = raw.substr(raw.find("\r\n\r\n") + 4);
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(reply_.size()) +
                                   "\r\nConnection: close\r\n\r\n" + reply_;
        (void)!::write(connection.get(), answer.data(), answer.size());
    }
    void parse_head(const std::string& head) {
        // `at` stays on the "\r\n" before the next header line, so each line begins at at + 2. A
        // head with no such break is a request line alone, and the loop is not entered.
        std::size_t at = head.find("\r\n");
        recorded_.request_line = head.substr(0, at);
        while (at != std::string::npos && at + 2 < head.size()) {
            const auto next = head.find("\r\n", at + 2);
            // Cuts the line short of its own "\r\n"; the last line has none, since serve() passes
            // the head without the blank line, and runs to the end.
            const std::string line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
            const auto colon = line.find(':');
            std::string name = line.substr(0, colon);
            // Header names are case-insensitive in HTTP, so they are lowered once here and the
            // tests can look them up in one spelling.
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            recorded_.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
            at = next;
        }
    }

    base::UniqueFd listener_{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    std::uint16_t port_ = 0;
    std::string reply_;
    Recorded recorded_;
    // Last member, so it is destroyed first: the jthread joins while the socket, the reply and the
    // record it uses still exist. The shutdown in the destructor's body has by then woken a
    // waiting accept.
    std::jthread thread_;
};

const std::string profile(32, 'e');

// Verifies against what was received, with the timestamp from the header and the body as recorded.
// `path` is the caller's, so a signature made over another path fails. A missing header makes at()
// throw, which also fails the test.
bool signed_for(const Recorded& recorded, const DeviceKey& key, const std::string& path) {
    return recorded.headers.at("x-tamsel-device") == key.device_id() &&
           tamsel::auth::verify(key.public_key(), recorded.headers.at("x-tamsel-sig"), path, recorded.body,
                                std::stoll(recorded.headers.at("x-tamsel-ts")));
}

TEST(WireTest, UnsignedCallsCarryTheirBodiesAndNoSignature) {
    const DeviceKey key = DeviceKey::generate(base::uuid_v4_simple());
    // The reply is no JSON, so the call can succeed only if it leaves the body unread.
    OneRequest registered("ignored, not read");
    ASSERT_TRUE(TamselClient(registered.address(), profile, key).register_device());
    const auto r = registered.take();
    EXPECT_EQ(r.request_line, "POST /v1/" + profile + "/register HTTP/1.1");
    EXPECT_EQ(r.body, R"({"device_id":")" + key.device_id() + R"(","pubkey_b64":")" + key.pubkey_b64() + R"("})");
    EXPECT_EQ(r.headers.at("content-type"), "application/json");
    for (const char* name : {"x-tamsel-device", "x-tamsel-ts", "x-tamsel-sig"}) EXPECT_FALSE(r.headers.contains(name));

    const tamsel::identity::roster::MembershipDoc doc{profile, "root", 3, {{key.device_id(), "k", 1, "s"}}, {}};
    OneRequest membership("");
    ASSERT_TRUE(TamselClient(membership.address(), profile, key).put_membership(doc));
    const auto m = membership.take();
    EXPECT_EQ(m.request_line, "POST /v1/" + profile + "/membership HTTP/1.1");
    // Compared with the document's own writer, so the client must send that text unchanged.
    EXPECT_EQ(m.body, tamsel::identity::roster::write_membership(doc));
    EXPECT_FALSE(m.headers.contains("x-tamsel-sig"));
}

TEST(WireTest, SignedCallsSignThePathAndTheBodySent) {
    const DeviceKey key = DeviceKey::generate(base::uuid_v4_simple());
    // Serves both as the request path and as the signed text; the pull below adds a query to the
    // first only.
    const std::string segments = "/v1/" + profile + "/channels/enroll.00000000000000ff/segments";

    OneRequest published("not JSON: a publish reply is not read");
    ASSERT_TRUE(
        TamselClient(published.address(), profile, key).publish("enroll.00000000000000ff", 1, Retention::compact, {}));
    const auto p = published.take();
    EXPECT_EQ(p.request_line, "POST " + segments + " HTTP/1.1");
    EXPECT_EQ(p.body, R"({"seq":1,"retention":"compact","payload_b64":""})");
    EXPECT_EQ(p.headers.at("content-type"), "application/json");
    EXPECT_TRUE(signed_for(p, key, segments));

    // "AQI=" is base64 for the bytes 1 and 2, which the expected result holds decoded. The channel
    // named here is not the one asked for, and the pull still succeeds.
    OneRequest pulled(R"({"segments":[{"channel":"x","seq":9,"payload_b64":"AQI=","published_at":0}]})");
    // The largest 64-bit unsigned value: printed through a signed type it would show up in the
    // query as -1.
    const auto got =
        TamselClient(pulled.address(), profile, key).pull("enroll.00000000000000ff", 18446744073709551615u);
    const auto g = pulled.take();
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, (std::vector<tamsel::client::Pulled>{{9, {1, 2}}}));
    EXPECT_EQ(g.request_line, "GET " + segments + "?after_seq=18446744073709551615 HTTP/1.1");
    EXPECT_TRUE(g.body.empty());
    EXPECT_FALSE(g.headers.contains("content-type"));
    EXPECT_TRUE(signed_for(g, key, segments)) << "the query is not signed";

    OneRequest waited(R"({"event":4,"heads":[]})");
    ASSERT_TRUE(TamselClient(waited.address(), profile, key).wait(3, 25));
    const auto w = waited.take();
    EXPECT_EQ(w.request_line, "GET /v1/" + profile + "/wait?after_event=3&wait=25 HTTP/1.1");
    // As with the pull, the signature covers the path without `after_event` and `wait`.
    EXPECT_TRUE(signed_for(w, key, "/v1/" + profile + "/wait"));
}

}  // namespace
