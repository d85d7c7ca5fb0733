#pragma once
// The stream module's failures. Each kind has a fixed text around what it
// carries ("bad url: ...", "http: ..."); the service hands that text to its
// caller unchanged. Http and Io keep the failure underneath them.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace ovro::stream {

enum class ErrorKind { bad_url, unsupported, extractor, http, io, parse, ytdlp_unavailable };

class Error {
public:
    static Error bad_url(std::string what) { return {ErrorKind::bad_url, std::move(what)}; }
    static Error unsupported() { return {ErrorKind::unsupported, std::string()}; }
    static Error extractor(std::string what) { return {ErrorKind::extractor, std::move(what)}; }
    static Error http(base::Error cause) { return {ErrorKind::http, std::move(cause)}; }
    static Error io(base::Error cause) { return {ErrorKind::io, std::move(cause)}; }
    static Error parse(std::string what) { return {ErrorKind::parse, std::move(what)}; }
    static Error ytdlp_unavailable() { return {ErrorKind::ytdlp_unavailable, std::string()}; }

    ErrorKind kind() const { return kind_; }
    // The carried text; for Http and Io the cause's message.
    const std::string& carried() const { return carried_; }
    // Http and Io only.
    const std::optional<base::Error>& cause() const { return cause_; }

    // "bad url: ...", "unsupported url / no extractor matched", ...
    std::string text() const;
    // The kind's own name and what it carries: `Parse("missing cid")`.
    std::string debug() const;
    // For callers outside the module: text() as the message.
    base::Error to_error() const;

    bool operator==(const Error&) const = default;

private:
    Error(ErrorKind kind, std::string carried) : kind_(kind), carried_(std::move(carried)) {}
    Error(ErrorKind kind, base::Error cause) : kind_(kind), carried_(cause.message), cause_(std::move(cause)) {}

    ErrorKind kind_;
    std::string carried_;
    std::optional<base::Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace ovro::stream
