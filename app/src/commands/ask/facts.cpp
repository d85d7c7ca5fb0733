/*
 * Builds the facts an answer rests on, from search hits, from a count over the database or from a
 * single file. Hits start with the search's snippets, which are replaced by excerpts of the stored
 * text where the engine has some. A single file takes its words from what is seen in a picture,
 * from the stored text or from the file itself, in that order. A database that cannot be opened
 * makes a count fail but only costs the facts their better words. The masking functions return
 * changed copies, so a caller can compare them with the originals.
 */
#include "velk_terminal/commands/ask/facts.hpp"

#include <array>
#include <system_error>

#include "base/ascii.hpp"
#include "base/fs.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "korvex/ask/excerpt.hpp"
#include "korvex/ask/searched.hpp"
#include "korvex/db/archive_members.hpp"
#include "korvex/db/database.hpp"
#include "korvex/db/file_queries.hpp"
#include "korvex/file_types.hpp"
#include "korvex/mask.hpp"
#include "korvex/search/signals/words.hpp"
#include "korvex/secrets.hpp"
#include "velk_terminal/commands/access.hpp"
#include "velk_terminal/core/db.hpp"
#include "velk_terminal/core/paths.hpp"
#include "velk_text/chars.hpp"

namespace velk_terminal::commands::ask {
namespace {

namespace fs = std::filesystem;

// The kinds of file read straight from disk when no other words are known. Entries are lower case
// and without a dot, as lower_extension gives them, and the written size has to grow with the
// list.
constexpr std::array<std::string_view, 12> text_exts = {"md",  "txt", "csv", "log",  "rtf",  "htm",
                                                        "xml", "yml", "json", "html", "yaml", "markdown"};

// The extension without its dot, ASCII lower-cased; none when absent or not UTF-8.
std::optional<std::string> lower_extension(const fs::path& path) {
    const std::string ext = path.extension().string();
    // A size below two covers both no extension and a bare dot: "a.TXT" gives "txt", while
    // "report." has the extension "." and gives nothing.
    if (ext.size() < 2 || !base::is_valid_utf8(ext)) return std::nullopt;
    return base::ascii_lower(std::string_view(ext).substr(1));
}

std::string without_marks(std::string_view snippet) {
    std::string out;
    out.reserve(snippet.size());
    // Only pairs of stars are dropped, so a single one survives: "**tax** 2*3" becomes "tax 2*3",
    // and "***a" becomes "*a".
    for (std::size_t at = 0; at < snippet.size(); ++at) {
        if (snippet.compare(at, 2, "**") == 0) {
            ++at;
            continue;
        }
        out += snippet[at];
    }
    return out;
}

// White space collapsed to single spaces, then the first `most` characters.
std::string collapsed(std::string_view words, std::size_t most) {
    // Worked on as characters and not bytes, so the cut cannot split a UTF-8 sequence.
    const std::u32string chars = velk_text::to_chars(words);
    std::u32string out;
    bool gap = false;
    for (const char32_t c : chars) {
        if (velk_text::is_space(c)) {
            // A gap is only remembered here and written before the next character, which drops
            // white space at both ends: "  a \n b " becomes "a b".
            gap = !out.empty();
            continue;
        }
        if (out.size() >= most) break;
        if (gap) {
            out += U' ';
            gap = false;
            // The space counts towards the limit too, so it is checked again before the character
            // is added.
            if (out.size() >= most) break;
        }
        out += c;
    }
    return velk_text::to_utf8(out);
}

std::optional<std::string> small_text_file(const fs::path& path) {
    const auto ext = lower_extension(path);
    if (!ext || std::ranges::find(text_exts, *ext) == text_exts.end()) return std::nullopt;
    std::error_code error;
    // The size is asked first so that a large file is not read at all; the read is given the same
    // bound, as the file may change in between.
    const auto size = fs::file_size(path, error);
    if (error || size > max_read_bytes) return std::nullopt;
    auto bytes = base::read_file(path, max_read_bytes);
    // The extension proves nothing about the content, so bytes that are not valid UTF-8 yield no
    // text.
    if (!bytes || !base::is_valid_utf8(*bytes)) return std::nullopt;
    return std::move(*bytes);
}

// The text the engine holds for the file of this device at the path.
std::optional<std::string> stored_text(base::sqlite::Connection& engine, const std::string& path) {
    auto text = korvex::db::file_queries::stored_text_here(engine, path);
    // A failed query and a file without stored text are treated alike, and the caller falls back
    // on other words.
    if (!text || !*text) return std::nullopt;
    return std::move(**text);
}

std::optional<std::string> stored_text(const FactServices& services, const fs::path& path) {
    auto connection = services.open_korvex_db_ro();
    if (!connection) return std::nullopt;
    return stored_text(*connection, path.string());
}

nlohmann::ordered_json seen_json(const korvex::labels::Seen& seen) {
    nlohmann::ordered_json labels = nlohmann::ordered_json::array();
    for (const auto& label : seen.labels)
        labels.push_back({{"en", label.en}, {"zh", label.zh}, {"confidence", label.confidence}});
    return {{"labels", std::move(labels)}, {"text", seen.text}};
}

}  // namespace

std::vector<Fact> facts_from(const std::vector<files::SharedFileSearchResult>& hits, const fs::path& home) {
    std::vector<Fact> facts;
    for (const auto& hit : hits) {
        // The first hits are kept in the order the search gave them, and the rest are left out.
        if (facts.size() == max_facts) break;
        // The path is kept as the hit has it, because words_from_texts looks up the stored text by
        // it; only `shown` is put into a form for reading.
        Fact fact{.path = hit.path,
                  .name = hit.name,
                  .shown = access::shown(korvex::db::archive_members::place_of(hit.path).string(), home),
                  .snippet = without_marks(hit.snippet.value_or("")),
                  .why = {},
                  .maybe = hit.maybe,
                  .copies = hit.copies};
        for (const auto why : hit.why) fact.why.emplace_back(korvex::search::to_string(why));
        facts.push_back(std::move(fact));
    }
    return facts;
}

void words_from_texts(std::vector<Fact>& facts, base::sqlite::Connection& engine, std::string_view searched) {
    // The question's terms are worked out once and steer each excerpt. A fact without stored text
    // keeps the snippet it came with.
    const auto words = korvex::search::signals::query_terms(searched);
    for (auto& fact : facts) {
        if (auto text = stored_text(engine, fact.path))
            fact.snippet = korvex::ask::excerpt(*text, words, max_passage_chars);
    }
}

std::expected<std::vector<Fact>, std::string> question_facts(const korvex::search::service::SearchService* search,
                                                             std::string_view question, std::uint64_t limit,
                                                             const files::MailTitles& mail, const fs::path& korvex_db,
                                                             const fs::path& home) {
    // The same reduced words drive the search and the excerpts, so a passage is chosen by what
    // found the file.
    const std::string searched = korvex::ask::searched_words(question);
    auto hits = files::search_files_backend(search, searched, limit, mail);
    if (!hits) return std::unexpected(std::move(hits.error().message));
    auto facts = facts_from(*hits, home);
    // Without the engine's texts the facts keep the search's snippets.
    if (auto engine = korvex::db::open_sync_ro(korvex_db)) words_from_texts(facts, *engine, searched);
    return facts;
}

bool is_picture(const fs::path& path) {
    const auto ext = lower_extension(path);
    return ext && korvex::file_types::is_image_extension(*ext);
}

// Labels cat and dog, the second with the Chinese name 狗, and the text "Hi" give "In the picture:
// cat, dog 狗. Written in it: Hi". With neither labels nor text the result is empty.
std::string seen_words(const korvex::labels::Seen& seen) {
    std::string words;
    if (!seen.labels.empty()) {
        std::string named;
        for (const auto& label : seen.labels) {
            if (!named.empty()) named += ", ";
            named += label.zh.empty() ? label.en : label.en + " " + label.zh;
        }
        words = "In the picture: " + named + ".";
    }
    if (const std::string text = velk_text::trim_space(seen.text); !text.empty())
        words += (words.empty() ? "" : " ") + ("Written in it: " + text);
    return words;
}

Fact fact_of_file(const fs::path& path, const std::optional<std::string>& words, const fs::path& home) {
    // A path such as "/" has no file name, so the whole path serves as one. File names may hold
    // any bytes, hence the conversion to valid UTF-8.
    const std::string name = path.has_filename() ? base::to_valid_utf8(path.filename().string())
                                                 : base::to_valid_utf8(path.string());
    // Only missing words lead to reading the file; words that are given but empty are used as they
    // are.
    const std::string text = words ? *words : small_text_file(path).value_or("");
    // A bare "notes.txt" has no parent, so the path itself is shown as the place.
    const fs::path place = path.has_parent_path() ? path.parent_path() : path;
    return Fact{.path = base::to_valid_utf8(path.string()),
                .name = name,
                .shown = access::shown(place.string(), home),
                .snippet = collapsed(text, max_fact_chars)};
}

std::expected<std::optional<korvex::ask::Count>, std::string> counted(const fs::path& korvex_db,
                                                                      std::string_view question) {
    // Three outcomes are kept apart: an error when counting fails, an empty value when the
    // question asks for no count, and the count itself. The known places are needed to read the
    // question, so an unreadable database is an error even for a question that would count
    // nothing.
    auto connection = korvex::db::open_sync_ro(korvex_db);
    if (!connection) return std::unexpected(connection.error().message);
    auto places = korvex::ask::known_places(*connection);
    if (!places) return std::unexpected(places.error().message);
    const auto now = korvex::ask::local_month(base::unix_seconds());
    if (!now) return std::unexpected(std::string("the local date cannot be read"));
    const auto intent = korvex::ask::intent_of(question, *places, *now);
    if (!intent) return std::optional<korvex::ask::Count>();
    auto count = korvex::ask::count(*connection, intent);
    if (!count) return std::unexpected(count.error().message);
    return std::move(*count);
}

std::vector<Fact> masked_facts(const std::vector<Fact>& facts) {
    std::vector<Fact> masked = facts;
    // Name, place and snippet are masked, while the path stays plain.
    for (auto& fact : masked) {
        fact.name = korvex::mask::mask_identifiers(fact.name);
        fact.shown = korvex::mask::mask_identifiers(fact.shown);
        fact.snippet = korvex::mask::mask_identifiers(fact.snippet);
    }
    return masked;
}

std::vector<Turn> masked_earlier(const std::vector<Turn>& earlier, const std::vector<Fact>& facts) {
    // A secret from one fact may be repeated in the answer to another question, so the values of
    // all the facts are gathered and looked for in each answer.
    std::vector<std::string> secrets;
    for (const auto& fact : facts) {
        auto found = korvex::secrets::secrets_in(fact.snippet);
        secrets.insert(secrets.end(), found.begin(), found.end());
    }
    std::vector<Turn> masked = earlier;
    // Known secrets go first, while they still stand in the answer as they do in the facts;
    // masking identifiers before that could change part of one and hide it from the match. The
    // questions are left as they are.
    for (auto& turn : masked)
        turn.answer = korvex::mask::mask_identifiers(korvex::secrets::mask_known(turn.answer, secrets));
    return masked;
}

FactServices FactServices::of_this_process() {
    return FactServices{.home = [] { return paths::home(); }, .open_korvex_db_ro = [] { return db::open_korvex_db_ro(); }};
}

Fact file_fact(const FactServices& services, const fs::path& path) {
    const fs::path home = services.home().value_or(fs::path());
    if (is_picture(path)) {
        // A picture that cannot be looked at falls through to the stored text, like any other
        // file.
        if (auto seen = korvex::labels::see(services.helper, path.string())) return fact_of_file(path, seen_words(*seen), home);
    }
    return fact_of_file(path, stored_text(services, path), home);
}

base::Result<void> register_fact_commands(router::Router& router, FactServices services) {
    if (auto installed = router.handle("file_fact",
                                       [services](const router::Args& args) -> router::Answer {
                                           router::ArgReader read(args);
                                           const auto path = read.required<std::string>("path");
                                           if (read.failed()) return read.error();
                                           return korvex::ask::to_json(file_fact(services, path));
                                       });
        !installed) {
        return installed;
    }
    return router.handle("picture_seen", [helper = services.helper](const router::Args& args) -> router::Answer {
        router::ArgReader read(args);
        const auto path = read.required<std::string>("path");
        if (read.failed()) return read.error();
        auto seen = korvex::labels::see(helper, path);
        if (!seen) return router::answer_error(seen.error());
        return seen_json(*seen);
    });
}

}  // namespace velk_terminal::commands::ask
