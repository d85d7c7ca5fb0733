/*
 * Makes a throwaway P-256 key and a self-signed certificate with OpenSSL, then ends TLS with them
 * in front of a plain TCP port. One thread runs the io_context. On it the accept coroutine hands
 * each connection to a relay coroutine, which completes the handshake, dials the service and
 * starts two pumps, one for each direction. The pumps share both sockets through shared pointers,
 * so a connection's sockets last until the later pump returns. Since that one thread runs all the
 * coroutines, they need no locks.
 */
#pragma once
// TLS on loopback for the client's tests: a self-signed certificate for
// 127.0.0.1, and a TLS front that relays to a plain service behind it, so the
// stand-in can be reached over wss:// without speaking TLS itself.

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace morva::client::testing {

// A self-signed certificate for 127.0.0.1 and its key, both PEM.
struct LoopbackCertificate {
    std::string certificate;
    std::string key;
};

// Turns an OpenSSL free function into a stateless deleter, so the object is freed on every way out
// of its scope.
template <class T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, decltype([](T* p) { Free(p); })>;

// `write` must return 1 on success, as OpenSSL's PEM writers do; any other result gives an empty
// string.
inline std::string pem_of(const std::function<int(BIO*)>& write) {
    Owned<BIO, BIO_free_all> bio(BIO_new(BIO_s_mem()));
    if (write(bio.get()) != 1) return {};
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer, so the bytes are copied out before the BIO is
    // freed.
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

inline LoopbackCertificate make_loopback_certificate() {
    Owned<EVP_PKEY, EVP_PKEY_free> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    Owned<X509, X509_free> cert(X509_new());
    // The version field counts from zero: 2 means X.509 v3, the version that carries extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("morva test"), -1, -1, 0);
    // Issuer and subject are the same name, so a client can take this certificate itself as its
    // trusted root.
    X509_set_issuer_name(cert.get(), name);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, cert.get(), cert.get(), nullptr, nullptr, 0);
    // The address is an IP entry, not a DNS name, so a connection to localhost does not match it.
    Owned<X509_EXTENSION, X509_EXTENSION_free> san(
        X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, "IP:127.0.0.1"));
    X509_add_ext(cert.get(), san.get(), -1);
    // The signature covers all the fields above, the extension included, so signing must come
    // last.
    X509_sign(cert.get(), key.get(), EVP_sha256());
    return {pem_of([&](BIO* bio) { return PEM_write_bio_X509(bio, cert.get()); }),
            pem_of([&](BIO* bio) {
                return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
            })};
}

// Accepts TLS with `certificate` on 127.0.0.1 and relays the plain bytes to
// `service_port`, on a thread of its own; stops when dropped.
class TlsFront {
public:
    TlsFront(const LoopbackCertificate& certificate, std::uint16_t service_port)
        : tls_(boost::asio::ssl::context::tls_server), service_port_(service_port) {
        tls_.use_certificate_chain(boost::asio::buffer(certificate.certificate));
        tls_.use_private_key(boost::asio::buffer(certificate.key), boost::asio::ssl::context::pem);
        // Spawned before the thread starts: with no work queued, run() would return at once.
        boost::asio::co_spawn(io_, accept(), boost::asio::detached);
        thread_ = std::jthread([this] { io_.run(); });
    }
    ~TlsFront() {
        io_.stop();
        thread_.join();
    }

    std::string url() const { return "wss://127.0.0.1:" + std::to_string(port()) + "/v0/ws"; }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

private:
    using tcp = boost::asio::ip::tcp;
    using TlsSocket = boost::asio::ssl::stream<tcp::socket>;
    static constexpr auto no_throw = boost::asio::as_tuple(boost::asio::use_awaitable);

    boost::asio::awaitable<void> accept() {
        for (;;) {
            auto [error, socket] = co_await acceptor_.async_accept(no_throw);
            if (error) co_return;
            boost::asio::co_spawn(io_, relay(std::make_shared<TlsSocket>(std::move(socket), tls_)),
                                  boost::asio::detached);
        }
    }

    boost::asio::awaitable<void> relay(std::shared_ptr<TlsSocket> near) {
        // A client that rejects the certificate ends only its own relay; the accept loop goes on.
        auto [refused] = co_await near->async_handshake(boost::asio::ssl::stream_base::server, no_throw);
        if (refused) co_return;
        auto far = std::make_shared<tcp::socket>(io_);
        auto [unreachable] =
            co_await far->async_connect({boost::asio::ip::address_v4::loopback(), service_port_}, no_throw);
        if (unreachable) co_return;
        boost::asio::co_spawn(io_, pump(near, far, *near, *far), boost::asio::detached);
        boost::asio::co_spawn(io_, pump(near, far, *far, *near), boost::asio::detached);
    }

    // Copies one direction; either side's end closes both.
    template <class From, class To>
    static boost::asio::awaitable<void> pump(std::shared_ptr<TlsSocket> near, std::shared_ptr<tcp::socket> far,
                                             From& from, To& to) {
        // `from` and `to` refer into the two sockets; the shared pointers held in the coroutine's
        // frame keep them alive across each wait.
        std::array<char, 16 * 1024> buffer;
        for (;;) {
            auto [read_error, size] = co_await from.async_read_some(boost::asio::buffer(buffer), no_throw);
            if (read_error) break;
            auto [write_error, written] = co_await boost::asio::async_write(to, boost::asio::buffer(buffer, size), no_throw);
            if (write_error) break;
        }
        boost::system::error_code ignored;
        // Closing both sockets also ends the other pump's pending read, so neither direction
        // lingers.
        near->lowest_layer().close(ignored);
        far->close(ignored);
    }

    boost::asio::io_context io_;
    boost::asio::ssl::context tls_;
    tcp::acceptor acceptor_{io_, {boost::asio::ip::address_v4::loopback(), 0}};
    std::uint16_t service_port_;
    // Declared last, since the thread uses the members above.
    std::jthread thread_;
};

}  // namespace morva::client::testing
