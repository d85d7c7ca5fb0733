#pragma once
// The client of the sign-in conversation, before the device has a session
// token: RequestCode, VerifyCode, CheckTwoStep and the like, one at a time.
//
// It keeps its own anonymous connection to one of the service's hosts, opened
// on first use and kept between calls; it has no outbox and no reconnect
// loop, only a small retry policy per call:
// - an answer, whatever its arm, is returned and the connection stays open;
// - CODE_UNAVAILABLE is asked again on the same connection, with the same
//   request, after max(retry_after_ms, 200 ms), while tries are left; any
//   other Status (CODE_RATE_LIMITED too) is returned at once;
// - any other failure, opening or asking, drops the connection and moves on
//   to the next host; once every host has failed in one call, the last
//   failure is returned.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "morva/client/answer.hpp"
#include "morva/client/connection.hpp"
#include "morva/client/transport.hpp"
#include "morva/v0/frame.morva.hpp"
#include "morva/v0/request.morva.hpp"
#include "morva/v0/response.morva.hpp"

namespace morva::client::signin {

using RequestKind = proto::v0::Request::Kind;
using ResponseKind = proto::v0::Response::Kind;

// The shortest pause before asking an unavailable service again.
inline constexpr std::chrono::milliseconds least_retry_wait{200};

// Not thread-safe: one call at a time. The io_context behind the executor
// must outlive the object.
class PhoneSignIn {
public:
    // `hosts` are WebSocket URLs tried in order; an empty list is a Connect
    // error. `client`, when given, is sent in every Hello.
    static Result<PhoneSignIn> create(boost::asio::any_io_executor executor, std::vector<std::string> hosts,
                                      std::optional<proto::v0::ClientInfo> client, Timings timings,
                                      tls::Trust trust = {});

    // Sends `kind`, asking at most `tries` times while the service answers
    // CODE_UNAVAILABLE (see the top of this file).
    boost::asio::awaitable<Result<ResponseKind>> call_with(RequestKind kind, std::uint32_t tries);

    // call_with, run on the executor while this thread waits; never call it
    // from the executor's own threads. Closed if the executor stops first.
    Result<ResponseKind> call(RequestKind kind, std::uint32_t tries);

    // The host the next connection opens to; while a connection is kept, the
    // one it is open to.
    std::size_t next_host() const { return next_host_; }

private:
    // The kept connection. Its signals are held unread: dropping them would
    // make the service's next push end the connection.
    struct Link {
        std::shared_ptr<connection::Connection> connection;
        connection::Signals signals;
    };

    PhoneSignIn(boost::asio::any_io_executor executor, std::vector<std::string> hosts,
                std::optional<proto::v0::ClientInfo> client, Timings timings, tls::Trust trust);

    // Greets hosts[next_host_] anonymously and keeps the connection.
    boost::asio::awaitable<Result<void>> open();
    // Sends `kind` on the kept connection, again while the service is
    // unavailable and tries are left; `unavailable` counts for the whole call.
    boost::asio::awaitable<Result<ResponseKind>> ask(const RequestKind& kind, std::uint32_t tries,
                                                     std::uint32_t& unavailable);

    boost::asio::any_io_executor executor_;
    std::vector<std::string> hosts_;
    std::optional<proto::v0::ClientInfo> client_;
    Timings timings_;
    tls::Trust trust_;
    std::optional<Link> link_;
    std::size_t next_host_ = 0;
};

// Callers report an answer of the wrong arm with the client's one error for it,
// such as "expected SignedIn or NeedsTwoStep, got Ok(Ok)".
using client::unexpected;

}  // namespace morva::client::signin
