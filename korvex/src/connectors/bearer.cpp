#include "korvex/connectors/bearer.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "base/fs.hpp"
#include "base/http.hpp"

namespace korvex::connectors {

namespace http = base::http;

namespace {

constexpr std::chrono::seconds call_limit{60};
constexpr std::chrono::minutes download_limit{10};
constexpr std::chrono::seconds stall_limit{30};

std::expected<std::string, std::string> answered(const base::Result<http::Response>& response) {
    if (!response) return std::unexpected(response.error().message);
    if (response->status < 200 || response->status > 299) return std::unexpected(http::status_text(response->status));
    return std::string{};
}

// The whole body of a 2xx answer, or why not.
Fetched body_of(const http::Request& request) {
    std::string body;
    const auto response = http::fetch(request, [&](std::string_view bytes) -> base::Result<void> {
        body += bytes;
        return {};
    });
    if (auto ok = answered(response); !ok) return std::unexpected(ok.error());
    return body;
}

}  // namespace

std::expected<Bearer, std::string> Bearer::for_api(std::string_view api_base, std::string token, Reach reach) {
    if (auto checked = http::check_address(api_base); !checked) return std::unexpected(checked.error().message);
    auto origin = base::Url::parse(api_base);
    if (!origin) return std::unexpected(origin.error().message);
    return Bearer(std::move(*origin), std::move(token), std::move(reach));
}

std::expected<http::Request, std::string> Bearer::request_for(std::string_view url) const {
    const auto parsed = base::Url::parse(url);
    if (!parsed || !parsed->same_origin(origin_))
        return std::unexpected(http::host_of(url) + " is not " + origin_.origin() + "; the work token does not go there");
    return http::Request{.url = std::string(url),
                         .origin_headers = {{"Authorization", "Bearer " + token_}},
                         .stall_limit = stall_limit,
                         .time_limit = call_limit,
                         .follow_redirects = true,
                         .connect_to = reach_.connect_to,
                         .trusted_roots = reach_.trusted_roots};
}

Fetched Bearer::get(std::string_view url, std::uint64_t cap) {
    auto request = request_for(url);
    if (!request) return std::unexpected(request.error());
    request->max_body_bytes = cap;
    return body_of(*request);
}

Fetched Bearer::post(std::string_view url, std::string_view json) {
    auto request = request_for(url);
    if (!request) return std::unexpected(request.error());
    request->method = http::Method::post;
    request->headers.emplace_back("Content-Type", "application/json; charset=utf-8");
    request->body = std::string(json);
    request->max_body_bytes = page_cap;
    return body_of(*request);
}

std::expected<void, std::string> Bearer::download(std::string_view url, const std::filesystem::path& file,
                                                  std::uint64_t cap) {
    auto request = request_for(url);
    if (!request) return std::unexpected(request.error());
    request->max_body_bytes = cap;
    request->time_limit = download_limit;
    const base::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return std::unexpected(std::strerror(errno));
    const auto response = http::fetch_to_fd(*request, fd.get());
    if (auto ok = answered(response); !ok) return std::unexpected(ok.error());
    return {};
}

}  // namespace korvex::connectors
