#include "velk_terminal/commands/web_archive.hpp"

#include <memory>
#include <string>
#include <utility>

#include "base/runtime.hpp"

namespace velk_terminal::commands::web_archive {
namespace {

namespace archive = velk_terminal::browser::archive;
using nlohmann::ordered_json;
using router::Answer;
using router::Args;

template <class T>
Answer as_answer(archive::Answer<T> read) {
    if (!read) return std::unexpected(std::move(read.error()));
    return archive::to_json(*read);
}

class Commands {
public:
    explicit Commands(Services services) : services_(std::move(services)) {}

    Answer search(const Args& args) const {
        router::ArgReader read(args);
        auto query = read.required<std::string>("query");
        auto limit = read.optional<std::int64_t>("limit");
        if (read.failed()) return read.error();
        return blocking([&](const auto& db) {
            return as_answer(archive::search_pages(db, query, limit.value_or(default_search_limit)));
        });
    }

    Answer recent(const Args& args) const {
        router::ArgReader read(args);
        auto limit = read.optional<std::int64_t>("limit");
        if (read.failed()) return read.error();
        return blocking([&](const auto& db) -> Answer {
            auto pages = archive::recent_pages(db, limit.value_or(default_recent_limit));
            if (!pages) return std::unexpected(std::move(pages.error()));
            ordered_json list = ordered_json::array();
            for (const auto& page : *pages) list.push_back(archive::to_json(page));
            return list;
        });
    }

    Answer page(const Args& args) const {
        router::ArgReader read(args);
        auto url = read.required<std::string>("url");
        if (read.failed()) return read.error();
        return blocking([&](const auto& db) -> Answer {
            auto found = archive::get_page_content(db, url);
            if (!found) return std::unexpected(std::move(found.error()));
            if (!*found) return ordered_json(nullptr);
            return archive::to_json(**found);
        });
    }

    Answer count(const Args&) const {
        return blocking([](const auto& db) -> Answer { return ordered_json(archive::count_pages(db)); });
    }

private:
    // The read runs on the blocking pool; the command's task waits for it.
    template <class Read>
    Answer blocking(Read&& read) const {
        auto done = pool_.submit([&] { return read(services_.archive()); }).wait();
        if (!done) return std::unexpected(std::string("the archive read was dropped"));
        return std::move(*done);
    }

    Services services_;
    mutable base::BlockingPool pool_{8};
};

constexpr router::ConstBinding<Commands> bindings[] = {
    {"search_web_archive", &Commands::search},
    {"get_web_archive_recent", &Commands::recent},
    {"get_web_archive_page", &Commands::page},
    {"count_web_archive_pages", &Commands::count},
};

}  // namespace

base::Result<void> register_web_archive_commands(router::Router& router, Services services) {
    return router::handle_all(router, std::make_shared<const Commands>(std::move(services)), bindings);
}

}  // namespace velk_terminal::commands::web_archive
