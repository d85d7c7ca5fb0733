// velk-standin-seed: puts one thing an account holds into a messaging
// stand-in's database, for browser tests, as the account's first device would
// have left it: a finished ask, that device's one profile line, a thought
// in the account's own chat, or a text another account sent it ("heard", in
// a direct chat with an account of its own number); a bot of the account's own
// asking it for a presence-checked approval of <text> ("approval"); or another
// person: a new account of that number, named <text>.
// Usage: velk-standin-seed <database file> <phone> ask|line|thought|heard|approval|person <text>
// The stand-in may be running: it reads these tables afresh on every request.

#include <cstdio>
#include <string>
#include <string_view>

#include "base/time.hpp"
#include "base/uuid.hpp"
#include "morva/proto/ids.hpp"
#include "morva/standin/message_side.hpp"
#include "morva/standin/people_side.hpp"
#include "morva/standin/store.hpp"

namespace {

namespace v0 = morva::proto::v0;

constexpr const char* other_phone = "+447700900999";

// A text in the chat, as `device` of `account` sent it now.
base::Result<void> said(morva::standin::Store& store, const std::string& chat, const std::string& account,
                        const std::string& device, const std::string& text) {
    v0::Body body;
    body.kind.set_text(v0::Text{.text = text});
    auto sent = store.append_entry(v0::Entry{.stream_id = chat,
                                             .entry_id = base::uuid_text(morva::proto::ids::new_id()),
                                             .producer_id = device,
                                             .producer_kind = v0::SenderKind::SENDER_KIND_PERSON,
                                             .created_at_ms = base::unix_millis(),
                                             .body = std::move(body),
                                             .producer_account_id = account});
    if (!sent) return base::failed(sent);
    return {};
}

// A new bot of `owner` asks it, in their chat, to approve `summary` with a presence check.
base::Result<void> bot_asks(morva::standin::Store& store, const std::string& owner, const std::string& summary) {
    const auto publish = [&store](const std::string& account, v0::Update update) -> base::Result<void> {
        if (auto kept = store.append_update(account, std::move(update)); !kept) return base::failed(kept);
        return {};
    };
    morva::standin::PeopleSide people(store, publish);
    auto made = people.create_bot(
        owner, v0::CreateBot{.name = "Test bot", .about = "asks", .client_msg_id = base::uuid_v4_simple()});
    if (!made) return base::failed(made);
    const auto* bot = made->kind.bot_created();
    if (bot == nullptr || !bot->bot) return base::fail(base::ErrorKind::invalid_input, "the bot was not made");
    v0::Approval approval{.summary = summary, .action = "deploy", .requires_biometric = true};
    morva::standin::open_approval(approval);
    v0::Body body;
    body.kind.set_approval(approval);
    auto sent = store.append_entry(v0::Entry{.stream_id = bot->bot->chat_id,
                                             .entry_id = base::uuid_text(morva::proto::ids::new_id()),
                                             .producer_id = bot->bot->bot_id,
                                             .producer_kind = v0::SenderKind::SENDER_KIND_BOT,
                                             .created_at_ms = base::unix_millis(),
                                             .body = std::move(body),
                                             .producer_account_id = bot->bot->bot_id});
    if (!sent) return base::failed(sent);
    morva::standin::MessageSide messages(store, publish);
    return messages.approval_sent(bot->bot->bot_id, bot->bot->chat_id, sent->seq, approval);
}

base::Result<void> seed(const std::string& database, const std::string& phone, std::string_view what,
                        const std::string& text) {
    auto store = morva::standin::Store::open(database);
    if (!store) return base::failed(store);
    if (what == "person") {
        auto made = store->create_account(phone);
        if (!made) return base::failed(made);
        return store->set_display_name(made->id, text);
    }
    auto account = store->account_by_phone(phone);
    if (!account) return base::failed(account);
    if (!*account) return base::fail(base::ErrorKind::not_found, "no account has that phone number");
    const std::string& id = (*account)->id;
    auto devices = store->devices(id);
    if (!devices) return base::failed(devices);
    if (devices->empty()) return base::fail(base::ErrorKind::not_found, "the account has no device");
    const std::string& device = devices->front().device_id;
    const auto now = base::unix_millis();

    if (what == "ask")
        return store->add_ask(id, v0::HistoryItem{.ask_id = base::uuid_v4_simple(),
                                                  .at_ms = now,
                                                  .writer = "velk",
                                                  .model = "standin",
                                                  .question = text,
                                                  .answer = "Seeded.",
                                                  .status = "done",
                                                  .device_id = device});
    if (what == "line")
        return store->set_device_lines(id, device, {v0::ProfileLine{.kind = "interest", .text = text, .at_ms = now}});
    if (what == "approval") return bot_asks(*store, id, text);
    bool created = false;
    if (what == "heard") {
        auto other = store->account_by_phone(other_phone);
        if (!other) return base::failed(other);
        if (!*other) {
            auto made = store->create_account(other_phone);
            if (!made) return base::failed(made);
            other->emplace(std::move(*made));
        }
        auto direct = store->direct_chat(id, (*other)->id, created);
        if (!direct) return base::failed(direct);
        return said(*store, *direct, (*other)->id, "", text);
    }
    if (what != "thought")
        return base::fail(base::ErrorKind::invalid_input, "not ask, line, thought, heard, approval or person");
    auto own = store->direct_chat(id, id, created);
    if (!own) return base::failed(own);
    return said(*store, *own, id, device, text);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fputs("usage: velk-standin-seed <database file> <phone> ask|line|thought|heard|approval|person <text>\n",
                   stderr);
        return 2;
    }
    if (auto seeded = seed(argv[1], argv[2], argv[3], argv[4]); !seeded) {
        std::fprintf(stderr, "velk-standin-seed: %s\n", seeded.error().message.c_str());
        return 1;
    }
    return 0;
}
