#pragma once
// Legacy Excel workbooks written by the tests: BIFF8 records in a workbook
// stream, wrapped in a compound file (the stream in regular sectors, or in
// the mini stream as small files keep it).

#include <bit>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvex_test::xls {

inline std::string le(std::uint64_t value, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
    return out;
}

inline std::string record(std::uint16_t type, std::string_view body) {
    return le(type, 2) + le(body.size(), 2) + std::string(body);
}

// A string of one-byte characters (8-bit length for sheet names).
inline std::string narrow(std::string_view latin1, bool short_length = false) {
    return le(latin1.size(), short_length ? 1 : 2) + '\0' + std::string(latin1);
}
inline std::string wide(std::u16string_view text) {
    std::string out = le(text.size(), 2) + '\x01';
    for (const char16_t c : text) out += le(c, 2);
    return out;
}

inline std::string cell(std::uint16_t row, std::uint16_t col) { return le(row, 2) + le(col, 2) + le(0, 2); }
inline std::string number(std::uint16_t row, std::uint16_t col, double value) {
    return record(0x0203, cell(row, col) + le(std::bit_cast<std::uint64_t>(value), 8));
}
inline std::string rk(std::uint16_t row, std::uint16_t col, std::uint32_t value) {
    return record(0x027E, cell(row, col) + le(value, 4));
}
inline std::string mulrk(std::uint16_t row, std::uint16_t first_col, const std::vector<std::uint32_t>& values) {
    std::string body = le(row, 2) + le(first_col, 2);
    for (const auto value : values) body += le(0, 2) + le(value, 4);
    return record(0x00BD, body + le(first_col + values.size() - 1, 2));
}
inline std::string blank(std::uint16_t row, std::uint16_t col) { return record(0x0201, cell(row, col)); }
inline std::string label_sst(std::uint16_t row, std::uint16_t col, std::uint32_t index) {
    return record(0x00FD, cell(row, col) + le(index, 4));
}
inline std::string label(std::uint16_t row, std::uint16_t col, std::string_view text) {
    return record(0x0204, cell(row, col) + narrow(text));
}
inline std::string boolerr(std::uint16_t row, std::uint16_t col, std::uint8_t value, bool error) {
    return record(0x0205, cell(row, col) + le(value, 1) + le(error ? 1 : 0, 1));
}
// A formula whose cached result is the 8 bytes given, then its formula bytes.
inline std::string formula(std::uint16_t row, std::uint16_t col, std::uint64_t result) {
    return record(0x0006, cell(row, col) + le(result, 8) + le(0, 2) + le(0, 4) + le(0, 2));
}
inline std::uint64_t marked_result(std::uint8_t kind, std::uint8_t payload) {
    return 0xFFFF000000000000ULL | (std::uint64_t{payload} << 16) | kind;
}
inline std::string string_result(std::string_view text) { return record(0x0207, narrow(text)); }

struct Sheet {
    std::string name;
    std::string records;  // the cell records
};

// Excel 5 and 95 (BIFF5) strings: bytes in the workbook's code page after their length.
inline std::string code_page_string(std::string_view bytes, bool short_length = false) {
    return le(bytes.size(), short_length ? 1 : 2) + std::string(bytes);
}
inline std::string code_page_label(std::uint16_t row, std::uint16_t col, std::string_view bytes) {
    return record(0x0204, cell(row, col) + code_page_string(bytes));
}

// `sst` is the shared-string table body cut into its record and CONTINUE
// records; `biff5` writes an Excel 5 workbook, whose sheet names are
// code-page strings.
inline std::string workbook(const std::vector<Sheet>& sheets, const std::vector<std::string>& sst = {},
                            std::string_view extra_globals = "", bool biff5 = false) {
    const auto bof = [biff5](std::uint16_t kind) {
        return record(0x0809, le(biff5 ? 0x0500 : 0x0600, 2) + le(kind, 2) + std::string(biff5 ? 4 : 12, '\0'));
    };
    std::string globals = bof(0x0005) + std::string(extra_globals);
    for (std::size_t i = 0; i < sst.size(); ++i) globals += record(i == 0 ? 0x00FC : 0x003C, sst[i]);
    std::vector<std::size_t> offset_at;
    for (const auto& sheet : sheets) {
        offset_at.push_back(globals.size() + 4);
        globals += record(0x0085, le(0, 4) + le(0, 1) + le(0, 1) +
                                      (biff5 ? code_page_string(sheet.name, true) : narrow(sheet.name, true)));
    }
    globals += record(0x000A, "");
    std::string stream = globals;
    for (std::size_t i = 0; i < sheets.size(); ++i) {
        stream.replace(offset_at[i], 4, le(stream.size(), 4));
        stream += bof(0x0010) + sheets[i].records + record(0x000A, "");
    }
    return stream;
}

inline std::string sst_header(std::uint32_t unique) { return le(unique, 4) + le(unique, 4); }

// A version 3 compound file with 512-byte sectors holding one stream.
inline std::string compound_file(std::string_view name, std::string data, bool in_mini_stream = false) {
    constexpr std::uint32_t free_sector = 0xFFFFFFFF, end = 0xFFFFFFFE, fat_sector = 0xFFFFFFFD;
    const std::size_t length = data.size();
    const auto pad = [](std::string& bytes, std::size_t unit) { bytes.resize((bytes.size() + unit - 1) / unit * unit, '\0'); };
    std::string fat_entries = le(fat_sector, 4) + le(end, 4);  // this sector, the directory
    std::string mini_fat;
    std::uint32_t root_start = end, stream_start = 2;
    std::size_t root_size = 0;
    if (in_mini_stream) {
        const std::size_t chunks = (length + 63) / 64;
        for (std::size_t i = 0; i < chunks; ++i) mini_fat += le(i + 1 == chunks ? end : i + 1, 4);
        pad(data, 64);
        root_size = data.size();
        fat_entries += le(end, 4);  // the mini allocation table in sector 2
        root_start = 3;
        stream_start = 0;
    } else if (data.size() < 4096) {
        data.resize(4096, '\0');
    }
    pad(data, 512);
    const std::size_t first = in_mini_stream ? 3 : 2;
    const std::size_t sectors = data.size() / 512;
    for (std::size_t i = 0; i < sectors; ++i) fat_entries += le(i + 1 == sectors ? end : first + i + 1, 4);
    while (fat_entries.size() < 512) fat_entries += le(free_sector, 4);
    while (mini_fat.size() < 512 && in_mini_stream) mini_fat += le(free_sector, 4);

    const auto entry = [](std::u16string_view entry_name, std::uint8_t type, std::uint32_t child, std::uint32_t start,
                          std::size_t size) {
        std::string e;
        for (const char16_t c : entry_name) e += le(c, 2);
        e.resize(64, '\0');
        e += le((entry_name.size() + 1) * 2, 2) + le(type, 1) + le(1, 1) + le(0xFFFFFFFF, 4) + le(0xFFFFFFFF, 4) +
             le(child, 4) + std::string(36, '\0') + le(start, 4) + le(size, 8);
        return e;
    };
    std::u16string wide_name(name.begin(), name.end());
    std::string directory = entry(u"Root Entry", 5, 1, root_start, root_size) +
                            entry(wide_name, 2, 0xFFFFFFFF, stream_start, in_mini_stream ? length : data.size());
    directory.resize(512, '\0');

    std::string header = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1" + std::string(16, '\0') + le(0x3E, 2) + le(3, 2) +
                         le(0xFFFE, 2) + le(9, 2) + le(6, 2) + std::string(10, '\0') + le(1, 4) + le(1, 4) + le(0, 4) +
                         le(4096, 4) + le(in_mini_stream ? 2 : end, 4) + le(in_mini_stream ? 1 : 0, 4) + le(end, 4) +
                         le(0, 4) + le(0, 4);
    while (header.size() < 512) header += le(free_sector, 4);
    return header + fat_entries + directory + mini_fat + data;
}

}  // namespace korvex_test::xls
