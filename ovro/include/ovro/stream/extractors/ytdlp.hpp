#pragma once
// The catch-all: the outside program yt-dlp, when one is installed, asked
// for one JSON document describing the address and all its formats. The
// program is looked for anew on every extraction: a bare name on PATH
// (resolved to an absolute path first), then fixed paths; the first whose
// "--version" exits 0 is run. Both runs have time limits, past which the
// program's whole process group is killed.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ovro/stream/extractor.hpp"

namespace ovro::stream::extractors::ytdlp {

// `name` in the first folder of `path_variable` that holds it as an
// executable file; folders that are not absolute are passed over.
std::optional<std::filesystem::path> on_path(std::string_view name, std::string_view path_variable);

// The first candidate that starts and answers "--version" with exit 0.
std::optional<std::filesystem::path> find_binary(const Reach& reach);

// The document yt-dlp printed, read into an answer; `address` stands in for
// a missing webpage_url.
Result<VideoInfo> read_document(std::string_view stdout_text, std::string_view address);

Result<VideoInfo> extract(const Reach& reach, std::string_view address);

class YtDlpExtractor final : public Extractor {
public:
    explicit YtDlpExtractor(Reach reach) : reach_(std::move(reach)) {}
    bool supports(const base::Url&) const override { return true; }
    Result<VideoInfo> extract(const base::Url& url, std::string_view text) const override;

private:
    Reach reach_;
};

}  // namespace ovro::stream::extractors::ytdlp
