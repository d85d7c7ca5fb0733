#include "korvex/extractor/compound_file.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace korvex::extractor::cfb {
namespace {

constexpr std::string_view signature = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
constexpr std::uint32_t end_of_chain = 0xFFFFFFFE;
constexpr std::size_t header_difat_entries = 109;
constexpr std::size_t directory_entry_bytes = 128;
constexpr std::uint8_t stream_object = 2;

base::Error damaged(std::string_view what) {
    return base::Error{base::ErrorKind::invalid_input, fmt::format("damaged compound file: {}", what)};
}

std::uint32_t u32_at(std::string_view bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | static_cast<std::uint8_t>(bytes[at + static_cast<std::size_t>(i)]);
    return value;
}

std::uint16_t u16_at(std::string_view bytes, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[at]) |
                                      (static_cast<std::uint8_t>(bytes[at + 1]) << 8));
}

class CompoundFile {
public:
    static base::Result<CompoundFile> open(std::string_view file) {
        if (file.size() < 512 || !file.starts_with(signature))
            return std::unexpected(damaged("no compound file header"));
        const std::uint16_t shift = u16_at(file, 30);
        const std::uint16_t mini_shift = u16_at(file, 32);
        if ((shift != 9 && shift != 12) || mini_shift != 6) return std::unexpected(damaged("unknown sector size"));
        CompoundFile cf(file, std::size_t{1} << shift);
        if (auto fat = cf.read_fat(); !fat) return base::failed(fat);
        return cf;
    }

    // The bytes of the chain from `start` in sectors of `sector_size` taken
    // from `source`, following `table`; cut to `size` when given.
    static base::Result<std::string> chain(std::string_view source, std::size_t sector_size, std::size_t first_offset,
                                           const std::vector<std::uint32_t>& table, std::uint32_t start,
                                           std::optional<std::uint64_t> size) {
        std::string out;
        std::vector<bool> seen(table.size());  // each sector once: a loop cannot multiply the file
        for (std::uint32_t sector = start; sector != end_of_chain; sector = table[sector]) {
            const std::size_t offset = first_offset + static_cast<std::size_t>(sector) * sector_size;
            if (sector >= table.size() || offset + sector_size > source.size() || seen[sector]) {
                return std::unexpected(damaged("broken sector chain"));
            }
            seen[sector] = true;
            out.append(source.substr(offset, sector_size));
            if (size && out.size() >= *size) break;
        }
        if (size) {
            if (out.size() < *size) return std::unexpected(damaged("stream shorter than its size"));
            out.resize(static_cast<std::size_t>(*size));
        }
        return out;
    }

    base::Result<std::string> stream(std::string_view name) const {
        auto directory = chain(file_, sector_size_, sector_size_, fat_, u32_at(file_, 48), std::nullopt);
        if (!directory) return base::failed(directory);
        if (directory->size() < directory_entry_bytes) return std::unexpected(damaged("no root entry"));
        for (std::size_t at = 0; at + directory_entry_bytes <= directory->size(); at += directory_entry_bytes) {
            const std::string_view entry = std::string_view(*directory).substr(at, directory_entry_bytes);
            if (static_cast<std::uint8_t>(entry[66]) != stream_object || !named(entry, name)) continue;
            return stream_content(*directory, entry);
        }
        return base::fail(base::ErrorKind::not_found, fmt::format("no {} stream", name));
    }

private:
    CompoundFile(std::string_view file, std::size_t sector_size) : file_(file), sector_size_(sector_size) {}

    std::size_t sector_count() const { return file_.size() / sector_size_ - 1; }

    base::Result<void> read_fat() {
        // Sector numbers of the allocation table: 109 in the header, then chained lists.
        std::vector<std::uint32_t> fat_sectors;
        const std::uint32_t count = u32_at(file_, 44);
        for (std::size_t i = 0; i < header_difat_entries && fat_sectors.size() < count; ++i) {
            fat_sectors.push_back(u32_at(file_, 76 + 4 * i));
        }
        const std::size_t per_sector = sector_size_ / 4 - 1;
        std::uint32_t next = u32_at(file_, 68);
        for (std::size_t hops = 0; fat_sectors.size() < count; ++hops) {
            if (next >= sector_count() || hops > sector_count())
                return std::unexpected(damaged("broken allocation list"));
            const std::size_t offset = (std::size_t{next} + 1) * sector_size_;
            for (std::size_t i = 0; i < per_sector && fat_sectors.size() < count; ++i) {
                fat_sectors.push_back(u32_at(file_, offset + 4 * i));
            }
            next = u32_at(file_, offset + 4 * per_sector);
        }
        for (const std::uint32_t sector : fat_sectors) {
            if (sector >= sector_count()) return std::unexpected(damaged("allocation table out of the file"));
            const std::size_t offset = (std::size_t{sector} + 1) * sector_size_;
            for (std::size_t i = 0; i < sector_size_ / 4; ++i) fat_.push_back(u32_at(file_, offset + 4 * i));
        }
        return {};
    }

    static bool named(std::string_view entry, std::string_view name) {
        const std::uint16_t bytes = u16_at(entry, 64);
        if (bytes != (name.size() + 1) * 2) return false;
        for (std::size_t i = 0; i < name.size(); ++i) {
            const std::uint16_t c = u16_at(entry, 2 * i);
            const auto lower = [](std::uint16_t x) { return x >= 'A' && x <= 'Z' ? x + 32 : x; };
            if (lower(c) != lower(static_cast<std::uint8_t>(name[i]))) return false;
        }
        return true;
    }

    // Small streams live in 64-byte chunks of the root entry's own stream.
    base::Result<std::string> stream_content(std::string_view directory, std::string_view entry) const {
        const std::uint32_t start = u32_at(entry, 116);
        const std::uint64_t size = u32_at(entry, 120);  // version 3 files leave the high half undefined
        if (size >= u32_at(file_, 56)) return chain(file_, sector_size_, sector_size_, fat_, start, size);
        auto mini_fat_bytes = chain(file_, sector_size_, sector_size_, fat_, u32_at(file_, 60), std::nullopt);
        if (!mini_fat_bytes) return base::failed(mini_fat_bytes);
        std::vector<std::uint32_t> mini_fat;
        for (std::size_t at = 0; at + 4 <= mini_fat_bytes->size(); at += 4)
            mini_fat.push_back(u32_at(*mini_fat_bytes, at));
        auto mini_stream = chain(file_, sector_size_, sector_size_, fat_, u32_at(directory, 116), std::nullopt);
        if (!mini_stream) return base::failed(mini_stream);
        return chain(*mini_stream, 64, 0, mini_fat, start, size);
    }

    std::string_view file_;
    std::size_t sector_size_;
    std::vector<std::uint32_t> fat_;
};

}  // namespace

base::Result<std::string> stream(std::string_view file, std::string_view name) {
    auto compound = CompoundFile::open(file);
    if (!compound) return base::failed(compound);
    return compound->stream(name);
}

}  // namespace korvex::extractor::cfb
