#pragma once
// HTTPS on loopback for tests: a certificate authority made for one test,
// leaf certificates it signs for the host names a test pretends to be, and a
// Beast server on 127.0.0.1 port 0 whose answers the test scripts request by
// request. A client reaches it under a real-looking host name through
// curl's connect-to ("acme.test:443:127.0.0.1:PORT") while trusting only that
// authority, so names, certificates and redirects are checked as they would
// be out there.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace velk_testing {

// A certificate and its private key, both PEM.
struct PemIdentity {
    std::string certificate;
    std::string key;
};

namespace https_detail {

template <class T, void (*Free)(T*)>
struct Freer {
    void operator()(T* p) const { Free(p); }
};
template <class T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, Freer<T, Free>>;
using Key = Owned<EVP_PKEY, EVP_PKEY_free>;
using Certificate = Owned<X509, X509_free>;

template <class Write>
std::string pem_of(Write write) {
    Owned<BIO, BIO_free_all> bio(BIO_new(BIO_s_mem()));
    if (write(bio.get()) != 1) return {};
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

inline std::string key_pem(EVP_PKEY* key) {
    return pem_of([&](BIO* bio) { return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr); });
}

inline std::string certificate_pem(X509* certificate) {
    return pem_of([&](BIO* bio) { return PEM_write_bio_X509(bio, certificate); });
}

inline Key new_key() { return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")); }

// Valid from a minute ago for a day, named `common_name`.
inline Certificate new_certificate(EVP_PKEY* key, std::string_view common_name, long serial) {
    Certificate certificate(X509_new());
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 24 * 3600);
    X509_set_pubkey(certificate.get(), key);
    const std::string name(common_name);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
    return certificate;
}

inline void add_extension(X509* subject, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, subject, nullptr, nullptr, 0);
    Owned<X509_EXTENSION, X509_EXTENSION_free> extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
    X509_add_ext(subject, extension.get(), -1);
}

}  // namespace https_detail

// A root made for one test; what it signs is trusted only by a client told
// to trust it.
class CertificateAuthority {
public:
    explicit CertificateAuthority(std::string_view name = "velk test root")
        : key_(https_detail::new_key()), root_(https_detail::new_certificate(key_.get(), name, 1)) {
        X509_set_issuer_name(root_.get(), X509_get_subject_name(root_.get()));
        https_detail::add_extension(root_.get(), root_.get(), NID_basic_constraints, "critical,CA:TRUE");
        https_detail::add_extension(root_.get(), root_.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
        https_detail::add_extension(root_.get(), root_.get(), NID_subject_key_identifier, "hash");
        X509_sign(root_.get(), key_.get(), EVP_sha256());
        pem_ = https_detail::certificate_pem(root_.get());
    }

    // The root certificate, PEM, for the client's trusted roots.
    const std::string& certificate() const { return pem_; }

    // A server certificate for these host names, signed by this root.
    PemIdentity issue(const std::vector<std::string>& hosts) {
        const https_detail::Key key = https_detail::new_key();
        const https_detail::Certificate leaf =
            https_detail::new_certificate(key.get(), hosts.empty() ? "localhost" : hosts.front(), ++serial_);
        X509_set_issuer_name(leaf.get(), X509_get_subject_name(root_.get()));
        std::string names;
        for (const auto& host : hosts) names += (names.empty() ? "DNS:" : ",DNS:") + host;
        if (!names.empty()) https_detail::add_extension(leaf.get(), root_.get(), NID_subject_alt_name, names);
        https_detail::add_extension(leaf.get(), root_.get(), NID_basic_constraints, "critical,CA:FALSE");
        https_detail::add_extension(leaf.get(), root_.get(), NID_ext_key_usage, "serverAuth");
        https_detail::add_extension(leaf.get(), root_.get(), NID_authority_key_identifier, "keyid");
        X509_sign(leaf.get(), key_.get(), EVP_sha256());
        return {https_detail::certificate_pem(leaf.get()), https_detail::key_pem(key.get())};
    }

private:
    https_detail::Key key_;
    https_detail::Certificate root_;
    std::string pem_;
    long serial_ = 1;
};

// What the server was asked: the Host header as sent and the request target,
// then the method, the headers in the order sent and the body.
struct HttpsRequest {
    std::string host;
    std::string target;
    std::string method{};
    std::vector<std::pair<std::string, std::string>> headers{};
    std::string body{};

    // The first header of that name, any case; empty when absent.
    std::string header(std::string_view name) const {
        for (const auto& [key, value] : headers) {
            if (boost::beast::iequals(key, name)) return value;
        }
        return {};
    }
    // Where the request went: tests compare host and target.
    bool operator==(const HttpsRequest& other) const { return host == other.host && target == other.target; }
};

struct HttpsReply {
    unsigned status = 200;
    std::vector<std::pair<std::string, std::string>> headers{};
    std::string body{};
    // Sent in 64 KiB chunks with no length announced, so only counting the
    // bytes can stop a client at its cap.
    bool chunked = false;
    // Half the answer, then this long nothing, then the rest: a server that
    // stalls but would finish for a patient client.
    std::optional<std::chrono::milliseconds> pause_midway{};
    // No answer at all: the connection is closed once the request is read.
    bool hang_up = false;
};

// Serves one request per connection on 127.0.0.1 port 0, on a thread of its
// own, until dropped; a handshake the client refuses ends the connection
// before any request is seen. Without an identity it speaks plain HTTP, for
// outside programs that cannot be told to trust a test's root.
class HttpsServer {
public:
    using Handler = std::function<HttpsReply(const HttpsRequest&)>;

    HttpsServer(const PemIdentity& identity, Handler handler)
        : tls_(std::in_place, boost::asio::ssl::context::tls_server), handler_(std::move(handler)) {
        tls_->use_certificate_chain(boost::asio::buffer(identity.certificate));
        tls_->use_private_key(boost::asio::buffer(identity.key), boost::asio::ssl::context::pem);
        boost::asio::co_spawn(io_, accept(), boost::asio::detached);
        thread_ = std::jthread([this] { io_.run(); });
    }
    explicit HttpsServer(Handler handler) : handler_(std::move(handler)) {
        boost::asio::co_spawn(io_, accept(), boost::asio::detached);
        thread_ = std::jthread([this] { io_.run(); });
    }
    ~HttpsServer() {
        io_.stop();
        thread_.join();
    }
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:PORT" followed by `path`, for the plain server.
    std::string plain_url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
    // The connect-to entry that sends `host`'s https port here.
    std::string connect_to(std::string_view host) const { return fmt::format("{}:443:127.0.0.1:{}", host, port_); }
    // Every request read so far, in arrival order.
    std::vector<HttpsRequest> requests() const {
        const std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    using tcp = boost::asio::ip::tcp;
    using TlsStream = boost::asio::ssl::stream<tcp::socket>;
    static constexpr auto no_throw = boost::asio::as_tuple(boost::asio::use_awaitable);
    static constexpr std::size_t chunk_bytes = 64 * 1024;

    boost::asio::awaitable<void> accept() {
        for (;;) {
            auto [error, socket] = co_await acceptor_.async_accept(no_throw);
            if (error) co_return;
            if (tls_) {
                boost::asio::co_spawn(io_, serve(std::make_shared<TlsStream>(std::move(socket), *tls_)),
                                      boost::asio::detached);
            } else {
                boost::asio::co_spawn(io_, serve(std::make_shared<tcp::socket>(std::move(socket))),
                                      boost::asio::detached);
            }
        }
    }

    template <class Stream>
    boost::asio::awaitable<void> serve(std::shared_ptr<Stream> stream) {
        constexpr bool tls = std::is_same_v<Stream, TlsStream>;
        if constexpr (tls) {
            auto [refused] = co_await stream->async_handshake(boost::asio::ssl::stream_base::server, no_throw);
            if (refused) co_return;
        }
        boost::beast::flat_buffer buffer;
        boost::beast::http::request<boost::beast::http::string_body> request;
        auto [unreadable, read] = co_await boost::beast::http::async_read(*stream, buffer, request, no_throw);
        if (unreadable) co_return;
        HttpsRequest seen{std::string(request[boost::beast::http::field::host]), std::string(request.target()),
                          std::string(request.method_string())};
        for (const auto& field : request) seen.headers.emplace_back(field.name_string(), field.value());
        seen.body = request.body();
        {
            const std::lock_guard lock(mutex_);
            requests_.push_back(seen);
        }
        const HttpsReply reply = handler_(seen);
        if (reply.hang_up) {
            boost::system::error_code ignored;
            boost::beast::get_lowest_layer(*stream).close(ignored);
            co_return;
        }
        const std::string wire = wire_of(reply);
        const std::size_t first = reply.pause_midway ? wire.size() / 2 : wire.size();
        auto [cut, sent] =
            co_await boost::asio::async_write(*stream, boost::asio::buffer(wire.data(), first), no_throw);
        if (cut) co_return;
        if (reply.pause_midway) {
            boost::asio::steady_timer pause(io_, *reply.pause_midway);
            co_await pause.async_wait(no_throw);
            auto [late, rest] = co_await boost::asio::async_write(
                *stream, boost::asio::buffer(wire.data() + first, wire.size() - first), no_throw);
            if (late) co_return;
        }
        if constexpr (tls) {
            (void)co_await stream->async_shutdown(no_throw);
        } else {
            boost::system::error_code ignored;
            stream->shutdown(tcp::socket::shutdown_send, ignored);
        }
    }

    static std::string wire_of(const HttpsReply& reply) {
        boost::beast::http::response_header<> head;
        head.result(reply.status);
        head.version(11);
        for (const auto& [name, value] : reply.headers) head.insert(name, value);
        head.set(boost::beast::http::field::connection, "close");
        if (reply.chunked) {
            head.set(boost::beast::http::field::transfer_encoding, "chunked");
        } else {
            head.set(boost::beast::http::field::content_length, std::to_string(reply.body.size()));
        }
        std::ostringstream out;
        out << head;
        std::string wire = out.str();
        if (!reply.chunked) return wire + reply.body;
        for (std::size_t at = 0; at < reply.body.size(); at += chunk_bytes) {
            const std::string_view chunk = std::string_view(reply.body).substr(at, chunk_bytes);
            wire += fmt::format("{:x}\r\n", chunk.size());
            wire += chunk;
            wire += "\r\n";
        }
        return wire + "0\r\n\r\n";
    }

    boost::asio::io_context io_;
    std::optional<boost::asio::ssl::context> tls_;
    tcp::acceptor acceptor_{io_, {boost::asio::ip::address_v4::loopback(), 0}};
    std::uint16_t port_ = acceptor_.local_endpoint().port();
    Handler handler_;
    mutable std::mutex mutex_;
    std::vector<HttpsRequest> requests_;
    std::jthread thread_;
};

}  // namespace velk_testing
