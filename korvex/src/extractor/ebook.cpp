#include "korvex/extractor/ebook.hpp"

#include <mobi.h>
#include <unicode/ucnv.h>
#include <pugixml.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <system_error>

#include "base/ascii.hpp"
#include "base/fs.hpp"
#include "base/utf8.hpp"
#include "extractor/xml.hpp"
#include "korvex/utils.hpp"

namespace korvex::extractor {
namespace epub {
namespace {

// Elements and attributes only, values exactly as written.
constexpr unsigned raw_xml = pugi::parse_minimal;

std::optional<std::string> attribute_value(const pugi::xml_node& node, std::string_view local) {
    const pugi::xml_attribute attr = xml::attribute(node, local);
    if (!attr) return std::nullopt;
    return base::to_valid_utf8(attr.value());
}

std::string percent_decoded(std::string_view text) {
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && base::hex_value(text[i + 1]) >= 0 &&
            base::hex_value(text[i + 2]) >= 0) {
            bytes += static_cast<char>(base::hex_value(text[i + 1]) * 16 + base::hex_value(text[i + 2]));
            i += 2;
        } else {
            bytes += text[i];
        }
    }
    return base::to_valid_utf8(bytes);
}

bool kept_in_folder_book(std::string_view name) {
    if (name == "mimetype" || name.starts_with("META-INF/")) return true;
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || name.find('/', dot) != std::string_view::npos) return false;
    std::string extension(name.substr(dot + 1));
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    for (const std::string_view kept : {"opf", "ncx", "htm", "html", "xhtml", "xml"}) {
        if (extension == kept) return true;
    }
    return false;
}

std::string entry_name(const std::filesystem::path& relative) {
    std::string name;
    for (const auto& component : relative) {
        if (!name.empty()) name += '/';
        name += base::to_valid_utf8(component.native());
    }
    return name;
}

// The folder's kept regular files, links not followed, read whole.
base::Result<std::map<std::string, std::string>> folder_entries(const std::filesystem::path& root,
                                                                const zip::Limits& limits) {
    namespace fs = std::filesystem;
    std::vector<fs::path> files;
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    if (ec) return std::unexpected(base::errno_error("open book folder", root.string(), ec.value()));
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;  // folders without permission are skipped; any other failure ends the walk
        if (it->symlink_status(ec).type() == fs::file_type::regular) files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());

    std::map<std::string, std::string> entries;
    std::size_t total = 0;
    for (const auto& file : files) {
        std::string name = entry_name(file.lexically_relative(root));
        if (!kept_in_folder_book(name)) continue;
        auto content = base::read_file(file, limits.entry_bytes);
        if (!content) return base::failed(content);
        total += content->size();
        if (total > limits.text_bytes) {
            return base::fail(base::ErrorKind::invalid_input,
                              fmt::format("the book folder holds more than {} bytes", limits.text_bytes));
        }
        entries.emplace(std::move(name), std::move(*content));
    }
    return entries;
}

}  // namespace

std::optional<std::string> rootfile_of(std::string_view container) {
    pugi::xml_document doc;
    (void)doc.load_buffer(container.data(), container.size(), raw_xml);  // a break after the rootfile does not matter
    std::optional<std::string> found;
    xml::for_each_descendant(doc, [&](const pugi::xml_node& node) {
        if (!xml::is(node, "rootfile")) return true;
        found = attribute_value(node, "full-path");
        return false;
    });
    if (found && found->empty()) return std::nullopt;
    return found;
}

Package package_of(std::string_view text) {
    pugi::xml_document doc;
    (void)doc.load_buffer(text.data(), text.size(), raw_xml);  // keeps what it read before an error
    Package package;
    xml::for_each_descendant(doc, [&](const pugi::xml_node& node) {
        if (xml::is(node, "item")) {
            auto id = attribute_value(node, "id");
            auto href = attribute_value(node, "href");
            if (id && href) package.manifest.insert_or_assign(std::move(*id), std::move(*href));
        } else if (xml::is(node, "itemref")) {
            if (auto idref = attribute_value(node, "idref")) package.spine.push_back(std::move(*idref));
        }
        return true;
    });
    return package;
}

std::string resolve(std::string_view package_folder, std::string_view reference) {
    return zip::join(package_folder, percent_decoded(reference.substr(0, reference.find('#'))));
}

std::string strip_html_tags(std::string_view markup) {
    std::string text;
    text.reserve(markup.size());
    bool in_tag = false;
    for (const char c : markup) {  // the angle brackets are ASCII, so bytes will do
        if (c == '<') {
            in_tag = true;
        } else if (c == '>') {
            in_tag = false;
            if (!text.ends_with(' ')) text += ' ';
        } else if (!in_tag) {
            text += c;
        }
    }
    return korvex::utils::normalize_ws(base::to_valid_utf8(text));
}

base::Result<Book> open_book(const std::filesystem::path& path, const zip::Limits& limits) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
        auto entries = folder_entries(path, limits);
        if (!entries) return base::failed(entries);
        return Book{std::move(*entries), limits};
    }
    if (auto zip = zip::Reader::open_file(path); !zip) return base::failed(zip);
    return Book{path, limits};
}

base::Result<std::string> entry_text(const Book& book, std::string_view name) {
    if (const auto* entries = std::get_if<std::map<std::string, std::string>>(&book.entries)) {
        const auto found = entries->find(std::string(name));
        if (found == entries->end())
            return base::fail(base::ErrorKind::not_found, fmt::format("no {} in the book", name));
        return base::to_valid_utf8(found->second);
    }
    auto reader = zip::Reader::open_file(std::get<std::filesystem::path>(book.entries));
    if (!reader) return base::failed(reader);
    auto bytes = zip::find(std::move(*reader), name, book.limits.entry_bytes);
    if (!bytes) return base::failed(bytes);
    return base::to_valid_utf8(*bytes);
}

base::Result<std::string> extract_epub_blocking(const std::filesystem::path& path, const zip::Limits& limits) {
    auto book = open_book(path, limits);
    if (!book) return base::failed(book);
    auto container = entry_text(*book, "META-INF/container.xml");
    if (!container) return base::failed(container);
    const auto rootfile = rootfile_of(*container);
    if (!rootfile) return base::fail(base::ErrorKind::invalid_input, "the book's container names no package file");
    auto package_text = entry_text(*book, *rootfile);
    if (!package_text) return base::failed(package_text);
    const Package package = package_of(*package_text);
    const std::string_view folder = zip::folder_of(*rootfile);

    std::string text;
    for (const auto& id : package.spine) {
        const auto item = package.manifest.find(id);
        if (item == package.manifest.end()) continue;
        auto chapter = entry_text(*book, resolve(folder, item->second));
        if (!chapter) continue;
        const std::string line = strip_html_tags(*chapter);
        if (line.empty()) continue;
        if (text.size() + line.size() + 1 > limits.text_bytes)
            return std::unexpected(zip::text_too_long(limits.text_bytes));
        text += line + '\n';
    }
    return text;
}

}  // namespace epub

namespace mobi {
namespace {

std::string_view mobi_error_text(MOBI_RET code) {
    switch (code) {
        case MOBI_SUCCESS: return "success";
        case MOBI_PARAM_ERR: return "wrong parameter";
        case MOBI_DATA_CORRUPT: return "corrupted data";
        case MOBI_FILE_NOT_FOUND: return "file not found";
        case MOBI_FILE_ENCRYPTED: return "encrypted book";
        case MOBI_FILE_UNSUPPORTED: return "unsupported document type";
        case MOBI_MALLOC_FAILED: return "out of memory";
        case MOBI_INIT_FAILED: return "initialisation failed";
        case MOBI_BUFFER_END: return "unexpected end of data";
        case MOBI_DRM_PIDINV:
        case MOBI_DRM_KEYNOTFOUND:
        case MOBI_DRM_UNSUPPORTED:
        case MOBI_DRM_EXPIRED: return "protected by DRM";
        default: return "unknown error";
    }
}

base::Error mobi_error(std::string_view step, MOBI_RET code) {
    return base::Error{base::ErrorKind::invalid_input, fmt::format("{}{}", step, mobi_error_text(code)),
                       static_cast<int>(code)};
}

constexpr std::string_view open_failed = "mobi open failed: ";
constexpr std::string_view read_failed = "mobi content read failed: ";

std::string from_cp1252(std::string_view bytes) {
    UErrorCode status = U_ZERO_ERROR;
    std::string out(bytes.size() * 3, '\0');
    const int32_t written = ucnv_convert("UTF-8", "windows-1252", out.data(), static_cast<int32_t>(out.size()),
                                         bytes.data(), static_cast<int32_t>(bytes.size()), &status);
    if (U_FAILURE(status)) return base::to_valid_utf8(bytes);
    out.resize(static_cast<std::size_t>(written));
    return out;
}

// Tags go without leaving a break: this is how the book's own text runs.
std::string without_tags(std::string_view markup) {
    std::string text;
    text.reserve(markup.size());
    bool in_tag = false;
    for (const char c : markup) {
        if (c == '<') {
            in_tag = true;
        } else if (c == '>') {
            in_tag = false;
        } else if (!in_tag) {
            text += c;
        }
    }
    return text;
}

}  // namespace

base::Result<std::string> extract_mobi_blocking(const std::filesystem::path& path) {
    std::unique_ptr<MOBIData, void (*)(MOBIData*)> book(mobi_init(), mobi_free);
    if (!book) return std::unexpected(mobi_error(open_failed, MOBI_MALLOC_FAILED));
    auto file = base::open_regular_file(path);  // never a pipe or device, which could block
    if (!file) return base::fail(file.error().kind, fmt::format("{}{}", open_failed, file.error().message));
    const std::unique_ptr<FILE, int (*)(FILE*)> stream(::fdopen(file->get(), "rb"), ::fclose);
    if (!stream) return base::fail(base::ErrorKind::io, fmt::format("{}cannot read {}", open_failed, path.string()));
    file->release();  // the stream owns it now
    if (const MOBI_RET loaded = mobi_load_file(book.get(), stream.get()); loaded != MOBI_SUCCESS) {
        return std::unexpected(mobi_error(open_failed, loaded));
    }
    const std::size_t max_size = mobi_get_text_maxsize(book.get());
    if (max_size > max_text_bytes) {
        return base::fail(base::ErrorKind::invalid_input,
                          fmt::format("{}the text would expand beyond {} bytes", read_failed, max_text_bytes));
    }
    std::string raw(max_size + 1, '\0');
    std::size_t length = raw.size();
    if (const MOBI_RET read = mobi_get_rawml(book.get(), raw.data(), &length); read != MOBI_SUCCESS) {
        return std::unexpected(mobi_error(read_failed, read));
    }
    raw.resize(std::min(length, raw.size()));
    const bool cp1252 =
        book->mh != nullptr && book->mh->text_encoding != nullptr && *book->mh->text_encoding == MOBI_CP1252;
    const std::string text = cp1252 ? from_cp1252(raw) : base::to_valid_utf8(raw);
    return korvex::utils::normalize_ws(without_tags(text));
}

}  // namespace mobi

}  // namespace korvex::extractor
