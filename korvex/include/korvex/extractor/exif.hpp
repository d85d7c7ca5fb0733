#pragma once
// Camera make and model, the time a picture was taken and its GPS position,
// read by a small TIFF/EXIF parser of our own from the first 128 KiB of a
// JPEG or TIFF file, or from the Exif block libheif finds for a HEIF file's
// primary image (such a file is read whole, up to max_heif_bytes). Every
// bound is checked against the data: a hostile file gives nothing, never a
// read past its end.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvex::extractor::exif {

inline constexpr std::size_t max_read_bytes = 128u << 10;
inline constexpr std::size_t max_heif_bytes = 64u << 20;
inline constexpr std::size_t max_heif_exif_bytes = 1u << 20;
inline constexpr std::size_t max_ifd_entries = 4096;
inline constexpr std::uint32_t max_text_bytes = 1024;

// A camera's date text ("2021:07:04 18:22:10", "2021-07-04T18:22:10Z", or the
// date alone for midnight) as Unix milliseconds, read as UTC. Pieces that are
// not numbers are passed over; none for a year outside 1900 to 2200, a day
// the calendar lacks or a time past 23:59:59.
std::optional<std::int64_t> capture_ms(std::string_view text);

// The same text read as this computer's local time, which is what a camera
// writes (its texts carry no zone): the moment the picture was taken here.
std::optional<std::int64_t> capture_local_ms(std::string_view text);

// At least one field is present.
struct ExifData {
    std::optional<std::pair<double, double>> gps;  // latitude, longitude; south and west negative
    std::optional<std::string> camera_make;
    std::optional<std::string> camera_model;
    std::optional<std::string> date_time_original;  // as written, "YYYY:MM:DD hh:mm:ss"
    bool operator==(const ExifData&) const = default;
};

// TIFF data: offsets inside it count from its first byte.
struct Tiff {
    std::string_view data;
    bool big_endian = false;
};

struct IfdEntry {
    std::uint16_t tag = 0;
    std::uint16_t type = 0;
    std::uint32_t count = 0;
    std::size_t value_pos = 0;  // the entry's own value field, or the offset it holds
    bool operator==(const IfdEntry&) const = default;
};

// Nothing for a rejected IFD: over max_ifd_entries, or running past the data.
std::optional<std::vector<IfdEntry>> ifd_entries(const Tiff& tiff, std::size_t offset);
std::optional<std::string> ascii_value(const Tiff& tiff, const IfdEntry& entry);
// Degrees + minutes / 60 + seconds / 3600 from three rationals.
std::optional<double> degrees(const Tiff& tiff, const IfdEntry& entry);
std::optional<std::pair<double, double>> gps_of(std::optional<double> latitude,
                                                const std::optional<std::string>& latitude_ref,
                                                std::optional<double> longitude,
                                                const std::optional<std::string>& longitude_ref);

std::optional<ExifData> parse_exif(std::string_view bytes);
// The facts of a whole HEIF file's Exif block: a 4-byte big-endian offset,
// then that many bytes ("Exif\0\0"), then the TIFF data.
std::optional<ExifData> heif_exif(std::string_view file);
// Never fails: a file that cannot be read gives nothing.
std::optional<ExifData> read_exif(const std::filesystem::path& path);

}  // namespace korvex::extractor::exif
