/*
 * Turns a login into a CBOR map and back, and wipes its strings when asked. to_cbor writes a map
 * with text keys; from_cbor decodes one under depth and item limits, passes each named entry to
 * read_field and then checks that name, username and password all turned up. Unknown keys are
 * dropped on reading, so a record that is read and written again loses them. A failure at any step
 * returns an error in place of a partial login.
 */
#include "drusk/login.hpp"

#include <array>
#include <string_view>

#include "drusk/cbor.hpp"

namespace drusk::login {
namespace {

// Deep enough for the record; a nest past it is no login.
constexpr cbor::Limits record_limits{.max_depth = 4, .max_items = 100'000};

// Growing to the capacity needs no new allocation, so the buffer that held the text is the one
// overwritten. clear() alone would only set the size to zero and leave the old characters in
// memory.
void wipe_text(std::string& text) noexcept {
    text.resize(text.capacity());  // reach the bytes past size() too
    crypto::keys::wipe({reinterpret_cast<std::uint8_t*>(text.data()), text.size()});
    text.clear();
}

std::unexpected<base::Error> refused(std::string_view why) {
    return base::fail(base::ErrorKind::invalid_input, "login record: " + std::string(why));
}

base::Result<std::string> text_field(const cbor::Item& value, std::string_view key) {
    const std::string* text = cbor::as_text(value);
    if (!text) return refused(std::string(key) + " is not text");
    return *text;
}

base::Result<std::optional<std::string>> optional_text(const cbor::Item& value, std::string_view key) {
    // Null and undefined both read as an absent field, the same result as a missing key; a number
    // or an array is still an error.
    if (cbor::is_simple(value, cbor::simple_null) || cbor::is_simple(value, cbor::simple_undefined)) {
        return std::optional<std::string>();
    }
    auto text = text_field(value, key);
    if (!text) return base::failed(text);
    return std::optional(std::move(*text));
}

// One item that is not text fails the whole list, so no url is lost silently.
base::Result<std::vector<std::string>> url_list(const cbor::Item& value) {
    const auto* array = std::get_if<cbor::Array>(&value.value);
    if (!array) return refused("urls is not an array");
    std::vector<std::string> urls;
    for (const cbor::Item& item : array->items) {
        auto url = text_field(item, "url");
        if (!url) return base::failed(url);
        urls.push_back(std::move(*url));
    }
    return urls;
}

// Reads one known field into the login; unknown keys are skipped.
base::Result<void> read_field(std::string_view key, const cbor::Item& value, Login& login,
                              std::array<bool, 3>& required_seen) {
    auto assign_text = [&](std::string& slot, std::size_t index) -> base::Result<void> {
        auto text = text_field(value, key);
        if (!text) return base::failed(text);
        slot = std::move(*text);
        // Marks presence, not content: an empty password still counts as seen.
        required_seen[index] = true;
        return {};
    };
    auto assign_optional = [&](std::optional<std::string>& slot) -> base::Result<void> {
        auto text = optional_text(value, key);
        if (!text) return base::failed(text);
        slot = std::move(*text);
        return {};
    };
    if (key == "name") return assign_text(login.name, 0);
    if (key == "username") return assign_text(login.username, 1);
    if (key == "password") return assign_text(login.password, 2);
    if (key == "totp") return assign_optional(login.totp);
    if (key == "note") return assign_optional(login.note);
    if (key == "urls") {
        auto urls = url_list(value);
        if (!urls) return base::failed(urls);
        login.urls = std::move(*urls);
    }
    return {};
}

}  // namespace

// Strings are wiped while they still exist; clear() and reset() then drop them, so the login ends
// with empty fields and no urls.
void Login::wipe() noexcept {
    wipe_text(name);
    wipe_text(username);
    wipe_text(password);
    for (std::string& url : urls) wipe_text(url);
    urls.clear();
    if (totp) wipe_text(*totp);
    if (note) wipe_text(*note);
    totp.reset();
    note.reset();
}

crypto::Bytes to_cbor(const Login& login) {
    cbor::Writer writer;
    // The count must equal the pairs written below: four fixed ones plus one for each optional
    // that is set, so a totp without a note gives 5. A new field has to be counted here too, or
    // the map is malformed.
    writer.map_header(4 + (login.totp ? 1 : 0) + (login.note ? 1 : 0));
    writer.text("name").text(login.name);
    writer.text("username").text(login.username);
    writer.text("password").text(login.password);
    writer.text("urls").array_header(login.urls.size());
    for (const std::string& url : login.urls) writer.text(url);
    if (login.totp) writer.text("totp").text(*login.totp);
    if (login.note) writer.text("note").text(*login.note);
    return std::move(writer).take();
}

base::Result<Login> from_cbor(crypto::ByteView record) {
    auto decoded = cbor::read(record, record_limits);  // repeated keys are refused here
    if (!decoded) return base::failed(decoded);
    const auto* map = std::get_if<cbor::Map>(&decoded->item.value);
    if (!map) return refused("not a map");
    Login login;
    std::array<bool, 3> required_seen{};
    for (const cbor::MapEntry& entry : map->entries) {
        const auto key = cbor::key_name(entry.key);
        if (!key) continue;
        if (auto read = read_field(*key, entry.value, login, required_seen); !read) return base::failed(read);
    }
    for (const bool seen : required_seen) {
        if (!seen) return refused("name, username or password is missing");
    }
    return login;
}

}  // namespace drusk::login
