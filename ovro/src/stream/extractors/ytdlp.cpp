/*
 * Runs yt-dlp as a child process and turns the JSON document it prints into a VideoInfo. extract
 * finds a program that answers --version, runs it under a time limit and an output cap, and hands
 * its stdout to read_document, which builds the info and a MediaFormat for each usable entry of
 * the formats list. A missing program, a timeout, a bad exit, unreadable JSON and a document
 * without usable formats come back as errors, not exceptions. No state is kept between calls, so
 * the candidates are probed again for each extraction.
 */
#include "ovro/stream/extractors/ytdlp.hpp"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "base/utf8.hpp"
#include "ovro/stream/extractors/fields.hpp"

namespace ovro::stream::extractors::ytdlp {

namespace {

using fields::at;
using fields::text;

// A long playlist page's document runs to megabytes; far more is not yt-dlp.
constexpr std::size_t max_output_bytes = std::size_t{64} << 20;

// A JSON number truncated toward zero, saturating at 0 and at T's top.
template <class T>
std::optional<T> truncated(const nlohmann::json& value) {
    if (!value.is_number()) return std::nullopt;
    // Unsigned integers are compared as integers, since a double cannot hold every 64-bit value
    // exactly. With a 32-bit T, 5000000000 becomes 4294967295.
    if (value.is_number_unsigned()) {
        const auto whole = value.get<std::uint64_t>();
        return whole > std::numeric_limits<T>::max() ? std::numeric_limits<T>::max() : static_cast<T>(whole);
    }
    // Both bounds are tested before the cast, because converting an out-of-range double to an
    // integer is undefined. 212.9 becomes 212 and -3 becomes 0.
    const double number = std::trunc(value.get<double>());
    if (number <= 0) return T{0};
    // For a 64-bit T the top rounds up to 2^64 as a double, so the test must be >=; with > a value
    // of exactly 2^64 would reach the cast.
    if (number >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
    return static_cast<T>(number);
}

// yt-dlp writes "none" for a track the format lacks. That counts as absent here, so the caller can
// tell the kind from which codecs are present.
std::optional<std::string> codec(const nlohmann::json& format, const char* key) {
    auto name = text(format, key);
    if (!name || *name == "none") return std::nullopt;
    return name;
}

// Gives nullopt for an entry without a url or with neither codec, which drops it from the list.
// is_live is the whole document's flag, copied into each format.
std::optional<MediaFormat> read_format(const nlohmann::json& object, bool is_live) {
    auto url = text(object, "url");
    if (!url) return std::nullopt;
    auto video = codec(object, "vcodec");
    auto audio = codec(object, "acodec");
    if (!video && !audio) return std::nullopt;
    // The kind follows from the codecs found: a vcodec of "avc1" with an acodec of "none" gives
    // video_only.
    MediaFormat format{.url = std::move(*url),
                       .kind = video && audio ? MediaKind::muxed : video ? MediaKind::video_only : MediaKind::audio_only,
                       .video_codec = std::move(video),
                       .audio_codec = std::move(audio),
                       .is_live = is_live};
    const std::string protocol = text(object, "protocol").value_or("");
    const std::string ext = text(object, "ext").value_or("");
    // HLS is tested first because such a stream can also carry ext "mp4". Protocol "m3u8_native"
    // with ext "mp4" thus gives container "hls", which sort_formats puts at the front.
    if (protocol.find("m3u8") != std::string::npos || ext == "m3u8") {
        format.mime = "application/vnd.apple.mpegurl";
        format.container = "hls";
    } else if (ext == "mp4") {
        format.mime = "video/mp4";
        format.container = "mp4";
    } else if (ext == "webm") {
        format.mime = "video/webm";
        format.container = "webm";
    } else {
        format.mime = "application/octet-stream";
        // An ext not listed above passes through as the container, and stays empty when the entry
        // has none.
        format.container = ext;
    }
    const nlohmann::json& headers = at(object, "http_headers");
    if (headers.is_object()) {
        for (const auto& [name, value] : headers.items()) {
            if (value.is_string()) format.headers.emplace(name, value.get<std::string>());
        }
    }
    format.needs_proxy = format.headers.contains("Referer") || format.headers.contains("referer");
    format.width = fields::whole_u32(object, "width");
    format.height = fields::whole_u32(object, "height");
    if (const auto* tbr = fields::member(object, "tbr"); tbr != nullptr && tbr->is_number()) {
        // yt-dlp gives tbr in kilobits per second, so 128.5 becomes 128500 bits. The product is
        // wrapped as JSON to reuse the saturation in truncated.
        format.bitrate = truncated<std::uint64_t>(nlohmann::json(tbr->get<double>() * 1000));
    }
    format.size_bytes = fields::whole(object, "filesize");
    // The estimate is used only when there is no exact size.
    if (!format.size_bytes) format.size_bytes = fields::whole(object, "filesize_approx");
    format.quality = text(object, "format_note");
    return format;
}

std::string status_text(const base::process::Output& output) {
    if (output.term_signal != 0) return fmt::format("signal {}", output.term_signal);
    return fmt::format("exit code {}", output.exit_code);
}

// A bare name is looked up in PATH. An absolute path is taken without checking that it exists,
// since the probe in find_binary finds that out. A relative path with a slash gives nullopt, so
// the working directory never decides what runs.
std::optional<std::filesystem::path> resolved(const std::string& candidate) {
    if (candidate.find('/') == std::string::npos) {
        const char* path = std::getenv("PATH");
        // getenv returns null when PATH is unset, and a string_view must not be built from null.
        return on_path(candidate, path != nullptr ? path : "");
    }
    if (std::filesystem::path(candidate).is_absolute()) return std::filesystem::path(candidate);
    return std::nullopt;
}

}  // namespace

// Returns the first match in folder order. Empty and relative entries are skipped, so
// "/usr/bin::bin" searches only /usr/bin.
std::optional<std::filesystem::path> on_path(std::string_view name, std::string_view path_variable) {
    while (true) {
        const auto colon = path_variable.find(':');
        // When no colon is left, npos makes substr take the whole rest, so the last folder is
        // still tried before the loop ends.
        const std::filesystem::path folder(path_variable.substr(0, colon));
        if (folder.is_absolute()) {
            const auto program = folder / name;
            std::error_code error;
            // A directory can pass the X_OK test too, hence the regular-file check. The error_code
            // overload keeps an unreadable folder from throwing.
            if (std::filesystem::is_regular_file(program, error) && ::access(program.c_str(), X_OK) == 0) return program;
        }
        if (colon == std::string_view::npos) return std::nullopt;
        path_variable.remove_prefix(colon + 1);
    }
}

// The order of the candidates is their preference. One that cannot be resolved, started or run
// successfully is passed over for the next.
std::optional<std::filesystem::path> find_binary(const Reach& reach) {
    for (const auto& candidate : reach.ytdlp_programs) {
        const auto program = resolved(candidate);
        if (!program) continue;
        const auto probe = base::process::run(
            {.program = *program, .args = {"--version"}, .time_limit = reach.probe_limit, .max_output_bytes = 1 << 20});
        if (probe && probe->success()) return program;
    }
    return std::nullopt;
}

Result<VideoInfo> read_document(std::string_view stdout_text, std::string_view address) {
    auto document = base::parse_json(stdout_text);
    if (!document) return std::unexpected(Error::parse("yt-dlp json: " + document.error().message));
    const nlohmann::json& top = *document;
    const bool is_live = fields::is_true(top, "is_live");
    VideoInfo info{.id = text(top, "id").value_or(""),
                   .source = base::ascii_lower(text(top, "extractor_key").value_or("ytdlp")),
                   .title = text(top, "title").value_or("(untitled)"),
                   .source_url = text(top, "webpage_url").value_or(std::string(address)),
                   .is_live = is_live};
    info.author = text(top, "uploader");
    if (!info.author) info.author = text(top, "channel");
    info.duration_s = truncated<std::uint32_t>(at(top, "duration"));
    info.thumbnail_url = text(top, "thumbnail");
    const nlohmann::json& formats = at(top, "formats");
    if (formats.is_array()) {
        for (const auto& object : formats) {
            if (auto format = read_format(object, is_live)) info.formats.push_back(std::move(*format));
        }
    }
    // Also reached when formats is no array or when read_format dropped each of its entries.
    if (info.formats.empty()) return std::unexpected(Error::extractor("yt-dlp returned no formats"));
    sort_formats(info.formats);
    return info;
}

Result<VideoInfo> extract(const Reach& reach, std::string_view address) {
    const auto program = find_binary(reach);
    if (!program) return std::unexpected(Error::ytdlp_unavailable());
    // "--" first: an address starting with "-" is still an address.
    auto ran = base::process::run({.program = *program,
                                   .args = {"-J", "--no-warnings", "--no-playlist", "--", std::string(address)},
                                   .time_limit = reach.run_limit,
                                   .max_output_bytes = max_output_bytes});
    if (!ran) return std::unexpected(Error::io(std::move(ran.error())));
    // Tested before the exit code, so that a stopped run is reported as a timeout and not by the
    // status it was left with.
    if (ran->timed_out) {
        return std::unexpected(Error::extractor(fmt::format("yt-dlp ran longer than {} ms and was stopped", reach.run_limit.count())));
    }
    // stderr may hold arbitrary bytes, so it is made valid UTF-8 before it enters the message.
    if (ran->exit_code != 0) {
        return std::unexpected(
            Error::extractor(fmt::format("yt-dlp exit {}: {}", status_text(*ran), base::to_valid_utf8(ran->stderr_data))));
    }
    return read_document(ran->stdout_data, address);
}

Result<VideoInfo> YtDlpExtractor::extract(const base::Url&, std::string_view text) const {
    return ytdlp::extract(reach_, text);
}

}  // namespace ovro::stream::extractors::ytdlp
