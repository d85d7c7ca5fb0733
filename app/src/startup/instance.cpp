/*
 * Lets one process at a time hold a data folder and makes later starts hand over to the holder.
 * claim() tries an exclusive lock; the winner gets a FolderClaim, whose listen() answers on a Unix
 * socket from a thread of its own, while a loser sends one request line there and gets a Handoff
 * back. The lock alone decides who holds the folder; the socket only carries question and answer.
 * Both sides work out the socket path with places_for, so a change there must reach both. Each
 * side also checks the other's user id.
 */
#include "velk_terminal/startup/instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>
#include <utility>

#include <fmt/core.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/basic_stream.hpp>

#include "base/hash.hpp"
#include "base/log.hpp"
#include "velk_terminal/service_bus/socket.hpp"

namespace velk_terminal::instance {

namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
using net::local::stream_protocol;
using Stream = boost::beast::basic_stream<stream_protocol>;

constexpr std::string_view log_target = "velk_terminal::instance";
constexpr std::string_view request_line = "bring-forward\n";
constexpr std::string_view brought_forward_line = "brought-forward\n";
constexpr std::string_view serving_prefix = "serving ";
constexpr auto retry_pause = std::chrono::milliseconds(100);
constexpr auto no_throw = net::as_tuple(net::use_awaitable);

// Without an address the answer is the fixed line; with the address "abc" it is "serving abc\n".
// The newline ends the frame the asking side reads up to, so an address must not contain one.
std::string answer_line(const Handoff& handoff) {
    if (!handoff.served_address) return std::string(brought_forward_line);
    return fmt::format("{}{}\n", serving_prefix, *handoff.served_address);
}

// Reads back what answer_line writes; the two must change together. Anything else is an error, not
// a guess.
base::Result<Handoff> parse_answer(std::string_view line) {
    if (line == brought_forward_line) return Handoff{};
    // At least one character must stand between prefix and newline: the prefix has 8, so "serving
    // \n" with 9 is refused and "serving a\n" with 10 gives "a".
    if (line.starts_with(serving_prefix) && line.ends_with('\n') && line.size() > serving_prefix.size() + 1) {
        line.remove_prefix(serving_prefix.size());
        line.remove_suffix(1);
        return Handoff{.served_address = std::string(line)};
    }
    return base::fail(base::ErrorKind::invalid_input, "the running instance gave an answer this one does not know");
}

// Strictly less, to leave room for the closing NUL: on Linux the field has 108 bytes, so 107 is
// the longest path that fits.
bool fits_socket_address(const fs::path& path) { return path.native().size() < sizeof(sockaddr_un::sun_path); }

// A private folder of ours for the socket: the session's runtime folder, else
// one in /tmp that nobody else may own or reach into.
base::Result<fs::path> fallback_folder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // Only an absolute path counts. A relative one would depend on the working directory, and two
    // starts could then look for different sockets.
    if (runtime != nullptr && *runtime == '/') return fs::path(runtime);
    const fs::path folder = fmt::format("/tmp/velk-run-{}", ::geteuid());
    if (auto made = base::ensure_private_dir(folder); !made) return base::failed(made);
    struct stat status {};
    // lstat looks at the name itself, so a symbolic link fails the directory test below even when
    // it points to a directory.
    if (::lstat(folder.c_str(), &status) != 0) {
        return std::unexpected(base::errno_error("stat", folder.native(), errno));
    }
    if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid()) {
        return base::fail(base::ErrorKind::io, fmt::format("{} is not a private folder of this user", folder.native()));
    }
    return folder;
}

// False while another open file of the lock holds it, in this process or another.
base::Result<bool> try_lock(const base::UniqueFd& lock, const fs::path& path) {
    // LOCK_NB returns at once, so claim() can ask the holder instead of waiting. The kernel drops
    // the lock when the last descriptor of this open file closes, also after a crash, so a lock
    // file left on disk blocks nobody.
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EWOULDBLOCK) return false;
    return std::unexpected(base::errno_error("lock", path.native(), errno));
}

base::Result<base::UniqueFd> open_lock_file(const fs::path& path) {
    // Close-on-exec: a child that inherited the descriptor would hold the
    // folder for as long as it lives, after this process is gone.
    base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return std::unexpected(base::errno_error("open", path.native(), errno));
    return fd;
}

// A peer whose uid cannot be had counts as another user.
bool same_user(const stream_protocol::socket& peer) {
    const auto uid = service_bus::socket::kernel_peer_uid(peer);
    return uid && *uid == ::geteuid();
}

// Runs detached, so stream and answer are taken by value and live in the coroutine's frame. The
// timeout is set once and covers reading and writing together.
net::awaitable<void> answer_one(Stream stream, std::shared_ptr<const Answer> answer) {
    stream.expires_after(answer_timeout);
    std::string line;
    const auto [read_error, length] =
        co_await net::async_read_until(stream, net::dynamic_buffer(line, frame_cap), '\n', no_throw);
    // The read may pick up bytes after the newline; length counts up to and including it, so the
    // rest is cut off before comparing. A wrong request is closed without a reply.
    if (read_error || std::string_view(line).substr(0, length) != request_line) co_return;
    // Calls the Answer on the listener's thread. The reply needs a name because net::buffer only
    // points at it during the write.
    const std::string reply = answer_line((*answer)());
    co_await net::async_write(stream, net::buffer(reply), no_throw);
}

net::awaitable<void> accept_requests(stream_protocol::acceptor acceptor, std::shared_ptr<const Answer> answer) {
    for (;;) {
        auto [error, peer] = co_await acceptor.async_accept(no_throw);
        if (error == net::error::operation_aborted) co_return;
        if (error) {
            // Out of descriptors, say: pause rather than spin.
            base::log::warn(log_target, "[instance] accept failed: {}", error.message());
            net::steady_timer pause(acceptor.get_executor(), retry_pause);
            co_await pause.async_wait(no_throw);
            continue;
        }
        if (!same_user(peer)) {
            base::log::warn(log_target, "[instance] refused a connection from another user");
            continue;
        }
        // Each peer gets its own coroutine, so a slow one does not hold up the next accept.
        net::co_spawn(acceptor.get_executor(), answer_one(Stream(std::move(peer)), answer), net::detached);
    }
}

// The path is a copy because the coroutine runs after the call that made it. One deadline bounds
// connect, write and read together.
net::awaitable<base::Result<Handoff>> ask(fs::path socket, std::chrono::milliseconds limit) {
    Stream stream(co_await net::this_coro::executor);
    stream.expires_after(limit);
    const auto [connect_error] = co_await stream.async_connect(stream_protocol::endpoint(socket.native()), no_throw);
    if (connect_error) co_return base::fail(base::ErrorKind::unavailable, "connect: " + connect_error.message());
    // Only an instance of this user may tell us where it serves.
    if (!same_user(stream.socket())) co_return base::fail(base::ErrorKind::unavailable, "not this user's instance");
    const auto [write_error, written] = co_await net::async_write(stream, net::buffer(request_line), no_throw);
    if (write_error) co_return base::fail(base::ErrorKind::unavailable, "request: " + write_error.message());
    std::string line;
    const auto [read_error, length] =
        co_await net::async_read_until(stream, net::dynamic_buffer(line, frame_cap), '\n', no_throw);
    if (read_error) co_return base::fail(base::ErrorKind::unavailable, "answer: " + read_error.message());
    co_return parse_answer(std::string_view(line).substr(0, length));
}

// One request to the holder, bounded by `limit` from connect to answer.
base::Result<Handoff> ask_holder(const fs::path& socket, std::chrono::milliseconds limit) {
    net::io_context context;
    // Stays in place only when the coroutine throws.
    base::Result<Handoff> outcome = base::fail(base::ErrorKind::internal, "no answer");
    net::co_spawn(context, ask(socket, limit), [&outcome](std::exception_ptr thrown, base::Result<Handoff> asked) {
        if (!thrown) outcome = std::move(asked);
    });
    // Runs the coroutine on the calling thread and returns when it has finished, so the handler's
    // reference to outcome stays valid.
    context.run();
    return outcome;
}

}  // namespace

// With an address the Answer just repeats it. Otherwise it posts the summoning to the shell, since
// it is called on the listener's thread, and the reply does not report how that went. The shell is
// held by reference and must outlive the Answer.
Answer answer_with(platform::shell::Shell& shell, summon::MainWindow main_window,
                   std::optional<std::string> served_address) {
    if (served_address) return [address = std::move(*served_address)] { return Handoff{.served_address = address}; };
    return [&shell, main_window = std::move(main_window)] {
        shell.post([&shell, main_window] { summon::summon(shell, main_window); });
        return Handoff{};
    };
}

// The lock stays in the data folder in every case; only the socket moves when its path is too
// long.
base::Result<Places> places_for(const fs::path& data_folder) {
    Places places{.lock = data_folder / "instance.lock", .socket = data_folder / "instance.sock"};
    if (fits_socket_address(places.socket)) return places;
    auto folder = fallback_folder();
    if (!folder) return base::failed(folder);
    // The hash keeps data folders apart in the shared folder and fixes the name at 26 characters:
    // under /tmp/velk-run-1000 the whole path has 45.
    places.socket = *folder / fmt::format("velk-{}.sock", base::blake3_hex(data_folder.native()).substr(0, 16));
    if (fits_socket_address(places.socket)) return places;
    return base::fail(base::ErrorKind::invalid_input,
                      fmt::format("no socket path short enough for the data folder {}", data_folder.native()));
}

// Lives on the heap so that the context keeps its address when a Listener moves; the thread holds
// a reference to it.
struct Listener::Running {
    net::io_context context;
    std::jthread thread;  // last: joined before the context goes
    // Makes run() return. Without it the join would wait for an accept loop that does not end by
    // itself.
    ~Running() { context.stop(); }
};

Listener::Listener(std::unique_ptr<Running> running) : running_(std::move(running)) {}
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;
Listener::~Listener() = default;

// Relies on the lock that came with the claim: only the holder may remove the socket file and bind
// anew.
base::Result<Listener> FolderClaim::listen(Answer answer) const {
    auto running = std::make_unique<Listener::Running>();
    std::error_code remove_error;
    // A socket file outlives its process, and bind fails on an existing name. A missing file is no
    // error here.
    fs::remove(places_.socket, remove_error);
    if (remove_error) {
        return std::unexpected(base::errno_error("remove", places_.socket.native(), remove_error.value()));
    }

    stream_protocol::acceptor acceptor(running->context);
    boost::system::error_code error;
    acceptor.open(stream_protocol(), error);
    if (!error) acceptor.bind(stream_protocol::endpoint(places_.socket.native()), error);
    if (!error) acceptor.listen(net::socket_base::max_listen_connections, error);
    if (error) return std::unexpected(base::errno_error("listen at", places_.socket.native(), error.value()));
    // Its folder is private, so nobody else reaches the file before this.
    if (::chmod(places_.socket.c_str(), 0600) != 0) {
        return std::unexpected(base::errno_error("chmod", places_.socket.native(), errno));
    }

    // Spawned before the thread starts, because run() returns at once when it has no work. Peers
    // that connect in between wait in the backlog.
    net::co_spawn(running->context,
                  accept_requests(std::move(acceptor), std::make_shared<const Answer>(std::move(answer))),
                  net::detached);
    running->thread = std::jthread([&context = running->context] { context.run(); });
    base::log::info(log_target, "[instance] later starts are answered at {}", places_.socket.native());
    return Listener(std::move(running));
}

// Each round tries the lock before asking, so a start takes over when the holder quits meanwhile.
// Even with no patience it asks once, as the deadline is checked after the request.
base::Result<Claim> claim(const fs::path& data_folder, std::chrono::milliseconds patience) {
    auto places = places_for(data_folder);
    if (!places) return base::failed(places);
    auto lock_file = open_lock_file(places->lock);
    if (!lock_file) return base::failed(lock_file);
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        const auto held = try_lock(*lock_file, places->lock);
        if (!held) return base::failed(held);
        if (*held) return FolderClaim(std::move(*places), std::move(*lock_file));
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // With 30 ms left the request still gets 100 ms, so the total can run a little past
        // patience. clamp needs answer_timeout to be no less than retry_pause.
        const auto limit = std::clamp<std::chrono::milliseconds>(left, retry_pause, answer_timeout);
        // A failed request is not final: the holder may have the lock but not listen yet.
        if (auto handed = ask_holder(places->socket, limit)) return *handed;
        if (std::chrono::steady_clock::now() >= deadline) {
            return base::fail(
                base::ErrorKind::timeout,
                fmt::format("another instance holds the data folder {} but did not answer within {} s",
                            data_folder.native(), std::chrono::ceil<std::chrono::seconds>(patience).count()));
        }
        std::this_thread::sleep_for(retry_pause);
    }
}

}  // namespace velk_terminal::instance
