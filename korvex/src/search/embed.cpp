#include "korvex/search/embed.hpp"

#include <string>

#include "base/log.hpp"

namespace korvex::search::embed {

namespace {

constexpr std::string_view log_target = "korvex::search::service";

using Vector = base::Result<std::vector<float>>;

// The pool's answer, or the error of a request the pool dropped unrun.
Vector answer_of(base::OneshotReceiver<Vector> pending) {
    auto answer = pending.wait();
    if (!answer) return base::fail(base::ErrorKind::cancelled, "embedding request dropped");
    return std::move(*answer);
}

}  // namespace

QueryVectors embed_query(QueryModels* models, std::string_view text, base::TaskPool& pool) {
    if (models == nullptr) return {};
    if (!models->query_ready()) {
        base::log::info(log_target, "search: models still loading; keyword results only");
        return {};
    }
    // The picture request runs beside the text request, which this thread makes.
    auto picture_pending = pool.submit([models, text = std::string(text)] { return models->embed_clip_text(text); });
    auto meaning = models->embed_text(text);
    auto picture = answer_of(std::move(picture_pending));
    const auto* failed = !meaning ? &meaning.error() : !picture ? &picture.error() : nullptr;
    if (failed != nullptr) {
        base::log::warn(log_target, "search: meaning search unavailable ({}); keyword results only", failed->message);
        return {};
    }
    return {std::move(*meaning), std::move(*picture)};
}

}  // namespace korvex::search::embed
