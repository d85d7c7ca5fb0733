#pragma once
// The stand-in's board and message search. Its board is a plain composition
// of its own: one story per text in the account's own chat, newest first,
// titled by the text's first line, the message's seq its one source and its
// stable id. Search finds the texts, in the account's chats only, that hold
// every word of the query in any case, newest first, 20 a page, with a
// cursor that means nothing outside this service. Not thread-safe, like the
// Service that owns it.

#include <string>

#include "base/error.hpp"
#include "morva/standin/store.hpp"
#include "morva/v0/board.morva.hpp"
#include "morva/v0/chat.morva.hpp"
#include "morva/v0/response.morva.hpp"

namespace morva::standin {

inline constexpr std::size_t search_page = 20;

class BoardSide {
public:
    explicit BoardSide(Store& store) : store_(store) {}

    base::Result<proto::v0::Response> get_board(const std::string& account_id, const proto::v0::GetBoard& ask);
    base::Result<proto::v0::Response> search_messages(const std::string& account_id,
                                                      const proto::v0::SearchMessages& ask);

private:
    Store& store_;
};

}  // namespace morva::standin
