#pragma once
// The Feishu copy: the drive's root folder and every folder below it (32
// levels), walked breadth first. Uploaded files are downloaded as they are,
// online documents saved as their plain text (".txt"), sheets and bitables
// exported as xlsx workbooks (".xlsx") through an export task polled up to
// 30 times. Entries of one folder that come out under one local name keep
// apart: the later ones get " (token)".

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvex/connectors/mirror.hpp"

namespace korvex::connectors::feishu {

struct Entry {
    std::string token;
    std::string name;
    std::string type;
    std::optional<std::string> modified_time;
    std::optional<std::uint64_t> size;
};

std::optional<Entry> entry_of(const nlohmann::json& value);

// The answer's `data`, when its `code` is the integer 0; else
// "<url>: <msg>" ("refused" without a msg).
std::expected<nlohmann::json, std::string> data(Fetch& fetch, const std::string& url);

// One folder's entries, every page (1000 at most; a cut listing adds its
// line to `failed`). The empty token is the root folder.
std::expected<std::vector<Entry>, std::string> entries(Fetch& fetch, std::string_view base, std::string_view folder,
                                                       std::vector<std::string>& failed);

using Pause = std::function<void()>;

// Starts the export, polls it (pausing between polls), and downloads the
// workbook into `file`.
std::expected<void, std::string> export_workbook(Fetch& fetch, std::string_view base, const Entry& entry,
                                                 const Pause& pause, const std::filesystem::path& file);

std::expected<Mirrored, std::string> mirror_paced(Fetch& fetch, std::string_view base,
                                                  const std::filesystem::path& root, const NeverRead& never_read,
                                                  const Pause& pause);
// mirror_paced with a one-second pause.
std::expected<Mirrored, std::string> mirror_except(Fetch& fetch, std::string_view base,
                                                   const std::filesystem::path& root, const NeverRead& never_read);

}  // namespace korvex::connectors::feishu
