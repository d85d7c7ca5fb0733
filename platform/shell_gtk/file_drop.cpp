/*
 * Turns the text/uri-list data of a drag into local file paths fit for a page. GLib splits the
 * list, then each entry must decode to a file name, belong to this machine and be valid UTF-8 to
 * be kept.
 */
#include "platform/file_drop.hpp"

#include <glib.h>

#include <memory>

#include "base/log.hpp"
#include "base/utf8.hpp"

namespace platform::shell {
namespace {

constexpr std::string_view log_target = "platform::file_drop";

bool is_this_machine(const char* host) {
    return host == nullptr || *host == '\0' || g_ascii_strcasecmp(host, "localhost") == 0 ||
           g_ascii_strcasecmp(host, g_get_host_name()) == 0;
}

}  // namespace

std::vector<std::string> dropped_paths(std::string_view uri_list) {
    // Copied so that the list ends where the view does, whatever bytes it holds.
    const std::string text(uri_list);
    const std::unique_ptr<char*, decltype(&g_strfreev)> uris(g_uri_list_extract_uris(text.c_str()), g_strfreev);
    std::vector<std::string> paths;
    std::size_t skipped = 0;
    for (char** uri = uris.get(); uri && *uri; ++uri) {
        char* host = nullptr;
        char* name = g_filename_from_uri(*uri, &host, nullptr);
        // A web link gives no name and is passed over silently, while a file: entry that fails is
        // counted for one warning.
        const bool usable = name != nullptr && is_this_machine(host) && base::is_valid_utf8(name);
        if (usable) paths.emplace_back(name);
        else if (g_strcmp0(g_uri_peek_scheme(*uri), "file") == 0) ++skipped;
        g_free(name);
        g_free(host);
    }
    if (skipped > 0) base::log::warn(log_target, "{} dropped file(s) could not be named to the page", skipped);
    return paths;
}

}  // namespace platform::shell
