#pragma once
// Following a paged list (chats, contacts) to its end: each page's cursor asks
// for the next, an empty cursor ends the list. A cursor that comes back a second
// time is refused, since the service would otherwise be asked forever; a failed
// page drops the pages before it.

#include "morva/client/answer.hpp"
#include "morva/client/transport.hpp"
#include "morva/v0/request.morva.hpp"
#include "morva/v0/response.morva.hpp"

#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morva::client {

// `ask(cursor)` answers one page; `page(answer)` is the expected arm's message or
// null; `items` names its list. `what` names the list in errors ("chat") and
// `expected` the arm ("Chats").
template <class Ask, class Page, class Item, class Message>
Result<std::vector<Item>> follow_pages(std::string_view what, std::string_view expected, Ask&& ask, Page&& page,
                                       std::vector<Item> Message::*items) {
    std::vector<Item> all;
    std::set<std::string, std::less<>> cursors_seen;
    std::string cursor;
    do {
        Result<proto::v0::Response::Kind> answer = ask(cursor);
        if (!answer) return std::unexpected(std::move(answer.error()));
        Message* got = page(*answer);
        if (!got) return std::unexpected(unexpected(expected, *answer));
        std::move((got->*items).begin(), (got->*items).end(), std::back_inserter(all));
        cursor = std::move(got->cursor);
        if (!cursor.empty() && !cursors_seen.insert(cursor).second) {
            return std::unexpected(Error::protocol("the " + std::string(what) + " list did not end: a cursor came back"));
        }
    } while (!cursor.empty());
    return all;
}

}  // namespace morva::client
