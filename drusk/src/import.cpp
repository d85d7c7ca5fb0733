#include "drusk/import.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <set>

#include <fmt/core.h>

#include "base/url.hpp"
#include "drusk/totp.hpp"
#include "velk_text/chars.hpp"

namespace drusk::import {
namespace {

using Row = std::vector<std::string>;
constexpr std::string_view bom = "\xEF\xBB\xBF";

void wipe_text(std::string& text) noexcept {
    crypto::keys::wipe({reinterpret_cast<std::uint8_t*>(text.data()), text.size()});
    text.clear();
}

// Every cell read from the file may hold a secret: wiped on every path.
struct Cells {
    std::vector<Row> rows;
    Row row;
    std::string field;

    ~Cells() {
        for (Row& each : rows)
            for (std::string& cell : each) wipe_text(cell);
        for (std::string& cell : row) wipe_text(cell);
        wipe_text(field);
    }
};

std::string_view skip_boms(std::string_view text) {
    while (text.starts_with(bom)) text.remove_prefix(bom.size());
    return text;
}

std::expected<void, ImportError> read_rows(std::string_view text, Cells& cells) {
    text = skip_boms(text);
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c != '"') {
                cells.field += c;
            } else if (i + 1 < text.size() && text[i + 1] == '"') {
                cells.field += '"';
                ++i;
            } else {
                quoted = false;
            }
            continue;
        }
        if (c == ',') {
            cells.row.push_back(std::exchange(cells.field, {}));
        } else if (c == '\n') {
            cells.row.push_back(std::exchange(cells.field, {}));
            cells.rows.push_back(std::exchange(cells.row, {}));
        } else if (c == '"' && cells.field.empty()) {
            quoted = true;
        } else if (c != '\r') {
            cells.field += c;
        }
    }
    if (quoted) return std::unexpected(ImportError{ImportError::Kind::malformed, "a quoted field is never closed"});
    if (!cells.field.empty() || !cells.row.empty()) {
        cells.row.push_back(std::exchange(cells.field, {}));
        cells.rows.push_back(std::exchange(cells.row, {}));
    }
    return {};
}

std::string header_name(std::string_view cell) {
    std::string name(skip_boms(velk_text::trim_space(cell)));
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return name;
}

enum Field { name_field, url_field, username_field, password_field, note_field, totp_field, field_count };

struct Synonyms {
    Field field;
    std::array<std::string_view, 3> names;
};

constexpr std::array<Synonyms, field_count> field_synonyms{{
    {name_field, {"name", "title", ""}},
    {url_field, {"url", "website", "login_uri"}},
    {username_field, {"username", "login_username", ""}},
    {password_field, {"password", "login_password", ""}},
    {note_field, {"note", "notes", ""}},
    {totp_field, {"totp", "login_totp", "otpauth"}},
}};

using Columns = std::array<std::optional<std::size_t>, field_count>;

Columns find_columns(const Row& header) {
    Columns columns;
    for (const Synonyms& synonyms : field_synonyms) {
        for (std::size_t at = 0; at < header.size() && !columns[synonyms.field]; ++at) {
            const std::string name = header_name(header[at]);
            for (std::string_view wanted : synonyms.names)
                if (!wanted.empty() && name == wanted) columns[synonyms.field] = at;
        }
    }
    return columns;
}

std::string_view raw_cell(const Row& row, std::optional<std::size_t> column) {
    if (!column || *column >= row.size()) return {};
    return row[*column];
}

std::string cell(const Row& row, std::optional<std::size_t> column) {
    return velk_text::trim_space(raw_cell(row, column));
}

bool blank(const Row& row) {
    for (const std::string& each : row)
        if (!velk_text::trim_space(each).empty()) return false;
    return true;
}

std::optional<std::string> present(std::string text) {
    if (text.empty()) return std::nullopt;
    return text;
}

std::string host_of(const std::string& url) {
    auto parsed = base::Url::parse(url);
    return parsed ? parsed->hostname() : std::string();
}

bool absolute_url(std::string_view text) {
    return text.find("://") != std::string_view::npos && base::Url::parse(text).has_value();
}

// Bitwarden writes a login's several addresses into one cell joined by
// commas; a comma inside one address (a query, a path) is no such join, so
// the cell splits only when every piece is an absolute address of its own.
std::vector<std::string> urls_of(const std::string& text) {
    if (text.empty()) return {};
    std::vector<std::string> pieces;
    for (std::size_t from = 0;;) {
        const std::size_t comma = std::min(text.find(',', from), text.size());
        pieces.push_back(velk_text::trim_space(std::string_view(text).substr(from, comma - from)));
        if (!absolute_url(pieces.back())) return {text};
        if (comma == text.size()) return pieces;
        from = comma + 1;
    }
}

Login login_of(const Row& row, const Columns& columns) {
    Login login;
    login.urls = urls_of(cell(row, columns[url_field]));
    login.name = cell(row, columns[name_field]);
    if (login.name.empty() && !login.urls.empty()) login.name = host_of(login.urls.front());
    login.username = cell(row, columns[username_field]);
    login.password = std::string(raw_cell(row, columns[password_field]));
    login.totp = present(cell(row, columns[totp_field]));
    login.note = present(cell(row, columns[note_field]));
    return login;
}

std::optional<std::string_view> skip_reason(const Login& login) {
    if (login.username.empty() && login.password.empty()) return "no username or password";
    if (login.name.empty()) return "no name, and no URL to name it from";
    if (login.totp) {
        auto key = totp::decode_secret(*login.totp);
        if (!key) return "2FA seed is not valid base32";
        crypto::keys::wipe(*key);
    }
    return std::nullopt;
}

using Resemblance = std::pair<std::string, std::string>;  // first URL or "", username

Resemblance resemblance_of(const std::vector<std::string>& urls, const std::string& username) {
    return {urls.empty() ? std::string() : urls.front(), username};
}

}  // namespace

std::string ImportError::text() const {
    switch (kind) {
        case Kind::empty: return "no rows to import";
        case Kind::missing_column:
            return fmt::format("the file has no \"{}\" column — is it a password export?", detail);
        case Kind::malformed: return "malformed CSV: " + detail;
    }
    return {};
}

std::expected<std::vector<Login>, ImportError> parse_csv(std::string_view text) {
    Cells cells;
    if (auto read = read_rows(text, cells); !read) return std::unexpected(read.error());
    if (cells.rows.empty()) return std::unexpected(ImportError{ImportError::Kind::empty, {}});
    const Columns columns = find_columns(cells.rows.front());
    if (!columns[username_field]) return std::unexpected(ImportError{ImportError::Kind::missing_column, "username"});
    if (!columns[password_field]) return std::unexpected(ImportError{ImportError::Kind::missing_column, "password"});
    std::vector<Login> logins;
    for (std::size_t at = 1; at < cells.rows.size(); ++at)
        if (!blank(cells.rows[at])) logins.push_back(login_of(cells.rows[at], columns));
    if (logins.empty()) return std::unexpected(ImportError{ImportError::Kind::empty, {}});
    return logins;
}

vault::VaultResult<ImportReport> import_logins(vault::Vault& vault, const vault::OpenVault& open,
                                               const std::vector<Login>& logins, bool dry_run) {
    auto existing = entries::list_entries(vault, open);
    if (!existing) return std::unexpected(existing.error());
    std::set<Resemblance> held;
    for (const entries::EntrySummary& summary : *existing) held.insert(resemblance_of(summary.urls, summary.username));

    ImportReport report;
    report.dry_run = dry_run;
    for (std::size_t at = 0; at < logins.size(); ++at) {
        const Login& login = logins[at];
        if (auto reason = skip_reason(login)) {
            report.failed.emplace_back(at + 2, std::string(*reason));
            continue;
        }
        if (held.contains(resemblance_of(login.urls, login.username))) ++report.resembles_existing;
        if (!dry_run) {
            if (auto added = entries::add_entry(vault, open, login); !added) return std::unexpected(added.error());
        }
        ++report.imported;
    }
    return report;
}

}  // namespace drusk::import
