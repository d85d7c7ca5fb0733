#include "ovro/stream/extractors/web.hpp"

#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"

namespace ovro::stream::extractors::web {

namespace {

// A page is a few megabytes at most; a player answer far less.
constexpr std::uint64_t max_reply_bytes = std::uint64_t{16} << 20;

std::string charset_of(std::string_view content_type) {
    const std::string lower = base::ascii_lower(content_type);
    const auto at = lower.find("charset=");
    if (at == std::string::npos) return {};
    std::string_view value = std::string_view(lower).substr(at + 8);
    value = value.substr(0, value.find(';'));
    value = base::trim_ascii(value);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return std::string(value);
}

// The whole exchange's limit is the one that counts: a stall ends it there,
// so the stall limit lies beyond it and never fires first.
std::chrono::seconds stall_limit_past(std::chrono::milliseconds request_limit) {
    return std::chrono::ceil<std::chrono::seconds>(request_limit) + std::chrono::seconds(1);
}

}  // namespace

Result<Reply> exchange(const Reach& reach, const Call& call) {
    const base::http::Request request{.method = call.method,
                                      .url = call.url,
                                      .headers = call.headers,
                                      .body = call.body,
                                      .max_body_bytes = max_reply_bytes,
                                      .stall_limit = stall_limit_past(reach.request_limit),
                                      .time_limit = reach.request_limit,
                                      .connect_limit = reach.connect_limit,
                                      .own_user_agent = false,
                                      .follow_redirects = call.follow_redirects,
                                      .connect_to = reach.connect_to,
                                      .trusted_roots = reach.trusted_roots};
    Reply reply;
    auto response = base::http::fetch(request, [&reply](std::string_view bytes) -> base::Result<void> {
        reply.body += bytes;
        return {};
    });
    if (!response) return std::unexpected(Error::http(std::move(response.error())));
    reply.response = std::move(*response);
    return reply;
}

Result<nlohmann::json> json_of(const Reply& reply) {
    auto json = base::parse_json(reply.body);
    if (!json) {
        return std::unexpected(Error::http(std::move(json.error()).context(
            fmt::format("the answer of {} is not JSON", base::http::host_of(reply.response.final_url)))));
    }
    return std::move(*json);
}

std::string text_of(const Reply& reply) {
    const std::string charset = charset_of(reply.response.header("content-type").value_or(""));
    if (charset.empty() || charset == "utf-8" || charset == "utf8") return base::to_valid_utf8(reply.body);
    UErrorCode status = U_ZERO_ERROR;
    UConverter* converter = ucnv_open(charset.c_str(), &status);
    if (U_FAILURE(status)) return base::to_valid_utf8(reply.body);
    ucnv_close(converter);
    const icu::UnicodeString decoded(reply.body.data(), static_cast<int32_t>(reply.body.size()), charset.c_str());
    std::string out;
    decoded.toUTF8String(out);
    return out;
}

}  // namespace ovro::stream::extractors::web
