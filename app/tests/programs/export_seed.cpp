// velk-export-seed: gives an account on a messaging stand-in's database two
// people it chats with, Ada and Bo, each in a direct chat holding one text
// from them and the same picture from the account, as if it had uploaded the
// picture once and sent it twice. The picture's bytes go into the stand-in's
// object storage folder ("<database>.media"), where a download finds them.
// Usage: velk-export-seed <database file> <phone> <picture file>
// The stand-in may be running: it reads these tables afresh on every request.

#include <cstdio>
#include <filesystem>
#include <string>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "morva/client/media.hpp"
#include "morva/proto/ids.hpp"
#include "morva/standin/store.hpp"

namespace {

namespace fs = std::filesystem;
namespace v0 = morva::proto::v0;

base::Result<void> sent(morva::standin::Store& store, const std::string& chat, const std::string& from, v0::Body body) {
    auto appended = store.append_entry(v0::Entry{.stream_id = chat,
                                                 .entry_id = base::uuid_text(morva::proto::ids::new_id()),
                                                 .producer_kind = v0::SenderKind::SENDER_KIND_PERSON,
                                                 .created_at_ms = base::unix_millis(),
                                                 .body = std::move(body),
                                                 .producer_account_id = from});
    if (!appended) return base::failed(appended);
    return {};
}

base::Result<void> seed(const fs::path& database, const std::string& phone, const fs::path& picture_file) {
    auto picture = base::read_file(picture_file, 16 << 20);
    if (!picture) return base::failed(picture);
    auto store = morva::standin::Store::open(database);
    if (!store) return base::failed(store);
    auto account = store->account_by_phone(phone);
    if (!account) return base::failed(account);
    if (!*account) return base::fail(base::ErrorKind::not_found, "no account has that phone number");
    const std::string me = (*account)->id;

    const std::string media_id = base::uuid_text(morva::proto::ids::new_id());
    fs::path objects = database;
    objects += ".media";
    if (auto kept = base::write_file_atomic(objects / media_id, *picture, 0644); !kept) return base::failed(kept);
    v0::Body shared;
    shared.kind.set_media(v0::Media{.media_id = media_id,
                                    .mime = "image/png",
                                    .bytes = picture->size(),
                                    .sha256 = morva::client::media::sha256_of(*picture)});

    const std::pair<const char*, const char*> people[] = {{"+447700900801", "Ada"}, {"+447700900802", "Bo"}};
    for (const auto& [number, name] : people) {
        auto other = store->create_account(number);
        if (!other) return base::failed(other);
        if (auto named = store->set_display_name(other->id, name); !named) return named;
        bool created = false;
        auto chat = store->direct_chat(me, other->id, created);
        if (!chat) return base::failed(chat);
        v0::Body hello;
        hello.kind.set_text(v0::Text{.text = std::string("Hello from ") + name});
        if (auto said = sent(*store, *chat, other->id, std::move(hello)); !said) return said;
        if (auto said = sent(*store, *chat, me, shared); !said) return said;
    }
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fputs("usage: velk-export-seed <database file> <phone> <picture file>\n", stderr);
        return 2;
    }
    if (auto seeded = seed(argv[1], argv[2], argv[3]); !seeded) {
        std::fprintf(stderr, "velk-export-seed: %s\n", seeded.error().message.c_str());
        return 1;
    }
    return 0;
}
