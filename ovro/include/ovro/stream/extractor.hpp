#pragma once
// The contract every extractor keeps, and the fixed order in which the
// service tries them. An extractor answers for an address it supports or
// fails, so the next one gets its turn; yt-dlp, last, supports every address.
//
// Nothing may stall the service for long: every HTTP request and every run
// of yt-dlp has a limit, and the limits live in Reach beside what tests
// change (where site names connect to, which roots are trusted, which
// yt-dlp programs are tried, what time it is).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/url.hpp"
#include "ovro/stream/error.hpp"
#include "ovro/stream/types.hpp"

namespace ovro::stream {

inline const std::vector<std::string> ytdlp_candidates = {"yt-dlp", "/opt/homebrew/bin/yt-dlp",
                                                          "/usr/local/bin/yt-dlp", "/usr/bin/yt-dlp"};

struct Reach {
    // curl --connect-to entries and the only roots trusted, for stand-ins.
    std::vector<std::string> connect_to{};
    std::optional<std::filesystem::path> trusted_roots{};
    std::chrono::milliseconds connect_limit{std::chrono::seconds(10)};
    std::chrono::milliseconds request_limit{std::chrono::seconds(30)};
    // A bare name is looked up on PATH; the rest are absolute paths.
    std::vector<std::string> ytdlp_programs = ytdlp_candidates;
    std::chrono::milliseconds probe_limit{std::chrono::seconds(10)};
    std::chrono::milliseconds run_limit{std::chrono::seconds(120)};
    // Wall-clock Unix seconds, for request signatures.
    std::function<std::int64_t()> unix_now{};
};

class Extractor {
public:
    virtual ~Extractor() = default;
    // Cheap and without any input or output.
    virtual bool supports(const base::Url& url) const = 0;
    // `text` is the address as the caller gave it, before trimming. Blocks
    // until the answer (bounded by the reach's limits).
    virtual Result<VideoInfo> extract(const base::Url& url, std::string_view text) const = 0;
};

using Extractors = std::vector<std::unique_ptr<Extractor>>;

// A new list each call: YouTube, Bilibili, direct audio, direct image, book,
// live event, yt-dlp.
Extractors registry(const Reach& reach = {});

}  // namespace ovro::stream
