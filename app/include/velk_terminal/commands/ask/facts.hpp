#pragma once
// The numbered facts an answer is built from: made from the hits of a file
// search, from one file the person drops on the question view, or from an
// exact count; and their masked copies for models outside this machine.
// Reading files, the engine database and the recognition helper happens on
// the caller's thread: callers run these on a worker.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "korvex/ask/counting.hpp"
#include "korvex/ask/facts.hpp"
#include "korvex/labels/labelling.hpp"
#include "velk_terminal/commands/files/search.hpp"
#include "velk_terminal/core/router.hpp"

namespace velk_terminal::commands::ask {

using korvex::ask::Fact;
using korvex::ask::Turn;

inline constexpr std::size_t max_facts = 8;
inline constexpr std::size_t max_fact_chars = 6000;
inline constexpr std::uintmax_t max_read_bytes = 2'000'000;
// The passages of one found file given to the model.
inline constexpr std::size_t max_passage_chars = 1200;

// At most eight, in hit order: each shown by the folder that holds it (an
// archive member by its archive) and its snippet without the "**" marks.
std::vector<Fact> facts_from(const std::vector<files::SharedFileSearchResult>& hits,
                             const std::filesystem::path& home);

// Each fact's words taken again from the text the engine holds for its file:
// the passages around the searched words, cut at word edges (a search
// snippet is a display line, cut wherever its width ends). A fact whose file
// has no stored text keeps its snippet.
void words_from_texts(std::vector<Fact>& facts, base::sqlite::Connection& engine, std::string_view searched);

// The facts a question finds: the file search asked with the question's
// searched words (korvex::ask::searched_words), at most `limit` hits made
// facts by facts_from, their words from the engine's texts. Errors are the
// search's texts.
std::expected<std::vector<Fact>, std::string> question_facts(const korvex::search::service::SearchService* search,
                                                             std::string_view question, std::uint64_t limit,
                                                             const files::MailTitles& mail,
                                                             const std::filesystem::path& korvex_db,
                                                             const std::filesystem::path& home);

// jpg, jpeg, png, gif, tif, tiff, bmp, heic, heif, webp, in any ASCII case.
bool is_picture(const std::filesystem::path& path);

// "In the picture: dog 狗, grass. Written in it: Exit", or parts of it.
std::string seen_words(const korvex::labels::Seen& seen);

// The fact of one file: `words` when given, else the text of a small plain
// text file read here (md, txt, csv, ... up to 2,000,000 bytes), white space
// collapsed and cut to 6000 characters.
Fact fact_of_file(const std::filesystem::path& path, const std::optional<std::string>& words,
                  const std::filesystem::path& home);

// The exact count of a counting question over the engine database; none for
// another question. Errors are the database's texts.
std::expected<std::optional<korvex::ask::Count>, std::string> counted(const std::filesystem::path& korvex_db,
                                                                      std::string_view question);

// Copies with name, shown and snippet passed through identifier masking.
std::vector<Fact> masked_facts(const std::vector<Fact>& facts);
// Answers with the facts' secret values and then identifiers masked.
std::vector<Turn> masked_earlier(const std::vector<Turn>& earlier, const std::vector<Fact>& facts);

struct FactServices {
    std::function<std::optional<std::filesystem::path>()> home;
    std::function<base::Result<base::sqlite::Connection>()> open_korvex_db_ro;
    korvex::labels::HelperRun helper = korvex::labels::HelperRun::of_this_build();

    static FactServices of_this_process();
};

// The fact of a dropped file: a picture by what the recognition helper sees
// in it, else by the text the index holds for it; never fails on the file.
Fact file_fact(const FactServices& services, const std::filesystem::path& path);

// file_fact ({"path"}) and picture_seen ({"path"}: the labels and text seen).
base::Result<void> register_fact_commands(router::Router& router, FactServices services);

}  // namespace velk_terminal::commands::ask
