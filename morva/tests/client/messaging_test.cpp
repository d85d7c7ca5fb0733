// Two accounts signed in by phone on the stand-in program, each with a running
// client: what one sends reaches the other once and in order, across the
// program killed while sends are in flight and started again.

#include "morva/client/client.hpp"

#include "standin_accounts.hpp"

#include "base/clock.hpp"

#include <gtest/gtest.h>

#include <stop_token>
#include <thread>

namespace morva::client {
namespace {

using namespace std::chrono_literals;
using testing::Account;
using testing::StandInProgram;

v0::Body text(const std::string& words) {
    v0::Body body;
    body.kind.set_text().text = words;
    return body;
}

// The texts of the next `count` messages of `chat_id`, in the order the events gave them.
std::vector<std::string> texts_of(Events& events, const std::string& chat_id, std::size_t count) {
    std::stop_source give_up;
    std::jthread timer([&](std::stop_token cancelled) {
        if (base::system_clock().sleep_for(60s, cancelled)) give_up.request_stop();
    });
    std::vector<std::string> texts;
    std::uint64_t last_seq = 0;
    while (texts.size() < count) {
        auto event = events.next(give_up.get_token());
        if (!event) break;
        const auto* message = event->get<Event::Message>();
        if (!message || message->entry.stream_id != chat_id) continue;
        EXPECT_EQ(message->entry.seq, last_seq + 1) << "delivered out of turn";
        last_seq = message->entry.seq;
        const auto* body = message->entry.body ? message->entry.body->kind.text() : nullptr;
        texts.push_back(body ? body->text : "");
    }
    return texts;
}

TEST(Messaging, MessagesArriveOnceAndInOrderAcrossKilledAndRestartedService) {
    StandInProgram standin;
    const Account alice = standin.sign_in("+447700900101");
    const Account bob = standin.sign_in("+447700900102");
    auto alice_config = standin.config(alice);
    alice_config.deadline = 30s;  // sends wait out the restart
    auto alice_client = Client::start(alice_config, {});
    auto bob_client = Client::start(standin.config(bob), {});
    ASSERT_TRUE(alice_client && bob_client);
    auto& sender = *alice_client->client;

    v0::Request::Kind open;
    open.set_open_direct_chat(v0::OpenDirectChat{.peer_account_id = bob.account_id, .client_msg_id = "chat-ab"});
    auto opened = sender.request(open);
    ASSERT_TRUE(opened && opened->chat_opened()) << (opened ? v0::debug_string(*opened) : opened.error().debug());
    const std::string chat_id = opened->chat_opened()->chat_id;

    std::vector<std::string> written;
    std::vector<outbox::Sending> sendings;
    const auto write = [&](int n) {
        written.push_back("message " + std::to_string(n));
        sendings.push_back(sender.send(chat_id, text(written.back())));
    };
    // Each Sending answers once: the ones written so far are settled here.
    std::size_t settled = 0;
    const auto settle_all = [&] {
        for (; settled < sendings.size(); ++settled) {
            auto sent = sendings[settled].wait();
            ASSERT_TRUE(sent) << settled << ": " << sent.error().debug();
        }
    };
    // Killed with sends in flight, then back at once: some were stored and
    // never answered, and go again with their client_msg_id.
    for (int n = 0; n < 4; ++n) write(n);
    standin.kill();
    standin.start_again();
    for (int n = 4; n < 8; ++n) write(n);
    settle_all();
    // Killed and away a while: sends queue while the client cannot connect.
    standin.kill();
    for (int n = 8; n < 12; ++n) write(n);
    std::this_thread::sleep_for(100ms);
    standin.start_again();
    settle_all();
    EXPECT_EQ(texts_of(bob_client->events, chat_id, written.size()), written);

    // The service stored each once, whatever was sent again.
    v0::Request::Kind history;
    history.set_get_history(v0::GetHistory{.chat_id = chat_id, .before_seq = 0, .limit = 200});
    auto stored = bob_client->client->request(history);
    ASSERT_TRUE(stored && stored->history());
    EXPECT_EQ(stored->history()->entries.size(), written.size());
}

}  // namespace
}  // namespace morva::client
