#pragma once
// Saved web pages: the text of a page, or of a PDF at a web address, kept in
// the data folder's "web_content" folder with one row per address in
// velk.db's web_content table; saving an address again replaces its text.
// The PDF is fetched over https (plain http to loopback only), at most
// max_pdf_bytes, with stall and time limits, into a 0600 file made new in a
// private folder, and read by a korvex-reader process, as the page's HTML is:
// the application parses neither itself. Addresses are logged by host.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "velk_terminal/core/router.hpp"

namespace velk_terminal::commands::web_content {

inline constexpr std::uint64_t max_pdf_bytes = std::uint64_t{100} << 20;
inline constexpr std::size_t max_file_name_bytes = 255;

bool looks_like_pdf_url(std::string_view url);
// "PDF", "Documentation", "Blog", "News", "Social" or "Article".
std::string classify_content_type(std::string_view url);
// The host, or "unknown".
std::string extract_domain(std::string_view url);
// "<id>_<host>_<path>.txt", characters other than letters, digits and "-"
// as "_", the path part at most 50 characters, and the whole at most
// max_file_name_bytes (the host part is cut when it must be).
std::string url_to_filename(std::string_view url, std::int64_t id);

// Reads one file with a korvex-reader reader ("pdf", "html_text").
using Reader = std::function<base::Result<std::string>(const std::filesystem::path& file, std::string_view reader)>;

// Readers from one pool of korvex-reader processes, started at the first ask.
Reader reader_processes(std::filesystem::path program);

struct Services {
    std::function<base::Result<base::sqlite::Connection>()> open_app_db;
    std::filesystem::path content_dir;  // the data folder's "web_content"
    Reader read;
};

// The saved row's id.
base::Result<std::int64_t> save_web_content(const Services& services, std::string_view url, std::string_view title,
                                            std::string_view html);

// test_save_web_content and get_web_content_count.
base::Result<void> register_web_content_commands(router::Router& router, Services services);

}  // namespace velk_terminal::commands::web_content
