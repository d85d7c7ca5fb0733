#pragma once
// content_engine_parse: a page address turned into its playable media, the
// best playable format's own address and a signed "stream://hls/" address
// through which a webview plays it with the format's referer. The stream
// service is started on first use, once per process; a failed start is
// tried again by the next call.

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "ovro/stream/service.hpp"
#include "ovro/stream/types.hpp"
#include "velk_terminal/core/router.hpp"
#include "velk_terminal/stream/hls.hpp"

namespace velk_terminal::commands::content_engine {

inline constexpr std::size_t queue_capacity = 256;
inline constexpr std::size_t cache_capacity = 256;
inline constexpr std::chrono::seconds cache_ttl{300};

// The proxy address of a format, with its "Referer" (or else "referer")
// header as the referer.
std::string build_proxy_url(const ovro::stream::MediaFormat& format, const stream::hls::Proxy& proxy);

// {"info", "direct_url", "recommended_proxy_url"}, nulls for no playable format.
nlohmann::ordered_json parse_result(const ovro::stream::VideoInfo& info, const stream::hls::Proxy& proxy);

// The process's one service, started by `start` when first asked; callers
// arriving meanwhile wait for that start.
class SharedService {
public:
    using Start = std::function<base::Result<ovro::stream::StreamService>()>;
    explicit SharedService(Start start) : start_(std::move(start)) {}
    base::Result<ovro::stream::StreamService> get();

private:
    Start start_;
    std::mutex mutex_;
    std::optional<ovro::stream::StreamService> started_;
};

// The real service with the settings above.
SharedService::Start start_stream_service();

base::Result<void> register_content_engine_commands(router::Router& router, SharedService& service,
                                                    const stream::hls::Proxy& proxy);

}  // namespace velk_terminal::commands::content_engine
