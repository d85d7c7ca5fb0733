#include "velk_terminal/commands/content_engine.hpp"

#include "base/http.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "velk_text/chars.hpp"

namespace velk_terminal::commands::content_engine {
namespace {

constexpr std::string_view log_target = "velk_terminal::commands::content_engine";

std::optional<std::string> referer_of(const ovro::stream::MediaFormat& format) {
    for (const char* key : {"Referer", "referer"})
        if (const auto found = format.headers.find(key); found != format.headers.end()) return found->second;
    return std::nullopt;
}

}  // namespace

std::string build_proxy_url(const ovro::stream::MediaFormat& format, const stream::hls::Proxy& proxy) {
    return proxy.address_of(format.url, referer_of(format));
}

nlohmann::ordered_json parse_result(const ovro::stream::VideoInfo& info, const stream::hls::Proxy& proxy) {
    const ovro::stream::MediaFormat* best = ovro::stream::pick_best_playable(info);
    return {{"info", ovro::stream::to_json(info)},
            {"direct_url", best ? nlohmann::ordered_json(best->url) : nullptr},
            {"recommended_proxy_url", best ? nlohmann::ordered_json(build_proxy_url(*best, proxy)) : nullptr}};
}

base::Result<ovro::stream::StreamService> SharedService::get() {
    const std::lock_guard lock(mutex_);
    if (started_) return *started_;
    auto started = start_();
    if (!started) {
        base::log::error(log_target, "[content_engine] StreamService start failed: {}", started.error().message);
        return started;
    }
    started_ = *started;
    return started;
}

SharedService::Start start_stream_service() {
    return [] { return ovro::stream::StreamService::start(cache_capacity, queue_capacity, cache_ttl); };
}

base::Result<void> register_content_engine_commands(router::Router& router, SharedService& service,
                                                    const stream::hls::Proxy& proxy) {
    return router.handle("content_engine_parse", [&service, &proxy](const router::Args& args) -> router::Answer {
        router::ArgReader read(args);
        const auto url = read.required<std::string>("url");
        if (read.failed()) return read.error();
        // Addresses are logged by host: their queries may carry tokens.
        base::log::info(log_target, "[content_engine] parse request: {}", base::http::host_of(url));
        // Held to the proxy's rule before any extractor sees it: yt-dlp would
        // fetch a loopback page or a file as readily as a video site. An
        // address that does not parse is refused by the service's own parse.
        if (const auto address = base::Url::parse(velk_text::trim_space(url)); address) {
            if (auto allowed = proxy.may_fetch(*address); !allowed) {
                base::log::warn(log_target, "[content_engine] refused: {}", allowed.error().message);
                return router::answer_error(allowed.error());
            }
        }
        auto running = service.get();
        if (!running) return router::answer_error(running.error());
        auto info = running->extract(url);
        if (!info) {
            base::log::error(log_target, "[content_engine] extract failed: {}", info.error().message);
            return router::answer_error(info.error());
        }
        base::log::debug(log_target, "[content_engine] got {} formats for \"{}\"", info->formats.size(), info->title);
        return parse_result(*info, proxy);
    });
}

}  // namespace velk_terminal::commands::content_engine
