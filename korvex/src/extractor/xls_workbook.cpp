/*
 * Reads the cell values of a BIFF5 or BIFF8 workbook stream as text. The globals at the start are
 * read first, because they give the version, code page, shared strings and sheet offsets that the
 * sheets depend on. Each listed sheet is then walked record by record from its own offset, and its
 * cells, or the error that stopped it, go to the caller's sink before the next sheet is read.
 * Records and cursors hold views into the stream, so it must stay alive throughout, while the
 * resulting strings are owned.
 */
#include "korvex/extractor/xls_workbook.hpp"

#include <fmt/format.h>
#include <unicode/ucnv.h>

#include <bit>
#include <optional>
#include <utility>

#include "korvex/extractor/office.hpp"
#include "velk_text/chars.hpp"

namespace korvex::extractor::xls {
namespace {

// BIFF8 record types under their names in the format, lower-cased (BOF is
// bof_record, SST is sst); `_record` is added where the bare name is a keyword
// or already names something here.
enum RecordType : std::uint16_t {
    formula = 0x0006,
    end_of_substream = 0x000A,
    filepass = 0x002F,
    continue_record = 0x003C,
    codepage = 0x0042,
    boundsheet = 0x0085,
    mulrk = 0x00BD,
    rstring = 0x00D6,
    sst = 0x00FC,
    labelsst = 0x00FD,
    number_record = 0x0203,
    label = 0x0204,
    boolerr = 0x0205,
    string_record = 0x0207,
    rk_record = 0x027E,
    array = 0x0221,
    table = 0x0236,
    shared_formula = 0x04BC,
    bof_record = 0x0809,
};

constexpr std::uint16_t biff8 = 0x0600;
constexpr std::uint16_t biff5 = 0x0500;  // Excel 5 and 95
constexpr std::uint16_t windows_latin = 1252;
constexpr std::uint16_t mac_roman = 0x8000;

base::Error damaged(std::string_view what) {
    return base::Error{base::ErrorKind::invalid_input, fmt::format("damaged XLS workbook: {}", what)};
}

// Bytes read in order from one or more record bodies; a string's characters
// that run into the next body are preceded there by a fresh option byte.
class Cursor {
public:
    // There must be at least one part, since the reading methods index parts_[part_] without
    // checking.
    explicit Cursor(std::string_view data) : parts_{data} {}
    explicit Cursor(std::vector<std::string_view> parts) : parts_(std::move(parts)) {}

    // Little-endian, for widths up to 8: the bytes 34 12 give 0x1234. If the data runs out, the
    // bytes read so far stay consumed.
    std::optional<std::uint64_t> number(std::size_t width) {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < width; ++i) {
            const auto byte = next_byte();
            if (!byte) return std::nullopt;
            value |= std::uint64_t{*byte} << (8 * i);
        }
        return value;
    }

    bool skip(std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            if (!next_byte()) return false;
        }
        return true;
    }

    std::optional<std::string> bytes(std::size_t count) {
        std::string out;
        for (std::size_t i = 0; i < count; ++i) {
            const auto byte = next_byte();
            if (!byte) return std::nullopt;
            out += static_cast<char>(*byte);
        }
        return out;
    }

    // `count` characters, one byte each (Latin-1) or two (UTF-16) as `wide` says.
    std::optional<std::string> chars(std::size_t count, bool wide) {
        std::u16string units;
        for (std::size_t i = 0; i < count; ++i) {
            // Tested only while characters are still due, so a string that ends exactly at the end
            // of a body does not take the next body's first byte for options. The width may change
            // here: a string can begin with one-byte characters and go on with two-byte ones.
            if (pos_ == parts_[part_].size() && part_ + 1 < parts_.size()) {
                ++part_;
                pos_ = 0;
                const auto options = next_byte();
                if (!options) return std::nullopt;
                wide = (*options & 1) != 0;
            }
            const auto unit = number(wide ? 2 : 1);
            if (!unit) return std::nullopt;
            units.push_back(static_cast<char16_t>(*unit));
        }
        return utf8_of(units);
    }

private:
    std::optional<std::uint8_t> next_byte() {
        // A loop, not a single test, so that empty bodies are passed over. Crossing here expects
        // no option byte, which is why chars() handles its own crossing first.
        while (pos_ == parts_[part_].size()) {
            if (part_ + 1 >= parts_.size()) return std::nullopt;
            ++part_;
            pos_ = 0;
        }
        return static_cast<std::uint8_t>(parts_[part_][pos_++]);
    }

    std::vector<std::string_view> parts_;
    std::size_t part_ = 0;
    std::size_t pos_ = 0;
};

// A string with a 16-bit length (`short_length`: 8-bit) and an option byte;
// rich-text runs and phonetic data after it are skipped.
std::optional<std::string> unicode_string(Cursor& cursor, bool short_length = false) {
    // The length counts characters, not bytes. The sizes of the two trailing blocks stand before
    // the characters, the blocks themselves after them.
    const auto length = cursor.number(short_length ? 1 : 2);
    const auto options = cursor.number(1);
    if (!length || !options) return std::nullopt;
    std::uint64_t runs = 0, phonetic = 0;
    if ((*options & 0x08) != 0) runs = cursor.number(2).value_or(0);
    if ((*options & 0x04) != 0) phonetic = cursor.number(4).value_or(0);
    auto text = cursor.chars(static_cast<std::size_t>(*length), (*options & 1) != 0);
    // With 2 runs and 10 phonetic bytes this skips 4 * 2 + 10 = 18 bytes. In the shared table the
    // next string starts right there, so without the skip all later ones would be misread.
    if (!text || !cursor.skip(static_cast<std::size_t>(4 * runs + phonetic))) return std::nullopt;
    return text;
}

// Bytes in a Windows or Mac code page as UTF-8; a code page ICU does not
// know is read as Windows Latin.
std::string from_code_page(std::string_view bytes, std::uint16_t code_page) {
    const auto convert = [bytes](const std::string& from) -> std::optional<std::string> {
        std::string out(bytes.size() * 3 + 1, '\0');  // a character of one or two bytes takes at most three
        UErrorCode status = U_ZERO_ERROR;
        const std::int32_t length =
            ucnv_convert("UTF-8", from.c_str(), out.data(), static_cast<std::int32_t>(out.size()), bytes.data(),
                         static_cast<std::int32_t>(bytes.size()), &status);
        if (U_FAILURE(status)) return std::nullopt;
        // ICU returns the real length; the rest of the buffer is unused filler.
        out.resize(static_cast<std::size_t>(length));
        return out;
    };
    const std::string name = code_page == mac_roman ? "macintosh" : fmt::format("cp{}", code_page);
    // A conversion failure of another kind also leads to the Windows Latin attempt; if that fails
    // too, the result is empty text, not an error.
    if (auto text = convert(name)) return std::move(*text);
    return convert(fmt::format("cp{}", windows_latin)).value_or(std::string());
}

// A BIFF5 string: a 16-bit (`short_length`: 8-bit) length, then bytes.
std::optional<std::string> code_page_string(Cursor& cursor, std::uint16_t code_page, bool short_length = false) {
    // Here the length counts bytes, so a two-byte character uses up two of it.
    const auto length = cursor.number(short_length ? 1 : 2);
    if (!length) return std::nullopt;
    const auto bytes = cursor.bytes(static_cast<std::size_t>(*length));
    if (!bytes) return std::nullopt;
    return from_code_page(*bytes, code_page);
}

// `data` is the body without the four header bytes and points into the stream.
struct Record {
    std::uint16_t type;
    std::string_view data;
};

// Walks records laid end to end: a 16-bit type, a 16-bit body length, then the body. next() moves
// on, peek() does not.
class Records {
public:
    Records(std::string_view stream, std::size_t at) : stream_(stream), at_(at) {}

    std::optional<Record> next() {
        const auto record = peek();
        // A record with a 10-byte body moves the position by 14.
        if (record) at_ += 4 + record->data.size();
        return record;
    }

    std::optional<Record> peek() const {
        // The start may be a sheet offset taken from the file, so it can lie past the end; testing
        // that first keeps the unsigned subtraction from wrapping.
        if (at_ > stream_.size() || stream_.size() - at_ < 4) return std::nullopt;
        Cursor header(stream_.substr(at_, 4));
        const auto type = static_cast<std::uint16_t>(*header.number(2));
        const auto length = static_cast<std::size_t>(*header.number(2));
        if (stream_.size() - at_ - 4 < length) return std::nullopt;  // a cut record ends the stream
        return Record{type, stream_.substr(at_ + 4, length)};
    }

private:
    std::string_view stream_;
    std::size_t at_;
};

// `offset` counts from the start of the whole workbook stream and should land on the sheet's own
// header record.
struct BoundSheet {
    std::string name;
    std::uint32_t offset;
};

// Filled by read_globals() and only read afterwards. Cells refer to `strings` by position, so its
// order must match the file's table.
struct Globals {
    std::uint16_t version = biff8;
    std::uint16_t code_page = windows_latin;  // BIFF5 strings only
    std::vector<BoundSheet> sheets;
    std::vector<std::string> strings;

    // The version decides the layout: BIFF5 strings are code page bytes, BIFF8 strings carry an
    // option byte.
    std::optional<std::string> string(Cursor& cursor, bool short_length = false) const {
        return version == biff5 ? code_page_string(cursor, code_page, short_length)
                                : unicode_string(cursor, short_length);
    }
};

void read_shared_strings(Records& records, std::string_view first, std::vector<std::string>& strings) {
    std::vector<std::string_view> parts{first};
    // Peeks before taking, so the first record that is not a continuation stays for the loop in
    // read_globals().
    while (const auto more = records.peek()) {
        if (more->type != continue_record) break;
        parts.push_back(records.next()->data);
    }
    // All bodies go into one cursor because a string may begin in one record and end in the next.
    Cursor cursor(std::move(parts));
    cursor.skip(4);  // total count of uses
    const std::uint64_t unique = cursor.number(4).value_or(0);
    for (std::uint64_t i = 0; i < unique; ++i) {
        auto text = unicode_string(cursor);
        // Stops instead of skipping the bad string, because a gap would shift the index of those
        // after it.
        if (!text) break;  // a count larger than the strings present
        strings.push_back(std::move(*text));
    }
}

base::Result<Globals> read_globals(std::string_view stream) {
    Records records(stream, 0);
    const auto bof = records.next();
    // The size test also guarantees the two version bytes that are dereferenced below.
    if (!bof || bof->type != bof_record || bof->data.size() < 4) return std::unexpected(damaged("no workbook header"));
    Globals globals;
    globals.version = static_cast<std::uint16_t>(*Cursor(bof->data).number(2));
    if (globals.version != biff8 && globals.version != biff5) {
        return base::fail(base::ErrorKind::unavailable,
                          "XLS workbooks older than Excel 5 cannot be read on this system");
    }
    // Names are decoded as they are met, so a BIFF5 sheet name uses the code page record only if
    // that came earlier. A stream that ends without an end record is accepted with what was
    // gathered.
    while (const auto record = records.next()) {
        if (record->type == end_of_substream) break;
        if (record->type == filepass) {
            return base::fail(base::ErrorKind::invalid_input, "the workbook is protected by a password");
        }
        if (record->type == sst) read_shared_strings(records, record->data, globals.strings);
        if (record->type == codepage) {
            globals.code_page = static_cast<std::uint16_t>(Cursor(record->data).number(2).value_or(windows_latin));
        }
        if (record->type != boundsheet) continue;
        Cursor cursor(record->data);
        const auto offset = cursor.number(4);
        cursor.skip(1);
        const auto kind = cursor.number(1);
        auto name = globals.string(cursor, true);
        // Kind 0 is a worksheet; charts and macro sheets are left out. If the byte is missing,
        // `kind` is empty and does not equal 0, so that entry is dropped as well.
        if (offset && kind == 0 && name)
            globals.sheets.push_back({std::move(*name), static_cast<std::uint32_t>(*offset)});
    }
    return globals;
}

// The text of one cell record; none for records that hold no value.
std::optional<std::string> value_text(const Record& record, Cursor& cursor, const Globals& globals) {
    // The cursor must already be past the row, column and format, so that it stands on the value.
    switch (record.type) {
        case number_record: {
            const auto bits = cursor.number(8);
            return bits ? std::optional(xlsx::number_text(std::bit_cast<double>(*bits))) : std::nullopt;
        }
        case rk_record: {
            const auto rk = cursor.number(4);
            return rk ? std::optional(xlsx::number_text(rk_value(static_cast<std::uint32_t>(*rk)))) : std::nullopt;
        }
        case labelsst: {
            const auto index = cursor.number(4);
            // An index outside the table drops this cell, not the whole sheet.
            if (!index || *index >= globals.strings.size()) return std::nullopt;
            return globals.strings[static_cast<std::size_t>(*index)];
        }
        case label:
        case rstring: return globals.string(cursor);  // formatting runs after the text add nothing
        case boolerr: {
            const auto value = cursor.number(1);
            const auto is_error = cursor.number(1);
            if (!value || !is_error) return std::nullopt;
            // The same byte is an error code or a boolean depending on the flag after it: 07 01 is
            // "#DIV/0!", while 01 00 is "true".
            if (*is_error != 0) return error_literal(static_cast<std::uint8_t>(*value));
            return std::string(*value != 0 ? "true" : "false");
        }
        default: return std::nullopt;
    }
}

// A formula's cached result: a number, or a marked boolean, error or string.
enum class FormulaResult { value, string_follows };

std::optional<std::string> formula_text(Cursor& cursor, FormulaResult& kind) {
    const auto bits = cursor.number(8);
    kind = FormulaResult::value;
    if (!bits) return std::nullopt;
    // Top bits of 0xFFFF would make the double a NaN, so no ordinary number is mistaken for a
    // marked result. The bytes 01 00 01 00 00 00 FF FF have code 1 and payload 1, which is "true".
    if ((*bits >> 48) != 0xFFFF) return xlsx::number_text(std::bit_cast<double>(*bits));
    const auto code = static_cast<std::uint8_t>(*bits & 0xFF);
    const auto payload = static_cast<std::uint8_t>((*bits >> 16) & 0xFF);
    switch (code) {
        // The text is not in this record; read_sheet() remembers the cell and waits for the string
        // record.
        case 0: kind = FormulaResult::string_follows; return std::nullopt;
        case 1: return std::string(payload != 0 ? "true" : "false");
        case 2: return error_literal(payload);
        // An empty string is a real result and makes a cell, whereas nullopt makes none.
        case 3: return std::string();
        default: return std::nullopt;
    }
}

base::Result<std::vector<CellText>> read_sheet(std::string_view stream, const BoundSheet& sheet, const Globals& globals,
                                               const SheetLimits& limits) {
    Records records(stream, sheet.offset);
    const auto bof = records.next();
    if (!bof || bof->type != bof_record)
        return std::unexpected(damaged(fmt::format("sheet {} has no header", sheet.name)));
    std::vector<CellText> cells;
    // Row and column of the formula whose string result is still to come.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> awaiting_string;
    std::size_t held = 0;
    // The one way into `cells`, so both limits hold for the whole sheet. Going over either fails
    // the sheet, and the cells gathered until then are not returned.
    const auto add = [&](std::uint64_t row, std::uint64_t col, std::string text) -> base::Result<void> {
        held += text.size();
        if (cells.size() >= limits.values || held > limits.text_bytes)
            return std::unexpected(damaged(fmt::format("sheet {} holds too much", sheet.name)));
        cells.push_back(CellText{static_cast<std::uint32_t>(row), static_cast<std::uint32_t>(col), std::move(text)});
        return {};
    };
    while (const auto record = records.next()) {
        if (record->type == end_of_substream) break;
        Cursor cursor(record->data);
        // A formula's string result follows it, after the shared-formula
        // records that may come between; any other record means there is none.
        if (record->type == shared_formula || record->type == array || record->type == table) continue;
        // Clears the waiting cell on whatever record gets this far. If a number record follows the
        // formula, a string record after it has no owner and is ignored.
        const auto string_owner = std::exchange(awaiting_string, std::nullopt);
        if (record->type == string_record) {
            auto text = globals.string(cursor);
            if (!string_owner || !text) continue;
            if (auto added = add(string_owner->first, string_owner->second, std::move(*text)); !added) {
                return base::failed(added);
            }
            continue;
        }
        // Other record types reach this point too and have their first four bytes read as row and
        // column; value_text() then yields nothing for them.
        const auto row = cursor.number(2);
        const auto col = cursor.number(2);
        if (!row || !col) continue;
        // Row, first column and last column take 6 bytes and each pair another 6. A 24-byte body
        // thus holds (24 - 6) / 6 = 3 cells, and with first column 4 they land in 4, 5 and 6. The
        // size test keeps the subtraction from wrapping on a short body.
        if (record->type == mulrk) {
            // Pairs of (format, RK) for consecutive columns; the last column number ends the record.
            for (std::uint64_t c = *col; record->data.size() >= 6 && c < *col + (record->data.size() - 6) / 6; ++c) {
                cursor.skip(2);
                const auto rk = cursor.number(4);
                if (!rk) break;
                if (auto added = add(*row, c, xlsx::number_text(rk_value(static_cast<std::uint32_t>(*rk)))); !added) {
                    return base::failed(added);
                }
            }
            continue;
        }
        // The result can be ignored: if the record ends here, reading the value fails as well.
        cursor.skip(2);  // the cell's format
        std::optional<std::string> text;
        if (record->type == formula) {
            FormulaResult kind{};
            text = formula_text(cursor, kind);
            // `text` is empty in this case, so the cell is added later, when its string record
            // arrives.
            if (kind == FormulaResult::string_follows)
                awaiting_string = std::pair{static_cast<std::uint32_t>(*row), static_cast<std::uint32_t>(*col)};
        } else {
            text = value_text(*record, cursor, globals);
        }
        if (!text) continue;
        if (auto added = add(*row, *col, std::move(*text)); !added) return base::failed(added);
    }
    // Reached at the end record or when no whole record is left, so a cut sheet still returns the
    // cells before the cut.
    return cells;
}

}  // namespace

// Serves both plain error cells and formula results; an unknown code gives no text, and so no
// cell.
std::optional<std::string> error_literal(std::uint8_t code) {
    switch (code) {
        case 0x00: return "#NULL!";
        case 0x07: return "#DIV/0!";
        case 0x0F: return "#VALUE!";
        case 0x17: return "#REF!";
        case 0x1D: return "#NAME?";
        case 0x24: return "#NUM!";
        case 0x2A: return "#N/A";
        case 0x2B: return "#DATA!";
        default: return std::nullopt;
    }
}

double rk_value(std::uint32_t rk) {
    // Bit 1 chooses between a signed 30-bit integer and the top 30 bits of a double; bit 0 divides
    // by 100. 0xC0E7 has both set: 0xC0E7 >> 2 = 12345, giving 123.45. 0x3FF00000 has neither and
    // becomes the double 1.0. The shift is done on a signed value so that negative numbers keep
    // their sign.
    const double value = (rk & 0x02) != 0 ? static_cast<double>(static_cast<std::int32_t>(rk) >> 2)
                                          : std::bit_cast<double>(std::uint64_t{rk & 0xFFFFFFFCU} << 32);
    return (rk & 0x01) != 0 ? value / 100 : value;
}

std::string utf8_of(std::u16string_view units) {
    std::string out;
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t c = units[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            // ++i consumes the low half, so it is not visited again. D835 DC00 gives 0x10000 +
            // (0x35 << 10) + 0 = 0x1D400.
            c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
        }
        velk_text::append_char(out, c);
    }
    return out;
}

base::Result<void> read_workbook(std::string_view stream, const SheetLimits& limits, const SheetSink& sink) {
    auto globals = read_globals(stream);
    if (!globals) return base::failed(globals);
    for (const auto& sheet : globals->sheets) {
        // The sink receives the sheet's result even when reading it failed, so the sink decides
        // whether one damaged sheet ends the run. An error from the sink stops the loop and is
        // returned. With no sheets the sink is not called and the read succeeds.
        if (auto taken = sink(Worksheet{sheet.name, read_sheet(stream, sheet, *globals, limits)}); !taken) return taken;
    }
    return {};
}

}  // namespace korvex::extractor::xls
