#pragma once
// The vault socket: `vault.sock` in the data folder, serving /health and the
// vault routes without a token to processes of the same user only. The file
// is 0600 inside the 0700 data folder, and every connection's peer user id,
// as the kernel reports it, must be the socket file's owner.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "base/error.hpp"
#include "velk_terminal/service_bus/bus.hpp"

namespace velk_terminal::service_bus::socket {

using boost::asio::local::stream_protocol;

// How a connection's peer user is found; a parameter so tests can stand in
// for another user.
using PeerUid = std::function<std::expected<uid_t, std::error_code>(const stream_protocol::socket&)>;

// The data folder's vault.sock.
std::filesystem::path socket_path();

// SO_PEERCRED of the connection.
std::expected<uid_t, std::error_code> kernel_peer_uid(const stream_protocol::socket& connection);

struct SameUserListener {
    // A live socket at the path is left to its owner ("... is live — another
    // Velk Terminal is serving this vault"); anything else there is removed.
    static base::Result<SameUserListener> bind_with(boost::asio::io_context& context,
                                                                  const std::filesystem::path& path,
                                                                  PeerUid peer_uid);

    stream_protocol::acceptor listener;
    PeerUid peer_uid;
    uid_t allowed_uid;
};

// /health and the vault routes under /v1/vault; no token guard.
Router router(const Router& vault_routes);

class VaultSocket {
public:
    static base::Result<VaultSocket> serve(const Router& vault_routes,
                                                         const std::filesystem::path& path);
    static base::Result<VaultSocket> serve_with(const Router& vault_routes,
                                                              const std::filesystem::path& path, PeerUid peer_uid);

    VaultSocket(VaultSocket&&) noexcept;
    VaultSocket& operator=(VaultSocket&&) noexcept;
    // Stops serving; the file stays and is found stale by the next start.
    ~VaultSocket();

private:
    explicit VaultSocket(std::unique_ptr<Server> server);
    std::unique_ptr<Server> server_;
};

}  // namespace velk_terminal::service_bus::socket
