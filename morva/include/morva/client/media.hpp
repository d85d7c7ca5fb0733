#pragma once
// Pictures and files that messages point at. Their bytes never travel on the
// messaging connection: they go to and come from the service's object storage
// at signed addresses it hands out, over the one outgoing HTTP client of base.
// A download is hashed as it comes and handed on piece by piece; the caller
// keeps nothing it was handed unless the fetch ends well, that is once the
// size and SHA-256 match what the message says.
//
// Signed addresses are bearer credentials: no error text, log line or debug
// form names them; errors keep only the HTTP client's own words.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/http.hpp"
#include "morva/client/transport.hpp"
#include "morva/v0/entry.morva.hpp"

struct evp_md_ctx_st;

namespace morva::client::media {

// The largest file a message may point at (100 MB): a larger one is never
// asked for.
inline constexpr std::uint64_t max_bytes = 104'857'600;

// How long a transfer may wait: to connect, and for the answer's head or
// the next piece of its body. There is no limit on the whole transfer, so a
// large file on a slow link still arrives.
struct Limits {
    std::chrono::milliseconds connect{10'000};
    std::chrono::seconds read{60};
};

// The object-storage client of one transfer: the roots it trusts and its limits.
class Http {
public:
    Http(std::string roots_pem, Limits limits) : roots_pem_(std::move(roots_pem)), limits_(limits) {}

    // A request to `url` with these roots and limits; redirects are followed,
    // each hop held to https, or plain http to loopback.
    base::http::Request request(base::http::Method method, std::string url) const;

private:
    std::string roots_pem_;
    Limits limits_;
};

// A client for one transfer; the process's TLS set-up is made first.
Result<Http> http(const tls::Trust& trust = {}, Limits limits = {});

// The HTTP client's failure as the client's Store error, without `url`
// (the address the call went to) anywhere in its text.
Error store(base::Error failure, std::string_view url);

// What a picture or file body points at.
struct Attachment {
    std::string media_id;
    std::string mime;
    std::vector<std::uint8_t> sha256;  // as the message states it; 32 bytes when well formed
    std::optional<std::string> name;   // a file's; none for a picture
    std::uint64_t bytes = 0;           // as the message states it

    // For the media and file arms; none for every other arm and for none.
    static std::optional<Attachment> of(const proto::v0::Body::Kind& kind);
    static std::optional<Attachment> of(const proto::v0::Entry& entry);

    friend bool operator==(const Attachment&, const Attachment&) = default;
};

// A finished upload.
struct Uploaded {
    std::string media_id;
    std::string mime;  // trimmed and lower-cased
    std::uint64_t bytes = 0;
    std::vector<std::uint8_t> sha256;

    // A body whose file arm announces this upload under `name`; every other
    // body field keeps its default.
    proto::v0::Body as_file(std::string name) const;

    friend bool operator==(const Uploaded&, const Uploaded&) = default;
};

// The SHA-256 of `bytes`.
std::vector<std::uint8_t> sha256_of(std::string_view bytes);

// A SHA-256 taken piece by piece, for bytes hashed as they are read.
class Sha256 {
public:
    Sha256();
    // False once the hash failed or its digest was taken: nothing more is taken then.
    bool update(std::string_view bytes);
    // The digest of every piece, once; empty when the hash failed.
    std::vector<std::uint8_t> digest();

private:
    std::unique_ptr<evp_md_ctx_st, void (*)(evp_md_ctx_st*)> context_;
};

// `mime` as an upload keeps it: trimmed and lower-cased.
std::string normal_mime(std::string_view mime);

// Store "the file could not be read (larger than 100 MB)" for an attachment
// too large to ask for; nothing otherwise.
std::optional<Error> too_large(const Attachment& attachment);

// Where a download's pieces go as they come; a failure ends the transfer
// with that failure.
using Sink = std::function<base::Result<void>(std::string_view piece)>;

// GETs `get_url` into `sink`, never more bytes than the attachment states,
// hashing as they pass: nothing once the size and SHA-256 held, else the
// Store error saying what did not hold (the sink's own failure as its text).
Result<void> fetch_checked(const Http& client, const std::string& get_url, const Attachment& attachment,
                           const Sink& sink);

// PUTs `bytes` to `put_url`: nothing on a 2xx answer, else Store "the upload
// was refused ({status})", or the transfer's failure.
Result<void> put(const Http& client, const std::string& put_url, std::string_view mime, std::string bytes);

}  // namespace morva::client::media
