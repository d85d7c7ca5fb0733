#include "velk_terminal/mail/reading.hpp"

#include <nlohmann/json.hpp>

namespace velk_terminal::mail::reading {
namespace {

namespace pool = korvex::extractor::reader_pool;

// One message at a time; a message never needs more than this.
constexpr std::size_t reader_memory = std::size_t{2} << 30;
constexpr std::chrono::milliseconds reader_time_limit{60'000};

template <class T>
std::optional<T> optional_of(const nlohmann::json& value) {
    if (value.is_null()) return std::nullopt;
    return value.get<T>();
}

}  // namespace

std::optional<Mail> mail_of(std::string_view facts) {
    const auto json = nlohmann::json::parse(facts, nullptr, false);
    if (!json.is_object()) return std::nullopt;
    try {
        return Mail{.date = optional_of<std::int64_t>(json.at("date")),
                    .subject = json.at("subject").get<std::string>(),
                    .from = json.at("from").get<std::string>(),
                    .to = json.at("to").get<std::vector<std::string>>(),
                    .text = json.at("text").get<std::string>(),
                    .attachments = json.at("attachments").get<std::vector<std::string>>(),
                    .references = json.at("references").get<std::vector<std::string>>(),
                    .message_id = optional_of<std::string>(json.at("message_id")),
                    .reply_to = optional_of<std::string>(json.at("reply_to"))};
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

pool::ReaderPool* ReaderProcess::pool() {
    std::lock_guard lock(lock_);
    if (!pool_) {
        auto started = pool::ReaderPool::start(
            {.program = program_, .workers = 1, .memory_limit_bytes = reader_memory, .time_limit = reader_time_limit});
        if (!started) return nullptr;
        pool_ = std::move(*started);
    }
    return pool_.get();
}

std::optional<Mail> ReaderProcess::parse(const std::filesystem::path& file) {
    auto* readers = pool();
    if (readers == nullptr) return std::nullopt;
    auto read = readers->read({.reader = "mail_fields", .path = file});
    if (!read) return std::nullopt;
    return mail_of(read->facts);
}

std::vector<Attachment> ReaderProcess::attachments(const std::filesystem::path& file) {
    auto* readers = pool();
    if (readers == nullptr) return {};
    auto read = readers->read({.reader = "mail_attachments", .path = file});
    if (!read) return {};
    const auto facts = nlohmann::json::parse(read->facts, nullptr, false);
    if (!facts.is_object() || !facts.contains("attachments") || !facts["attachments"].is_array()) return {};
    std::vector<Attachment> out;
    std::size_t at = 0;
    for (const auto& listed : facts["attachments"]) {
        if (!listed.is_object() || !listed.contains("name") || !listed["name"].is_string() ||
            !listed.contains("size") || !listed["size"].is_number_unsigned())
            return {};
        const auto size = listed["size"].get<std::size_t>();
        if (size > read->text.size() - at) return {};
        const bool unreadable =
            listed.contains("unreadable") && listed["unreadable"].is_boolean() && listed["unreadable"].get<bool>();
        out.push_back({listed["name"].get<std::string>(), read->text.substr(at, size), unreadable});
        at += size;
    }
    return out;
}

}  // namespace velk_terminal::mail::reading
