#pragma once
// Files that travel through chats. Sending: a file of this computer is read
// once (one descriptor for the checks and the read), a picture gets its
// size and a small JPEG preview made in a reader process (this process never
// decodes a person's file), and the bytes go to the service's object storage
// before the message that points at them. Saving: a received picture or file
// is streamed into a temporary of its folder while it is checked against the
// size and SHA-256 its message states, then linked into place under a
// cleaned name not yet taken, so no file is ever replaced and none is left
// half written. Errors are the texts the person sees.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvex/extractor/reader_pool.hpp"
#include "morva/client/client.hpp"
#include "morva/client/media.hpp"
#include "velk_terminal/velk_chat/chats/messages.hpp"

namespace velk_terminal::velk_chat::chats::files {

// The largest file sent: 100 MB of 1,048,576 bytes, the most a message may point at.
inline constexpr std::uint64_t max_bytes = morva::client::media::max_bytes;
inline constexpr std::size_t longest_name_bytes = 200;
// A longer tail after the last dot is not kept as an extension when a name is cut.
inline constexpr std::size_t longest_kept_extension = 16;

struct FileToSend {
    std::string name;  // the path's last component, unchanged
    std::string mime;  // mime_of the path
    std::string bytes;
    // Their SHA-256, taken while they were read; empty when it was not (the
    // upload hashes them then).
    std::vector<std::uint8_t> sha256;
    bool operator==(const FileToSend&) const = default;
};

struct PictureInfo {
    std::vector<std::uint8_t> thumbnail;  // a JPEG of at most 12,288 bytes; empty when none fitted
    std::uint32_t width = 0;              // of the whole picture
    std::uint32_t height = 0;
    bool operator==(const PictureInfo&) const = default;
};

// The MIME type of the path's extension (ASCII case folded); a hidden
// file's leading dot is no extension. Reads nothing from disk.
std::string_view mime_of(const std::filesystem::path& path);

// The file at `path`, following links: refused when it has no name, is not a
// regular file (a FIFO, socket or device is refused without blocking) or is
// larger than max_bytes.
std::expected<FileToSend, std::string> read(const std::filesystem::path& path);
// The same checks over a file the caller opened (`path` names it), read from
// that descriptor: what was checked is what is read.
std::expected<FileToSend, std::string> read_opened(int fd, const std::filesystem::path& path);

// Size and preview of a picture, made by a reader of the pool from a private
// copy of `bytes`; none when the bytes are no picture it decodes (corrupt,
// over the pixel cap, no pixels) or the reader fails on them.
std::optional<PictureInfo> pictured(korvex::extractor::reader_pool::ReaderPool& readers, std::string_view bytes);

// The name a received attachment is saved under: the last part of its own
// name without colons, control and bidi characters, surrounding white space
// and leading dots, cut to 200 bytes; "Velk photo {seq}.{ext}" or
// "Velk file {seq}.{ext}" when nothing is left.
std::string local_name(const morva::client::media::Attachment& attachment, std::uint64_t seq);

// `folder` / `name` when nothing is there (not even a dangling link), else
// the first free of "stem (2).suffix", "stem (3).suffix", ...
std::filesystem::path free_path(const std::filesystem::path& folder, std::string_view name);

// Fills a temporary a file is written through; the text says why it could not.
using Fill = std::function<std::expected<void, std::string>(int fd)>;

// Writes what `fill` puts into the temporary into `folder` (which must
// exist) under free_path of `name`: into an exclusively created temporary
// there, synced, then linked to the free name; a name taken meanwhile moves
// on to the next free one. The file is 0644 before the umask; the temporary
// is gone on every path, and those a killed run left in the folder go before
// it is made. `choosing` sees each name before the link is tried, for tests
// that take it first.
std::expected<std::filesystem::path, std::string> write_free(
    const std::filesystem::path& folder, std::string_view name, const Fill& fill,
    const std::function<void(const std::filesystem::path&)>& choosing = {});
// The same for bytes at hand.
std::expected<std::filesystem::path, std::string> write_free(
    const std::filesystem::path& folder, std::string_view name, std::string_view bytes,
    const std::function<void(const std::filesystem::path&)>& choosing = {});

// Fetches message `seq` of the chat and streams its picture or file, hashed
// on the way, into a temporary of write_free in `folder` (made when
// missing); it is linked to its name only once its size and SHA-256 are the
// message's, and nothing of it stays otherwise (nor the folder, when this
// made it). At most a transfer's buffer is held, whatever the size. Answers
// the written file's path.
std::expected<std::filesystem::path, std::string> save(const morva::client::Client& client, std::string_view chat_id,
                                                       std::uint64_t seq, const std::filesystem::path& folder);

// Reads the file, makes a picture's preview, uploads it and sends the
// message that points at it, for the device `to_device` of the devices chat
// or (empty) for the whole chat. Nothing is sent when the upload fails.
std::expected<messages::SentFile, std::string> send(const morva::client::Client& client,
                                                    korvex::extractor::reader_pool::ReaderPool& readers,
                                                    std::string_view chat_id, const std::filesystem::path& path,
                                                    std::string_view to_device);
// The same for a file already read.
std::expected<messages::SentFile, std::string> send(const morva::client::Client& client,
                                                    korvex::extractor::reader_pool::ReaderPool& readers,
                                                    std::string_view chat_id, FileToSend file,
                                                    std::string_view to_device);

}  // namespace velk_terminal::velk_chat::chats::files
