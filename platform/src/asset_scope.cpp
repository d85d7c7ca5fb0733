#include "platform/asset_scope.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <system_error>

#include "base/log.hpp"
#include "base/ascii.hpp"

namespace platform::asset_scope {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view log_target = "platform::asset_scope";

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::uint32_t> number(std::string_view text) {
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

std::string_view content_type(const fs::path& path) {
    const std::string extension = base::ascii_lower(path.extension().string());
    static constexpr std::pair<std::string_view, std::string_view> types[] = {
        {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".png", "image/png"},   {".gif", "image/gif"},
        {".webp", "image/webp"}, {".bmp", "image/bmp"},  {".heic", "image/heic"}, {".heif", "image/heif"},
        {".tif", "image/tiff"},  {".tiff", "image/tiff"}, {".mp3", "audio/mpeg"}, {".m4a", "audio/mp4"},
        {".wav", "audio/wav"},   {".flac", "audio/flac"}, {".ogg", "audio/ogg"},  {".opus", "audio/ogg"},
        {".mp4", "video/mp4"},   {".mov", "video/quicktime"}, {".webm", "video/webm"},
    };
    for (const auto& [name, type] : types) {
        if (extension == name) return type;
    }
    return "application/octet-stream";
}

shell::StreamResponse plain(int status, std::string_view body) {
    return {status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::string(body)};
}

shell::StreamResponse not_found() { return plain(404, "Not Found"); }

// Answers never run as pages of the application's origin, whatever a file holds.
void add_guards(shell::StreamResponse& response) {
    response.headers.emplace_back("X-Content-Type-Options", "nosniff");
    response.headers.emplace_back("Content-Security-Policy", "default-src 'none'; sandbox");
    response.headers.emplace_back("Cache-Control", "no-store");
}

struct Range {
    std::uintmax_t first = 0;
    std::uintmax_t last = 0;  // inclusive
};

// "bytes=a-b", "bytes=a-", "bytes=-n" of a file of `size` bytes; none when
// unsatisfiable or not of these forms (several ranges included).
std::optional<Range> parse_range(std::string_view text, std::uintmax_t size) {
    if (!text.starts_with("bytes=") || size == 0) return std::nullopt;
    text.remove_prefix(6);
    const auto dash = text.find('-');
    if (dash == std::string_view::npos || text.find(',') != std::string_view::npos) return std::nullopt;
    const std::string_view from = text.substr(0, dash);
    const std::string_view to = text.substr(dash + 1);
    const auto whole = [](std::string_view digits) -> std::optional<std::uintmax_t> {
        std::uintmax_t value = 0;
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
        return value;
    };
    if (from.empty()) {
        const auto suffix = whole(to);
        if (!suffix || *suffix == 0) return std::nullopt;
        return Range{size - std::min(*suffix, size), size - 1};
    }
    const auto first = whole(from);
    if (!first || *first >= size) return std::nullopt;
    if (to.empty()) return Range{*first, size - 1};
    const auto last = whole(to);
    if (!last || *last < *first) return std::nullopt;
    return Range{*first, std::min(*last, size - 1)};
}

std::optional<std::string> read_bytes(const fs::path& path, std::uintmax_t first, std::uintmax_t count) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    in.seekg(static_cast<std::streamoff>(first));
    std::string bytes(count, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(count));
    if (static_cast<std::uintmax_t>(in.gcount()) != count) return std::nullopt;
    return bytes;
}

shell::StreamResponse file_answer(const fs::path& path, const shell::StreamRequest& request,
                                  std::uintmax_t max_bytes) {
    std::error_code error;
    const std::uintmax_t size = fs::file_size(path, error);
    if (error) return not_found();
    const auto asked = request.header("Range");
    std::optional<Range> range;
    if (asked) {
        range = parse_range(*asked, size);
        if (!range) {
            shell::StreamResponse refused = plain(416, "Range Not Satisfiable");
            refused.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
            return refused;
        }
    } else if (size > max_bytes) {
        range = Range{0, max_bytes - 1};
    }
    if (range) range->last = std::min(range->last, range->first + max_bytes - 1);
    const std::uintmax_t first = range ? range->first : 0;
    const std::uintmax_t count = range ? range->last - range->first + 1 : size;
    const bool head = request.method == "HEAD";
    std::string body;
    if (!head) {
        auto bytes = read_bytes(path, first, count);
        if (!bytes) return not_found();
        body = std::move(*bytes);
    }
    shell::StreamResponse response{range ? 206 : 200, {{"Content-Type", std::string(content_type(path))}},
                                   std::move(body)};
    response.headers.emplace_back("Accept-Ranges", "bytes");
    response.headers.emplace_back("Content-Length", std::to_string(count));
    if (range)
        response.headers.emplace_back("Content-Range", "bytes " + std::to_string(range->first) + "-" +
                                                           std::to_string(range->last) + "/" + std::to_string(size));
    return response;
}

}  // namespace

std::optional<std::string> percent_decoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = hex_digit(text[i + 1]);
        const int low = hex_digit(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    if (out.find('\0') != std::string::npos) return std::nullopt;
    return out;
}

bool admissible(const fs::path& path) {
    if (!path.is_absolute()) return false;
    std::error_code error;
    const fs::path canonical = fs::canonical(path, error);
    if (error || canonical != path) return false;
    const auto status = fs::symlink_status(path, error);
    return !error && fs::is_regular_file(status);
}

bool Scope::admit(const fs::path& path) {
    if (!admissible(path)) return false;
    std::lock_guard lock(mutex_);
    paths_.insert(path.native());
    return true;
}

bool Scope::admitted(const fs::path& path) const {
    std::lock_guard lock(mutex_);
    return paths_.contains(path.native());
}

std::optional<Asked> parse_address(std::string_view uri) {
    if (!uri.starts_with(address_prefix)) return std::nullopt;
    uri.remove_prefix(address_prefix.size());
    std::optional<std::uint32_t> size;
    if (const auto query = uri.find('?'); query != std::string_view::npos) {
        const std::string_view search = uri.substr(query + 1);
        uri = uri.substr(0, query);
        if (!search.starts_with("size=")) return std::nullopt;
        size = number(search.substr(5));
        if (!size) return std::nullopt;
    }
    if (const auto fragment = uri.find('#'); fragment != std::string_view::npos) uri = uri.substr(0, fragment);
    auto path = percent_decoded(uri);
    if (!path || path->empty()) return std::nullopt;
    // A page's encoder may keep the leading slash unescaped.
    if (path->front() != '/') path->insert(path->begin(), '/');
    return Asked{fs::path(*path), size};
}

std::string address_of(const fs::path& path, std::optional<std::uint32_t> size) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out(address_prefix);
    for (const unsigned char c : path.native()) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    if (size) out += "?size=" + std::to_string(*size);
    return out;
}

shell::StreamResponse served_file(const Scope& scope, const fs::path& path, const shell::StreamRequest& request,
                                  std::uintmax_t max_bytes) {
    shell::StreamResponse response = [&] {
        if (request.method != "GET" && request.method != "HEAD") return plain(405, "Method Not Allowed");
        if (!scope.admitted(path) || !admissible(path)) return not_found();
        return file_answer(path, request, max_bytes);
    }();
    add_guards(response);
    return response;
}

shell::StreamResponse answer(const Scope& scope, const shell::StreamRequest& request, const Thumbnailer& thumbnails) {
    shell::StreamResponse response = [&] {
        if (request.method != "GET" && request.method != "HEAD") return plain(405, "Method Not Allowed");
        const auto asked = parse_address(request.uri);
        // Checked again at every request: an admitted file may have been
        // swapped for a link or a folder since.
        if (!asked || !scope.admitted(asked->path) || !admissible(asked->path)) return not_found();
        if (!asked->size) return file_answer(asked->path, request, max_answer_bytes);
        auto jpeg = thumbnails ? thumbnails(asked->path, *asked->size)
                               : base::fail(base::ErrorKind::unavailable, "no thumbnails here");
        if (!jpeg) {
            base::log::debug(log_target, "no thumbnail: {}", jpeg.error().message);
            return not_found();
        }
        const std::size_t length = jpeg->size();
        shell::StreamResponse made{200, {{"Content-Type", "image/jpeg"}}, request.method == "HEAD" ? "" : std::move(*jpeg)};
        made.headers.emplace_back("Content-Length", std::to_string(length));
        return made;
    }();
    add_guards(response);
    return response;
}

}  // namespace platform::asset_scope
