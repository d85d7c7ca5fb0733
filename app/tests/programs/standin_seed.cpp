// velk-standin-seed: puts one thing an account holds into a messaging
// stand-in's database, for browser tests, as the account's first device would
// have left it: a finished ask, that device's one profile line, or a thought
// in the account's own chat; or another person: a new account of that
// number, named <text>.
// Usage: velk-standin-seed <database file> <phone> ask|line|thought|person <text>
// The stand-in may be running: it reads these tables afresh on every request.

#include <cstdio>
#include <string>
#include <string_view>

#include "base/time.hpp"
#include "base/uuid.hpp"
#include "morva/proto/ids.hpp"
#include "morva/standin/store.hpp"

namespace {

namespace v0 = morva::proto::v0;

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
    if (what != "thought") return base::fail(base::ErrorKind::invalid_input, "not ask, line, thought or person");
    bool created = false;
    auto own = store->direct_chat(id, id, created);
    if (!own) return base::failed(own);
    v0::Body body;
    body.kind.set_text(v0::Text{.text = text});
    auto sent = store->append_entry(v0::Entry{.stream_id = *own,
                                              .entry_id = base::uuid_text(morva::proto::ids::new_id()),
                                              .producer_id = device,
                                              .producer_kind = v0::SenderKind::SENDER_KIND_PERSON,
                                              .created_at_ms = now,
                                              .body = std::move(body),
                                              .producer_account_id = id});
    if (!sent) return base::failed(sent);
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fputs("usage: velk-standin-seed <database file> <phone> ask|line|thought|person <text>\n", stderr);
        return 2;
    }
    if (auto seeded = seed(argv[1], argv[2], argv[3], argv[4]); !seeded) {
        std::fprintf(stderr, "velk-standin-seed: %s\n", seeded.error().message.c_str());
        return 1;
    }
    return 0;
}
