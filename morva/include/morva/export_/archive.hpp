#pragma once
// The chat export's folder: every chat three ways (JSON lines in the
// protocol's canonical JSON, a Markdown transcript, an HTML page) plus a small
// meta record, the pictures and files once each under their SHA-256, a top
// page, a manifest and the protocol's schema files. `zip_dir` (zip.hpp) packs
// the folder afterwards.
//
// Order of use: `create`; per chat any number of `put` (its media), `begin`,
// `add` for each message oldest first, `end`; then `finish`. One task at a
// time uses an Archive; it may be moved to another thread between calls.
//
// Every value that reaches a page goes through `texts::html`, and every one
// that reaches a transcript through the Markdown escapes; media names are a
// hex digest and a vetted ending, so nothing in the folder runs when opened.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "morva/v0/entry.morva.hpp"

namespace morva::export_::archive {

// Embedded in every page's <style>.
extern const std::string_view style_sheet;

// The whole export, fixed at creation.
struct About {
    std::string me;               // the signed-in account id
    std::string name;             // its display name; may be empty
    std::int64_t made_at_ms = 0;  // when the export began
    std::int32_t utc_offset_minutes = 0;
    bool all = true;  // the whole account rather than one chat
};

// One chat, handed to `begin`.
struct Chat {
    std::string chat_id;
    std::string title;
    std::map<std::string, std::string> names;  // account id -> display name
    bool is_group = false;
};

// A picture or file a message carries.
struct Wanted {
    std::string media_id;
    std::vector<std::uint8_t> sha256;
    std::string mime;
    std::string name;  // empty for a picture; a file's name as velk_text::visible_name shows it, trimmed
    std::uint64_t bytes = 0;

    // For a picture or file body; none for every other message.
    static std::optional<Wanted> of(const proto::v0::Entry& entry);
    // "media/{hex of sha256}.{ending}".
    std::string path() const;

    friend bool operator==(const Wanted&, const Wanted&) = default;
};

struct Counts {
    std::uint64_t chats = 0;
    std::uint64_t messages = 0;
    std::uint64_t media = 0;
    std::uint64_t media_missing = 0;

    friend bool operator==(const Counts&, const Counts&) = default;
};

// The chat id with everything but ASCII letters, digits and "-" removed;
// "chat" when nothing is left.
std::string safe(std::string_view chat_id);

// "Exported from Velk for {name} on {day} at {time} ({offset}). Times are {offset}."
std::string sub(const About& about);

class Archive {
public:
    // Reads the embedded schema and makes `root`, "chats" and "media".
    // Errors: "the schema: …", "the schema has no Entry", the file system's.
    static base::Result<Archive> create(std::filesystem::path root, About about);

    Archive(Archive&&) noexcept;
    Archive& operator=(Archive&&) noexcept;
    ~Archive();

    // Ends the open chat, then opens this one. A chat whose folder another
    // chat of this archive took gets the first free "-2", "-3", …
    base::Result<void> begin(Chat chat);
    // One message as its protocol encoding. Errors: "a stored message could
    // not be read: …", "a message added before its chat was begun", "a stored
    // message does not fit the schema".
    base::Result<void> add(std::span<const std::uint8_t> entry_bytes);
    // Closes the open chat, if any, and writes its meta.json.
    base::Result<void> end();
    // Hands a medium's bytes on, a piece at a time; a failure ends the filling.
    using Take = std::function<base::Result<void>(std::string_view piece)>;
    // Stores what `fill` hands `take` under the medium's path when its size
    // and SHA-256 (32 bytes) are the message's and `fill` answers true (false:
    // it did not get the whole medium): placed or not. Only this archive's
    // I/O and `fill`'s own failure fail. Never more than a piece is held.
    base::Result<bool> put(const Wanted& wanted, const std::function<base::Result<bool>(const Take& take)>& fill);
    // The same for bytes at hand.
    base::Result<bool> put(const Wanted& wanted, std::string_view bytes);
    // Ends the open chat and writes the top page, the manifest and schema/.
    base::Result<Counts> finish();

    struct State;

private:
    explicit Archive(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace morva::export_::archive
