#include "ovro/stream/error.hpp"

#include <fmt/format.h>

#include "base/encoding.hpp"

namespace ovro::stream {

std::string Error::text() const {
    switch (kind_) {
        case ErrorKind::bad_url: return "bad url: " + carried_;
        case ErrorKind::unsupported: return "unsupported url / no extractor matched";
        case ErrorKind::extractor: return "extractor: " + carried_;
        case ErrorKind::http: return "http: " + carried_;
        case ErrorKind::io: return "io: " + carried_;
        case ErrorKind::parse: return "parse: " + carried_;
        case ErrorKind::ytdlp_unavailable: return "yt-dlp not available";
    }
    return carried_;
}

std::string Error::debug() const {
    const auto with = [this](const char* name) { return fmt::format("{}({})", name, base::debug_quoted(carried_)); };
    switch (kind_) {
        case ErrorKind::bad_url: return with("BadUrl");
        case ErrorKind::unsupported: return "Unsupported";
        case ErrorKind::extractor: return with("Extractor");
        case ErrorKind::http: return with("Http");
        case ErrorKind::io: return with("Io");
        case ErrorKind::parse: return with("Parse");
        case ErrorKind::ytdlp_unavailable: return "YtDlpUnavailable";
    }
    return carried_;
}

base::Error Error::to_error() const {
    switch (kind_) {
        case ErrorKind::bad_url: return {base::ErrorKind::invalid_input, text()};
        case ErrorKind::unsupported: return {base::ErrorKind::not_found, text()};
        case ErrorKind::http:
        case ErrorKind::io: return {cause_ ? cause_->kind : base::ErrorKind::internal, text()};
        case ErrorKind::ytdlp_unavailable: return {base::ErrorKind::unavailable, text()};
        case ErrorKind::extractor:
        case ErrorKind::parse: break;
    }
    return {base::ErrorKind::internal, text()};
}

}  // namespace ovro::stream
