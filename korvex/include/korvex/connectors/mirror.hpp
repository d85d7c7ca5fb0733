#pragma once
// What the team's cloud-drive copies share: where each provider's copy lies,
// how a cloud name becomes one safe local name, which places of a copy the
// team file says are never read, the manifest that remembers what was
// copied, and one pass's bookkeeping. The providers are reached only through
// Fetch, which holds the access token; nothing here sees it.
//
// Every local path a pass writes or moves to is checked to stay under its
// root, downloads go to a ".part" file under a hard cap and are renamed into
// place, and ids and tokens from the cloud are percent-encoded before they
// go into an address.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace korvex::connectors {

struct Provider {
    std::string_view id;      // "google", "microsoft", "feishu"
    std::string_view folder;  // the copy's folder name
    std::string_view prefix;  // how team-file entries inside the copy begin
};

inline constexpr Provider providers[] = {
    {"google", "Google Drive", "drive:"},
    {"microsoft", "Microsoft 365", "m365:"},
    {"feishu", "Feishu", "feishu:"},
};

// The row of the id; the Google row for an id not in the table.
const Provider& provider_of(std::string_view id);

// base / team folder / the provider's folder.
std::filesystem::path mirror_root(const std::filesystem::path& base, std::string_view team_folder,
                                  std::string_view provider_id);

// The team file's never-read entries that lie inside the copies: for each
// domain and each provider in order, base / domain / folder / the entry's
// relative path.
std::vector<std::filesystem::path> never_read_in_mirrors(const std::vector<std::string>& never_read,
                                                         const std::vector<std::string>& domains,
                                                         const std::filesystem::path& base);

// One path component: "/", ":", "\" and control characters become "_",
// white space is trimmed and leading dots dropped; "untitled" when nothing
// remains. Never holds a separator, never "." or "..".
std::string safe_name(std::string_view name);

// "%41" and the like as bytes; a "%" without two hex digits stays; invalid
// UTF-8 in the result becomes U+FFFD.
std::string percent_decoded(std::string_view text);
// Every byte but ASCII letters, digits and "-._~" as "%XX": one path segment
// or query value.
std::string percent_encoded(std::string_view text);

enum class Segments { as_written, percent_encoded };
// A slash-separated cloud path as safe components; empty segments vanish.
std::filesystem::path safe_relative_path(std::string_view cloud_path, Segments segments = Segments::as_written);

// The relative path with "/" between components, as failure lines and the
// manifest show it.
std::string path_text(const std::filesystem::path& relative);

// What one copy must not take: relative paths inside it, and Google Drive
// folder ids from folder links.
struct NeverRead {
    std::vector<std::filesystem::path> places;
    std::vector<std::string> folders;

    // From the entries beginning with `prefix` (case-sensitive, after
    // trimming) and from Drive folder links.
    static NeverRead from_team_as(const std::vector<std::string>& never_read, std::string_view prefix);
    static NeverRead from_team(const std::vector<std::string>& never_read);

    // At or below a place (whole components), or the item or one of its
    // first 64 ancestors is a never-read folder. `parent_of` maps an item id
    // to its first parent's id over the whole listing; empty, only the
    // item's own id is tested.
    bool holds(std::string_view id, const std::filesystem::path& relative,
               const std::map<std::string, std::string>& parent_of) const;
};

// (parent of root) / ".held" / (last component of root); a root without a
// parent stands in for its own parent.
std::filesystem::path held_root(const std::filesystem::path& root);

inline constexpr std::string_view manifest_name = ".velk-mirror.json";
// Files stated as larger are passed over; downloads of unstated size, and
// documents and workbooks, stop at it with a failure line.
inline constexpr std::uint64_t size_cap = 52'428'800;

// What was copied: item key -> (the cloud's version, the relative path with "/").
struct Manifest {
    struct Entry {
        std::string version;
        std::string path;
        bool operator==(const Entry&) const = default;
    };
    std::map<std::string, Entry> files;

    // {"files": {key: [version, path], ...}} and nothing less; other keys are
    // ignored.
    static std::expected<Manifest, std::string> from_json(std::string_view text);
    // Two-space indentation, keys in byte order, no final newline.
    std::string to_json() const;
};

struct Mirrored {
    std::uint64_t written = 0;
    std::uint64_t unchanged = 0;
    std::uint64_t held = 0;
    std::vector<std::string> failed;  // one line per item, in the order met
};

using Fetched = std::expected<std::string, std::string>;

// The authorised requests of one pass. Errors are texts for failure lines.
class Fetch {
public:
    virtual ~Fetch() = default;
    // The body, at most `cap` bytes.
    virtual Fetched get(std::string_view url, std::uint64_t cap) = 0;
    // A JSON body posted; the answer's body.
    virtual Fetched post(std::string_view url, std::string_view json) = 0;
    // The body streamed into `file` (created or truncated); past `cap` bytes
    // the call fails.
    virtual std::expected<void, std::string> download(std::string_view url, const std::filesystem::path& file,
                                                      std::uint64_t cap) = 0;
};

// Listing answers are read whole up to this.
inline constexpr std::uint64_t page_cap = std::uint64_t{16} << 20;

// The text a failed download past the cap gives.
std::string too_big_text(std::uint64_t cap);

// Ends an endless listing: the 1000th page, or a page token seen before.
class PageGuard {
public:
    static constexpr std::size_t max_pages = 1000;
    explicit PageGuard(std::string what) : what_(std::move(what)) {}
    // After a page: none to go on with `next_token`, else the failure line.
    std::optional<std::string> stop_before(const std::string& next_token);

private:
    std::string what_;
    std::set<std::string> seen_;
    std::size_t pages_ = 0;
};

// One pass over one root: the manifest read at its start, the counts and
// failure lines, and the writes, each checked to stay under the root.
class Pass {
public:
    explicit Pass(std::filesystem::path root);

    // Counted as held; the key leaves the manifest, and a copy made earlier
    // moves to the same relative path under held_root.
    void hold(const std::string& key, const std::filesystem::path& relative);
    // Creates the folder; a failure is ignored.
    void make_folder(const std::filesystem::path& relative);
    // The manifest names this version at this path and something is there.
    bool current(const std::string& key, std::string_view version, const std::filesystem::path& relative) const;
    // Fills "<target>.part" with `fill`, renames it into place, and records
    // the version; a failure is a line "<path>: <why>".
    using Fill = std::function<std::expected<void, std::string>(const std::filesystem::path& part)>;
    void write(const std::string& key, std::string_view version, const std::filesystem::path& relative,
               const Fill& fill);
    // unchanged when current, else write.
    void copy(const std::string& key, std::string_view version, const std::filesystem::path& relative,
              const Fill& fill);
    void fail(std::string line);

    // Creates the root and writes the manifest; the counts, or why not.
    std::expected<Mirrored, std::string> finish();

private:
    std::optional<std::filesystem::path> under(const std::filesystem::path& top,
                                               const std::filesystem::path& relative) const;

    std::filesystem::path root_;
    Manifest manifest_;
    Mirrored mirrored_;
};

// A Fill that downloads `url` through `fetch`, at most `cap` bytes.
Pass::Fill download_of(Fetch& fetch, std::string url, std::uint64_t cap = size_cap);
// A Fill that writes bytes already in hand.
Pass::Fill bytes_of(std::string bytes);

}  // namespace korvex::connectors
