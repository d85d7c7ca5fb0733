#include "korvex/extractor/office.hpp"

#include <unistd.h>

#include <pugixml.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/fs.hpp"
#include "base/utf8.hpp"
#include "extractor/xml.hpp"
#include "korvex/extractor/compound_file.hpp"
#include "korvex/extractor/xls_workbook.hpp"
#include "korvex/extractor/xlsb_workbook.hpp"
#include "velk_text/chars.hpp"

namespace korvex::extractor {
namespace {

using OpenZip = std::function<base::Result<zip::Reader>()>;

using xml::attribute;
using xml::is;

// Whitespace-only text (a space run in its own element) is content here.
constexpr unsigned xml_flags = pugi::parse_default | pugi::parse_ws_pcdata;

base::Result<std::unique_ptr<pugi::xml_document>> parse_part(std::string_view text, std::string_view name) {
    auto doc = std::make_unique<pugi::xml_document>();
    const pugi::xml_parse_result parsed = doc->load_buffer(text.data(), text.size(), xml_flags);
    if (!parsed) {
        return base::fail(base::ErrorKind::invalid_input,
                          fmt::format("{} is not well-formed XML: {}", name, parsed.description()));
    }
    return doc;
}

base::Result<std::string> part_bytes(const OpenZip& open, std::string_view name, std::size_t max_bytes) {
    auto reader = open();
    if (!reader) return base::failed(reader);
    return zip::find(std::move(*reader), name, max_bytes);
}

base::Result<std::unique_ptr<pugi::xml_document>> read_part(const OpenZip& open, std::string_view name,
                                                            std::size_t max_bytes) {
    auto text = part_bytes(open, name, max_bytes);
    if (!text) return base::failed(text);
    return parse_part(*text, name);
}

struct Relationship {
    std::string id;
    std::string type;
    std::string target;  // member name
};
using Relationships = std::vector<Relationship>;

std::string rels_name_of(std::string_view part) {
    const std::string_view folder = zip::folder_of(part);
    const std::string_view file = part.substr(folder.empty() ? 0 : folder.size() + 1);
    return zip::join(folder, fmt::format("_rels/{}.rels", file));
}

// The relationships of `part`; the empty part names the package's own.
base::Result<Relationships> relationships(const OpenZip& open, std::string_view part, std::size_t max_bytes) {
    auto doc = read_part(open, part.empty() ? "_rels/.rels" : rels_name_of(part), max_bytes);
    if (!doc) return base::failed(doc);
    Relationships found;
    for (const auto& rel : (*doc)->document_element().children()) {
        if (!is(rel, "Relationship")) continue;
        found.push_back(Relationship{attribute(rel, "Id").value(), attribute(rel, "Type").value(),
                                     zip::join(zip::folder_of(part), attribute(rel, "Target").value())});
    }
    return found;
}

// The package's main part (document.xml, workbook.xml) named by its root relationships.
base::Result<std::string> main_part(const OpenZip& open, std::size_t max_bytes) {
    auto rels = relationships(open, "", max_bytes);
    if (!rels) return base::failed(rels);
    for (const auto& rel : *rels) {
        if (rel.type.ends_with("/officeDocument")) return rel.target;
    }
    return base::fail(base::ErrorKind::invalid_input, "the package names no main document");
}

}  // namespace

// ---- Word ----

namespace docx {
namespace {

std::string paragraph_line(const pugi::xml_node& paragraph) {
    std::string line;
    for (const auto& run : paragraph.children()) {
        if (!is(run, "r")) continue;
        for (const auto& text : run.children()) {
            if (is(text, "t")) line += text.text().get();
        }
    }
    return line;
}

base::Result<std::string> document_text(const OpenZip& open, const zip::Limits& limits) {
    auto part = main_part(open, limits.entry_bytes);
    if (!part) return base::failed(part);
    auto doc = read_part(open, *part, limits.entry_bytes);
    if (!doc) return base::failed(doc);

    pugi::xml_node body;
    for (const auto& child : (*doc)->document_element().children()) {
        if (is(child, "body")) body = child;
    }
    std::string text;
    bool first = true;
    for (const auto& child : body.children()) {
        if (!is(child, "p")) continue;
        if (!first) text += '\n';
        text += paragraph_line(child);
        first = false;
    }
    return text;
}

}  // namespace

base::Result<std::string> extract_docx_blocking(std::string_view bytes, const zip::Limits& limits) {
    return document_text([bytes] { return zip::Reader::open_memory(bytes); }, limits);
}

base::Result<std::string> extract_docx(const std::filesystem::path& path, const zip::Limits& limits) {
    return document_text([&path] { return zip::Reader::open_file(path); }, limits);
}

}  // namespace docx

// ---- Spreadsheets ----

namespace xlsx {
namespace {

struct Cell {
    std::uint64_t row;
    std::uint64_t col;
    std::string text;
};

base::Error unreadable(std::string message) { return base::Error{base::ErrorKind::invalid_input, std::move(message)}; }

// The cells of one sheet that hold a value, in any order, within the limits.
class Sheet {
public:
    explicit Sheet(const zip::Limits& limits) : limits_(limits) {}

    base::Result<void> add(std::uint64_t row, std::uint64_t col, std::string text) {
        held_ += text.size();
        if (cells_.size() >= max_sheet_values || held_ > limits_.text_bytes) {
            return std::unexpected(unreadable("the sheet holds too much"));
        }
        cells_.push_back(Cell{row, col, std::move(text)});
        return {};
    }

    std::vector<Cell>& cells() { return cells_; }

private:
    const zip::Limits& limits_;
    std::vector<Cell> cells_;
    std::size_t held_ = 0;
};

// The used range of the sheet, rows top to bottom, "text " per cell.
base::Result<std::string> range_text(std::vector<Cell>& cells, std::size_t max_bytes) {
    std::string out;
    if (cells.empty()) return out;
    std::uint64_t top = UINT64_MAX, bottom = 0, left = UINT64_MAX, right = 0;
    for (const auto& cell : cells) {
        top = std::min(top, cell.row);
        bottom = std::max(bottom, cell.row);
        left = std::min(left, cell.col);
        right = std::max(right, cell.col);
    }
    const std::uint64_t width = right - left + 1;
    const std::uint64_t height = bottom - top + 1;
    if (width > max_range_cells || height > max_range_cells / width) {
        return std::unexpected(unreadable("the sheet's used range is too large"));
    }
    if (width * height > max_bytes) return std::unexpected(zip::text_too_long(max_bytes));
    // A later cell with the same address replaces the earlier one.
    std::stable_sort(cells.begin(), cells.end(),
                     [](const Cell& a, const Cell& b) { return std::tie(a.row, a.col) < std::tie(b.row, b.col); });
    auto next = cells.begin();
    for (std::uint64_t row = top; row <= bottom; ++row) {
        for (std::uint64_t col = left; col <= right; ++col) {
            const std::string* text = nullptr;
            for (; next != cells.end() && next->row == row && next->col == col; ++next) text = &next->text;
            if (text != nullptr) out += *text;
            out += ' ';
        }
        out += '\n';
        if (out.size() > max_bytes) return std::unexpected(zip::text_too_long(max_bytes));
    }
    return out;
}

// Sheets follow one another with nothing between them; one that cannot be
// read is skipped, but the whole text must stay within the limit.
base::Result<void> append_sheet(std::string& out, base::Result<Sheet> sheet, const zip::Limits& limits) {
    if (!sheet) return {};
    auto text = range_text(sheet->cells(), limits.text_bytes);
    if (!text) return {};
    if (out.size() + text->size() > limits.text_bytes) return std::unexpected(zip::text_too_long(limits.text_bytes));
    out += *text;
    return {};
}

std::optional<double> parse_number(std::string_view text) {
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

base::Result<std::string> error_literal(std::string_view stored) {
    static constexpr std::array<std::string_view, 7> literals = {"#DIV/0!", "#N/A",  "#NAME?", "#NULL!",
                                                                 "#NUM!",   "#REF!", "#VALUE!"};
    if (std::find(literals.begin(), literals.end(), stored) != literals.end()) return std::string(stored);
    if (stored == "#GETTING_DATA" || stored == "#DATA!") return std::string("#DATA!");
    return std::unexpected(unreadable(fmt::format("unknown cell error {}", stored)));
}

// ---- XLSX ----

// "BC12" to (row 11, column 54); none for a malformed reference.
std::optional<std::pair<std::uint64_t, std::uint64_t>> cell_position(std::string_view ref) {
    std::uint64_t col = 0;
    std::size_t i = 0;
    for (; i < ref.size() && ref[i] >= 'A' && ref[i] <= 'Z' && i < 4; ++i) col = col * 26 + (ref[i] - 'A' + 1);
    std::uint64_t row = 0;
    const auto [end, ec] = std::from_chars(ref.data() + i, ref.data() + ref.size(), row);
    if (col == 0 || row == 0 || ec != std::errc{} || end != ref.data() + ref.size()) return std::nullopt;
    return std::pair{row - 1, col - 1};
}

// A string item's text: its own <t>, or the <t> of each rich-text run.
std::string inline_text(const pugi::xml_node& holder) {
    std::string text;
    for (const auto& child : holder.children()) {
        if (is(child, "t")) text += child.text().get();
        if (!is(child, "r")) continue;
        for (const auto& run_text : child.children()) {
            if (is(run_text, "t")) text += run_text.text().get();
        }
    }
    return text;
}

base::Result<std::vector<std::string>> xlsx_shared_strings(std::string_view name, std::string_view part) {
    auto doc = parse_part(part, name);
    if (!doc) return base::failed(doc);
    std::vector<std::string> strings;
    for (const auto& item : (*doc)->document_element().children()) {
        if (is(item, "si")) strings.push_back(inline_text(item));
    }
    return strings;
}

base::Result<std::optional<std::string>> xlsx_cell_text(const pugi::xml_node& cell,
                                                        const std::vector<std::string>& strings) {
    const std::string_view type = attribute(cell, "t").value();
    if (type == "inlineStr") {
        for (const auto& child : cell.children()) {
            if (is(child, "is")) return inline_text(child);
        }
        return std::nullopt;
    }
    pugi::xml_node value;
    for (const auto& child : cell.children()) {
        if (is(child, "v")) value = child;
    }
    if (!value) return std::nullopt;
    const std::string_view stored = value.text().get();
    if (type == "s") {
        const auto index = parse_number(stored);
        if (!index || *index < 0 || *index >= static_cast<double>(strings.size())) {
            return std::unexpected(unreadable(fmt::format("shared string {} is missing", stored)));
        }
        return strings[static_cast<std::size_t>(*index)];
    }
    if (type == "b") return std::string(stored != "0" ? "true" : "false");
    if (type == "e") return error_literal(stored);
    if (type == "str" || type == "d") return std::string(stored);
    const auto number = parse_number(stored);
    if (!number) return std::unexpected(unreadable(fmt::format("cell value {} is not a number", stored)));
    return number_text(*number);
}

base::Result<Sheet> xlsx_sheet(std::string_view name, std::string_view part, const std::vector<std::string>& strings,
                               const zip::Limits& limits) {
    auto doc = parse_part(part, name);
    if (!doc) return base::failed(doc);
    Sheet sheet(limits);
    pugi::xml_node data;
    for (const auto& child : (*doc)->document_element().children()) {
        if (is(child, "sheetData")) data = child;
    }
    std::uint64_t row = UINT64_MAX;  // the row before the first
    for (const auto& row_node : data.children()) {
        if (!is(row_node, "row")) continue;
        const auto row_number = attribute(row_node, "r").as_ullong();
        row = row_number > 0 ? row_number - 1 : row + 1;
        std::uint64_t col = UINT64_MAX;
        for (const auto& cell : row_node.children()) {
            if (!is(cell, "c")) continue;
            const auto position = cell_position(attribute(cell, "r").value());
            col = position ? position->second : col + 1;
            const std::uint64_t cell_row = position ? position->first : row;
            auto text = xlsx_cell_text(cell, strings);
            if (!text) return base::failed(text);
            if (!*text) continue;
            if (auto added = sheet.add(cell_row, col, std::move(**text)); !added) return base::failed(added);
        }
    }
    return sheet;
}

base::Result<std::vector<std::string>> xlsx_sheet_ids(std::string_view name, std::string_view part) {
    auto doc = parse_part(part, name);
    if (!doc) return base::failed(doc);
    std::vector<std::string> ids;
    for (const auto& sheets : (*doc)->document_element().children()) {
        if (!is(sheets, "sheets")) continue;
        for (const auto& sheet : sheets.children()) {
            if (is(sheet, "sheet")) ids.emplace_back(attribute(sheet, "id").value());
        }
    }
    return ids;
}

// ---- Workbook packages (XLSX, XLSB) ----

// What tells the package formats apart: how each part's bytes are read.
struct PackageFormat {
    // The relationship ids of the sheets, in workbook order.
    base::Result<std::vector<std::string>> (*sheet_ids)(std::string_view name, std::string_view part);
    base::Result<std::vector<std::string>> (*shared_strings)(std::string_view name, std::string_view part);
    base::Result<Sheet> (*sheet)(std::string_view name, std::string_view part, const std::vector<std::string>& strings,
                                 const zip::Limits& limits);
};

// The workbook named by the package's relationships, its shared strings
// (every table in turn) and its sheets in workbook order. A part past the
// entry limit fails the reading unless it is a sheet's, which is skipped.
base::Result<std::string> read_package(const std::filesystem::path& path, const zip::Limits& limits,
                                       const PackageFormat& format) {
    const OpenZip open = [&path] { return zip::Reader::open_file(path); };
    auto workbook = main_part(open, limits.entry_bytes);
    if (!workbook) return base::failed(workbook);
    auto workbook_part = part_bytes(open, *workbook, limits.entry_bytes);
    if (!workbook_part) return base::failed(workbook_part);
    auto ids = format.sheet_ids(*workbook, *workbook_part);
    if (!ids) return base::failed(ids);
    auto rels = relationships(open, *workbook, limits.entry_bytes);
    if (!rels) return base::failed(rels);

    std::vector<std::string> strings;
    for (const auto& rel : *rels) {
        if (!rel.type.ends_with("/sharedStrings")) continue;
        auto part = part_bytes(open, rel.target, limits.entry_bytes);
        if (!part) return base::failed(part);
        auto table = format.shared_strings(rel.target, *part);
        if (!table) return base::failed(table);
        strings.insert(strings.end(), std::make_move_iterator(table->begin()), std::make_move_iterator(table->end()));
    }

    const auto sheet_of = [&](const Relationship& rel) -> base::Result<Sheet> {
        auto part = part_bytes(open, rel.target, limits.entry_bytes);
        if (!part) return base::failed(part);
        return format.sheet(rel.target, *part, strings, limits);
    };
    std::string text;
    for (const auto& id : *ids) {
        const auto rel = std::find_if(rels->begin(), rels->end(), [&](const auto& r) { return r.id == id; });
        if (rel == rels->end()) continue;
        auto added = append_sheet(text, sheet_of(*rel), limits);
        if (!added) return base::failed(added);
    }
    return text;
}

base::Result<std::string> read_xlsx(const std::filesystem::path& path, const zip::Limits& limits) {
    return read_package(path, limits, PackageFormat{xlsx_sheet_ids, xlsx_shared_strings, xlsx_sheet});
}

// ---- XLSB ----

base::Result<Sheet> xlsb_sheet(std::string_view name, std::string_view part, const std::vector<std::string>& strings,
                               const zip::Limits& limits) {
    Sheet sheet(limits);
    auto read = xlsb::read_cells(name, part, strings, [&sheet](std::uint32_t row, std::uint32_t col, std::string text) {
        return sheet.add(row, col, std::move(text));
    });
    if (!read) return base::failed(read);
    return sheet;
}

base::Result<std::string> read_xlsb(const std::filesystem::path& path, const zip::Limits& limits) {
    return read_package(path, limits, PackageFormat{xlsb::sheet_relationships, xlsb::shared_strings, xlsb_sheet});
}

// ---- ODS ----

// Zero or missing counts once; anything past the range cap only leads to a
// skipped sheet, so clamping keeps the positions far from overflow.
std::uint64_t repeat_count(const pugi::xml_node& node, std::string_view attr) {
    const auto count = attribute(node, attr).as_ullong(1);
    return std::clamp<std::uint64_t>(count, 1, max_range_cells + 1);
}

std::string ods_paragraph_text(const pugi::xml_node& paragraph) {
    std::string text;
    xml::for_each_descendant(paragraph, [&](const pugi::xml_node& node) {
        if (node.type() == pugi::node_pcdata) {
            text += node.value();
        } else if (is(node, "s")) {
            text.append(static_cast<std::size_t>(std::min<std::uint64_t>(repeat_count(node, "c"), 1024)), ' ');
        } else if (is(node, "tab")) {
            text += '\t';
        } else if (is(node, "line-break")) {
            text += '\n';
        }
        return true;
    });
    return text;
}

std::optional<std::string> ods_cell_text(const pugi::xml_node& cell) {
    const std::string_view type = attribute(cell, "value-type").value();
    if (type == "float" || type == "percentage" || type == "currency") {
        const auto number = parse_number(attribute(cell, "value").value());
        return number ? std::optional(number_text(*number)) : std::nullopt;
    }
    if (type == "boolean") return std::string(attribute(cell, "boolean-value").value());
    if (type == "date") return std::string(attribute(cell, "date-value").value());
    if (type == "time") return std::string(attribute(cell, "time-value").value());
    if (type != "string") return std::nullopt;
    if (const auto stored = attribute(cell, "string-value")) return std::string(stored.value());
    std::string text;
    bool first = true;
    for (const auto& child : cell.children()) {
        if (!is(child, "p")) continue;
        if (!first) text += '\n';
        text += ods_paragraph_text(child);
        first = false;
    }
    return text;
}

class OdsSheet {
public:
    explicit OdsSheet(const zip::Limits& limits) : sheet_(limits) {}

    base::Result<Sheet> read(const pugi::xml_node& table) && {
        if (auto walked = rows_of(table); !walked) return base::failed(walked);
        return std::move(sheet_);
    }

private:
    // Row groups nest; deeper than any real sheet's outline they are ignored.
    static constexpr int max_group_depth = 32;

    base::Result<void> rows_of(const pugi::xml_node& parent, int depth = 0) {
        for (const auto& child : parent.children()) {
            if (is(child, "table-row")) {
                if (auto done = row(child); !done) return done;
            } else if ((is(child, "table-row-group") || is(child, "table-header-rows") || is(child, "table-rows")) &&
                       depth < max_group_depth) {
                if (auto done = rows_of(child, depth + 1); !done) return done;
            }
        }
        return {};
    }

    base::Result<void> row(const pugi::xml_node& node) {
        std::vector<Cell>& cells = sheet_.cells();
        const std::size_t first = cells.size();
        std::uint64_t col = 0;
        for (const auto& cell : node.children()) {
            if (!is(cell, "table-cell") && !is(cell, "covered-table-cell")) continue;
            const std::uint64_t repeat = repeat_count(cell, "number-columns-repeated");
            if (auto text = ods_cell_text(cell)) {
                for (std::uint64_t i = 0; i < repeat; ++i) {
                    if (auto added = sheet_.add(row_, col + i, *text); !added) return added;
                }
            }
            col += repeat;
        }
        const std::uint64_t repeat = repeat_count(node, "number-rows-repeated");
        const std::size_t last = cells.size();
        for (std::uint64_t r = 1; r < repeat && last > first; ++r) {
            for (std::size_t i = first; i < last; ++i) {
                if (auto added = sheet_.add(row_ + r, cells[i].col, std::string(cells[i].text)); !added) return added;
            }
        }
        row_ += repeat;
        return {};
    }

    Sheet sheet_;
    std::uint64_t row_ = 0;
};

pugi::xml_node spreadsheet_of(const pugi::xml_document& doc) {
    for (const auto& body : doc.document_element().children()) {
        if (!is(body, "body")) continue;
        for (const auto& content : body.children()) {
            if (is(content, "spreadsheet")) return content;
        }
    }
    return {};
}

base::Result<std::string> read_ods(const std::filesystem::path& path, const zip::Limits& limits) {
    const OpenZip open = [&path] { return zip::Reader::open_file(path); };
    auto doc = read_part(open, "content.xml", limits.entry_bytes);
    if (!doc) return base::failed(doc);
    const pugi::xml_node spreadsheet = spreadsheet_of(**doc);
    if (!spreadsheet) return std::unexpected(unreadable("content.xml holds no spreadsheet"));
    std::string text;
    for (const auto& table : spreadsheet.children()) {
        if (!is(table, "table")) continue;
        auto added = append_sheet(text, OdsSheet(limits).read(table), limits);
        if (!added) return base::failed(added);
    }
    return text;
}

// ---- XLS ----

bool starts_as_compound_file(const std::filesystem::path& path) {
    static constexpr std::string_view magic = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
    auto fd = base::open_regular_file(path);
    std::array<char, magic.size()> head{};
    return fd && ::read(fd->get(), head.data(), head.size()) == static_cast<ssize_t>(head.size()) &&
           std::string_view(head.data(), head.size()) == magic;
}

base::Result<Sheet> xls_sheet(base::Result<std::vector<xls::CellText>> cells, const zip::Limits& limits) {
    if (!cells) return std::unexpected(cells.error());
    Sheet sheet(limits);
    for (auto& cell : *cells) {
        if (auto added = sheet.add(cell.row, cell.col, std::move(cell.text)); !added) return base::failed(added);
    }
    return sheet;
}

base::Result<std::string> read_xls(const std::filesystem::path& path, const zip::Limits& limits) {
    // Looked at first so that trying formats in turn does not read a large foreign file whole.
    if (!starts_as_compound_file(path)) {
        if (auto fd = base::open_regular_file(path); !fd) return base::failed(fd);
        return std::unexpected(unreadable("not an XLS workbook"));
    }
    auto file = base::read_file(path, limits.text_bytes);
    if (!file) return base::failed(file);
    auto stream = cfb::stream(*file, "Workbook");
    // Excel 5 and 95 name their stream Book.
    if (!stream && stream.error().kind == base::ErrorKind::not_found) {
        if (auto book = cfb::stream(*file, "Book")) stream = std::move(book);
    }
    if (!stream) return base::failed(stream);
    std::string text;
    auto read = xls::read_workbook(*stream, xls::SheetLimits{max_sheet_values, limits.text_bytes},
                                   [&](xls::Worksheet sheet) {
                                       return append_sheet(text, xls_sheet(std::move(sheet.cells), limits), limits);
                                   });
    if (!read) return base::failed(read);
    return text;
}

using FormatReader = base::Result<std::string> (*)(const std::filesystem::path&, const zip::Limits&);

std::optional<FormatReader> reader_for(std::string_view extension) {
    if (extension == "xls" || extension == "xla") return read_xls;
    if (extension == "xlsx" || extension == "xlsm" || extension == "xlam") return read_xlsx;
    if (extension == "xlsb") return read_xlsb;
    if (extension == "ods") return read_ods;
    return std::nullopt;
}

}  // namespace

std::string number_text(double value) {
    std::array<char, 400> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
    return std::string(buffer.data(), result.ptr);
}

base::Result<std::string> extract_xlsx_blocking(const std::filesystem::path& path, const zip::Limits& limits) {
    const std::string extension = path.extension().string();
    const std::string_view bare = extension.empty() ? std::string_view{} : std::string_view(extension).substr(1);
    if (base::is_valid_utf8(bare)) {
        if (const auto reader = reader_for(bare)) return (*reader)(path, limits);
    }
    for (const FormatReader reader : {read_xls, read_xlsx, read_xlsb, read_ods}) {
        if (auto text = reader(path, limits)) return text;
    }
    return base::fail(base::ErrorKind::invalid_input, "Cannot detect file format");
}

}  // namespace xlsx

}  // namespace korvex::extractor

// ---- Presentations ----

namespace korvex::extractor::pptx {
namespace {

constexpr std::string_view slide_prefix = "ppt/slides/slide";
constexpr std::string_view notes_prefix = "ppt/notesSlides/notesSlide";

struct Page {
    std::uint32_t number;
    std::string text;
};

// Digits after an optional "+", within 32 bits.
std::optional<std::uint32_t> page_number(std::string_view middle) {
    if (middle.starts_with('+')) middle.remove_prefix(1);
    if (middle.empty() || !std::all_of(middle.begin(), middle.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::uint32_t number = 0;
    const auto [end, ec] = std::from_chars(middle.data(), middle.data() + middle.size(), number);
    if (ec != std::errc{} || end != middle.data() + middle.size()) return std::nullopt;
    return number;
}

enum class Kind { slide, notes };

std::optional<std::pair<Kind, std::uint32_t>> classify(std::string_view name) {
    for (const auto& [prefix, kind] : {std::pair{slide_prefix, Kind::slide}, std::pair{notes_prefix, Kind::notes}}) {
        if (name.size() >= prefix.size() + 4 && name.starts_with(prefix) && name.ends_with(".xml")) {
            const auto number = page_number(name.substr(prefix.size(), name.size() - prefix.size() - 4));
            if (number) return std::pair{kind, *number};
            return std::nullopt;
        }
    }
    return std::nullopt;
}

std::string replaced(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t at = 0;
    for (std::size_t hit = text.find(from); hit != std::string_view::npos; hit = text.find(from, at)) {
        out.append(text.substr(at, hit - at)).append(to);
        at = hit + from.size();
    }
    return out.append(text.substr(at));
}

// Only the five predefined entities, each replaced once in this order.
std::string decode_entities(std::string_view raw) {
    std::string text = replaced(raw, "&lt;", "<");
    text = replaced(text, "&gt;", ">");
    text = replaced(text, "&quot;", "\"");
    text = replaced(text, "&apos;", "'");
    return replaced(text, "&amp;", "&");
}

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The start of the next <a:t> or <a:t ...> tag, skipping <a:tab>, <a:tabLst> and the like.
std::size_t next_text_tag(std::string_view chunk, std::size_t from) {
    for (std::size_t at = chunk.find("<a:t", from); at != std::string_view::npos; at = chunk.find("<a:t", at + 1)) {
        if (at + 4 < chunk.size() && (chunk[at + 4] == '>' || is_xml_space(chunk[at + 4]))) return at;
    }
    return std::string_view::npos;
}

std::string paragraph_line(std::string_view chunk) {
    std::string line;
    std::size_t at = 0;
    for (;;) {
        const std::size_t tag = next_text_tag(chunk, at);
        if (tag == std::string_view::npos) break;
        const std::size_t open_end = chunk.find('>', tag);
        if (open_end == std::string_view::npos) break;
        const std::size_t close = chunk.find("</a:t>", open_end);
        if (close == std::string_view::npos) break;
        line += decode_entities(chunk.substr(open_end + 1, close - open_end - 1));
        at = close + 6;
    }
    return line;
}

// Every chunk following `opener`, running to the next opener, cut at "</a:p>".
void collect_chunks(std::string_view xml, std::string_view opener, std::vector<std::string_view>& chunks) {
    for (std::size_t at = xml.find(opener); at != std::string_view::npos;) {
        const std::size_t start = at + opener.size();
        const std::size_t next = xml.find(opener, start);
        std::string_view chunk = xml.substr(start, (next == std::string_view::npos ? xml.size() : next) - start);
        if (const std::size_t end = chunk.find("</a:p>"); end != std::string_view::npos) chunk = chunk.substr(0, end);
        chunks.push_back(chunk);
        at = next;
    }
}

std::string page_text(std::string_view xml) {
    std::vector<std::string_view> chunks;
    collect_chunks(xml, "<a:p>", chunks);
    collect_chunks(xml, "<a:p ", chunks);
    std::string text;
    for (const auto chunk : chunks) {
        const std::string line = velk_text::trim_space(paragraph_line(chunk));
        if (!line.empty()) text += line + '\n';
    }
    return text;
}

void append_pages(std::string& out, std::vector<Page>& pages) {
    std::stable_sort(pages.begin(), pages.end(), [](const Page& a, const Page& b) { return a.number < b.number; });
    for (const auto& page : pages) {
        // Lines are trimmed at their start, so trimming both ends removes only the trailing space.
        const std::string text = velk_text::trim_space(page.text);
        if (!text.empty()) out += text + "\n\n";
    }
}

base::Result<std::string> presentation_text(base::Result<zip::Reader> reader, const zip::Limits& limits) {
    if (!reader) return std::unexpected(reader.error());
    std::vector<Page> slides;
    std::vector<Page> notes;
    std::size_t held = 0;
    for (;;) {
        auto name = reader->next();
        if (!name) return base::failed(name);
        if (!*name) break;
        // Like a damaged member, a locked one fails the file even when it is not a slide.
        if (reader->encrypted()) {
            return base::fail(base::ErrorKind::invalid_input, fmt::format("{} is encrypted", **name));
        }
        const auto kind = classify(**name);
        if (!kind) continue;
        auto xml = reader->read(limits.entry_bytes);
        if (!xml) return base::failed(xml);
        if (!base::is_valid_utf8(*xml)) {
            return base::fail(base::ErrorKind::invalid_input, fmt::format("{} is not valid UTF-8", **name));
        }
        Page page{kind->second, page_text(*xml)};
        held += page.text.size();
        if (held > limits.text_bytes) return std::unexpected(zip::text_too_long(limits.text_bytes));
        (kind->first == Kind::slide ? slides : notes).push_back(std::move(page));
    }
    std::string text;
    append_pages(text, slides);
    append_pages(text, notes);
    return velk_text::trim_space(text);
}

}  // namespace

base::Result<std::string> extract_pptx_bytes(std::string_view bytes, const zip::Limits& limits) {
    return presentation_text(zip::Reader::open_memory(bytes), limits);
}

base::Result<std::string> extract_pptx(const std::filesystem::path& path, const zip::Limits& limits) {
    return presentation_text(zip::Reader::open_file(path), limits);
}

}  // namespace korvex::extractor::pptx
