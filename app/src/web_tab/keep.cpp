#include "velk_terminal/web_tab/keep.hpp"

#include <utility>

#include "base/oneshot.hpp"
#include "base/url.hpp"
#include "korvex/browsing/page_rules.hpp"
#include "korvex/browsing/store.hpp"
#include "velk_terminal/web_tab/pages.hpp"
#include "velk_text/chars.hpp"

namespace velk_terminal::web_tab::keep {
namespace {

using router::Answer;
using router::Args;

constexpr std::string_view script = R"JS(JSON.stringify((() => {
  const holder = document.querySelector("article") || document.querySelector("main") || document.body;
  return {url: location.href, title: document.title || "", text: holder ? holder.innerText : ""};
})()))JS";

std::expected<Read, std::string> read_of(std::string_view answer) {
    const auto json = nlohmann::json::parse(answer, nullptr, false);
    const auto text_at = [&](const char* key) -> std::expected<std::string, std::string> {
        if (!json.is_object()) return std::unexpected(std::string("not an object"));
        const auto found = json.find(key);
        if (found == json.end()) return std::unexpected(std::string("missing field `") + key + "`");
        if (!found->is_string()) return std::unexpected(std::string("field `") + key + "` is not a string");
        return found->get<std::string>();
    };
    if (json.is_discarded()) return std::unexpected(std::string("not JSON"));
    Read read;
    for (auto [key, field] : {std::pair{"url", &Read::url}, std::pair{"title", &Read::title},
                              std::pair{"text", &Read::text}}) {
        auto value = text_at(key);
        if (!value) return std::unexpected(std::move(value.error()));
        read.*field = std::move(*value);
    }
    return read;
}

class Commands {
public:
    explicit Commands(Services services) : services_(std::move(services)) {}

    Answer read(const Args&) const {
        auto page = open_page();
        if (!page) return std::unexpected(std::move(page.error()));
        return page->to_json();
    }

    Answer keep(const Args&) const {
        auto page = open_page();
        if (!page) return std::unexpected(std::move(page.error()));
        auto done = pool_.submit([&]() -> Answer {
                             auto db = services_.store.open_rw();
                             if (!db) return std::unexpected(db.error().message);
                             auto kept = korvex::browsing::keep_page(
                                 *db, services_.store.pages_dir,
                                 {page->url, page->title, page->text, services_.store.now_s()});
                             if (!kept) return std::unexpected(kept.error().message);
                             return page->title;
                         }).wait();
        if (!done) return std::unexpected(std::string("the keeping was dropped"));
        return std::move(*done);
    }

private:
    std::expected<Read, std::string> open_page() const {
        auto answer = read_page(services_.active_view());
        if (!answer) return std::unexpected(std::move(answer.error()));
        return to_keep(*answer);
    }

    Services services_;
    mutable base::BlockingPool pool_{2};
};

using Body = Answer (Commands::*)(const Args&) const;
constexpr std::pair<std::string_view, Body> bindings[] = {
    {"web_keep", &Commands::keep},
    {"web_read", &Commands::read},
};

}  // namespace

nlohmann::ordered_json Read::to_json() const { return {{"url", url}, {"title", title}, {"text", text}}; }

std::string_view keep_script() { return script; }

std::expected<Read, std::string> to_keep(std::string_view answer) {
    auto read = read_of(answer);
    if (!read) return std::unexpected("The page could not be read: " + read.error());
    const auto url = base::Url::parse(read->url);
    if (!url || pages::goes(*url) != pages::Goes::here || url->href() == "about:blank" ||
        !url->username().empty() || !url->password().empty())
        return std::unexpected(std::string(pages::not_a_web_page));
    std::string title = velk_text::trim_space(read->title);
    if (title.empty()) title = korvex::browsing::domain_of(read->url);
    if (velk_text::trim_space(read->text).empty()) return std::unexpected(std::string(no_words));
    return Read{std::move(read->url), std::move(title), std::move(read->text)};
}

std::expected<std::string, std::string> read_page(const std::shared_ptr<platform::shell::WebTab>& view) {
    if (!view) return std::unexpected(std::string(no_page));
    auto [sender, receiver] = base::oneshot<std::expected<std::string, std::string>>();
    auto held = std::make_shared<decltype(sender)>(std::move(sender));
    view->evaluate(std::string(script), std::string(world), [held](base::Result<platform::shell::Json> value) {
        if (!value) {
            (void)std::move(*held).send(std::unexpected(value.error().message));
        } else if (value->is_string()) {
            (void)std::move(*held).send(value->get<std::string>());
        } else {
            (void)std::move(*held).send(std::unexpected(std::string(unreadable)));
        }
    });
    auto answer = receiver.wait();
    if (!answer) return std::unexpected(std::string(no_answer));
    return std::move(*answer);
}

base::Result<void> register_keep_commands(router::Router& router, Services services) {
    return router::handle_all(router, std::make_shared<const Commands>(std::move(services)), bindings);
}

}  // namespace velk_terminal::web_tab::keep
