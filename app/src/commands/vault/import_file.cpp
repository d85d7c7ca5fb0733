/*
 * Loads a CSV password export and can afterwards overwrite and delete that same file.
 * read_import_file opens the path, reads it up to a size cap, checks the encoding, parses the
 * logins and labels the likely source from the header's column names. It also returns the device
 * and inode of the file it read. wipe_and_remove takes that identity back later and refuses to
 * touch a file that does not match it, so the read has to come first.
 */
#include "velk_terminal/commands/vault/import_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <set>

#include <fmt/core.h>

#include "base/fs.hpp"
#include "base/utf8.hpp"
#include "drusk/crypto.hpp"
#include "drusk/import.hpp"
#include "velk_text/chars.hpp"

namespace velk_terminal::commands::vault {
namespace {

constexpr std::string_view bom = "\xEF\xBB\xBF";

std::string system_text(int err) { return std::strerror(err); }

// Without a newline the whole text is the header. A carriage return is dropped only when a newline
// followed it, so "a,b\r\n" gives "a,b".
std::string header_line_of(std::string_view text) {
    std::string_view line = text.substr(0, text.find('\n'));
    if (line.size() < text.size() && line.ends_with('\r')) line.remove_suffix(1);
    return std::string(line);
}

// Spaces outside the quotes go first, then the quotes at both ends: ` "url" ` becomes url. A field
// of nothing but quotes gives an empty name.
std::string field_name(std::string_view field) {
    std::string name = velk_text::trim_space(field);
    const auto first = name.find_first_not_of('"');
    if (first == std::string::npos) return {};
    return name.substr(first, name.find_last_not_of('"') - first + 1);
}

// Returns a set, so column order and repeated columns do not affect the matching in
// import_source_of.
std::set<std::string> field_names(std::string_view line) {
    while (line.starts_with(bom)) line.remove_prefix(bom.size());
    std::string lowered(line);
    // Lowers ASCII letters only, which leaves the bytes of multi-byte UTF-8 characters alone and
    // does not depend on the locale.
    std::ranges::transform(lowered, lowered.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    std::set<std::string> names;
    std::string_view rest = lowered;
    while (true) {
        const std::size_t comma = rest.find(',');
        // On the last field comma is npos, so substr takes all that remains; the loop must end
        // after this insert, not before it.
        names.insert(field_name(rest.substr(0, comma)));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return names;
}

// Wipes the text when it goes out of scope, so early returns need no cleanup of their own.
struct WipedText {
    std::string text;
    ~WipedText() { drusk::crypto::keys::wipe({reinterpret_cast<std::uint8_t*>(text.data()), text.size()}); }
};

// Reads to end of file and reports failures as errno values. The cap is tested before appending:
// exactly cap bytes pass, one more gives EFBIG.
std::expected<std::string, int> read_all(int fd, std::size_t cap) {
    std::string out;
    std::array<char, wipe_chunk_bytes> buffer{};
    while (true) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::unexpected(errno);
        if (got == 0) break;
        if (out.size() + static_cast<std::size_t>(got) > cap) return std::unexpected(EFBIG);
        out.append(buffer.data(), static_cast<std::size_t>(got));
    }
    drusk::crypto::keys::wipe({reinterpret_cast<std::uint8_t*>(buffer.data()), buffer.size()});
    return out;
}

// Writes from the descriptor's current offset, which is the start for a freshly opened file. The
// count advances by what write accepted, so short writes are continued, and a length of 0 writes
// nothing.
std::expected<void, int> write_zeros(int fd, off_t length) {
    static const std::array<char, wipe_chunk_bytes> zeros{};
    off_t written = 0;
    while (written < length) {
        const auto chunk = static_cast<std::size_t>(std::min<off_t>(length - written, zeros.size()));
        const ssize_t put = ::write(fd, zeros.data(), chunk);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return std::unexpected(errno);
        written += put;
    }
    return {};
}

}  // namespace

// The tests run in order and the first match wins; extra columns do no harm.
// "Name,URL,Username,Password" fails the first two and matches the third.
std::string import_source_of(std::string_view header_line) {
    const std::set<std::string> names = field_names(header_line);
    const auto has_all = [&](std::initializer_list<std::string_view> wanted) {
        return std::ranges::all_of(wanted, [&](std::string_view word) { return names.contains(std::string(word)); });
    };
    if (has_all({"login_username", "login_password"})) return "Bitwarden";
    if (has_all({"otpauth", "title"})) return "1Password or Safari";
    if (has_all({"username", "password", "url", "name"})) return "Chrome, Edge or Brave";
    return "a CSV";
}

std::expected<ImportFile, std::string> read_import_file(std::string_view path) {
    const auto refused = [&](const std::string& reason) { return fmt::format("read {}: {}", path, reason); };
    // O_NOFOLLOW refuses a symbolic link as the last path component. O_NONBLOCK keeps the open
    // from hanging on a FIFO with no writer, so the regular-file test below gets to reject it.
    const base::UniqueFd fd(::open(std::string(path).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return std::unexpected(refused(system_text(errno)));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return std::unexpected(refused(system_text(errno)));
    if (!S_ISREG(info.st_mode)) return std::unexpected(refused("not a regular file"));
    auto contents = read_all(fd.get(), max_import_bytes);
    if (!contents) return std::unexpected(refused(system_text(contents.error())));
    // Takes over the contents before the checks below, so a bad encoding or a parse error still
    // wipes them.
    const WipedText text{std::move(*contents)};
    if (!base::is_valid_utf8(text.text)) return std::unexpected(refused("stream did not contain valid UTF-8"));
    auto logins = drusk::import::parse_csv(text.text);
    if (!logins) return std::unexpected(logins.error().text());
    return ImportFile{import_source_of(header_line_of(text.text)), std::move(*logins),
                      FileIdentity{info.st_dev, info.st_ino}};
}

std::expected<void, std::string> wipe_and_remove(std::string_view path, FileIdentity identity) {
    const std::string name(path);
    // Neither O_CREAT nor O_TRUNC is set: a missing file is an error, and the old length stays
    // available for the overwrite.
    base::UniqueFd fd(::open(name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return std::unexpected(system_text(errno));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return std::unexpected(system_text(errno));
    // Must come before any write. Device and inode together identify a file, so another file now
    // at the same path is left untouched.
    if (!S_ISREG(info.st_mode) || info.st_dev != identity.device || info.st_ino != identity.inode)
        return std::unexpected("the file was replaced after it was read");
    if (auto zeroed = write_zeros(fd.get(), info.st_size); !zeroed) return std::unexpected(system_text(zeroed.error()));
    // Asks the kernel to flush the zeros before the name is removed. If this or an earlier step
    // fails, the file stays in place.
    if (::fsync(fd.get()) != 0) return std::unexpected(system_text(errno));
    fd.reset();
    if (::unlink(name.c_str()) != 0) return std::unexpected(system_text(errno));
    return {};
}

}  // namespace velk_terminal::commands::vault
