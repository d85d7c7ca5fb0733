#include "korvex/scanner/wechat.hpp"

#include <algorithm>
#include <system_error>

#include "platform/user_dirs.hpp"

namespace korvex::scanner::wechat {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view container_marker = "/Library/Containers/com.tencent.xinWeChat/Data/";
constexpr std::string_view container_data = "Library/Containers/com.tencent.xinWeChat/Data";
constexpr std::string_view accounts_marker = "/xwechat_files/";
constexpr std::string_view accounts = "Documents/xwechat_files";
constexpr std::string_view accounts_name = "xwechat_files";
constexpr std::string_view account_files = "msg/file";
constexpr std::string_view older_versions = "Library/Application Support/com.tencent.xinWeChat";
constexpr std::string_view older_chats = "Message/MessageTemp";
constexpr std::string_view older_files = "File";

using Pieces = std::vector<std::string_view>;

Pieces split(std::string_view text) {
    Pieces pieces;
    while (true) {
        const auto at = text.find('/');
        pieces.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return pieces;
        text.remove_prefix(at + 1);
    }
}

std::string joined(const Pieces& pieces, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) out += '/';
        out += pieces[i];
    }
    return out;
}

bool piece_is(const Pieces& pieces, std::size_t i, std::string_view name) {
    return i < pieces.size() && pieces[i] == name;
}

// Something named below the folder that ends at piece `last`.
bool below(const Pieces& pieces, std::size_t last) { return last + 1 < pieces.size() && !pieces[last + 1].empty(); }

// .../xwechat_files/<account>/msg/file/...: the number of pieces up to "file".
std::optional<std::size_t> account_folder_end(const Pieces& pieces) {
    const auto found = std::ranges::find(pieces, "xwechat_files");
    if (found == pieces.end()) return std::nullopt;
    const auto at = static_cast<std::size_t>(found - pieces.begin());
    if (piece_is(pieces, at + 2, "msg") && piece_is(pieces, at + 3, "file") && below(pieces, at + 3)) return at + 4;
    return std::nullopt;
}

// .../Message/MessageTemp/<chat>/File/...
std::optional<std::size_t> chat_folder_end(const Pieces& pieces) {
    const auto found = std::ranges::find(pieces, "MessageTemp");
    if (found == pieces.end() || found == pieces.begin()) return std::nullopt;
    const auto at = static_cast<std::size_t>(found - pieces.begin());
    if (piece_is(pieces, at - 1, "Message") && piece_is(pieces, at + 2, "File") && below(pieces, at + 2)) {
        return at + 3;
    }
    return std::nullopt;
}

std::optional<std::string> root_after(std::string_view path, std::size_t marker_at, bool older_layout_too) {
    const Pieces pieces = split(path.substr(marker_at));
    auto end = account_folder_end(pieces);
    if (!end && older_layout_too) end = chat_folder_end(pieces);
    if (!end) return std::nullopt;
    return std::string(path.substr(0, marker_at)) + joined(pieces, *end);
}

bool is_folder(const fs::path& path) {
    std::error_code error;
    return fs::is_directory(path, error);
}

void add_account_folders(const fs::path& folder, std::vector<fs::path>& found) {
    for (const auto& account : children(folder)) {
        if (const auto files = account / account_files; is_folder(files)) found.push_back(files);
    }
}

}  // namespace

std::optional<std::string> received_root(std::string_view path) {
    if (const auto at = path.find(container_marker); at != std::string_view::npos) return root_after(path, at, true);
    if (const auto at = path.find(accounts_marker); at != std::string_view::npos) return root_after(path, at, false);
    return std::nullopt;
}

std::vector<fs::path> received_file_folders(const fs::path& home) {
    std::vector<fs::path> found;
    const fs::path data = home / container_data;
    add_account_folders(data / accounts, found);
    for (const auto& version : children(data / older_versions)) {
        for (const auto& account : children(version)) {
            for (const auto& chat : children(account / older_chats)) {
                if (const auto files = chat / older_files; is_folder(files)) found.push_back(files);
            }
        }
    }
    // The native client keeps its accounts in the Documents folder, under
    // the name the person's user-dirs file gives it.
    add_account_folders(home / accounts, found);
    if (auto documents = platform::user_dirs::user_dir(platform::user_dirs::UserDir::documents, home);
        documents && *documents != home / "Documents") {
        add_account_folders(*documents / accounts_name, found);
    }
    std::ranges::sort(found);
    return found;
}

std::vector<fs::path> children(const fs::path& folder) {
    std::vector<fs::path> folders;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        if (is_folder(it->path())) folders.push_back(it->path());
    }
    std::ranges::sort(folders);
    return folders;
}

}  // namespace korvex::scanner::wechat
