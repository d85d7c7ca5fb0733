#include "korvex/extractor/xlsb_workbook.hpp"

#include <fmt/format.h>

#include <bit>
#include <optional>
#include <utility>

#include "korvex/extractor/office.hpp"
#include "korvex/extractor/xls_workbook.hpp"

namespace korvex::extractor::xlsb {
namespace {

// Record types under their names in the format, lower-cased without the
// "Brt" prefix.
enum RecordType : std::uint16_t {
    row_hdr = 0x00,
    cell_rk = 0x02,
    cell_error = 0x03,
    cell_bool = 0x04,
    cell_real = 0x05,
    cell_st = 0x06,
    cell_isst = 0x07,
    fmla_string = 0x08,
    fmla_num = 0x09,
    fmla_bool = 0x0A,
    fmla_error = 0x0B,
    sst_item = 0x13,
    cell_rstring = 0x3E,
    begin_book = 0x83,
    bundle_sh = 0x9C,
};

constexpr std::uint32_t absent_string = 0xFFFFFFFF;

base::Error damaged(std::string_view name, std::string_view what) {
    return base::Error{base::ErrorKind::invalid_input, fmt::format("damaged XLSB workbook: {}: {}", name, what)};
}

base::Error unreadable(std::string message) { return base::Error{base::ErrorKind::invalid_input, std::move(message)}; }

// The fields of one record body, read in order.
class Fields {
public:
    explicit Fields(std::string_view data) : data_(data) {}

    std::optional<std::uint64_t> number(std::size_t width) {
        if (data_.size() - at_ < width) return std::nullopt;
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < width; ++i)
            value |= std::uint64_t{static_cast<std::uint8_t>(data_[at_ + i])} << (8 * i);
        at_ += width;
        return value;
    }

    // `count` UTF-16 code units.
    std::optional<std::string> chars(std::uint64_t count) {
        if ((data_.size() - at_) / 2 < count) return std::nullopt;
        std::u16string units;
        units.reserve(static_cast<std::size_t>(count));
        for (std::uint64_t i = 0; i < count; ++i) units.push_back(static_cast<char16_t>(*number(2)));
        return xls::utf8_of(units);
    }

    // A string after its 32-bit count of code units.
    std::optional<std::string> wide_string() {
        const auto count = number(4);
        return count ? chars(*count) : std::nullopt;
    }

    // A string after a byte of flags; its formatting runs and phonetic text
    // follow it and add nothing.
    std::optional<std::string> rich_string() { return number(1) ? wide_string() : std::nullopt; }

private:
    std::string_view data_;
    std::size_t at_ = 0;
};

struct Record {
    std::uint16_t type;
    std::string_view data;
};

class Records {
public:
    Records(std::string_view name, std::string_view part) : name_(name), part_(part) {}

    // The next record; none after the last.
    base::Result<std::optional<Record>> next() {
        if (at_ == part_.size()) return std::nullopt;
        const auto low = byte();
        std::uint32_t type = *low & 0x7F;
        if ((*low & 0x80) != 0) {
            const auto high = byte();
            if (!high || (*high & 0x80) != 0) return std::unexpected(damaged(name_, "a record type is cut short"));
            type |= std::uint32_t{*high} << 7;
        }
        std::uint64_t size = 0;
        for (int shift = 0;; shift += 7) {
            const auto piece = byte();
            if (!piece || (shift == 21 && (*piece & 0x80) != 0)) {
                return std::unexpected(damaged(name_, "a record size is cut short"));
            }
            size |= std::uint64_t{*piece & 0x7FU} << shift;
            if ((*piece & 0x80) == 0) break;
        }
        const std::size_t remaining = part_.size() - at_;
        if (size > remaining) {
            return std::unexpected(
                damaged(name_, fmt::format("a record claims {} bytes where {} remain", size, remaining)));
        }
        const Record record{static_cast<std::uint16_t>(type), part_.substr(at_, static_cast<std::size_t>(size))};
        at_ += static_cast<std::size_t>(size);
        return record;
    }

    base::Error short_record(const Record& record) const {
        return damaged(name_, fmt::format("record {} is shorter than its fields", record.type));
    }

private:
    std::optional<std::uint8_t> byte() {
        if (at_ == part_.size()) return std::nullopt;
        return static_cast<std::uint8_t>(part_[at_++]);
    }

    std::string_view name_;
    std::string_view part_;
    std::size_t at_ = 0;
};

base::Result<std::string> error_text(std::uint64_t code) {
    auto literal = xls::error_literal(static_cast<std::uint8_t>(code));
    if (!literal) return std::unexpected(unreadable(fmt::format("unknown cell error 0x{:02X}", code)));
    return std::move(*literal);
}

// Blank cells (0x01) and every other record hold no value.
bool holds_value(std::uint16_t type) { return (type >= cell_rk && type <= fmla_error) || type == cell_rstring; }

// The text of a value record after its column and style; none when the
// record is cut short, an error for a value that cannot be shown.
base::Result<std::optional<std::string>> value_text(const Record& record, Fields& fields,
                                                    const std::vector<std::string>& strings) {
    std::optional<std::string> text;
    switch (record.type) {
        case cell_rk: {
            const auto rk = fields.number(4);
            if (rk) text = xlsx::number_text(xls::rk_value(static_cast<std::uint32_t>(*rk)));
            break;
        }
        case cell_real:
        case fmla_num: {
            const auto bits = fields.number(8);
            if (bits) text = xlsx::number_text(std::bit_cast<double>(*bits));
            break;
        }
        case cell_bool:
        case fmla_bool: {
            const auto value = fields.number(1);
            if (value) text = *value != 0 ? "true" : "false";
            break;
        }
        case cell_error:
        case fmla_error: {
            const auto code = fields.number(1);
            if (!code) break;
            auto literal = error_text(*code);
            if (!literal) return base::failed(literal);
            text = std::move(*literal);
            break;
        }
        case cell_st:
        case fmla_string: text = fields.wide_string(); break;
        case cell_rstring: text = fields.rich_string(); break;
        case cell_isst: {
            const auto index = fields.number(4);
            if (!index) break;
            if (*index >= strings.size())
                return std::unexpected(unreadable(fmt::format("shared string {} is missing", *index)));
            text = strings[static_cast<std::size_t>(*index)];
            break;
        }
        default: break;
    }
    return text;
}

}  // namespace

base::Result<std::vector<std::string>> sheet_relationships(std::string_view name, std::string_view part) {
    Records records(name, part);
    // Told first, so that a workbook part of another format is not taken for an empty one.
    auto first = records.next();
    if (!first || !*first || (*first)->type != begin_book) {
        return base::fail(base::ErrorKind::invalid_input, fmt::format("{} is not an XLSB workbook part", name));
    }
    std::vector<std::string> ids;
    for (;;) {
        auto record = records.next();
        if (!record) return base::failed(record);
        if (!*record) return ids;
        if ((*record)->type != bundle_sh) continue;
        Fields fields((*record)->data);
        const auto state = fields.number(4);
        const auto tab = fields.number(4);
        const auto id_length = fields.number(4);
        if (!state || !tab || !id_length) return std::unexpected(records.short_record(**record));
        if (*id_length == absent_string) continue;  // a sheet with no part of its own
        auto id = fields.chars(*id_length);
        if (!id || !fields.wide_string()) return std::unexpected(records.short_record(**record));
        ids.push_back(std::move(*id));
    }
}

base::Result<std::vector<std::string>> shared_strings(std::string_view name, std::string_view part) {
    Records records(name, part);
    std::vector<std::string> strings;
    for (;;) {
        auto record = records.next();
        if (!record) return base::failed(record);
        if (!*record) return strings;
        if ((*record)->type != sst_item) continue;
        auto text = Fields((*record)->data).rich_string();
        if (!text) return std::unexpected(records.short_record(**record));
        strings.push_back(std::move(*text));
    }
}

base::Result<void> read_cells(std::string_view name, std::string_view part, const std::vector<std::string>& strings,
                              const CellSink& sink) {
    Records records(name, part);
    std::uint32_t row = 0;
    for (;;) {
        auto record = records.next();
        if (!record) return base::failed(record);
        if (!*record) return {};
        Fields fields((*record)->data);
        if ((*record)->type == row_hdr) {
            const auto number = fields.number(4);
            if (!number) return std::unexpected(records.short_record(**record));
            row = static_cast<std::uint32_t>(*number);
            continue;
        }
        if (!holds_value((*record)->type)) continue;
        const auto col = fields.number(4);
        const auto style = fields.number(4);
        if (!col || !style) return std::unexpected(records.short_record(**record));
        auto text = value_text(**record, fields, strings);
        if (!text) return base::failed(text);
        if (!*text) return std::unexpected(records.short_record(**record));
        if (auto added = sink(row, static_cast<std::uint32_t>(*col), std::move(**text)); !added) return added;
    }
}

}  // namespace korvex::extractor::xlsb
