#pragma once
// The person's home and standard folders as the freedesktop user-dirs file
// names them (~/.config/user-dirs.dirs, written in the person's language:
// XDG_PICTURES_DIR="$HOME/Bilder"). Nothing here creates a folder.

#include <filesystem>
#include <optional>
#include <string_view>

namespace platform::user_dirs {

enum class UserDir { desktop, documents, download, music, pictures, public_share, templates, videos };

// The key naming the folder in user-dirs.dirs, as "XDG_PICTURES_DIR".
std::string_view key_of(UserDir dir);

// $HOME when it is absolute, else the account's home folder.
std::optional<std::filesystem::path> home();
// $XDG_CONFIG_HOME when it is absolute, else home/.config.
std::filesystem::path config_home(const std::filesystem::path& home);

// The folder the text of a user-dirs.dirs file names for `dir`: "$HOME/..."
// below home, or an absolute path. None when the entry is missing or
// names home itself, which is how the file turns a folder off. A line outside
// the form (relative, unquoted) is skipped, as xdg-user-dirs does.
std::optional<std::filesystem::path> parse_user_dir(std::string_view text, UserDir dir,
                                                    const std::filesystem::path& home);

// The folder the person's user-dirs.dirs names for `dir`; none as above or
// when the file cannot be read.
std::optional<std::filesystem::path> user_dir(UserDir dir, const std::filesystem::path& home);

// Where the person's files of `dir` go: the folder user-dirs.dirs names; where
// it names none, the conventional one in home ("Downloads") when that is a
// folder. None when neither is, or the file turns the folder off.
std::optional<std::filesystem::path> files_folder(UserDir dir, const std::filesystem::path& home);

}  // namespace platform::user_dirs
