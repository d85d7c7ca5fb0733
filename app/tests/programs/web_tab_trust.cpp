// What velk-terminal-tabs-test's web tabs trust: the proxy and certificate
// the browser test names in VELK_TEST_WEB_PROXY, VELK_TEST_WEB_CERTIFICATE (a
// PEM file) and VELK_TEST_WEB_HOSTS (comma-separated). The application itself
// never reads these.

#include <cstdlib>

#include "base/fs.hpp"
#include "velk_terminal/web_tab/manager.hpp"

namespace velk_terminal::web_tab::manager {

std::optional<platform::shell::GtkShell::TabTrust> trust_for_tests() {
    const char* proxy = std::getenv("VELK_TEST_WEB_PROXY");
    const char* certificate = std::getenv("VELK_TEST_WEB_CERTIFICATE");
    const char* hosts = std::getenv("VELK_TEST_WEB_HOSTS");
    if (!proxy || !certificate || !hosts) return std::nullopt;
    auto pem = base::read_file(certificate, 1 << 16);
    if (!pem) return std::nullopt;
    platform::shell::GtkShell::TabTrust trust{.proxy = proxy, .certificate = std::move(*pem), .hosts = {}};
    for (std::string_view rest = hosts; !rest.empty();) {
        const auto comma = rest.find(',');
        trust.hosts.emplace_back(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    return trust;
}

}  // namespace velk_terminal::web_tab::manager
