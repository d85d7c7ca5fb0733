#pragma once
// The fetcher the copies use: base's HTTP client with the work access token
// as a bearer credential. The token goes only to the API base's origin
// (https, or plain http to this machine): an address elsewhere, a next link
// included, is refused before anything is sent, and a redirect elsewhere
// (a pre-signed download host) is followed without it. Each call has a
// 60 s limit (a download ten minutes, stalling 30 s at most) and no retry; a
// status outside 200-299 is the status alone ("404 Not Found").

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/http.hpp"
#include "base/url.hpp"
#include "korvex/connectors/mirror.hpp"

namespace korvex::connectors {

// Where calls connect and what they trust; tests route names to loopback.
struct Reach {
    std::vector<std::string> connect_to{};
    std::optional<std::filesystem::path> trusted_roots{};
};

class Bearer final : public Fetch {
public:
    // The API base must be https, or http to loopback.
    static std::expected<Bearer, std::string> for_api(std::string_view api_base, std::string token, Reach reach = {});

    Fetched get(std::string_view url, std::uint64_t cap) override;
    Fetched post(std::string_view url, std::string_view json) override;
    std::expected<void, std::string> download(std::string_view url, const std::filesystem::path& file,
                                              std::uint64_t cap) override;

private:
    Bearer(base::Url origin, std::string token, Reach reach)
        : origin_(std::move(origin)), token_(std::move(token)), reach_(std::move(reach)) {}

    // Refuses an address off the origin; else the request with the token.
    std::expected<base::http::Request, std::string> request_for(std::string_view url) const;

    base::Url origin_;
    std::string token_;  // never logged
    Reach reach_;
};

}  // namespace korvex::connectors
