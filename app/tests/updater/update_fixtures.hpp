#pragma once
// What the updater's tests pack: tars written member by member with
// libarchive, so a test can put in a package what no honest tool would, and
// the files an install holds.

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/encoding.hpp"
#include "base/fs.hpp"
#include "base/process.hpp"
#include "velk_testing/minisign_key.hpp"
#include "velk_testing/support.hpp"

namespace velk_testing {

struct TarMember {
    std::string name;
    mode_t type = AE_IFREG;
    std::string body{};
    mode_t perm = 0644;
    std::string link{};  // a symbolic link's target, or a hard link's other name
    bool hard_link = false;
};

// A pax tar of exactly these members.
inline void write_tar(const std::filesystem::path& path, const std::vector<TarMember>& members) {
    ::archive* writer = archive_write_new();
    archive_write_set_format_pax_restricted(writer);
    ASSERT_EQ(archive_write_open_filename(writer, path.c_str()), ARCHIVE_OK);
    for (const auto& member : members) {
        ::archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, member.name.c_str());
        archive_entry_set_filetype(entry, member.type);
        archive_entry_set_perm(entry, member.perm);
        if (member.hard_link) archive_entry_set_hardlink(entry, member.link.c_str());
        else if (!member.link.empty()) archive_entry_set_symlink(entry, member.link.c_str());
        archive_entry_set_size(entry, member.type == AE_IFREG && !member.hard_link ? static_cast<la_int64_t>(member.body.size()) : 0);
        archive_write_header(writer, entry);
        if (member.type == AE_IFREG && !member.body.empty()) archive_write_data(writer, member.body.data(), member.body.size());
        archive_entry_free(entry);
    }
    archive_write_close(writer);
    archive_write_free(writer);
}

// The files under `folder` with their contents, relative paths sorted.
inline std::vector<std::pair<std::string, std::string>> files_under(const std::filesystem::path& folder) {
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            files.emplace_back(std::filesystem::relative(entry.path(), folder).string(), ok(base::read_file(entry.path(), 1 << 20)));
    std::ranges::sort(files);
    return files;
}

}  // namespace velk_testing
