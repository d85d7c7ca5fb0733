/*
 * Turns a list of sheets into name and content pairs for each package; putting them in an archive
 * is left to the caller. Both writers take the same Sheet values and first build one string table,
 * so that the shared strings part and the sheet parts agree on indexes. They then write the
 * content types, the relationships, the workbook, the styles, the strings and one part per sheet.
 * A cell's kind picks both its encoding and the fields of Cell that count. Part names,
 * relationship ids and style indexes are repeated across parts and must change together.
 */
#pragma once
// One small workbook written as the members of two packages: XLSB (binary
// records of a seven-bit variable-length type and size, UTF-16 strings) and
// XLSX (SpreadsheetML), so a reader can be held to giving both the same
// text. Dates are numbers under a date format, as both formats keep them.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk_testing::workbook {

using Members = std::vector<std::pair<std::string, std::string>>;  // name, content

// The XLSX writer treats rk exactly as number, because the packed form exists only in the binary
// records. A new kind needs a case in both writers' switches.
enum class Kind {
    number,         // a double
    rk,             // the 30-bit packed form, when the value fits it
    date,           // a number under the date format
    shared,         // a shared string
    inline_string,  // a string kept in the cell
    boolean,
    error,  // one of the codes below
    formula_number,
    formula_string,
    formula_bool,
    formula_error,
    blank,  // a formatted cell without a value
};

// Row and column count from zero. XLSB stores them so, while the XLSX writer adds one to the row
// and turns the column into letters: row 0, column 0 is A1.
struct Cell {
    std::uint32_t row = 0;
    std::uint32_t col = 0;
    Kind kind = Kind::number;
    double number = 0;      // number, rk, date, formula_number
    std::string text;       // strings
    std::uint8_t code = 0;  // boolean (0 or 1) and the error codes
};

// The cells of one row must stand together, since both writers open a row whenever the row number
// changes. A cell's position in the vector is also its key into the string table's index.
struct Sheet {
    std::string name;
    std::vector<Cell> cells;  // written in this order: rows ascending, as producers do
};

// Serves every kind that reads the number field, so rk, date and formula_number are made here by
// passing the kind.
inline Cell number(std::uint32_t row, std::uint32_t col, double value, Kind kind = Kind::number) {
    return Cell{row, col, kind, value, {}, 0};
}
inline Cell text(std::uint32_t row, std::uint32_t col, std::string value, Kind kind = Kind::shared) {
    return Cell{row, col, kind, 0, std::move(value), 0};
}
// The kind has no default, as the same byte means a truth value for the boolean kinds and an error
// code for the error kinds.
inline Cell coded(std::uint32_t row, std::uint32_t col, Kind kind, std::uint8_t code) {
    return Cell{row, col, kind, 0, {}, code};
}

// The XLSX spelling of the code that XLSB stores as a byte. Every code not listed gives the last
// literal.
inline std::string error_literal(std::uint8_t code) {
    switch (code) {
        case 0x00: return "#NULL!";
        case 0x07: return "#DIV/0!";
        case 0x0F: return "#VALUE!";
        case 0x17: return "#REF!";
        case 0x1D: return "#NAME?";
        case 0x24: return "#NUM!";
        case 0x2A: return "#N/A";
        default: return "#GETTING_DATA";
    }
}

namespace detail {

// Lowest byte first, whatever the machine's own byte order: le(300, 2) gives 2C 01. Bytes above
// the asked width are dropped, and the width must not exceed 8, the size of the value.
inline std::string le(std::uint64_t value, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
    return out;
}

// Gives UTF-16LE bytes, two for each unit, without a length or terminator. The input must be
// well-formed UTF-8, because the lead byte alone decides how many bytes are read.
inline std::string utf16(std::string_view utf8) {
    std::string out;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        const int length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        // The shift leaves just the payload bits of the lead byte: 0x1F for two bytes, 0x0F for
        // three, 0x07 for four. For é, C3 A9, the lead gives 3 and the next byte makes it 0xE9.
        char32_t c = length == 1 ? lead : lead & (0x7F >> length);
        for (int k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        i += static_cast<std::size_t>(length);
        if (c >= 0x10000) {
            // Beyond U+FFFF a character takes two units. U+1F600 less 0x10000 is 0xF600, whose
            // upper bits give D83D and whose low ten bits give DE00.
            out += le(0xD800 + ((c - 0x10000) >> 10), 2);
            out += le(0xDC00 + ((c - 0x10000) & 0x3FF), 2);
        } else {
            out += le(c, 2);
        }
    }
    return out;
}

// The length prefix counts UTF-16 units, not bytes or characters, hence the halving. "A" becomes
// 01 00 00 00 41 00, and a character beyond U+FFFF counts as two.
inline std::string wide(std::string_view utf8) {
    const std::string units = utf16(utf8);
    return le(units.size() / 2, 4) + units;
}

// Double quotes are escaped too, so the result fits element text as well as the double-quoted
// sheet name attribute. Working byte by byte cannot split a character, as every byte of a
// multi-byte UTF-8 sequence is 0x80 or above.
inline std::string xml_escaped(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else if (c == '&')
            out += "&amp;";
        else if (c == '"')
            out += "&quot;";
        else
            out += c;
    }
    return out;
}

// Column letters have no zero digit, so one is taken off before each remainder and division.
// Column 25 gives Z; column 27 starts with n = 28, gives B, then n = 1 gives A, making AB. The
// sums are 64-bit so that adding one to the largest index does not wrap.
inline std::string reference(std::uint32_t row, std::uint32_t col) {
    std::string letters;
    for (std::uint64_t n = std::uint64_t{col} + 1; n > 0; n = (n - 1) / 26) {
        letters.insert(letters.begin(), static_cast<char>('A' + (n - 1) % 26));
    }
    return letters + std::to_string(std::uint64_t{row} + 1);
}

// Seventeen significant digits bring any finite double back exactly, so both packages hold the
// same value; 0.1 is written as 0.10000000000000001. The longest such text has 24 characters and
// fits the buffer, and the resize cuts off the unused rest.
inline std::string number_xml(double value) {
    std::string out(32, '\0');
    const auto written = std::snprintf(out.data(), out.size(), "%.17g", value);
    out.resize(static_cast<std::size_t>(written));
    return out;
}

inline std::string package_rels(std::string_view target) {
    return std::string(
               R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
               R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
               R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target=")") +
           std::string(target) + R"("/></Relationships>)";
}

constexpr std::string_view rel_type = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";

// The workbook's relationships: sheet i as "rId{i+1}" at sheet{i+1}, then styles and shared strings.
inline std::string workbook_rels(std::size_t sheets, std::string_view extension) {
    std::string rels = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
                       R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
    const auto add = [&](std::string_view id, std::string_view type, std::string_view target) {
        rels += "<Relationship Id=\"" + std::string(id) + "\" Type=\"" + std::string(rel_type) + std::string(type) +
                "\" Target=\"" + std::string(target) + "\"/>";
    };
    // These ids must equal the ones the workbook part gives its sheets, since that is how a reader
    // gets from a sheet's name to its part. The last two ids hold no number and so cannot clash
    // with a sheet's.
    for (std::size_t i = 0; i < sheets; ++i) {
        add("rId" + std::to_string(i + 1), "worksheet",
            "worksheets/sheet" + std::to_string(i + 1) + "." + std::string(extension));
    }
    add("rIdStyles", "styles", "styles." + std::string(extension));
    add("rIdStrings", "sharedStrings", "sharedStrings." + std::string(extension));
    return rels + "</Relationships>";
}

inline std::string content_types(std::size_t sheets, bool binary) {
    const std::string ext = binary ? "bin" : "xml";
    const std::string ns = "application/vnd.openxmlformats-officedocument.spreadsheetml.";
    // In the binary package the given type is used whole, while the XML types are suffixes to the
    // common prefix. Relationship parts stay XML in both packages, so their default type below
    // does not depend on the flag.
    const auto part = [&](std::string_view name, std::string_view xml_type, std::string_view bin_type) {
        return "<Override PartName=\"/xl/" + std::string(name) + "." + ext + "\" ContentType=\"" +
               (binary ? std::string(bin_type) : ns + std::string(xml_type)) + "\"/>";
    };
    std::string out =
        R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
        R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
        R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
        R"(<Default Extension="xml" ContentType="application/xml"/>)";
    out += part("workbook", "sheet.main+xml", "application/vnd.ms-excel.sheet.binary.macroEnabled.main");
    for (std::size_t i = 0; i < sheets; ++i) {
        out += part("worksheets/sheet" + std::to_string(i + 1), "worksheet+xml", "application/vnd.ms-excel.worksheet");
    }
    out += part("styles", "styles+xml", "application/vnd.ms-excel.styles");
    out += part("sharedStrings", "sharedStrings+xml", "application/vnd.ms-excel.sharedStrings");
    return out + "</Types>";
}

// The shared strings in order of first use, and each shared cell's index.
struct StringTable {
    // A string's position here is the number that shared cells store, so the order must not change
    // once the index is made.
    std::vector<std::string> strings;
    std::vector<std::vector<std::size_t>> index;  // per sheet, per cell
};

// Texts are compared byte for byte by a linear search, which suits small workbooks. Shared cells
// holding "a", "b", "a" give the strings a, b and the indexes 0, 1, 0.
inline StringTable string_table(const std::vector<Sheet>& sheets) {
    StringTable table;
    for (const auto& sheet : sheets) {
        auto& indexes = table.index.emplace_back();
        for (const auto& cell : sheet.cells) {
            std::size_t at = 0;
            if (cell.kind == Kind::shared) {
                while (at < table.strings.size() && table.strings[at] != cell.text) ++at;
                if (at == table.strings.size()) table.strings.push_back(cell.text);
            }
            // Cells of other kinds get an entry as well, a 0 that the writers do not read, so that
            // the index lines up with the cells by position.
            indexes.push_back(at);
        }
    }
    return table;
}

// The RK form of `value`: a 30-bit integer, the top 30 bits of the double,
// or else an integer of hundredths.
inline std::uint32_t rk_bits(double value) {
    // The trip through an integer rejects fractions, and the bounds are those of a signed 30-bit
    // number, -2^29 to 2^29 - 1.
    const auto fits = [](double v) {
        return v == static_cast<double>(static_cast<std::int64_t>(v)) && v >= -(1 << 29) && v < (1 << 29);
    };
    // The two lowest bits are flags: 2 marks an integer and 1 a value to be divided by 100. So 5
    // becomes 22, and -1 becomes 0xFFFFFFFE, its sign kept by going through the signed integer
    // first.
    if (fits(value)) return (static_cast<std::uint32_t>(static_cast<std::int64_t>(value)) << 2) | 2;
    const auto bits = std::bit_cast<std::uint64_t>(value);
    // The low 34 bits must be zero: 32 are cut off and the other two are where the flags go, both
    // clear for this form. 0.5 becomes 0x3FE00000.
    if ((bits & 0x3FFFFFFFFULL) == 0) return static_cast<std::uint32_t>(bits >> 32);
    // Everything else lands here unchecked, so a cell of kind rk must hold a value that one of the
    // three forms can carry. 0.01 becomes the integer 1 with both flags, which is 7.
    return (static_cast<std::uint32_t>(static_cast<std::int64_t>(value * 100)) << 2) | 3;
}

}  // namespace detail

// One record: its type in one or two bytes, its size in one to four, seven bits each.
inline std::string record(std::uint32_t type, std::string_view body) {
    std::string out;
    // The high bit says that another byte follows. Type 0x94 is written as 94 01 and type 0x263 as
    // E3 04; two bytes reach up to 0x3FFF.
    out += static_cast<char>((type & 0x7F) | (type >= 0x80 ? 0x80 : 0));
    if (type >= 0x80) out += static_cast<char>(type >> 7);
    std::size_t size = body.size();
    // The test comes last so that an empty body still writes its size, a single zero byte. A size
    // of 300 is written as AC 02.
    do {
        out += static_cast<char>((size & 0x7F) | (size >= 0x80 ? 0x80 : 0));
        size >>= 7;
    } while (size > 0);
    return out + std::string(body);
}

// The records of one sheet part, for a test that damages them.
inline std::string xlsb_sheet(const Sheet& sheet, const std::vector<std::size_t>& shared_index) {
    using detail::le;
    // An index into the cell formats of the styles part, where the date format stands second. The
    // XLSX writer refers to the same place with s="1".
    constexpr std::uint32_t date_style = 1;
    std::string data;
    // Wider than a row number and negative, so that the first cell differs from it even in row 0.
    std::int64_t row = -1;
    // A formula of one constant token holding the stored result, after the record's flags.
    const auto formula = [](const std::string& token) { return le(0, 2) + le(token.size(), 4) + token + le(0, 4); };
    for (std::size_t i = 0; i < sheet.cells.size(); ++i) {
        const Cell& cell = sheet.cells[i];
        if (cell.row != row) {
            row = cell.row;
            data += record(0x00, le(cell.row, 4) + le(0, 4) + le(300, 2) + le(0, 3) + le(0, 4));
        }
        // Every cell record begins with these eight bytes: the column in four, the style index in
        // three and one of flags. The zero is added as a char because a "\0" literal would append
        // nothing.
        const std::string head = le(cell.col, 4) + le(cell.kind == Kind::date ? date_style : 0, 3) + '\0';
        const std::string bits = le(std::bit_cast<std::uint64_t>(cell.number), 8);
        switch (cell.kind) {
            case Kind::number:
            case Kind::date: data += record(0x05, head + bits); break;
            case Kind::rk: data += record(0x02, head + le(detail::rk_bits(cell.number), 4)); break;
            // The index is taken by the cell's position, so shared_index must come from
            // string_table for this very sheet and hold an entry for each cell.
            case Kind::shared: data += record(0x07, head + le(shared_index[i], 4)); break;
            case Kind::inline_string: data += record(0x06, head + detail::wide(cell.text)); break;
            case Kind::boolean: data += record(0x04, head + le(cell.code, 1)); break;
            case Kind::error: data += record(0x03, head + le(cell.code, 1)); break;
            // The result is stored twice, as the cell's value and as the constant in the formula,
            // so calculating the formula again gives the same number. The token here is nine bytes
            // long, its tag and the double.
            case Kind::formula_number: data += record(0x09, head + bits + formula("\x1F" + bits)); break;
            case Kind::formula_string: {
                const std::string units = detail::utf16(cell.text);
                // The two copies of the text differ in their length prefix: four bytes for the
                // stored value, two for the constant in the formula. Both count UTF-16 units.
                data +=
                    record(0x08, head + detail::wide(cell.text) + formula("\x17" + le(units.size() / 2, 2) + units));
                break;
            }
            case Kind::formula_bool:
                data += record(0x0A, head + le(cell.code, 1) + formula("\x1D" + le(cell.code, 1)));
                break;
            case Kind::formula_error:
                data += record(0x0B, head + le(cell.code, 1) + formula("\x1C" + le(cell.code, 1)));
                break;
            case Kind::blank: data += record(0x01, head); break;
        }
    }
    // The used range starts at row 0, column 0 and ends at the largest row and column found, so
    // the order of the cells does not matter here. A sheet without cells gives the single cell at
    // 0, 0.
    std::uint32_t last_row = 0, last_col = 0;
    for (const auto& cell : sheet.cells) {
        last_row = std::max(last_row, cell.row);
        last_col = std::max(last_col, cell.col);
    }
    // The range goes ahead of the rows, and the records around them come in pairs that open and
    // close the sheet and its data. A sheet without cells still gets both pairs.
    return record(0x81, "") + record(0x94, le(0, 4) + le(last_row, 4) + le(0, 4) + le(last_col, 4)) + record(0x91, "") +
           data + record(0x92, "") + record(0x82, "");
}

inline Members xlsb_members(const std::vector<Sheet>& sheets) {
    using detail::le;
    using detail::wide;
    const detail::StringTable table = detail::string_table(sheets);
    Members members = {{"[Content_Types].xml", detail::content_types(sheets.size(), true)},
                       {"_rels/.rels", detail::package_rels("xl/workbook.bin")}};

    std::string book = record(0x83, "") + record(0x8F, "");
    for (std::size_t i = 0; i < sheets.size(); ++i) {
        // The sheet's own number counts from one, and the relationship id is built just as
        // workbook_rels builds it.
        book += record(0x9C, le(0, 4) + le(i + 1, 4) + wide("rId" + std::to_string(i + 1)) + wide(sheets[i].name));
    }
    book += record(0x90, "") + record(0x84, "");
    members.emplace_back("xl/workbook.bin", book);
    members.emplace_back("xl/_rels/workbook.bin.rels", detail::workbook_rels(sheets.size(), "bin"));

    // Two cell formats: the default, and the built-in short date (format 14).
    const std::string color = le(0x02, 1) + le(64, 1) + le(0, 2) + le(0xFF000000, 4);  // the system's text colour
    const std::string font = le(220, 2) + le(0, 2) + le(400, 2) + le(0, 2) + le(0, 1) + le(2, 1) + le(0, 1) + le(0, 1) +
                             color + le(2, 1) + wide("Calibri");
    const auto xf = [](std::uint16_t format) {
        // Parent style, format, font, fill, border, rotation and indent, alignment, then which attributes apply: the
        // format.
        return record(0x2F, le(0, 2) + le(format, 2) + le(0, 2) + le(0, 2) + le(0, 2) + le(0, 2) + le(0, 2) + le(1, 2));
    };
    // The counts given before the font and before the cell formats must match the records that
    // follow them. The order of the two formats fixes their indexes: 0 is the default and 1 the
    // date that xlsb_sheet uses.
    members.emplace_back("xl/styles.bin", record(0x116, "") + record(0x263, le(1, 4)) + record(0x2B, font) +
                                              record(0x264, "") + record(0x269, le(2, 4)) + xf(0) + xf(14) +
                                              record(0x26A, "") + record(0x117, ""));

    std::string strings = record(0x9F, le(table.strings.size(), 4) + le(table.strings.size(), 4));
    // Written in table order, as a string has no number of its own and is found by its position.
    for (const auto& s : table.strings) strings += record(0x13, le(0, 1) + wide(s));
    members.emplace_back("xl/sharedStrings.bin", strings + record(0xA0, ""));

    for (std::size_t i = 0; i < sheets.size(); ++i) {
        // The name must match the target that workbook_rels gives for the same sheet, which is
        // relative to the xl folder.
        members.emplace_back("xl/worksheets/sheet" + std::to_string(i + 1) + ".bin",
                             xlsb_sheet(sheets[i], table.index[i]));
    }
    return members;
}

inline Members xlsx_members(const std::vector<Sheet>& sheets) {
    using detail::xml_escaped;
    const detail::StringTable table = detail::string_table(sheets);
    constexpr std::string_view ns =
        R"(xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships")";
    Members members = {{"[Content_Types].xml", detail::content_types(sheets.size(), false)},
                       {"_rels/.rels", detail::package_rels("xl/workbook.xml")}};

    std::string book = "<workbook " + std::string(ns) + "><sheets>";
    for (std::size_t i = 0; i < sheets.size(); ++i) {
        book += "<sheet name=\"" + xml_escaped(sheets[i].name) + "\" sheetId=\"" + std::to_string(i + 1) +
                "\" r:id=\"rId" + std::to_string(i + 1) + "\"/>";
    }
    members.emplace_back("xl/workbook.xml", book + "</sheets></workbook>");
    members.emplace_back("xl/_rels/workbook.xml.rels", detail::workbook_rels(sheets.size(), "xml"));
    // As in the binary styles, the second format is the date one. Without it a date would read as
    // its plain number.
    members.emplace_back(
        "xl/styles.xml",
        "<styleSheet " + std::string(ns) +
            R"(><cellXfs count="2"><xf numFmtId="0"/><xf numFmtId="14" applyNumberFormat="1"/></cellXfs></styleSheet>)");

    std::string strings = "<sst " + std::string(ns) + ">";
    // Without xml:space a reader may drop spaces at the ends of the text, and the two packages
    // would no longer give the same strings.
    for (const auto& s : table.strings) strings += "<si><t xml:space=\"preserve\">" + xml_escaped(s) + "</t></si>";
    members.emplace_back("xl/sharedStrings.xml", strings + "</sst>");

    for (std::size_t i = 0; i < sheets.size(); ++i) {
        std::string data;
        std::int64_t row = -1;
        for (std::size_t k = 0; k < sheets[i].cells.size(); ++k) {
            const Cell& cell = sheets[i].cells[k];
            if (cell.row != row) {
                // A row element is closed only when the next row begins, so the first row has
                // nothing to close and the last is closed after the loop.
                if (row >= 0) data += "</row>";
                row = cell.row;
                data += "<row r=\"" + std::to_string(std::uint64_t{cell.row} + 1) + "\">";
            }
            const std::string r = "<c r=\"" + detail::reference(cell.row, cell.col) + "\"";
            const std::string number = detail::number_xml(cell.number);
            switch (cell.kind) {
                case Kind::number:
                case Kind::rk: data += r + "><v>" + number + "</v></c>"; break;
                case Kind::date: data += r + " s=\"1\"><v>" + number + "</v></c>"; break;
                case Kind::shared: data += r + " t=\"s\"><v>" + std::to_string(table.index[i][k]) + "</v></c>"; break;
                case Kind::inline_string:
                    data += r + " t=\"inlineStr\"><is><t xml:space=\"preserve\">" + xml_escaped(cell.text) +
                            "</t></is></c>";
                    break;
                case Kind::boolean: data += r + " t=\"b\"><v>" + std::to_string(cell.code) + "</v></c>"; break;
                case Kind::error: data += r + " t=\"e\"><v>" + error_literal(cell.code) + "</v></c>"; break;
                case Kind::formula_number: data += r + "><f>" + number + "</f><v>" + number + "</v></c>"; break;
                case Kind::formula_string:
                    data += r + " t=\"str\"><f>\"" + xml_escaped(cell.text) + "\"</f><v xml:space=\"preserve\">" +
                            xml_escaped(cell.text) + "</v></c>";
                    break;
                case Kind::formula_bool:
                    // The formula spells the value as a word, while the stored result is the digit
                    // 0 or 1.
                    data += r + " t=\"b\"><f>" + (cell.code != 0 ? "TRUE" : "FALSE") + "</f><v>" +
                            std::to_string(cell.code) + "</v></c>";
                    break;
                case Kind::formula_error:
                    data += r + " t=\"e\"><f>" + error_literal(cell.code) + "</f><v>" + error_literal(cell.code) +
                            "</v></c>";
                    break;
                case Kind::blank: data += r + "/>"; break;
            }
        }
        // A sheet without cells never opened a row, so row is still -1 and nothing is closed; its
        // sheetData element is then written empty.
        if (row >= 0) data += "</row>";
        members.emplace_back("xl/worksheets/sheet" + std::to_string(i + 1) + ".xml",
                             "<worksheet " + std::string(ns) + "><sheetData>" + data + "</sheetData></worksheet>");
    }
    return members;
}

}  // namespace velk_testing::workbook
