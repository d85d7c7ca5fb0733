/*
 * Turns a group notice into one English sentence. words resolves the actor and subject ids through
 * the caller's name_of, joins the subjects with list, and picks the phrase by kind; named gives
 * the nonempty ids of those same fields.
 */
#include "morva/proto/notice.hpp"

#include <fmt/format.h>

namespace morva::proto::notice {

std::string list(std::span<const std::string> names) {
    if (names.empty()) return {};
    std::string phrase = names.front();
    for (std::size_t i = 1; i < names.size(); ++i) {
        // The last name is joined with "and", the earlier ones with commas: A, B, C becomes "A, B
        // and C", and two names become "A and B".
        phrase += i + 1 == names.size() ? " and " : ", ";
        phrase += names[i];
    }
    return phrase;
}

// Actor first, then subjects in notice order. Empty ids are dropped, duplicates stay.
std::vector<std::string> named(const v0::Notice& notice) {
    std::vector<std::string> ids;
    if (!notice.actor_id.empty()) ids.push_back(notice.actor_id);
    for (const auto& subject : notice.subject_ids) {
        if (!subject.empty()) ids.push_back(subject);
    }
    return ids;
}

std::string words(const v0::Notice& notice, const NameOf& name_of) {
    using Kind = v0::NoticeKind;
    // name_of is also called for empty ids, which named leaves out, so it has to accept them.
    const std::string actor = name_of(notice.actor_id);
    std::vector<std::string> subject_names;
    for (const auto& subject : notice.subject_ids) subject_names.push_back(name_of(subject));
    const std::string subjects = list(subject_names);
    switch (notice.kind) {
        case Kind::NOTICE_KIND_CREATED:
            if (subjects.empty()) return fmt::format("{} made the group \u201c{}\u201d", actor, notice.title);
            return fmt::format("{} made the group \u201c{}\u201d with {}", actor, notice.title, subjects);
        case Kind::NOTICE_KIND_ADDED: return fmt::format("{} added {}", actor, subjects);
        case Kind::NOTICE_KIND_REMOVED: return fmt::format("{} removed {}", actor, subjects);
        case Kind::NOTICE_KIND_LEFT:
            if (subjects.empty()) return fmt::format("{} left", actor);
            // Here the subjects name the new owner, not those who left.
            return fmt::format("{} left; {} owns the group now", actor, subjects);
        case Kind::NOTICE_KIND_ROLE:
            if (notice.role == v0::GroupRole::GROUP_ROLE_ADMIN) return fmt::format("{} made {} an admin", actor, subjects);
            if (notice.role == v0::GroupRole::GROUP_ROLE_MEMBER) {
                return fmt::format("{} removed {} as an admin", actor, subjects);
            }
            // A role other than admin or member falls to the general sentence at the end.
            break;
        case Kind::NOTICE_KIND_TITLE: return fmt::format("{} renamed the group \u201c{}\u201d", actor, notice.title);
        case Kind::NOTICE_KIND_ANNOUNCED:
            if (notice.text.empty()) return fmt::format("{} took down the announcement", actor);
            return fmt::format("{} set the announcement: {}", actor, notice.text);
        case Kind::NOTICE_KIND_JOINED:
            if (subjects.empty()) return fmt::format("{} joined by the group's link", actor);
            return fmt::format("{} joined by {}'s link", actor, subjects);
        case Kind::NOTICE_KIND_PINNED: return fmt::format("{} pinned a message", actor);
        case Kind::NOTICE_KIND_UNPINNED: return fmt::format("{} unpinned a message", actor);
        case Kind::NOTICE_KIND_UNSPECIFIED: break;
    }
    // Reached for an unspecified kind and also for a number outside the enum, since the switch has
    // no default.
    return fmt::format("{} changed the group", actor);
}

}  // namespace morva::proto::notice
