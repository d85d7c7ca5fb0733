#include "velk_terminal/web_tab/read.hpp"

#include <fmt/core.h>

#include "base/url.hpp"

namespace velk_terminal::web_tab::read {
namespace {

bool on_video_site(std::string_view host) {
    return host == video_site || (host.size() > video_site.size() && host.ends_with(video_site) &&
                                  host[host.size() - video_site.size() - 1] == '.');
}

// The query's pairs without those named `t`, "&"-joined.
std::string without_t(std::string_view query) {
    std::string kept;
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.substr(0, pair.find('=')) == "t") continue;
        if (!kept.empty()) kept += '&';
        kept += pair;
    }
    return kept;
}

}  // namespace

std::string open_at(std::string_view address, std::string_view kind, std::int64_t position_s) {
    const auto url = base::Url::parse(address);
    if (!url || kind != "video" || position_s < 5 || !on_video_site(url->hostname())) return std::string(address);
    // Rebuilt from the parsed form, so the query and fragment split where the parser split them.
    const std::string href = url->href();
    const std::string hash = url->hash();
    const std::string search = url->search();
    const std::string before = href.substr(0, href.size() - hash.size() - search.size());
    std::string query = without_t(search.empty() ? std::string_view() : std::string_view(search).substr(1));
    if (!query.empty()) query += '&';
    return fmt::format("{}?{}t={}s{}", before, query, position_s, hash);
}

}  // namespace velk_terminal::web_tab::read
