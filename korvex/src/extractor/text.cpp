/*
 * Reads a regular file into memory, up to max_bytes, and decodes it to text; a longer file is cut
 * there without an error.
 */
#include "korvex/extractor/text.hpp"

#include <unistd.h>

#include <cerrno>

#include "base/fs.hpp"
#include "korvex/utils.hpp"

namespace korvex::extractor::plain_text {

base::Result<std::string> extract_plain_text(const std::filesystem::path& path) {
    auto fd = base::open_regular_file(path);
    if (!fd) return base::failed(fd);
    std::string bytes;
    std::size_t filled = 0;
    // Grows as the file is read, so a small file never costs the whole cap.
    while (filled < max_bytes) {
        // The new size exceeds `filled`, so read() is not asked for zero bytes, whose result of 0
        // would pass for the end of the file.
        bytes.resize(std::min(max_bytes, std::max<std::size_t>(filled * 2, 64u << 10)));
        const ssize_t got = ::read(fd->get(), bytes.data() + filled, bytes.size() - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::unexpected(base::errno_error("read", path.string(), errno));
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    bytes.resize(filled);
    return utils::decode_text(bytes);
}

}  // namespace korvex::extractor::plain_text
