/*
 * Carries sign-in requests over one anonymous link to one of several hosts, moving to the next
 * host when one fails. A blocking caller enters through call, which spawns a coroutine on the
 * executor and waits for its reply. That coroutine runs call_with, which opens the link if there
 * is none and lets ask repeat the request while the service is unavailable. The link and the host
 * index outlast a call and have no lock, so calls on one object must not overlap.
 */
#include "morva/client/signin.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "base/oneshot.hpp"

namespace morva::client::signin {

namespace net = boost::asio;
namespace v0 = proto::v0;

namespace {

constexpr const char* log_target = "morva::client::signin";

std::chrono::milliseconds retry_wait(const v0::Status& status) {
    return std::max(std::chrono::milliseconds(status.retry_after_ms), least_retry_wait);
}

net::awaitable<void> pause(std::chrono::milliseconds wait) {
    net::steady_timer timer(co_await net::this_coro::executor, wait);
    (void)co_await timer.async_wait(net::as_tuple(net::use_awaitable));
}

net::awaitable<void> answer_into(PhoneSignIn& signin, RequestKind kind, std::uint32_t tries,
                                 base::OneshotSender<Result<ResponseKind>> reply) {
    (void)std::move(reply).send(co_await signin.call_with(std::move(kind), tries));
}

}  // namespace

PhoneSignIn::PhoneSignIn(net::any_io_executor executor, std::vector<std::string> hosts,
                         std::optional<v0::ClientInfo> client, Timings timings, tls::Trust trust)
    : executor_(std::move(executor)),
      hosts_(std::move(hosts)),
      client_(std::move(client)),
      timings_(timings),
      trust_(std::move(trust)) {}

Result<PhoneSignIn> PhoneSignIn::create(net::any_io_executor executor, std::vector<std::string> hosts,
                                        std::optional<v0::ClientInfo> client, Timings timings, tls::Trust trust) {
    // open indexes hosts_ and call_with takes a modulo by its size, so an empty list must not get
    // past this point.
    if (hosts.empty()) return std::unexpected(Error::connect("a sign-in needs at least one host"));
    return PhoneSignIn(std::move(executor), std::move(hosts), std::move(client), timings, std::move(trust));
}

net::awaitable<Result<void>> PhoneSignIn::open() {
    v0::Hello hello;
    hello.proto_version = 0;
    hello.client = client_;
    hello.last_pts = 0;
    hello.asks_only = false;
    hello.auth.set_anonymous();
    auto opened = co_await connection::connect(executor_, hosts_[next_host_], std::move(hello), timings_, trust_);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    link_.emplace(Link{std::move(opened->connection), std::move(opened->signals)});
    co_return Result<void>{};
}

net::awaitable<Result<ResponseKind>> PhoneSignIn::ask(const RequestKind& kind, std::uint32_t tries,
                                                      std::uint32_t& unavailable) {
    for (;;) {
        auto answer = co_await link_->connection->request(kind);
        const v0::Status* status = answer ? nullptr : answer.error().service_status();
        // tries counts requests, not repeats: with 3, the third unavailable answer is returned,
        // and 0 or 1 sends just once. The count belongs to call_with, so a change of host does not
        // renew it.
        if (!status || status->code != v0::Status::Code::CODE_UNAVAILABLE || unavailable + 1 >= tries) {
            co_return std::move(answer);
        }
        ++unavailable;
        co_await pause(retry_wait(*status));
    }
}

net::awaitable<Result<ResponseKind>> PhoneSignIn::call_with(RequestKind kind, std::uint32_t tries) {
    std::uint32_t unavailable = 0;
    for (std::size_t failures = 0;;) {
        Result<void> reached;
        if (!link_) reached = co_await open();
        if (reached) {
            auto answer = co_await ask(kind, tries, unavailable);
            // A status sent in reply to a request is the service's answer: it ends the call and
            // keeps the link. A status that refuses open counts as a failed host instead.
            if (answer || answer.error().service_status()) co_return std::move(answer);
            reached = std::unexpected(std::move(answer.error()));
        }
        // This host failed: the next one is tried until each has failed once in this call.
        base::log::debug(log_target, "sign-in host {} failed: {}", hosts_[next_host_], reached.error().debug());
        link_.reset();
        next_host_ = (next_host_ + 1) % hosts_.size();
        // With two hosts and a start at 1, the order is 1, then 0; the second error is returned
        // and next_host_ is back at 1.
        if (++failures >= hosts_.size()) co_return std::unexpected(std::move(reached.error()));
    }
}

Result<ResponseKind> PhoneSignIn::call(RequestKind kind, std::uint32_t tries) {
    auto [sender, receiver] = base::oneshot<Result<ResponseKind>>();
    net::co_spawn(executor_, answer_into(*this, std::move(kind), tries, std::move(sender)), net::detached);
    // This blocks the thread, so it must not be one the executor needs to run the coroutine.
    // Waiting also keeps the caller here while answer_into uses its reference to this object.
    auto answer = receiver.wait();
    if (!answer) return std::unexpected(Error::closed());
    return std::move(*answer);
}

}  // namespace morva::client::signin
