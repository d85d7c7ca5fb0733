#include "korvex/extractor/zip_entries.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace korvex::extractor::zip {
namespace {

base::Error archive_error(::archive* a, std::string_view what) {
    const char* text = archive_error_string(a);
    return base::Error{base::ErrorKind::invalid_input,
                       fmt::format("{}: {}", what, text != nullptr ? text : "not a zip archive")};
}

}  // namespace

void Reader::Close::operator()(::archive* a) const noexcept { archive_read_free(a); }

base::Result<Reader::Handle> Reader::new_handle() {
    Handle a(archive_read_new());
    if (!a) return base::fail(base::ErrorKind::internal, "zip reader could not be created");
    archive_read_support_format_zip(a.get());
    return a;
}

base::Result<Reader> Reader::open_memory(std::string_view bytes) {
    auto a = new_handle();
    if (!a) return base::failed(a);
    if (archive_read_open_memory(a->get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
        return std::unexpected(archive_error(a->get(), "cannot open zip archive"));
    }
    return Reader(base::UniqueFd{}, std::move(*a));
}

base::Result<Reader> Reader::open_file(const std::filesystem::path& path) {
    auto file = base::open_regular_file(path);  // never a pipe or device, which could block
    if (!file) return base::failed(file);
    auto a = new_handle();
    if (!a) return base::failed(a);
    if (archive_read_open_fd(a->get(), file->get(), 64 * 1024) != ARCHIVE_OK) {
        return std::unexpected(archive_error(a->get(), fmt::format("cannot open zip archive {}", path.string())));
    }
    return Reader(std::move(*file), std::move(*a));
}

base::Result<std::optional<std::string>> Reader::next() {
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(handle_.get(), &entry);
    if (status == ARCHIVE_EOF) return std::nullopt;
    // A warning is a name that does not convert to the locale; the raw name still serves.
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
        return std::unexpected(archive_error(handle_.get(), "damaged zip entry"));
    }
    const char* name = archive_entry_pathname_utf8(entry);
    if (name == nullptr) name = archive_entry_pathname(entry);
    current_ = name != nullptr ? name : "";
    encrypted_ = archive_entry_is_encrypted(entry) != 0;
    return current_;
}

base::Result<std::string> Reader::read(std::size_t max_bytes) {
    std::string content;
    char buffer[64 * 1024];
    for (;;) {
        const la_ssize_t n = archive_read_data(handle_.get(), buffer, sizeof buffer);
        if (n == 0) return content;
        if (n < 0) return std::unexpected(archive_error(handle_.get(), fmt::format("cannot read {}", current_)));
        if (content.size() + static_cast<std::size_t>(n) > max_bytes) {
            return base::fail(base::ErrorKind::invalid_input,
                              fmt::format("{} expands beyond {} bytes", current_, max_bytes));
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
}

base::Result<std::string> find(Reader reader, std::string_view name, std::size_t max_bytes) {
    for (;;) {
        auto entry = reader.next();
        if (!entry) return base::failed(entry);
        if (!*entry) return base::fail(base::ErrorKind::not_found, fmt::format("no {} in the archive", name));
        if (**entry == name) return reader.read(max_bytes);
    }
}

base::Error text_too_long(std::size_t limit) {
    return base::Error{base::ErrorKind::invalid_input, fmt::format("the text grows beyond {} bytes", limit)};
}

namespace {

void walk_segments(std::vector<std::string>& segments, std::string_view path) {
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t slash = std::min(path.find('/', start), path.size());
        const std::string_view segment = path.substr(start, slash - start);
        if (segment == "..") {
            if (!segments.empty()) segments.pop_back();
        } else if (!segment.empty() && segment != ".") {
            segments.emplace_back(segment);
        }
        start = slash + 1;
    }
}

}  // namespace

std::string join(std::string_view folder, std::string_view reference) {
    std::vector<std::string> segments;
    if (!reference.starts_with('/')) walk_segments(segments, folder);
    walk_segments(segments, reference);
    std::string name;
    for (const auto& segment : segments) {
        if (!name.empty()) name += '/';
        name += segment;
    }
    return name;
}

std::string_view folder_of(std::string_view name) {
    const std::size_t slash = name.rfind('/');
    return slash == std::string_view::npos ? std::string_view{} : name.substr(0, slash);
}

}  // namespace korvex::extractor::zip
