#include "velk_terminal/web_tab/pages.hpp"

#include <array>
#include <algorithm>

namespace velk_terminal::web_tab::pages {
namespace {

// Scripts, inline documents, local files, and the shell's own schemes: its
// application pages, its media streams, its command channel and local assets.
constexpr std::array<std::string_view, 8> refused_schemes = {"javascript", "data", "blob", "file",
                                                             "velk",       "stream", "ipc", "asset"};

}  // namespace

Goes goes(const base::Url& url) {
    const auto& scheme = url.scheme();
    if (scheme == "http" || scheme == "https") return Goes::here;
    if (scheme == "about") return url.href() == "about:blank" ? Goes::here : Goes::nowhere;
    if (std::ranges::find(refused_schemes, scheme) != refused_schemes.end()) return Goes::nowhere;
    return Goes::system;
}

std::expected<base::Url, std::string> web_page(std::string_view text) {
    auto parsed = base::Url::parse(text);
    if (!parsed) return std::unexpected(parsed.error().message);
    if (goes(*parsed) != Goes::here) return std::unexpected(std::string(not_a_web_page));
    return std::move(*parsed);
}

}  // namespace velk_terminal::web_tab::pages
