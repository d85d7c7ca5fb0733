#include "korvex/extractor/media.hpp"

#include <unistd.h>

#include <array>
#include <charconv>
#include <cmath>
#include <vector>

#include <fmt/core.h>

#include <commentsframe.h>
#include <id3v2frame.h>
#include <id3v2tag.h>
#include <mpegfile.h>
#include <tdebuglistener.h>
#include <unsynchronizedlyricsframe.h>
#include <wavfile.h>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "velk_text/chars.hpp"

namespace korvex::extractor::video {
namespace {

base::Error unreadable(std::string message) { return base::Error{base::ErrorKind::invalid_input, std::move(message)}; }

// ---- ISO base media boxes ----

struct Box {
    std::array<char, 4> type{};
    std::uint64_t payload = 0;  // file offset of the payload
    std::uint64_t size = 0;     // payload bytes
    bool is(std::string_view name) const { return std::string_view(type.data(), 4) == name; }
};

// Boxes read in memory at most: enough for any header box and the sample
// sizes of long films; a bigger one is not trusted.
constexpr std::uint64_t max_box_read = 64u << 20;
constexpr std::size_t max_boxes_per_level = 1u << 16;

class BoxFile {
public:
    explicit BoxFile(base::UniqueFd fd, std::uint64_t size) : fd_(std::move(fd)), size_(size) {}
    std::uint64_t size() const { return size_; }

    base::Result<std::string> read(std::uint64_t offset, std::uint64_t length) const {
        if (length > max_box_read) return std::unexpected(unreadable("box too large to read"));
        std::string bytes(static_cast<std::size_t>(length), '\0');
        std::size_t filled = 0;
        while (filled < bytes.size()) {
            const ssize_t got =
                ::pread(fd_.get(), bytes.data() + filled, bytes.size() - filled, static_cast<off_t>(offset + filled));
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return std::unexpected(base::errno_error("read", "video", errno));
            if (got == 0) return std::unexpected(unreadable("unexpected end of file"));
            filled += static_cast<std::size_t>(got);
        }
        return bytes;
    }

    // The boxes laid out in [start, end), each checked to fit.
    base::Result<std::vector<Box>> children(std::uint64_t start, std::uint64_t end) const {
        std::vector<Box> boxes;
        std::uint64_t at = start;
        while (at < end) {
            if (boxes.size() == max_boxes_per_level) return std::unexpected(unreadable("too many boxes"));
            if (end - at < 8) return std::unexpected(unreadable("box header past end of file"));
            auto header = read(at, 8);
            if (!header) return base::failed(header);
            Box box;
            std::copy_n(header->data() + 4, 4, box.type.data());
            std::uint64_t total = be(*header, 0, 4);
            std::uint64_t header_size = 8;
            if (total == 1) {
                if (end - at < 16) return std::unexpected(unreadable("box header past end of file"));
                auto large = read(at + 8, 8);
                if (!large) return base::failed(large);
                total = be(*large, 0, 8);
                header_size = 16;
            } else if (total == 0) {
                total = end - at;
            }
            if (total < header_size || total > end - at)
                return std::unexpected(unreadable("box size past end of file"));
            box.payload = at + header_size;
            box.size = total - header_size;
            boxes.push_back(box);
            at += total;
        }
        return boxes;
    }

    static std::uint64_t be(std::string_view bytes, std::size_t at, std::size_t width) {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < width; ++i) value = (value << 8) | static_cast<std::uint8_t>(bytes[at + i]);
        return value;
    }

private:
    base::UniqueFd fd_;
    std::uint64_t size_;
};

const Box* find(const std::vector<Box>& boxes, std::string_view type) {
    for (const auto& box : boxes) {
        if (box.is(type)) return &box;
    }
    return nullptr;
}

base::Result<std::vector<Box>> inside(const BoxFile& file, const Box& box) {
    return file.children(box.payload, box.payload + box.size);
}

base::Result<std::string> payload(const BoxFile& file, const Box* box, std::string_view name) {
    if (!box) return std::unexpected(unreadable(fmt::format("missing {} box", name)));
    return file.read(box->payload, box->size);
}

// A full box's payload with at least `need` bytes.
base::Result<std::string> full_box(const BoxFile& file, const std::vector<Box>& boxes, std::string_view name,
                                   std::size_t need) {
    auto bytes = payload(file, find(boxes, name), name);
    if (bytes && bytes->size() < need) return std::unexpected(unreadable(fmt::format("{} box too short", name)));
    return bytes;
}

struct Timing {
    std::uint64_t timescale = 0;
    std::uint64_t duration = 0;
};

// mvhd and mdhd share their start: version, times, scale, duration.
base::Result<Timing> timing_of(std::string_view header) {
    const bool v1 = header[0] == 1;
    const std::size_t need = v1 ? 32 : 20;
    if (header.size() < need) return std::unexpected(unreadable("header box too short"));
    return v1 ? Timing{BoxFile::be(header, 20, 4), BoxFile::be(header, 24, 8)}
              : Timing{BoxFile::be(header, 12, 4), BoxFile::be(header, 16, 4)};
}

std::optional<std::string> codec_name(std::string_view fourcc) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> codecs{{{"avc1", "H264"},
                                                                                          {"avc3", "H264"},
                                                                                          {"hvc1", "H265"},
                                                                                          {"hev1", "H265"},
                                                                                          {"vp09", "VP9"},
                                                                                          {"mp4a", "AAC"},
                                                                                          {"tx3g", "TTXT"}}};
    for (const auto& [code, name] : codecs) {
        if (code == fourcc) return std::string(name);
    }
    return std::nullopt;
}

struct Samples {
    std::uint64_t count = 0;
    std::uint64_t bytes = 0;
};

base::Result<Samples> samples_of(std::string_view stsz) {
    if (stsz.size() < 12) return std::unexpected(unreadable("stsz box too short"));
    const std::uint64_t fixed = BoxFile::be(stsz, 4, 4);
    const std::uint64_t count = BoxFile::be(stsz, 8, 4);
    if (fixed != 0) return Samples{count, fixed * count};
    if (stsz.size() - 12 < count * 4) return std::unexpected(unreadable("stsz box too short"));
    Samples samples{count, 0};
    for (std::uint64_t i = 0; i < count; ++i) samples.bytes += BoxFile::be(stsz, 12 + i * 4, 4);
    return samples;
}

// Fills the video facts of one video track.
base::Result<void> read_video_track(const BoxFile& file, const std::vector<Box>& trak, const std::vector<Box>& mdia,
                                    VideoMetadata& metadata) {
    auto tkhd = full_box(file, trak, "tkhd", 1);
    if (!tkhd) return base::failed(tkhd);
    const std::size_t size_at = (*tkhd)[0] == 1 ? 88 : 76;
    if (tkhd->size() < size_at + 8) return std::unexpected(unreadable("tkhd box too short"));
    metadata.width = static_cast<std::uint32_t>(BoxFile::be(*tkhd, size_at, 4) >> 16);
    metadata.height = static_cast<std::uint32_t>(BoxFile::be(*tkhd, size_at + 4, 4) >> 16);

    auto mdhd = full_box(file, mdia, "mdhd", 1);
    if (!mdhd) return base::failed(mdhd);
    auto timing = timing_of(*mdhd);
    if (!timing) return base::failed(timing);

    const Box* minf = find(mdia, "minf");
    if (!minf) return std::unexpected(unreadable("missing minf box"));
    auto minf_boxes = inside(file, *minf);
    if (!minf_boxes) return base::failed(minf_boxes);
    const Box* stbl = find(*minf_boxes, "stbl");
    if (!stbl) return std::unexpected(unreadable("missing stbl box"));
    auto stbl_boxes = inside(file, *stbl);
    if (!stbl_boxes) return base::failed(stbl_boxes);

    auto stsd = full_box(file, *stbl_boxes, "stsd", 16);
    if (!stsd) return base::failed(stsd);
    metadata.codec = codec_name(std::string_view(*stsd).substr(12, 4));

    auto stsz = full_box(file, *stbl_boxes, "stsz", 12);
    if (!stsz) return base::failed(stsz);
    auto samples = samples_of(*stsz);
    if (!samples) return base::failed(samples);
    if (timing->timescale == 0 || timing->duration == 0) return {};
    const double seconds = static_cast<double>(timing->duration) / static_cast<double>(timing->timescale);
    const double fps = static_cast<double>(samples->count) / seconds;
    if (fps > 0) metadata.fps = fps;
    const auto bitrate = static_cast<std::uint64_t>(static_cast<double>(samples->bytes) * 8 / seconds);
    if (bitrate != 0) metadata.bitrate_kbps = bitrate / 1000;
    return {};
}

// Answers true when the track was the video track that ends the look.
base::Result<bool> read_track(const BoxFile& file, const Box& track, VideoMetadata& metadata) {
    auto trak = inside(file, track);
    if (!trak) return base::failed(trak);
    const Box* mdia_box = find(*trak, "mdia");
    if (!mdia_box) return std::unexpected(unreadable("missing mdia box"));
    auto mdia = inside(file, *mdia_box);
    if (!mdia) return base::failed(mdia);
    auto hdlr = full_box(file, *mdia, "hdlr", 12);
    if (!hdlr) return base::failed(hdlr);
    const std::string_view handler = std::string_view(*hdlr).substr(8, 4);
    if (handler == "soun" || handler == "sbtl") return false;
    if (handler != "vide") return std::unexpected(unreadable("unsupported handler type"));
    if (auto read = read_video_track(file, *trak, *mdia, metadata); !read) return base::failed(read);
    return true;
}

}  // namespace

std::string heard(const std::filesystem::path& path, bool allow_speech, const speech::Hearer& hear) {
    if (!allow_speech || !hear) return {};
    const auto answer = hear(path);
    const auto* said = answer ? std::get_if<speech::Said>(&*answer) : nullptr;
    if (!said || said->confidence < min_confidence) return {};
    return velk_text::trim_space(said->text);
}

base::Result<VideoMetadata> get_video_metadata(const std::filesystem::path& path) {
    auto fd = base::open_regular_file(path);
    if (!fd) return base::failed(fd);
    const off_t size = ::lseek(fd->get(), 0, SEEK_END);
    if (size < 0) return std::unexpected(base::errno_error("seek", path.string(), errno));
    const BoxFile file(std::move(*fd), static_cast<std::uint64_t>(size));

    auto top = file.children(0, file.size());
    if (!top) return base::failed(top);
    const Box* moov = find(*top, "moov");
    if (!moov) return std::unexpected(unreadable("not an MP4 file: no moov box"));
    auto movie = inside(file, *moov);
    if (!movie) return base::failed(movie);
    auto mvhd = full_box(file, *movie, "mvhd", 1);
    if (!mvhd) return base::failed(mvhd);
    auto timing = timing_of(*mvhd);
    if (!timing) return base::failed(timing);
    if (timing->timescale == 0) return std::unexpected(unreadable("time scale is 0"));

    VideoMetadata metadata;
    // Whole milliseconds, computed in two parts so that no product overflows.
    const std::uint64_t millis =
        timing->duration / timing->timescale * 1000 + timing->duration % timing->timescale * 1000 / timing->timescale;
    metadata.duration_s = static_cast<double>(millis) / 1000.0;
    for (const auto& box : *movie) {
        if (!box.is("trak")) continue;
        auto video = read_track(file, box, metadata);
        if (!video) return base::failed(video);
        if (*video) break;
    }
    return metadata;
}

std::string format_metadata(const VideoMetadata& metadata, std::string_view name) {
    static constexpr std::array<std::tuple<std::uint32_t, std::uint32_t, std::string_view>, 5> labels{
        {{640, 480, "480p SD"},
         {1280, 720, "720p HD"},
         {1920, 1080, "1080p Full HD"},
         {2560, 1440, "1440p 2K QHD"},
         {3840, 2160, "4K UHD 2160p"}}};
    std::vector<std::string> parts{fmt::format("Video: {}", name)};
    if (metadata.width && metadata.height) {
        parts.push_back(fmt::format("Resolution: {}x{}", *metadata.width, *metadata.height));
        for (const auto& [w, h, label] : labels) {
            if (w == *metadata.width && h == *metadata.height) parts.emplace_back(label);
        }
    }
    if (metadata.duration_s) {
        const auto total = static_cast<std::int64_t>(std::round(*metadata.duration_s));
        const std::int64_t minutes = total / 60;
        const std::int64_t seconds = total - 60 * minutes;
        parts.push_back(minutes > 0 ? fmt::format("Duration: {}m{}s", minutes, seconds)
                                    : fmt::format("Duration: {}s", seconds));
    }
    if (metadata.codec) parts.push_back("Codec: " + *metadata.codec);
    if (metadata.fps) parts.push_back(fmt::format("FPS: {:.1f}", *metadata.fps));
    if (metadata.bitrate_kbps) parts.push_back(fmt::format("Bitrate: {} kbps", *metadata.bitrate_kbps));
    std::string out;
    for (const auto& part : parts) out += (out.empty() ? "" : ". ") + part;
    return out;
}

std::string extract_video(const std::filesystem::path& path, bool allow_speech, const speech::Hearer& hear) {
    const std::string file_name = path.filename().string();
    const std::string name = file_name.empty() || !base::is_valid_utf8(file_name) ? "unknown" : file_name;
    std::string text;
    if (auto metadata = get_video_metadata(path)) {
        text = format_metadata(*metadata, name);
    } else {
        base::log::debug("korvex::extractor::video", "Failed to extract video metadata from {}: {}", name,
                         metadata.error().message);
        text = "Video: " + name;
    }
    if (const std::string transcript = heard(path, allow_speech, hear); !transcript.empty()) {
        text += "\n\n" + transcript;
    }
    return text;
}

}  // namespace korvex::extractor::video

namespace korvex::extractor::audio {
namespace {

std::string utf8(const TagLib::String& text) { return text.to8Bit(true); }

// TagLib's complaints about odd files go nowhere: readers never log failures.
class Silent final : public TagLib::DebugListener {
public:
    void printMessage(const TagLib::String&) override {}
};

void silence_taglib() {
    static Silent silent;
    static const bool set = [] {
        TagLib::setDebugListener(&silent);
        return true;
    }();
    (void)set;
}

std::optional<std::string> first_text(const TagLib::ID3v2::Tag& tag, const char* id) {
    const auto& frames = tag.frameListMap()[id];
    if (frames.isEmpty()) return std::nullopt;
    return utf8(frames.front()->toString());
}

// A header that says "ID3" must be one: a version TagLib reads and sizes of
// seven-bit bytes. Anything else is an unreadable tag, not a missing one.
base::Result<bool> has_id3_header(const std::filesystem::path& path) {
    auto fd = base::open_regular_file(path);
    if (!fd) return base::failed(fd);
    std::array<unsigned char, 10> header{};
    const ssize_t got = ::pread(fd->get(), header.data(), header.size(), 0);
    if (got < 0) return std::unexpected(base::errno_error("read", path.string(), errno));
    if (got < 3 || header[0] != 'I' || header[1] != 'D' || header[2] != '3') return false;
    const bool sizes_ok = got == 10 && (header[6] | header[7] | header[8] | header[9]) < 0x80;
    if (!sizes_ok || header[3] < 2 || header[3] > 4) {
        return base::fail(base::ErrorKind::invalid_input, "corrupt ID3 tag header: " + path.string());
    }
    return true;
}

struct TagSource {
    std::unique_ptr<TagLib::File> file;
    TagLib::ID3v2::Tag* tag = nullptr;
};

base::Result<TagSource> id3_tag(const std::filesystem::path& path) {
    silence_taglib();
    auto at_start = has_id3_header(path);
    if (!at_start) return base::failed(at_start);
    const std::string name = path.string();
    if (*at_start) {
        auto mpeg = std::make_unique<TagLib::MPEG::File>(name.c_str(), false);
        TagLib::ID3v2::Tag* tag = mpeg->hasID3v2Tag() ? mpeg->ID3v2Tag() : nullptr;
        if (!tag) return base::fail(base::ErrorKind::invalid_input, "unreadable ID3 tag: " + name);
        return TagSource{std::move(mpeg), tag};
    }
    if (path.extension() == ".wav" || path.extension() == ".WAV") {
        auto wav = std::make_unique<TagLib::RIFF::WAV::File>(name.c_str(), false);
        TagLib::ID3v2::Tag* tag = wav->isValid() && wav->hasID3v2Tag() ? wav->ID3v2Tag() : nullptr;
        return TagSource{std::move(wav), tag};
    }
    return TagSource{};
}

bool is_music(const TagLib::ID3v2::Tag& tag) {
    for (const char* id : {"TPE1", "TALB", "TPE2"}) {
        if (auto text = first_text(tag, id)) return !velk_text::trim_space(*text).empty();
    }
    return false;
}

std::optional<std::uint32_t> track_number(const TagLib::ID3v2::Tag& tag) {
    const auto text = first_text(tag, "TRCK");
    if (!text) return std::nullopt;
    const std::string number = velk_text::trim_space(std::string_view(*text).substr(0, text->find('/')));
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
    return value;
}

std::string tag_lines(const TagLib::ID3v2::Tag& tag) {
    std::vector<std::string> lines;
    static constexpr std::array<std::pair<const char*, std::string_view>, 5> texts{{{"TIT2", "Title: "},
                                                                                    {"TPE1", "Artist: "},
                                                                                    {"TALB", "Album: "},
                                                                                    {"TPE2", "Album Artist: "},
                                                                                    {"TCON", "Genre: "}}};
    for (const auto& [id, label] : texts) {
        if (auto text = first_text(tag, id)) lines.push_back(std::string(label) + *text);
    }
    if (tag.year() != 0) lines.push_back(fmt::format("Year: {}", tag.year()));
    if (auto track = track_number(tag)) lines.push_back(fmt::format("Track: {}", *track));
    for (const auto* frame : tag.frameListMap()["COMM"]) {
        const auto* comment = dynamic_cast<const TagLib::ID3v2::CommentsFrame*>(frame);
        if (comment && !comment->text().isEmpty()) lines.push_back("Comment: " + utf8(comment->text()));
    }
    const auto& lyrics = tag.frameListMap()["USLT"];
    if (!lyrics.isEmpty()) {
        if (const auto* frame = dynamic_cast<const TagLib::ID3v2::UnsynchronizedLyricsFrame*>(lyrics.front())) {
            lines.push_back("Lyrics: " + utf8(frame->text()));
        }
    }
    std::string out;
    for (const auto& line : lines) out += (out.empty() ? "" : "\n") + line;
    return out;
}

}  // namespace

base::Result<std::string> extract_audio_blocking(const std::filesystem::path& path, bool allow_speech,
                                                 const speech::Hearer& hear) {
    auto source = id3_tag(path);
    if (!source) return base::failed(source);
    const TagLib::ID3v2::Tag* tag = source->tag;
    const bool music = tag && is_music(*tag);
    const std::string transcript = music ? std::string() : video::heard(path, allow_speech, hear);
    const std::string tags = tag ? tag_lines(*tag) : std::string();
    if (tags.empty()) return transcript;
    if (transcript.empty()) return tags;
    return tags + "\n\n" + transcript;
}

}  // namespace korvex::extractor::audio
