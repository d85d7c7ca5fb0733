#pragma once
// The video sites on loopback: one HTTPS stand-in answering for the sites'
// real host names, with a certificate from a root made for the test. The
// extractors reach it through the client's connect-to mapping, so their
// requests carry the real names; the stand-in records each request whole.

#include <filesystem>
#include <string>
#include <vector>

#include "ovro/stream/extractor.hpp"
#include "velk_testing/https_server.hpp"
#include "velk_testing/support.hpp"

namespace ovro_testing {

inline const std::vector<std::string> site_hosts = {"www.youtube.com", "youtu.be", "api.bilibili.com", "b23.tv"};

// The path of a request target, without its query.
inline std::string path_of(const velk_testing::HttpsRequest& request) {
    return request.target.substr(0, request.target.find('?'));
}

inline std::string query_of(const velk_testing::HttpsRequest& request) {
    const auto mark = request.target.find('?');
    return mark == std::string::npos ? std::string() : request.target.substr(mark + 1);
}

inline velk_testing::HttpsReply json_reply(std::string body, unsigned status = 200) {
    return {.status = status, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
}

class SiteStandins {
public:
    explicit SiteStandins(velk_testing::HttpsServer::Handler handler)
        : roots_(files_.write("roots.pem", authority_.certificate())),
          server_(authority_.issue(site_hosts), std::move(handler)) {}

    // Everything routed here, trusting only the test's root; no yt-dlp.
    ovro::stream::Reach reach() const {
        ovro::stream::Reach reach{.trusted_roots = roots_, .ytdlp_programs = {}};
        for (const auto& host : site_hosts) reach.connect_to.push_back(server_.connect_to(host));
        return reach;
    }
    std::vector<velk_testing::HttpsRequest> requests() const { return server_.requests(); }

private:
    velk_testing::TempFiles files_;
    velk_testing::CertificateAuthority authority_;
    std::filesystem::path roots_;
    velk_testing::HttpsServer server_;
};

}  // namespace ovro_testing
