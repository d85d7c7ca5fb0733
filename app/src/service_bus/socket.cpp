/*
 * Serves an HTTP router over a Unix domain socket and admits only peers whose uid matches the
 * owner of the socket file. serve supplies the kernel's credential lookup to serve_with, which
 * binds through SameUserListener, builds the admit check from what the bind returned and queues
 * the accept loop before the server runs. The bind has to come first, because the loop takes over
 * the listener and the check needs the uid read at bind time. The returned VaultSocket owns the
 * Server whose context the listener was built on.
 */
#include "velk_terminal/service_bus/socket.hpp"

#include <sys/socket.h>
#include <sys/stat.h>

#include <utility>

#include <fmt/core.h>

#include "base/log.hpp"
#include "server.hpp"
#include "velk_terminal/core/paths.hpp"

namespace velk_terminal::service_bus::socket {

namespace {

constexpr std::string_view log_target = "velk_terminal::service_bus::socket";
constexpr std::size_t io_threads = 2;

std::string shown(const std::filesystem::path& path) { return path.string(); }

// Tells a live socket from a leftover file by connecting to it. A successful connect means a
// process is listening; an error of whatever cause counts as nobody there. The probe connection
// closes on return.
bool someone_answers(boost::asio::io_context& context, const std::filesystem::path& path) {
    stream_protocol::socket probe(context);
    boost::system::error_code error;
    probe.connect(stream_protocol::endpoint(path.string()), error);
    return !error;
}

}  // namespace

std::filesystem::path socket_path() { return paths::data_root() / "vault.sock"; }

std::expected<uid_t, std::error_code> kernel_peer_uid(const stream_protocol::socket& connection) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    // Boost.Asio's native_handle() is not const, hence the cast; getsockopt only reads here. On
    // Linux, SO_PEERCRED reports the credentials the peer had when it connected, not its current
    // ones.
    if (getsockopt(const_cast<stream_protocol::socket&>(connection).native_handle(), SOL_SOCKET, SO_PEERCRED,
                   &credentials, &length) != 0) {
        return std::unexpected(std::error_code(errno, std::system_category()));
    }
    return credentials.uid;
}

base::Result<SameUserListener> SameUserListener::bind_with(boost::asio::io_context& context,
                                                           const std::filesystem::path& path, PeerUid peer_uid) {
    std::error_code look_error;
    // exists follows symlinks, so a dangling link looks absent to it. is_symlink catches that
    // case; without it the later bind would fail because the name is taken.
    if (std::filesystem::exists(path, look_error) || std::filesystem::is_symlink(path, look_error)) {
        if (someone_answers(context, path)) {
            return base::fail(base::ErrorKind::already_exists,
                              fmt::format("vault socket: {} is live \u2014 another Velk Terminal is serving this vault",
                                          shown(path)));
        }
        std::error_code remove_error;
        // remove returns false with no error set when the path is already gone, so the message
        // needs its second wording.
        if (!std::filesystem::remove(path, remove_error)) {
            return base::fail(base::ErrorKind::io, fmt::format("vault socket: remove stale {}: {}", shown(path),
                                                               remove_error ? remove_error.message() : "not removed"));
        }
    }

    stream_protocol::acceptor listener(context);
    boost::system::error_code error;
    listener.open(stream_protocol(), error);
    // Each step runs only while error is clear, so the single check below reports the first
    // failure.
    if (!error) listener.bind(stream_protocol::endpoint(path.string()), error);
    if (!error) listener.listen(boost::asio::socket_base::max_listen_connections, error);
    if (error)
        return base::fail(base::ErrorKind::io, fmt::format("vault socket: bind {}: {}", shown(path), error.message()));

    // The data folder is 0700, so nobody else can reach the file before this.
    if (::chmod(path.c_str(), 0600) != 0) {
        return base::fail(base::ErrorKind::io, fmt::format("vault socket: chmod {}: {}", shown(path),
                                                           std::system_category().message(errno)));
    }
    // The owner of the file that bind just created becomes the one uid admitted later.
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return base::fail(base::ErrorKind::io,
                          fmt::format("vault socket: stat {}: {}", shown(path), std::system_category().message(errno)));
    }
    return SameUserListener{std::move(listener), std::move(peer_uid), status.st_uid};
}

// Nesting adds the prefix, so a vault route "/match" answers at "/v1/vault/match", while "/health"
// stays outside it.
Router router(const Router& vault_routes) {
    Router routes;
    routes.route(http::verb::get, "/health", Router::Body::none, health_handler);
    routes.nest("/v1/vault", vault_routes);
    return routes;
}

VaultSocket::VaultSocket(std::unique_ptr<Server> server) : server_(std::move(server)) {}
// Destroying a unique_ptr<Server> needs the complete type, which server.hpp provides here.
VaultSocket::VaultSocket(VaultSocket&&) noexcept = default;
VaultSocket& VaultSocket::operator=(VaultSocket&&) noexcept = default;
VaultSocket::~VaultSocket() = default;

base::Result<VaultSocket> VaultSocket::serve(const Router& vault_routes, const std::filesystem::path& path) {
    return serve_with(vault_routes, path, kernel_peer_uid);
}

base::Result<VaultSocket> VaultSocket::serve_with(const Router& vault_routes, const std::filesystem::path& path,
                                                  PeerUid peer_uid) {
    // The server is created before the bind because the acceptor lives on its context. If the bind
    // fails, it is dropped without having been run.
    auto server = std::make_unique<Server>(io_threads);
    auto bound = SameUserListener::bind_with(server->context(), path, std::move(peer_uid));
    if (!bound) return base::failed(bound);
    base::log::info(log_target, "vault socket listening at {}", shown(path));

    // Returns true to keep a connection; on false the peer has already been closed. With an
    // allowed uid of 1000, a peer of 1001 is logged and closed, and so is a peer whose uid can't
    // be read.
    auto admit = [check = std::move(bound->peer_uid), allowed = bound->allowed_uid](stream_protocol::socket& peer) {
        const auto uid = check(peer);
        if (!uid) {
            base::log::warn(log_target, "vault socket: refused a connection with no peer credentials: {}",
                            uid.error().message());
        } else if (*uid != allowed) {
            base::log::warn(log_target, "vault socket: refused a connection from uid {}", *uid);
        } else {
            return true;
        }
        boost::system::error_code ignored;
        peer.close(ignored);
        return false;
    };
    auto pipeline = std::make_shared<const Pipeline>(Pipeline{std::nullopt, router(vault_routes)});
    boost::asio::co_spawn(server->context(),
                          accept_connections(std::move(bound->listener), std::move(pipeline), std::move(admit),
                                             log_target, "vault socket: accept failed: "),
                          log_unexpected_end(log_target, "vault socket terminated unexpectedly: "));
    server->run();
    return VaultSocket(std::move(server));
}

}  // namespace velk_terminal::service_bus::socket
