#include "korvex/extractor/exif.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <ctime>
#include <limits>
#include <tuple>

#include <memory>

#include <libheif/heif.h>

#include "base/fs.hpp"
#include "base/utf8.hpp"
#include "korvex/extractor/picture.hpp"
#include "velk_text/chars.hpp"

namespace korvex::extractor::exif {
namespace {

constexpr std::uint16_t tag_make = 271;
constexpr std::uint16_t tag_model = 272;
constexpr std::uint16_t tag_date_time_original = 36867;
constexpr std::uint16_t tag_exif_ifd = 34665;
constexpr std::uint16_t tag_gps_ifd = 34853;
constexpr std::uint16_t gps_latitude_ref = 1;
constexpr std::uint16_t gps_latitude = 2;
constexpr std::uint16_t gps_longitude_ref = 3;
constexpr std::uint16_t gps_longitude = 4;
constexpr std::uint16_t type_ascii = 2;
constexpr std::uint16_t type_rational = 5;

// Bytes per value of TIFF types 1 to 12.
constexpr std::array<std::uint64_t, 12> type_sizes{1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};

bool within(const Tiff& tiff, std::size_t pos, std::size_t length) {
    return pos <= tiff.data.size() && length <= tiff.data.size() - pos;
}

std::uint32_t read_uint(const Tiff& tiff, std::size_t pos, std::size_t width) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        const auto byte = static_cast<std::uint8_t>(tiff.data[pos + (tiff.big_endian ? i : width - 1 - i)]);
        value = (value << 8) | byte;
    }
    return value;
}

std::optional<std::uint32_t> u16_at(const Tiff& tiff, std::size_t pos) {
    if (!within(tiff, pos, 2)) return std::nullopt;
    return read_uint(tiff, pos, 2);
}

std::optional<std::uint32_t> u32_at(const Tiff& tiff, std::size_t pos) {
    if (!within(tiff, pos, 4)) return std::nullopt;
    return read_uint(tiff, pos, 4);
}

std::optional<Tiff> tiff_header(std::string_view data) {
    if (data.size() < 8) return std::nullopt;
    Tiff tiff{data, false};
    if (data.starts_with("MM")) {
        tiff.big_endian = true;
    } else if (!data.starts_with("II")) {
        return std::nullopt;
    }
    if (read_uint(tiff, 2, 2) != 42) return std::nullopt;
    return tiff;
}

// The TIFF data of the first EXIF APP1 segment before the image data.
std::optional<std::string_view> jpeg_tiff_data(std::string_view data) {
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(data[i]); };
    std::size_t pos = 2;
    while (pos < data.size() && byte(pos) == 0xFF) {
        while (pos < data.size() && byte(pos) == 0xFF) ++pos;
        if (pos >= data.size()) return std::nullopt;
        const std::uint8_t marker = byte(pos);
        if (marker >= 0xD0 && marker <= 0xD8) {
            ++pos;
            continue;
        }
        if (marker == 0xD9 || marker == 0xDA || pos + 2 >= data.size()) return std::nullopt;
        const std::size_t length = (std::size_t{byte(pos + 1)} << 8) | byte(pos + 2);
        if (length < 2 || length > data.size() - (pos + 1)) return std::nullopt;
        const std::string_view payload = data.substr(pos + 3, length - 2);
        if (marker == 0xE1 && length >= 8 && payload.starts_with(std::string_view("Exif\0\0", 6))) {
            const std::string_view tiff = payload.substr(6);
            if (tiff.size() < 2 || tiff[0] != tiff[1]) return std::nullopt;
            return tiff;
        }
        pos += 1 + length;
    }
    return std::nullopt;
}

std::optional<std::string_view> tiff_data_of(std::string_view data) {
    if (data.size() < 2) return std::nullopt;
    if (static_cast<std::uint8_t>(data[0]) == 0xFF && static_cast<std::uint8_t>(data[1]) == 0xD8) {
        return jpeg_tiff_data(data);
    }
    if (data[0] == data[1]) return data;
    return std::nullopt;
}

std::optional<std::size_t> offset_value(const Tiff& tiff, const IfdEntry& entry) {
    return u32_at(tiff, entry.value_pos);
}

struct Gps {
    std::optional<std::string> latitude_ref;
    std::optional<std::string> longitude_ref;
    std::optional<double> latitude;
    std::optional<double> longitude;
};

std::optional<std::pair<double, double>> read_gps(const Tiff& tiff, std::size_t offset) {
    const auto entries = ifd_entries(tiff, offset);
    if (!entries) return std::nullopt;
    Gps gps;
    for (const auto& entry : *entries) {
        switch (entry.tag) {
            case gps_latitude_ref: gps.latitude_ref = ascii_value(tiff, entry); break;
            case gps_latitude: gps.latitude = degrees(tiff, entry); break;
            case gps_longitude_ref: gps.longitude_ref = ascii_value(tiff, entry); break;
            case gps_longitude: gps.longitude = degrees(tiff, entry); break;
            default: break;
        }
    }
    return gps_of(gps.latitude, gps.latitude_ref, gps.longitude, gps.longitude_ref);
}

bool negative_ref(const std::optional<std::string>& ref, char upper) {
    if (!ref) return false;
    const std::string trimmed = velk_text::trim_space(*ref);
    return trimmed.size() == 1 && (trimmed[0] == upper || trimmed[0] == upper + ('a' - 'A'));
}

}  // namespace

std::optional<std::vector<IfdEntry>> ifd_entries(const Tiff& tiff, std::size_t offset) {
    const auto count = u16_at(tiff, offset);
    if (!count || *count > max_ifd_entries || !within(tiff, offset + 2, std::size_t{*count} * 12)) return std::nullopt;
    std::vector<IfdEntry> entries;
    entries.reserve(*count);
    for (std::size_t i = 0; i < *count; ++i) {
        const std::size_t at = offset + 2 + i * 12;
        IfdEntry entry{static_cast<std::uint16_t>(read_uint(tiff, at, 2)),
                       static_cast<std::uint16_t>(read_uint(tiff, at + 2, 2)), read_uint(tiff, at + 4, 4), at + 8};
        const bool known = entry.type >= 1 && entry.type <= type_sizes.size();
        if (known && std::uint64_t{entry.count} * type_sizes[entry.type - 1] > 4) {
            entry.value_pos = read_uint(tiff, at + 8, 4);
        }
        entries.push_back(entry);
    }
    return entries;
}

std::optional<std::string> ascii_value(const Tiff& tiff, const IfdEntry& entry) {
    if (entry.type != type_ascii || entry.count < 1 || entry.count > max_text_bytes) return std::nullopt;
    if (!within(tiff, entry.value_pos, entry.count)) return std::nullopt;
    std::string_view bytes = tiff.data.substr(entry.value_pos, entry.count);
    bytes = bytes.substr(0, bytes.find('\0'));
    std::string text = velk_text::trim_space(base::to_valid_utf8(bytes));
    if (text.empty()) return std::nullopt;
    return text;
}

std::optional<double> degrees(const Tiff& tiff, const IfdEntry& entry) {
    if (entry.type != type_rational || entry.count < 3 || !within(tiff, entry.value_pos, 24)) return std::nullopt;
    std::array<double, 3> parts{};
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::uint32_t numerator = read_uint(tiff, entry.value_pos + i * 8, 4);
        const std::uint32_t denominator = read_uint(tiff, entry.value_pos + i * 8 + 4, 4);
        if (denominator == 0) return std::nullopt;
        parts[i] = static_cast<double>(numerator) / static_cast<double>(denominator);
    }
    return parts[0] + parts[1] / 60.0 + parts[2] / 3600.0;
}

std::optional<std::pair<double, double>> gps_of(std::optional<double> latitude,
                                                const std::optional<std::string>& latitude_ref,
                                                std::optional<double> longitude,
                                                const std::optional<std::string>& longitude_ref) {
    if (!latitude || !longitude) return std::nullopt;
    const double lat = negative_ref(latitude_ref, 'S') ? -*latitude : *latitude;
    const double lon = negative_ref(longitude_ref, 'W') ? -*longitude : *longitude;
    if (std::abs(lat) > 90.0 || std::abs(lon) > 180.0 || (lat == 0.0 && lon == 0.0)) return std::nullopt;
    return std::pair{lat, lon};
}

std::optional<ExifData> parse_exif(std::string_view bytes) {
    const auto data = tiff_data_of(bytes);
    if (!data) return std::nullopt;
    const auto tiff = tiff_header(*data);
    if (!tiff) return std::nullopt;
    const auto ifd0 = ifd_entries(*tiff, read_uint(*tiff, 4, 4));
    if (!ifd0) return std::nullopt;

    ExifData exif;
    std::optional<std::size_t> exif_ifd;
    std::optional<std::size_t> gps_ifd;
    for (const auto& entry : *ifd0) {
        switch (entry.tag) {
            case tag_make: exif.camera_make = ascii_value(*tiff, entry); break;
            case tag_model: exif.camera_model = ascii_value(*tiff, entry); break;
            case tag_date_time_original: exif.date_time_original = ascii_value(*tiff, entry); break;
            case tag_exif_ifd: exif_ifd = offset_value(*tiff, entry); break;
            case tag_gps_ifd: gps_ifd = offset_value(*tiff, entry); break;
            default: break;
        }
    }
    if (gps_ifd) exif.gps = read_gps(*tiff, *gps_ifd);
    if (exif_ifd) {
        if (const auto entries = ifd_entries(*tiff, *exif_ifd)) {
            for (const auto& entry : *entries) {
                if (entry.tag == tag_date_time_original) exif.date_time_original = ascii_value(*tiff, entry);
            }
        }
    }
    if (!exif.gps && !exif.camera_make && !exif.camera_model && !exif.date_time_original) return std::nullopt;
    return exif;
}

namespace {

struct FreeHeif {
    void operator()(heif_context* context) const { heif_context_free(context); }
    void operator()(heif_image_handle* handle) const { heif_image_handle_release(handle); }
};

// Reads on to `size` bytes (less at the end of the file); false on an error.
bool fill(int fd, std::string& bytes, std::size_t size) {
    std::size_t filled = bytes.size();
    bytes.resize(size);
    while (filled < bytes.size()) {
        const ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    bytes.resize(filled);
    return true;
}

}  // namespace

std::optional<ExifData> heif_exif(std::string_view file) {
    const std::unique_ptr<heif_context, FreeHeif> context(heif_context_alloc());
    if (!context) return std::nullopt;
    if (heif_context_read_from_memory_without_copy(context.get(), file.data(), file.size(), nullptr).code !=
        heif_error_Ok)
        return std::nullopt;
    heif_image_handle* primary = nullptr;
    if (heif_context_get_primary_image_handle(context.get(), &primary).code != heif_error_Ok) return std::nullopt;
    const std::unique_ptr<heif_image_handle, FreeHeif> handle(primary);
    heif_item_id id = 0;
    if (heif_image_handle_get_list_of_metadata_block_IDs(handle.get(), "Exif", &id, 1) < 1) return std::nullopt;
    const std::size_t size = heif_image_handle_get_metadata_size(handle.get(), id);
    if (size < 4 || size > max_heif_exif_bytes) return std::nullopt;
    std::string block(size, '\0');
    if (heif_image_handle_get_metadata(handle.get(), id, block.data()).code != heif_error_Ok) return std::nullopt;
    const auto byte = [&block](std::size_t at) { return std::size_t{static_cast<std::uint8_t>(block[at])}; };
    const std::size_t skip = (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
    if (skip > size - 4) return std::nullopt;
    return parse_exif(std::string_view(block).substr(4 + skip));
}

std::optional<ExifData> read_exif(const std::filesystem::path& path) {
    auto fd = base::open_regular_file(path);
    if (!fd) return std::nullopt;
    std::string bytes;
    if (!fill(fd->get(), bytes, max_read_bytes)) return std::nullopt;
    const std::span<const std::uint8_t> head(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                             std::min<std::size_t>(bytes.size(), 32));
    if (picture::sniff(head) == picture::Format::heif) {
        if (!fill(fd->get(), bytes, max_heif_bytes)) return std::nullopt;
        return heif_exif(bytes);
    }
    return parse_exif(bytes);
}

namespace {

// The signed decimal integers among the pieces of `text` between any of
// `separators`, in order; a piece that is not one is passed over.
std::vector<std::int64_t> numbers_in(std::string_view text, std::string_view separators, std::size_t most_pieces,
                                     bool drop_trailing_z) {
    std::vector<std::int64_t> numbers;
    std::size_t pieces = 0;
    for (std::size_t start = 0; start <= text.size() && pieces < most_pieces; ++pieces) {
        const std::size_t end = std::min(text.find_first_of(separators, start), text.size());
        std::string_view piece = text.substr(start, end - start);
        start = end + 1;
        if (drop_trailing_z) {
            while (piece.ends_with('Z')) piece.remove_suffix(1);
        }
        if (piece.starts_with('+')) piece.remove_prefix(1);
        std::int64_t value = 0;
        const auto [at, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
        if (!piece.empty() && error == std::errc() && at == piece.data() + piece.size()) numbers.push_back(value);
    }
    return numbers;
}

}  // namespace

std::optional<std::int64_t> capture_ms(std::string_view text) {
    std::string written = velk_text::trim_space(text);
    std::ranges::replace(written, 'T', ' ');
    const std::size_t blank = written.find(' ');
    const std::string_view whole = written;
    const std::string_view date = whole.substr(0, blank);
    const std::string_view time = blank == std::string_view::npos ? "00:00:00" : whole.substr(blank + 1);
    const auto ymd = numbers_in(date, ":-", std::numeric_limits<std::size_t>::max(), false);
    if (ymd.size() != 3) return std::nullopt;
    const auto hms = numbers_in(time, ":", 3, true);
    const auto part = [&](std::size_t i) { return i < hms.size() ? hms[i] : 0; };
    const auto [year, month, day] = std::tuple{ymd[0], ymd[1], ymd[2]};
    if (year < 1900 || year > 2200 || month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
    const std::chrono::year_month_day calendar{std::chrono::year(static_cast<int>(year)),
                                               std::chrono::month(static_cast<unsigned>(month)),
                                               std::chrono::day(static_cast<unsigned>(day))};
    if (!calendar.ok()) return std::nullopt;
    // Compared as unsigned, so a negative hour fails as one past 23 does.
    const auto hour = static_cast<std::uint32_t>(part(0));
    const auto minute = static_cast<std::uint32_t>(part(1));
    const auto second = static_cast<std::uint32_t>(part(2));
    if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
    const std::int64_t days = std::chrono::sys_days(calendar).time_since_epoch().count();
    return days * 86'400'000 + (std::int64_t{hour} * 3600 + minute * 60 + second) * 1000;
}

std::optional<std::int64_t> capture_local_ms(std::string_view text) {
    const auto as_utc = capture_ms(text);
    if (!as_utc) return std::nullopt;
    const std::time_t wall = static_cast<std::time_t>(*as_utc / 1000);
    std::tm fields{};
    if (!gmtime_r(&wall, &fields)) return std::nullopt;
    fields.tm_isdst = -1;
    const std::time_t instant = std::mktime(&fields);
    if (instant == static_cast<std::time_t>(-1)) return std::nullopt;
    return std::int64_t{instant} * 1000 + *as_utc % 1000;
}

}  // namespace korvex::extractor::exif
