/*
 * Reads local files to send into a chat, and saves received attachments into a folder under names
 * not yet in use. For sending, the file is checked and read whole, hashed alongside the reads
 * where possible, given a preview if it is a picture, then uploaded and posted. For saving, the
 * message is looked up, a local name is made from the sender's, and the download streams into a
 * temporary that is linked to its final name once complete. Failures come back as text for
 * display, so each step returns early with its own message.
 */
#include "velk_terminal/velk_chat/chats/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "base/ascii.hpp"
#include "base/fs.hpp"
#include "base/live_mark.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "morva/client/answer.hpp"
#include "morva/proto/media.hpp"
#include "velk_text/chars.hpp"
#include "velk_text/names.hpp"

namespace velk_terminal::velk_chat::chats::files {

namespace fs = std::filesystem;
namespace v0 = morva::proto::v0;
namespace media = morva::client::media;

namespace {

constexpr std::string_view octet_stream = "application/octet-stream";

// Serves both tables: mime_table is searched by extension and extension_table by type. The views
// point at string literals, so they stay valid for the whole run.
struct Typed {
    std::string_view extension;
    std::string_view mime;
};
// Extensions must be in lower case here, because mime_of() lowers the name's extension before it
// searches.
constexpr Typed mime_table[] = {
    {"md", "text/markdown"},      {"txt", "text/plain"},      {"log", "text/plain"},      {"csv", "text/csv"},
    {"json", "application/json"}, {"pdf", "application/pdf"}, {"zip", "application/zip"}, {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},       {"png", "image/png"},       {"gif", "image/gif"},       {"webp", "image/webp"},
    {"heic", "image/heic"},       {"mp3", "audio/mpeg"},      {"mp4", "video/mp4"},
};

// The reverse lookup, with one extension for each type, so image/jpeg gives "jpg" and not "jpeg".
constexpr Typed extension_table[] = {
    {"jpg", "image/jpeg"}, {"png", "image/png"}, {"gif", "image/gif"}, {"webp", "image/webp"}, {"heic", "image/heic"},
};

// One answer for an entry that is absent, one that was deleted and one that carries no attachment.
constexpr std::string_view no_attachment = "That message has no picture or file to save.";
// 8 MiB: save() starts writing back to disk each time at least this much has gathered.
constexpr std::uint64_t writeback_bytes = 8 << 20;

std::string system_text(int error) { return std::error_code(error, std::system_category()).message(); }

std::string with_system_error(std::string_view what, int error) {
    return std::string(what) + ": " + system_text(error);
}

// The last component of the path as written; none for a root or one that
// ends in "." or "..".
std::optional<std::string> last_component(const std::string& path) {
    // Slashes at the end are skipped: for "/a/b//" the last other character is the b, the search
    // back from it finds the slash before it, and the name is "b". An empty path or "/" has no
    // such character and gives none.
    const auto end = path.find_last_not_of('/');
    if (end == std::string::npos) return std::nullopt;
    const auto slash = path.rfind('/', end);
    std::string name =
        path.substr(slash == std::string::npos ? 0 : slash + 1, end - (slash == std::string::npos ? 0 : slash + 1) + 1);
    if (name == "." || name == "..") return std::nullopt;
    return name;
}

// Received names must not look other than they are (U+202E turns
// "invoice\u202Efdp.exe" into "invoiceexe.pdf" on screen), nor hold what a
// path or a terminal reads as more than a letter.
bool dropped(char32_t c) { return c == U':' || velk_text::is_hidden_mark(c); }

// A leading dot would make the saved file hidden. A name of dots alone becomes empty, and
// local_name() then makes up a name.
std::u32string_view without_leading_dots(std::u32string_view chars) {
    while (!chars.empty() && chars.front() == U'.') chars.remove_prefix(1);
    return chars;
}

// Matches the type exactly. A type outside the picture table gets "bin", even one that mime_table
// knows.
std::string_view extension_for(std::string_view mime) {
    const auto* found = std::ranges::find(extension_table, mime, &Typed::mime);
    return found == std::end(extension_table) ? "bin" : found->extension;
}

// At most longest_name_bytes, whole characters, keeping a short extension.
std::string cut(const std::string& name) {
    std::string kept;
    // A dot at the very start is not an extension, and one followed by too many bytes is taken as
    // part of the stem. Otherwise the dot and what follows are set aside and only the stem is
    // shortened.
    std::string_view stem = name;
    if (const auto dot = name.rfind('.');
        dot != std::string::npos && dot > 0 && name.size() - dot - 1 <= longest_kept_extension) {
        kept = name.substr(dot);
        stem = std::string_view(name).substr(0, dot);
    }
    std::string taken;
    // next_char() moves past one whole character, so the cut never falls inside a multi-byte one.
    // The bytes of the kept extension are counted from the start, and the first character that no
    // longer fits ends the stem.
    for (std::size_t at = 0; at < stem.size();) {
        const std::size_t start = at;
        velk_text::next_char(stem, at);
        if (taken.size() + (at - start) + kept.size() > longest_name_bytes) break;
        taken.append(stem.substr(start, at - start));
    }
    return taken + kept;
}

// lstat() does not follow links, so a symbolic link to nothing still counts as taken. A path that
// cannot be examined counts as free, which link() in write_free() then puts to the test.
bool taken(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// Hashes a buffer on a thread of its own while it is being read into, so
// that the upload's SHA-256 takes no time of its own after the read.
class HashedBehind {
public:
    explicit HashedBehind(const char* data) : data_(data), worker_([this] { work(); }) {}
    HashedBehind(const HashedBehind&) = delete;
    HashedBehind& operator=(const HashedBehind&) = delete;
    // Joins the worker when finish() was not called, since destroying a std::thread that is still
    // joinable ends the program.
    ~HashedBehind() { (void)finish(); }

    // The buffer holds its bytes up to `end`.
    void reached(std::size_t end) {
        {
            // The bytes below end must be written before this call. The lock then makes them
            // visible to the worker, which reads the buffer without holding it. Ends must not go
            // backwards.
            const std::lock_guard held(lock_);
            end_ = end;
        }
        changed_.notify_one();
    }

    // The digest of the bytes up to the last end reached; empty when the hash failed.
    std::vector<std::uint8_t> finish() {
        // Only the first call stops the worker and takes the digest; later calls, the destructor's
        // among them, return the stored one.
        if (worker_.joinable()) {
            {
                const std::lock_guard held(lock_);
                done_ = true;
            }
            changed_.notify_one();
            // The worker uses hash_ without the lock, so the digest may be taken only after it has
            // ended.
            worker_.join();
            digest_ = hash_.digest();
        }
        return digest_;
    }

private:
    void work() {
        std::size_t hashed = 0;
        std::unique_lock held(lock_);
        for (;;) {
            // Wakes for new bytes or for the end. A notice sent while the worker was hashing is
            // not lost, because the condition is tested before it sleeps.
            changed_.wait(held, [&] { return done_ || end_ > hashed; });
            const std::size_t end = end_;
            const bool last = done_;
            // Hashing runs unlocked, so the reading thread can report further bytes without
            // waiting for it.
            held.unlock();
            // A failed update ends the thread early. Later calls of reached() then only move end_,
            // and finish() can still join.
            if (end > hashed && !hash_.update(std::string_view(data_ + hashed, end - hashed))) return;
            hashed = end;
            held.lock();
            // done_ was copied before the hashing, so an end set in between leads to another
            // round. If all was hashed before done_ came, the next round skips the update and
            // leaves here.
            if (last && hashed == end_) return;
        }
    }

    // Borrowed: the buffer must stay at this address until the worker has been joined.
    const char* data_;
    media::Sha256 hash_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::size_t end_ = 0;
    bool done_ = false;
    std::vector<std::uint8_t> digest_;
    // Declared last because members are built in this order: the thread starts at once and uses
    // all those above it.
    std::thread worker_;
};

// Leaves the optional empty when a thread cannot be started. read_all() then returns no hash, and
// send() picks the upload call without one.
void start_hashing(std::optional<HashedBehind>& behind, const char* data) {
    try {
        behind.emplace(data);
    } catch (const std::system_error&) {
        // No thread: the upload hashes the bytes itself.
    }
}

struct ReadBytes {
    std::string bytes;
    std::vector<std::uint8_t> sha256;  // empty when not taken while reading
};

// The first buffer is one byte larger than the hint, so for a 1000-byte file the read that reports
// the end still fits in its 1001 bytes. With a hint of 0 the first buffer is one byte and the next
// 4096, and from there each is twice what was read, up to the limit.
std::expected<ReadBytes, std::string> read_all(int fd, const std::string& name, std::uint64_t hint) {
    // One byte past the limit tells a file that grew past it from one that fits.
    const std::size_t limit = max_bytes + 1;
    // Pieces small enough for the hash to keep close behind the reads.
    constexpr std::size_t piece_bytes = std::size_t{4} << 20;
    ReadBytes whole;
    std::size_t used = 0;
    int failed = 0;
    bool ended = false;
    // Sized from the hint and written by the reads alone, never zeroed first.
    for (std::size_t room = std::min<std::uint64_t>(hint + 1, limit);;
         room = std::min(limit, std::max<std::size_t>(used * 2, 4096))) {
        // True for the first buffer alone, since another round is reached only after a buffer was
        // filled.
        const bool first = used == 0;
        whole.bytes.resize_and_overwrite(room, [&](char* data, std::size_t size) {
            // Only the first buffer is hashed beside the reads: a file that
            // grew past it moves the bytes, and the upload hashes them.
            std::optional<HashedBehind> behind;
            if (first) start_hashing(behind, data);
            while (used < size) {
                const ssize_t got = ::read(fd, data + used, std::min(size - used, piece_bytes));
                if (got < 0) {
                    // A signal interrupted the read before it got anything, so it is simply tried
                    // again.
                    if (errno == EINTR) continue;
                    failed = errno;
                    break;
                }
                // Only a read of 0 proves the end. A full buffer does not, as the file may have
                // grown since its size was taken.
                if (got == 0) {
                    ended = true;
                    break;
                }
                used += static_cast<std::size_t>(got);
                if (behind) behind->reached(used);
            }
            // If the buffer filled before the end was seen, the partial hash is dropped. The
            // helper's destructor then joins the worker before this function returns, so nothing
            // still reads the buffer when the next resize moves it.
            if (behind && ended) whole.sha256 = behind->finish();
            // Becomes the string's length, cutting off the unwritten rest. The next round keeps
            // these bytes and goes on after them.
            return used;
        });
        if (failed != 0) return std::unexpected(with_system_error(name, failed));
        // Reaching the limit means the file is over the allowed size. The reading stops there, and
        // read_opened() turns the extra byte into an error.
        if (ended || used >= limit) break;
    }
    return whole;
}

std::string too_large(const std::string& name) { return name + " is too large: a file is at most 100 MB."; }

// A file with a preview goes as media with its size and thumbnail, and without its name.
// Everything else goes as a named file, including a picture for which no preview could be made.
v0::Body body_for(const media::Uploaded& uploaded, const FileToSend& file, const std::optional<PictureInfo>& picture,
                  std::string_view to_device) {
    v0::Body body;
    if (picture) {
        body.kind.set_media(v0::Media{.media_id = uploaded.media_id,
                                      .mime = uploaded.mime,
                                      .bytes = uploaded.bytes,
                                      .sha256 = uploaded.sha256,
                                      .width = picture->width,
                                      .height = picture->height,
                                      .thumbnail = picture->thumbnail});
    } else {
        body = uploaded.as_file(file.name);
    }
    // Set after the branch, because as_file() replaces the whole body and would undo an earlier
    // value.
    body.to_device = std::string(to_device);
    return body;
}

}  // namespace

// Goes by the name alone and looks at no content. "Notes.MD" gives text/markdown, while "README"
// and ".md" give the general type, since a dot at the start does not begin an extension.
std::string_view mime_of(const fs::path& path) {
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return octet_stream;
    const std::string_view extension = std::string_view(name).substr(dot + 1);
    if (!base::is_valid_utf8(extension)) return octet_stream;
    const auto* found = std::ranges::find(mime_table, base::ascii_lower(extension), &Typed::extension);
    return found == std::end(mime_table) ? octet_stream : found->mime;
}

// Checks the path, opens it and leaves the rest to read_opened(), which repeats the checks on the
// open file.
std::expected<FileToSend, std::string> read(const fs::path& path) {
    const auto name = last_component(path.native());
    if (!name || !base::is_valid_utf8(*name)) return std::unexpected("That is not a file with a name.");
    // A folder, FIFO, socket or device is told apart before it is opened:
    // opening one may block or reach a device.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::unexpected(with_system_error(*name, errno));
    if (!S_ISREG(info.st_mode)) return std::unexpected(*name + " is not a file.");
    // The path may have changed since stat(): O_NONBLOCK keeps the open from hanging on a FIFO put
    // there, and O_NOCTTY keeps a terminal from becoming the controlling one.
    const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) return std::unexpected(with_system_error(*name, errno));
    return read_opened(fd.get(), path);
}

// The descriptor stays the caller's and is read from its current position. The path serves only
// for the name and the type. An empty sha256 in the result means the upload has to take the hash.
std::expected<FileToSend, std::string> read_opened(int fd, const fs::path& path) {
    const auto name = last_component(path.native());
    if (!name || !base::is_valid_utf8(*name)) return std::unexpected("That is not a file with a name.");
    // The checks hold for what is read: the opened file is checked, and read
    // from that one descriptor (the path may have changed meanwhile).
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::unexpected(with_system_error(*name, errno));
    if (!S_ISREG(info.st_mode)) return std::unexpected(*name + " is not a file.");
    // Refuses a large file before any of it is read. The size is tested again after the read,
    // because the file may grow in the meantime.
    if (static_cast<std::uint64_t>(info.st_size) > max_bytes) return std::unexpected(too_large(*name));
    auto whole = read_all(fd, *name, static_cast<std::uint64_t>(info.st_size));
    if (!whole) return std::unexpected(std::move(whole.error()));
    if (whole->bytes.size() > max_bytes) return std::unexpected(too_large(*name));
    return FileToSend{.name = *name,
                      .mime = std::string(mime_of(path)),
                      .bytes = std::move(whole->bytes),
                      .sha256 = std::move(whole->sha256)};
}

// Any failure gives nullopt and not an error, so a picture that cannot be previewed is still sent,
// as a plain file.
std::optional<PictureInfo> pictured(korvex::extractor::reader_pool::ReaderPool& readers, std::string_view bytes) {
    // The reader is handed a private copy, never the person's path: what it
    // sees is exactly what is sent.
    auto folder = base::PrivateTempDir::create();
    if (!folder) return std::nullopt;
    auto copy = folder->create_file("picture");
    if (!copy || !base::write_all(copy->fd.get(), bytes)) return std::nullopt;
    // Closed before the reader is given the path, as the writing is finished by then.
    copy->fd.reset();
    auto made = korvex::extractor::reader_pool::read_preview(readers, copy->path);
    if (!made) return std::nullopt;
    return PictureInfo{.thumbnail = std::vector<std::uint8_t>(made->jpeg.begin(), made->jpeg.end()),
                       .width = made->width,
                       .height = made->height};
}

// Makes one plain file name from what the sender gave. "C:\docs\..a:b.txt" loses its folders, then
// the colon, then the leading dots, and ends as "ab.txt".
std::string local_name(const media::Attachment& attachment, std::uint64_t seq) {
    std::string_view given = attachment.name ? std::string_view(*attachment.name) : std::string_view();
    // Both kinds of slash count as separators, since a name that comes from Windows may hold
    // backslashes.
    if (const auto separator = given.find_last_of("/\\"); separator != std::string_view::npos)
        given.remove_prefix(separator + 1);
    std::u32string chars = velk_text::to_chars(given);
    // Done before the dots are removed, so that a dot behind a dropped character is caught too:
    // ":.a" becomes ".a" and then "a".
    std::erase_if(chars, dropped);
    // Space is trimmed on both sides of the dot removal, because either can hide the other: " . x"
    // becomes ". x", then " x", then "x".
    const auto cleaned = velk_text::trim_space(without_leading_dots(velk_text::trim_space(chars)));
    if (cleaned.empty()) {
        // Nothing usable was left, so the message number makes the name: a nameless image/png at
        // 12 becomes "Velk photo 12.png". An attachment that had a name says "file" instead.
        return std::string(attachment.name ? "Velk file " : "Velk photo ") + std::to_string(seq) + "." +
               std::string(extension_for(attachment.mime));
    }
    const std::string name = velk_text::to_utf8(cleaned);
    // Measured in bytes of UTF-8, not in characters, the same unit cut() counts in.
    return name.size() <= longest_name_bytes ? name : cut(name);
}

// Puts a number before the last extension: "a.txt" becomes "a (2).txt", and "a.tar.gz" becomes
// "a.tar (2).gz". The answer holds only for the moment of the check, so write_free() asks again if
// the name is taken in between.
fs::path free_path(const fs::path& folder, std::string_view name) {
    const fs::path first = folder / name;
    if (!taken(first)) return first;
    const auto dot = name.rfind('.');
    const bool split = dot != std::string_view::npos && dot > 0;
    const std::string stem(split ? name.substr(0, dot) : name);
    const std::string suffix(split ? name.substr(dot) : std::string_view());
    for (std::uint64_t n = 2;; ++n) {
        fs::path next = folder / (stem + " (" + std::to_string(n) + ")" + suffix);
        if (!taken(next)) return next;
    }
}

namespace {

// A temporary of write_free: ".velk-" and 32 lower-case hex digits, ".part".
bool unfinished_name(std::string_view name) {
    constexpr std::string_view prefix = ".velk-", suffix = ".part";
    // The exact length of 6 + 32 + 5 = 43 is tested first, so the part cut out below is always 32
    // characters. The pattern must match the name built in write_free(), or leftovers would not be
    // recognised and other files might be.
    if (name.size() != prefix.size() + 32 + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
        return false;
    const std::string_view id = name.substr(prefix.size(), 32);
    return id.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

// Writes into a temporary and gives it the final name last, so the final name does not appear
// before its content is complete. The path returned may differ from the name asked for, so callers
// must use the result.
std::expected<fs::path, std::string> write_free(const fs::path& folder, std::string_view name, const Fill& fill,
                                                const std::function<void(const fs::path&)>& choosing) {
    // What a run killed while writing here left.
    base::remove_left_behind(folder, unfinished_name);
    fs::path chosen = free_path(folder, name);
    // In the same folder as the target, because a hard link cannot cross file systems.
    const fs::path temporary = folder / (".velk-" + base::uuid_v4_simple() + ".part");
    // Never executable, whatever the sender named it.
    base::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd) return std::unexpected(with_system_error(chosen.native(), errno));
    // Made only after the open succeeded. O_EXCL ensures the file is new, so the guard never
    // covers one that was there before.
    const base::TempFileGuard guard(temporary);
    // So that another write's sweep leaves it be.
    const auto live = base::LiveMark::take(temporary);
    if (auto filled = fill(fd.get()); !filled) return std::unexpected(std::move(filled.error()));
    // The data is forced to disk before the link, so that a crash cannot leave the final name on a
    // partly written file. The close below releases the descriptor first, so that it is not closed
    // a second time.
    if (::fsync(fd.get()) != 0) return std::unexpected(with_system_error(chosen.native(), errno));
    // A full disk may show only when the file is closed.
    if (::close(fd.release()) != 0) return std::unexpected(with_system_error(chosen.native(), errno));
    for (;;) {
        // Called before each attempt, so it may hear of several names; the last one it is given
        // before success is the one returned.
        if (choosing) choosing(chosen);
        // link() never replaces what is there: a name taken since it was
        // chosen fails, and the next free one is tried.
        if (::link(temporary.c_str(), chosen.c_str()) == 0) break;
        // Only a name already taken is worth another try. Any other error would come again with
        // the next name too.
        if (errno != EEXIST) return std::unexpected(with_system_error(chosen.native(), errno));
        chosen = free_path(folder, name);
    }
    // Syncing the folder makes the new name itself last through a crash. The file is already in
    // place, so a failure here is not reported.
    if (const base::UniqueFd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); directory)
        (void)::fsync(directory.get());
    return chosen;
}

// For content already in memory: wraps the bytes in a filler and uses the same path as a stream.
std::expected<fs::path, std::string> write_free(const fs::path& folder, std::string_view name, std::string_view bytes,
                                                const std::function<void(const fs::path&)>& choosing) {
    const auto written = [&](int fd) -> std::expected<void, std::string> {
        if (!base::write_all(fd, bytes)) return std::unexpected(with_system_error((folder / name).native(), errno));
        return {};
    };
    return write_free(folder, name, written, choosing);
}

// Looks up the entry, checks its attachment and picks the name before it touches the disk, so a
// refused save leaves no folder behind.
std::expected<fs::path, std::string> save(const morva::client::Client& client, std::string_view chat_id,
                                          std::uint64_t seq, const fs::path& folder) {
    // Asks for the one entry before seq + 1: for 41 that is the newest entry below 42. The largest
    // seq is passed as it is, since adding 1 would wrap to 0.
    v0::Request::Kind ask;
    ask.set_get_history(v0::GetHistory{.chat_id = std::string(chat_id),
                                       .before_seq = seq == std::numeric_limits<std::uint64_t>::max() ? seq : seq + 1,
                                       .limit = 1});
    auto answer = client.request(std::move(ask));
    if (!answer) return std::unexpected(answer.error().display());
    const auto* history = answer->history();
    if (!history) return std::unexpected(morva::client::unexpected("History", *answer).display());
    // If there is no entry with this number, the history may answer with an earlier one, so the
    // number is compared again.
    const auto entry = std::ranges::find(history->entries, seq, &v0::Entry::seq);
    if (entry == history->entries.end() || entry->redacted) return std::unexpected(std::string(no_attachment));
    const auto attachment = media::Attachment::of(*entry);
    if (!attachment) return std::unexpected(std::string(no_attachment));
    if (auto refused = media::too_large(*attachment)) return std::unexpected(refused->display());
    const std::string name = local_name(*attachment, seq);
    std::error_code failed;
    // Noted before the folder is created, so that a failed save later removes a folder of its own
    // making and not one that was there.
    const bool made_folder = !fs::is_directory(folder, failed);
    fs::create_directories(folder, failed);
    if (failed) return std::unexpected(folder.native() + ": " + failed.message());
    const auto streamed = [&](int fd) -> std::expected<void, std::string> {
        // Keeps the disk's own error. The download also fails when a write does, so this is looked
        // at first below, and the user reads about the disk and not the transfer.
        std::optional<std::string> unwritten;
        // Bytes written so far, and how many of them were already handed on for writeback. With
        // pieces of 3 MiB the third reaches 9 MiB, the range from 0 to 9 is started, and the count
        // begins again from there.
        std::uint64_t written = 0, flushed = 0;
        auto fetched = client.download_into(
            std::string(chat_id), seq, *attachment, [&](std::string_view piece) -> base::Result<void> {
                if (!base::write_all(fd, piece)) {
                    unwritten = with_system_error((folder / name).native(), errno);
                    return base::fail(base::ErrorKind::io, *unwritten);
                }
                written += piece.size();
                // Written back as it comes, so the sync before the link
                // finds little left and the dirty pages stay few.
                if (written - flushed >= writeback_bytes) {
                    (void)::sync_file_range(fd, static_cast<off_t>(flushed), static_cast<off_t>(written - flushed),
                                            SYNC_FILE_RANGE_WRITE);
                    flushed = written;
                }
                return {};
            });
        if (unwritten) return std::unexpected(std::move(*unwritten));
        if (!fetched) return std::unexpected(fetched.error().display());
        return {};
    };
    auto saved = write_free(folder, name, streamed);
    if (!saved && made_folder) fs::remove(folder, failed);  // only when still empty
    return saved;
}

// The read happens here in full before anything is sent, so a bad path fails without a request.
std::expected<messages::SentFile, std::string> send(const morva::client::Client& client,
                                                    korvex::extractor::reader_pool::ReaderPool& readers,
                                                    std::string_view chat_id, const fs::path& path,
                                                    std::string_view to_device) {
    auto file = read(path);
    if (!file) return std::unexpected(std::move(file.error()));
    return send(client, readers, chat_id, std::move(*file), to_device);
}

// Takes the file by value because its bytes and hash are moved into the upload; its name and type
// are still used afterwards.
std::expected<messages::SentFile, std::string> send(const morva::client::Client& client,
                                                    korvex::extractor::reader_pool::ReaderPool& readers,
                                                    std::string_view chat_id, FileToSend file,
                                                    std::string_view to_device) {
    // Must come before the upload, which takes the bytes away.
    const auto picture = morva::proto::media::is_picture(file.mime) ? pictured(readers, file.bytes) : std::nullopt;
    // An empty hash means none was taken during the read, so the upload is called without one.
    auto uploaded = file.sha256.empty() ? client.upload(std::move(file.bytes), file.mime)
                                        : client.upload(std::move(file.bytes), file.mime, std::move(file.sha256));
    if (!uploaded) return std::unexpected(uploaded.error().display());
    // Posts the message that refers to the upload and blocks until the answer is there, since the
    // result needs its number and time.
    auto sent = client.send(std::string(chat_id), body_for(*uploaded, file, picture, to_device)).wait();
    if (!sent) return std::unexpected(sent.error().display());
    // Without a preview the width and height are 0 and the thumbnail is absent. The size is the
    // one the upload reported, as the local bytes are gone by now.
    return messages::SentFile{.name = file.name,
                              .thumbnail = picture ? std::optional(picture->thumbnail) : std::nullopt,
                              .width = picture ? picture->width : 0,
                              .height = picture ? picture->height : 0,
                              .bytes = uploaded->bytes,
                              .seq = sent->seq,
                              .at_ms = sent->created_at_ms};
}

}  // namespace velk_terminal::velk_chat::chats::files
