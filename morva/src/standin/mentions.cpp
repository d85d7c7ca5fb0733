/*
 * Records, per chat and account, the highest seq of a message that mentions that account.
 */
#include "morva/standin/mentions.hpp"

namespace morva::standin::mentions {

namespace {

// Rows come from members, so naming an outsider writes nothing, and the author is left out. With
// 12 kept, noting message 7 leaves 12.
constexpr const char* raise = R"sql(
INSERT INTO mentioned SELECT chat_id, account_id, ?3 FROM members
WHERE chat_id = ?1 AND account_id != ?4 AND (?2 = '' OR account_id = ?2)
ON CONFLICT(chat_id, account_id) DO UPDATE SET seq = max(seq, excluded.seq))sql";

}  // namespace

base::Result<void> note(base::sqlite::Connection& db, const proto::v0::Entry& entry) {
    if (!entry.body || !entry.body->kind.text()) return {};
    for (const auto& mention : entry.body->kind.text()->mentions) {
        // A mention of nobody in particular that is not of everyone names no one.
        if (!mention.all && mention.member_id.empty()) continue;
        // Empty stands for everyone in the statement, and a mention of all wins over any member_id
        // it carries.
        const std::string who = mention.all ? std::string() : mention.member_id;
        auto done =
            db.execute(raise, entry.stream_id, who, static_cast<std::int64_t>(entry.seq), entry.producer_account_id);
        if (!done) return base::failed(done);
    }
    return {};
}

}  // namespace morva::standin::mentions
