#include "base/http.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/ascii.hpp"
#include "base/fs.hpp"
#include "velk_testing/https_server.hpp"
#include "velk_testing/support.hpp"

namespace {

using ::testing::HasSubstr;
using velk_testing::ok;
namespace http = base::http;

// A server on 127.0.0.1 port 0 that answers every connection with the same
// script, written as raw bytes so it can misbehave the way real servers do.
class ScriptedServer {
public:
    // Gets the connection and the request's head; may hold() the connection.
    using Script = std::function<void(ScriptedServer& server, int fd, const std::string& head)>;

    explicit ScriptedServer(Script script) : script_(std::move(script)) {
        listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(listener_.get(), 16) != 0 ||
            ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "cannot listen on 127.0.0.1";
            return;
        }
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    ~ScriptedServer() {
        stopping_ = true;
        ::shutdown(listener_.get(), SHUT_RDWR);
        if (acceptor_.joinable()) acceptor_.join();
        for (auto& connection : connections_) connection.join();
    }

    std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
    int requests() const { return requests_; }
    std::vector<std::string> heads() const {
        const std::lock_guard lock(mutex_);
        return heads_;
    }

    // Keeps the connection open without sending until the client leaves.
    void hold(int fd) const {
        while (!stopping_) {
            pollfd wait{fd, POLLIN, 0};
            if (::poll(&wait, 1, 50) > 0) {
                char byte = 0;
                if (::recv(fd, &byte, 1, 0) <= 0) return;
            }
        }
    }

private:
    void accept_loop() {
        for (;;) {
            const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            connections_.emplace_back([this, fd] { serve(base::UniqueFd(fd)); });
        }
    }

    void serve(base::UniqueFd fd) {
        std::string head;
        char byte = 0;
        while (!head.ends_with("\r\n\r\n") && ::recv(fd.get(), &byte, 1, 0) == 1) head += byte;
        ++requests_;
        {
            const std::lock_guard lock(mutex_);
            heads_.push_back(head);
        }
        script_(*this, fd.get(), head);
    }

    Script script_;
    base::UniqueFd listener_;
    std::uint16_t port_ = 0;
    std::thread acceptor_;
    std::vector<std::thread> connections_;  // touched by the acceptor alone until it is joined
    std::atomic<bool> stopping_ = false;
    std::atomic<int> requests_ = 0;
    mutable std::mutex mutex_;
    std::vector<std::string> heads_;
};

void send_text(int fd, std::string_view bytes) { (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

std::string answer(std::string_view status, std::string_view body, std::string_view extra = "") {
    return fmt::format("HTTP/1.1 {}\r\nContent-Length: {}\r\nConnection: close\r\n{}\r\n{}", status, body.size(), extra,
                       body);
}

struct Fetched {
    base::Result<http::Response> response;
    std::string body;
};

Fetched fetch(http::Request request) {
    Fetched out;
    out.response = http::fetch(request, [&](std::string_view bytes) -> base::Result<void> {
        out.body += bytes;
        return {};
    });
    return out;
}

TEST(HttpAddress, HttpsAnywhereAndPlainHttpOnlyToLoopback) {
    struct Case {
        const char* url;
        bool allowed;
    };
    const Case cases[] = {
        {"https://example.com/a?b", true},
        {"http://127.0.0.1:8080/x", true},
        {"http://127.1/x", true},  // the browser's 127.0.0.1
        {"http://LOCALHOST/", true},
        {"http://[::1]:9/", true},
        {"http://example.com/", false},
        {"http://127.example.com/", false},
        {"http://localhost.example.com/", false},
        {"http://[::ffff:127.0.0.1]/", false},
        {"ftp://127.0.0.1/", false},
        {"file:///etc/passwd", false},
        {"https://user:secret@example.com/", false},  // a login in the address would reach logs
        {"not an address", false},
    };
    for (const auto& [url, allowed] : cases) {
        SCOPED_TRACE(url);
        const auto checked = http::check_address(url);
        EXPECT_EQ(checked.has_value(), allowed);
        if (!checked) {
            EXPECT_EQ(checked.error().kind, base::ErrorKind::invalid_input);
            EXPECT_THAT(checked.error().message, ::testing::Not(HasSubstr("secret")));
        }
    }
    EXPECT_EQ(http::check_address("http://example.com/path?token=abc").error().message,
              "http://example.com is refused: only https, or plain http to this machine");
}

TEST(HttpAddress, SizesReadAsPeopleWriteThem) {
    EXPECT_EQ(http::size_text(std::uint64_t{4} << 30), "4 GiB");
    EXPECT_EQ(http::size_text(1024), "1 KiB");
    EXPECT_EQ(http::size_text(1500), "1500 bytes");
    EXPECT_EQ(http::size_text(0), "0 bytes");
}

TEST(HttpFetch, AnswersOfAnyStatusComeBackWithTheirHeadersAndBody) {
    ScriptedServer server([](ScriptedServer&, int fd, const std::string& head) {
        if (head.starts_with("GET /missing")) {
            send_text(fd, answer("404 Not Found", "no such entry", "X-Error-Code: EntryNotFound\r\n"));
        } else {
            send_text(fd, answer("200 OK", "hello", "X-Repo-Commit: abc\r\n"));
        }
    });
    const Fetched found = fetch({.url = server.url("/a"), .headers = {{"Accept", "*/*"}}});
    const auto& response = ok(found.response);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(found.body, "hello");
    EXPECT_EQ(response.header("x-REPO-commit"), "abc");
    EXPECT_EQ(response.header("x-absent"), std::nullopt);
    EXPECT_EQ(response.final_url, server.url("/a"));
    EXPECT_THAT(server.heads().front(), HasSubstr("\r\nAccept: */*\r\n"));

    const Fetched missing = fetch({.url = server.url("/missing")});
    EXPECT_EQ(ok(missing.response).status, 404);
    EXPECT_EQ(missing.body, "no such entry");
    EXPECT_EQ(missing.response->header("X-Error-Code"), "EntryNotFound");
}

TEST(HttpFetch, HeadSendsNoBodyAndReadsTheHeaders) {
    ScriptedServer server([](ScriptedServer&, int fd, const std::string& head) {
        send_text(fd, head.starts_with("HEAD ") ? "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nETag: \"e\"\r\n\r\n"
                                                : answer("405 Method Not Allowed", ""));
    });
    const Fetched fetched = fetch({.method = http::Method::head, .url = server.url("/a")});
    EXPECT_EQ(ok(fetched.response).status, 200);
    EXPECT_EQ(fetched.response->header("etag"), "\"e\"");
    EXPECT_EQ(fetched.body, "");
}

// Each case is one way a server fails a call; the call ends with a plain reason.
TEST(HttpFetch, FaultyAnswersEndTheCallWithAPlainReason) {
    struct Case {
        const char* name;
        std::function<void(ScriptedServer&, int)> script;
        http::Request request;
        base::ErrorKind kind;
        std::string message;  // contained in the error text
    };
    const std::string hundred(100, 'x');
    const Case cases[] = {
        {"announced over the cap", [&](ScriptedServer&, int fd) { send_text(fd, answer("200 OK", hundred)); },
         {.max_body_bytes = 10}, base::ErrorKind::invalid_input, "the answer is over the 10 bytes cap"},
        {"unannounced over the cap",
         [&](ScriptedServer&, int fd) { send_text(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + hundred); },
         {.max_body_bytes = 10}, base::ErrorKind::invalid_input, "the answer is over the 10 bytes cap"},
        {"truncated",
         [](ScriptedServer&, int fd) { send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten.."); },
         {}, base::ErrorKind::network, "ended the answer before its announced length"},
        {"stalled mid-body",
         [](ScriptedServer& server, int fd) {
             send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfive.");
             server.hold(fd);
         },
         {.stall_limit = std::chrono::seconds(1)}, base::ErrorKind::timeout, " stalled for 1 s"},
        {"silent past the time limit", [](ScriptedServer& server, int fd) { server.hold(fd); },
         {.time_limit = std::chrono::milliseconds(300)}, base::ErrorKind::timeout, " took longer than 300 ms"},
        {"redirect to a plain outside host",
         [](ScriptedServer&, int fd) {
             send_text(fd, answer("302 Found", "", "Location: http://example.com/blob?token=t\r\n"));
         },
         {.follow_redirects = true}, base::ErrorKind::invalid_input, "a redirect to http://example.com is refused"},
        {"redirect loop",
         [](ScriptedServer&, int fd) { send_text(fd, answer("302 Found", "", "Location: /again\r\n")); },
         {.follow_redirects = true}, base::ErrorKind::network, "more than 10 redirects"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server([&](ScriptedServer& s, int fd, const std::string&) { c.script(s, fd); });
        http::Request request = c.request;
        request.url = server.url("/file?token=t");
        const Fetched fetched = fetch(request);
        ASSERT_FALSE(fetched.response);
        EXPECT_EQ(fetched.response.error().kind, c.kind);
        EXPECT_THAT(fetched.response.error().message, HasSubstr(c.message));
        EXPECT_THAT(fetched.response.error().message, ::testing::Not(HasSubstr("token")));
        EXPECT_LE(fetched.body.size(), 10u);
    }
}

TEST(HttpFetch, RedirectsAreFollowedOnlyWhenAskedAndTheirBodiesDropped) {
    ScriptedServer server([](ScriptedServer&, int fd, const std::string& head) {
        if (head.starts_with("GET /start")) {
            send_text(fd, answer("302 Found", "redirect page", "Location: /blobs/x\r\n"));
        } else {
            send_text(fd, answer("200 OK", "the blob"));
        }
    });
    const Fetched followed = fetch({.url = server.url("/start"), .follow_redirects = true});
    EXPECT_EQ(ok(followed.response).status, 200);
    EXPECT_EQ(followed.body, "the blob");
    EXPECT_EQ(followed.response->final_url, server.url("/blobs/x"));

    const Fetched kept = fetch({.url = server.url("/start")});
    EXPECT_EQ(ok(kept.response).status, 302);
    EXPECT_EQ(kept.response->header("Location"), "/blobs/x");
    EXPECT_EQ(kept.body, "redirect page");
}

// A credential goes to the origin it was meant for and to no redirect hop
// elsewhere, another port of the same host included.
TEST(HttpFetch, OriginHeadersStayOnTheFirstOrigin) {
    velk_testing::HttpsServer elsewhere([](const velk_testing::HttpsRequest&) {
        return velk_testing::HttpsReply{.body = "elsewhere"};
    });
    velk_testing::HttpsServer origin([&](const velk_testing::HttpsRequest& request) -> velk_testing::HttpsReply {
        if (request.target == "/same") return {.status = 302, .headers = {{"Location", "/end"}}};
        if (request.target == "/away")
            return {.status = 302, .headers = {{"Location", elsewhere.plain_url("/end")}}};
        return {.body = "origin"};
    });
    struct Case {
        const char* path;
        std::string body;
        bool origin_sees_it_last;
    };
    const Case cases[] = {{"/same", "origin", true}, {"/away", "elsewhere", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const Fetched fetched = fetch({.url = origin.plain_url(c.path),
                                       .headers = {{"Accept", "*/*"}},
                                       .origin_headers = {{"Authorization", "Bearer t0ken"}},
                                       .follow_redirects = true});
        EXPECT_EQ(ok(fetched.response).status, 200);
        EXPECT_EQ(fetched.body, c.body);
    }
    for (const auto& seen : origin.requests()) EXPECT_EQ(seen.header("Authorization"), "Bearer t0ken") << seen.target;
    ASSERT_EQ(elsewhere.requests().size(), 1u);
    EXPECT_EQ(elsewhere.requests()[0].header("Authorization"), "");
    EXPECT_EQ(elsewhere.requests()[0].header("Accept"), "*/*");
}

TEST(HttpFetch, APlainOutsideAddressIsRefusedBeforeAnyConnection) {
    const Fetched fetched = fetch({.url = "http://example.com/"});
    ASSERT_FALSE(fetched.response);
    EXPECT_EQ(fetched.response.error().kind, base::ErrorKind::invalid_input);
}

TEST(HttpFetch, ASinkErrorEndsTheCallWithThatError) {
    ScriptedServer server([](ScriptedServer&, int fd, const std::string&) { send_text(fd, answer("200 OK", "abc")); });
    const auto fetched = http::fetch({.url = server.url("/")}, [](std::string_view) -> base::Result<void> {
        return base::fail(base::ErrorKind::io, "disk full");
    });
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error(), (base::Error{base::ErrorKind::io, "disk full"}));
}

TEST(HttpFetch, TheBodyCanGoStraightToAFile) {
    const std::string body(300000, 'b');
    ScriptedServer server([&](ScriptedServer&, int fd, const std::string&) { send_text(fd, answer("200 OK", body)); });
    const velk_testing::TempFiles temp;
    const auto path = temp.temp.path() / "body";
    {
        const base::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        EXPECT_EQ(ok(http::fetch_to_fd({.url = server.url("/")}, file.get())).status, 200);
    }
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), body);
}

// The body a request head announces, read from the connection.
std::string read_body(int fd, const std::string& head) {
    const std::string lower = base::ascii_lower(head);
    const auto at = lower.find("\r\ncontent-length: ");
    if (at == std::string::npos) return {};
    std::size_t left = std::stoul(head.substr(at + 18));
    std::string body;
    char buffer[4096];
    while (left > 0) {
        const ssize_t n = ::recv(fd, buffer, std::min(left, sizeof buffer), 0);
        if (n <= 0) break;
        body.append(buffer, static_cast<std::size_t>(n));
        left -= static_cast<std::size_t>(n);
    }
    return body;
}

// The request's Content-Type value, or "(none)".
std::string type_of(const std::string& head) {
    const std::string lower = base::ascii_lower(head);
    const auto at = lower.find("\r\ncontent-type:");
    if (at == std::string::npos) return "(none)";
    const auto start = head.find_first_not_of(' ', at + 15);
    return head.substr(start, head.find("\r\n", start) - start);
}

TEST(HttpPost, SendsTheBodyAsGivenWithTheCallersTypeOnly) {
    ScriptedServer server([](ScriptedServer&, int fd, const std::string& head) {
        const std::string body = read_body(fd, head);
        const bool expects = base::ascii_lower(head).find("\r\nexpect:") != std::string::npos;
        send_text(fd, answer("200 OK", fmt::format("{} {} type={} expect={}", head.substr(0, head.find(' ')),
                                                   body.size(), type_of(head), expects)));
    });
    const std::string large(5000, 'j');  // past the size at which curl would wait for 100-continue
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        std::string echoed;
    };
    const Case cases[] = {
        {"typed", {{"Content-Type", "application/json"}}, R"({"a":1})", "POST 7 type=application/json expect=false"},
        {"untyped", {}, "raw", "POST 3 type=(none) expect=false"},
        {"empty", {{"content-type", "text/plain"}}, "", "POST 0 type=text/plain expect=false"},
        {"large", {{"Content-Type", "application/json"}}, large, "POST 5000 type=application/json expect=false"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Fetched fetched =
            fetch({.method = http::Method::post, .url = server.url("/api"), .headers = c.headers, .body = c.body});
        EXPECT_EQ(ok(fetched.response).status, 200);
        EXPECT_EQ(fetched.body, c.echoed);
    }
}

TEST(HttpPost, OnlyTemporaryAndPermanentRedirectsSendTheBodyAgain) {
    struct Case {
        const char* status;
        std::string second;  // the method and body size the redirect target saw
    };
    const Case cases[] = {
        {"301 Moved Permanently", "GET 0"}, {"302 Found", "GET 0"},          {"303 See Other", "GET 0"},
        {"307 Temporary Redirect", "POST 4"}, {"308 Permanent Redirect", "POST 4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        ScriptedServer server([&](ScriptedServer&, int fd, const std::string& head) {
            const std::string body = read_body(fd, head);
            if (head.find(" /start ") != std::string::npos) {
                send_text(fd, answer(c.status, "", "Location: /end\r\n"));
            } else {
                send_text(fd, answer("200 OK", fmt::format("{} {}", head.substr(0, head.find(' ')), body.size())));
            }
        });
        const Fetched fetched = fetch({.method = http::Method::post,
                                       .url = server.url("/start"),
                                       .headers = {{"Content-Type", "text/plain"}},
                                       .body = "ping",
                                       .follow_redirects = true});
        EXPECT_EQ(ok(fetched.response).status, 200);
        EXPECT_EQ(fetched.body, c.second);
    }
}

TEST(HttpPut, SendsTheBodyWithItsLengthAndGoesOnAsAGetOnlyAfterA303) {
    struct Case {
        const char* status;  // of the first answer; 200 ends there
        std::string seen;    // what the last request the server saw carried
    };
    const Case cases[] = {
        {"200 OK", "PUT 5000"},
        {"303 See Other", "GET 0"},
        {"302 Found", "PUT 5000"},
        {"307 Temporary Redirect", "PUT 5000"},
    };
    const std::string body(5000, 'p');  // past the size at which curl would wait for 100-continue
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        ScriptedServer server([&](ScriptedServer&, int fd, const std::string& head) {
            const std::string received = read_body(fd, head);
            const std::string seen = fmt::format("{} {}", head.substr(0, head.find(' ')), received.size());
            if (head.find(" /start ") != std::string::npos && std::string_view(c.status) != "200 OK") {
                send_text(fd, answer(c.status, "", "Location: /end\r\n"));
            } else {
                send_text(fd, answer("200 OK", seen));
            }
        });
        const Fetched fetched = fetch({.method = http::Method::put,
                                       .url = server.url("/start"),
                                       .headers = {{"Content-Type", "image/png"}},
                                       .body = body,
                                       .follow_redirects = true});
        EXPECT_EQ(ok(fetched.response).status, 200);
        EXPECT_EQ(fetched.body, c.seen);
        EXPECT_EQ(type_of(server.heads().front()), "image/png");
    }
}

// on_head is told the final answer's status before any of its body, and its
// refusal ends the call before the body is read.
TEST(HttpFetch, OnHeadSeesTheFinalStatusBeforeTheBody) {
    ScriptedServer server([](ScriptedServer&, int fd, const std::string& head) {
        if (head.starts_with("GET /start")) {
            send_text(fd, answer("302 Found", "moved", "Location: /missing\r\n"));
        } else {
            send_text(fd, answer("404 Not Found", "not here", "X-Why: gone\r\n"));
        }
    });
    struct Case {
        const char* name;
        bool follow;
        bool refuse;
        std::vector<std::string> seen;
    };
    const Case cases[] = {
        {"the final answer after a redirect", true, false, {"head 404 gone", "body not here"}},
        {"a redirect not followed is the answer", false, false, {"head 302 ", "body moved"}},
        {"a refusal ends the call before the body", true, true, {"head 404 gone"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> seen;
        const auto fetched = http::fetch(
            {.url = server.url("/start"),
             .follow_redirects = c.follow,
             .on_head = [&](const http::Response& response) -> base::Result<void> {
                 seen.push_back(fmt::format("head {} {}", response.status, response.header("x-why").value_or("")));
                 if (c.refuse) return base::fail(base::ErrorKind::not_found, "no such model");
                 return {};
             }},
            [&](std::string_view bytes) -> base::Result<void> {
                seen.push_back(fmt::format("body {}", bytes));
                return {};
            });
        EXPECT_EQ(seen, c.seen);
        if (c.refuse) {
            EXPECT_EQ(fetched.error(), (base::Error{base::ErrorKind::not_found, "no such model"}));
        } else {
            EXPECT_TRUE(fetched.has_value());
        }
    }
}

// A stream's reader must see each chunk when it comes, not when the answer ends.
TEST(HttpFetch, TheSinkSeesEachChunkAsItArrives) {
    std::atomic<bool> first_seen = false;
    std::atomic<bool> waited_in_vain = false;
    ScriptedServer server([&](ScriptedServer&, int fd, const std::string&) {
        send_text(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nfirst\n\r\n");
        waited_in_vain = !velk_testing::eventually([&] { return first_seen.load(); }, std::chrono::seconds(10));
        send_text(fd, "7\r\nsecond\n\r\n0\r\n\r\n");
    });
    std::vector<std::string> chunks;
    const auto fetched = http::fetch({.url = server.url("/stream")}, [&](std::string_view bytes) -> base::Result<void> {
        chunks.emplace_back(bytes);
        if (bytes == "first\n") first_seen = true;
        return {};
    });
    EXPECT_EQ(ok(fetched).status, 200);
    EXPECT_FALSE(waited_in_vain);
    EXPECT_EQ(chunks, (std::vector<std::string>{"first\n", "second\n"}));
}

// A stop ends the call as cancelled wherever it waits. The stall limit is
// long, so a stop that did not work would end the call as a timeout instead.
TEST(HttpFetch, AStopEndsTheCallWhereverItWaits) {
    struct Case {
        const char* name;
        std::string sent;  // before the server stops the call and goes silent
        bool stopped_before = false;
        int requests = 1;
    };
    const Case cases[] = {
        {"before the call", "", true, 0},
        {"waiting for the head", ""},
        {"waiting mid-body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::stop_source stop;
        if (c.stopped_before) stop.request_stop();
        ScriptedServer server([&](ScriptedServer& s, int fd, const std::string&) {
            send_text(fd, c.sent);
            stop.request_stop();
            s.hold(fd);
        });
        const Fetched fetched =
            fetch({.url = server.url("/slow?token=t"), .stall_limit = std::chrono::seconds(20), .stop = stop.get_token()});
        ASSERT_FALSE(fetched.response);
        EXPECT_EQ(fetched.response.error().kind, base::ErrorKind::cancelled);
        EXPECT_EQ(fetched.response.error().message, server.url("") + ": stopped");
        EXPECT_EQ(server.requests(), c.requests);
    }
}

// The caller's rule is asked of every hop, and a refusal stops the call
// before that hop connects.
TEST(HttpFetch, TheCallersRuleIsAskedOfEveryHopBeforeItConnects) {
    ScriptedServer server([](ScriptedServer& s, int fd, const std::string& head) {
        if (head.starts_with("GET /start")) {
            // Same server under another name, so a hop the rule refuses would still answer.
            const std::string end = s.url("/end");  // "http://127.0.0.1:PORT/end"
            const std::string onward = "http://localhost" + end.substr(end.find(':', 5));
            send_text(fd, answer("302 Found", "", "Location: " + onward + "\r\n"));
        } else {
            send_text(fd, answer("200 OK", "the end"));
        }
    });
    struct Case {
        const char* name;
        const char* refused_host;  // the rule refuses this host
        std::vector<std::string> asked;
        int requests;
        std::optional<std::string> body;  // none: the rule's error ends the call
    };
    const Case cases[] = {
        {"every hop allowed", "", {"127.0.0.1", "localhost"}, 2, "the end"},
        {"the first address refused", "127.0.0.1", {"127.0.0.1"}, 0, std::nullopt},
        {"a redirect hop refused", "localhost", {"127.0.0.1", "localhost"}, 1, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = server.requests();
        std::vector<std::string> asked;
        const Fetched fetched = fetch({.url = server.url("/start"),
                                       .follow_redirects = true,
                                       .may_reach = [&](const base::Url& url) -> base::Result<void> {
                                           asked.push_back(url.hostname());
                                           if (url.hostname() == c.refused_host) {
                                               return base::fail(base::ErrorKind::invalid_input, "not that host");
                                           }
                                           return {};
                                       }});
        EXPECT_EQ(asked, c.asked);
        EXPECT_EQ(server.requests() - before, c.requests);
        if (c.body) {
            EXPECT_EQ(ok(fetched.response).status, 200);
            EXPECT_EQ(fetched.body, *c.body);
        } else {
            ASSERT_FALSE(fetched.response);
            EXPECT_EQ(fetched.response.error(), (base::Error{base::ErrorKind::invalid_input, "not that host"}));
        }
    }
}

// A name routed to loopback by connect_to keeps its own name for the
// certificate check, and only the roots named are trusted.
TEST(HttpFetch, ConnectToRoutesANameAndTrustedRootsAloneDecideTheCertificate) {
    velk_testing::CertificateAuthority authority;
    velk_testing::CertificateAuthority stranger("another root");
    const auto handler = [](const velk_testing::HttpsRequest& request) -> velk_testing::HttpsReply {
        if (request.target == "/start") return {.status = 302, .headers = {{"Location", "https://t.acme.test/end"}}};
        return {.body = "hello from " + request.host + request.target};
    };
    velk_testing::HttpsServer trusted(authority.issue({"acme.test", "t.acme.test"}), handler);
    velk_testing::HttpsServer untrusted(stranger.issue({"acme.test"}), handler);
    const velk_testing::TempFiles temp;
    const auto our_root = temp.write("root.pem", authority.certificate());
    const auto other_root = temp.write("other.pem", stranger.certificate());
    const std::vector<std::string> to_trusted = {trusted.connect_to("acme.test"), trusted.connect_to("t.acme.test"),
                                                 trusted.connect_to("other.test")};

    struct Case {
        const char* name;
        std::string url;
        std::vector<std::string> connect_to;
        std::optional<std::filesystem::path> roots;
        std::optional<std::string> body;  // none: the certificate is refused
        std::optional<std::string> roots_pem{};
    };
    const Case cases[] = {
        {"routed and trusted", "https://acme.test/a", to_trusted, our_root, "hello from acme.test/a"},
        {"every redirect hop routed", "https://acme.test/start", to_trusted, our_root, "hello from t.acme.test/end"},
        {"the system's roots do not know the test root", "https://acme.test/a", to_trusted, std::nullopt, std::nullopt},
        {"only the named roots are trusted", "https://acme.test/a", to_trusted, other_root, std::nullopt},
        {"a certificate from another root",
         "https://acme.test/a",
         {untrusted.connect_to("acme.test")},
         our_root,
         std::nullopt},
        {"a name the certificate does not carry", "https://other.test/a", to_trusted, our_root, std::nullopt},
        {"roots given as text", "https://acme.test/a", to_trusted, std::nullopt, "hello from acme.test/a",
         authority.certificate()},
        {"roots as text win over a file of others", "https://acme.test/a", to_trusted, other_root,
         "hello from acme.test/a", authority.certificate()},
        {"only the roots given as text are trusted", "https://acme.test/a", to_trusted, our_root, std::nullopt,
         stranger.certificate()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Fetched fetched = fetch({.url = c.url,
                                       .follow_redirects = true,
                                       .connect_to = c.connect_to,
                                       .trusted_roots = c.roots,
                                       .trusted_roots_pem = c.roots_pem});
        if (c.body) {
            EXPECT_EQ(ok(fetched.response).status, 200);
            EXPECT_EQ(fetched.body, *c.body);
        } else {
            ASSERT_FALSE(fetched.response);
            EXPECT_EQ(fetched.response.error().kind, base::ErrorKind::network);
            // Refused for the certificate, not for want of a connection.
            EXPECT_THAT(fetched.response.error().message, HasSubstr("peer certificate"));
            EXPECT_EQ(fetched.body, "");
        }
    }
    EXPECT_EQ(untrusted.requests(), std::vector<velk_testing::HttpsRequest>{});
}

}  // namespace

namespace {

// Site clients send exactly the headers they list: the default User-Agent
// can be left off, and a listed one replaces it.
TEST(HttpFetch, TheOwnUserAgentGoesOnlyWhenWanted) {
    ScriptedServer server([](ScriptedServer&, int fd, const std::string&) { send_text(fd, answer("200 OK", "")); });
    struct Case {
        const char* name;
        bool own;
        std::vector<std::pair<std::string, std::string>> headers;
        const char* agent_line;  // nullptr: none sent
    };
    const Case cases[] = {
        {"default", true, {}, "User-Agent: velk\r\n"},
        {"left off", false, {}, nullptr},
        {"listed", false, {{"User-Agent", "Mozilla/5.0 test"}}, "User-Agent: Mozilla/5.0 test\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ok(fetch({.url = server.url("/"), .headers = c.headers, .own_user_agent = c.own}).response);
        const std::string head = server.heads().back();
        if (c.agent_line != nullptr) {
            EXPECT_THAT(head, HasSubstr(c.agent_line));
        } else {
            EXPECT_EQ(base::ascii_lower(head).find("user-agent"), std::string::npos) << head;
        }
    }
}

// A server that takes the connection but never answers the TLS handshake
// keeps the call connecting: the connect limit ends it, not the time limit.
TEST(HttpFetch, TheConnectLimitEndsAHandshakeThatNeverCompletes) {
    ScriptedServer silent([](ScriptedServer& server, int fd, const std::string&) { server.hold(fd); });
    const std::string port = silent.url("").substr(silent.url("").rfind(':') + 1);
    const Fetched fetched = fetch({.url = "https://acme.test/",
                                   .time_limit = std::chrono::seconds(120),
                                   .connect_limit = std::chrono::milliseconds(300),
                                   .connect_to = {"acme.test:443:127.0.0.1:" + port}});
    ASSERT_FALSE(fetched.response);
    EXPECT_EQ(fetched.response.error().kind, base::ErrorKind::timeout);
    EXPECT_EQ(fetched.response.error().message, "https://acme.test did not connect within 300 ms");
}

}  // namespace
