/*
 * Answers the router's commands on the account's question history and on the lines kept about a
 * person. Apart from a signed-out "profile_send", each handler reads its arguments, fills one v0
 * request and passes it to request(), which fetches the held link and turns every failure into
 * plain text. The handler then checks that the answer is of the kind it asked for and turns it
 * into JSON through Asked, Line and Known. The handlers share nothing but the Services callbacks,
 * and registration refuses to go on if one of these is missing.
 */
#include "velk_terminal/commands/history.hpp"

#include <memory>

#include "velk_text/chars.hpp"

namespace velk_terminal::commands::history {

// Flattens a history item for the JSON answer. A fact is cut down to its name here, so whatever
// else it carries does not reach the caller.
Asked Asked::of(const v0::HistoryItem& item) {
    Asked asked{.ask_id = item.ask_id,
                .at_ms = item.at_ms,
                .writer = item.writer,
                .model = item.model,
                .question = item.question,
                .answer = item.answer,
                .status = item.status,
                .facts = {}};
    for (const auto& fact : item.facts) asked.facts.push_back(fact.name);
    return asked;
}

nlohmann::ordered_json Asked::to_json() const {
    return {{"ask_id", ask_id},     {"at_ms", at_ms},   {"writer", writer}, {"model", model},
            {"question", question}, {"answer", answer}, {"status", status}, {"facts", facts}};
}

nlohmann::ordered_json Line::to_json() const {
    return {{"line_id", line_id}, {"kind", kind},   {"text", text},  {"from", from},
            {"rests_on", rests_on}, {"asks", asks}, {"at_ms", at_ms}};
}

nlohmann::ordered_json Known::to_json() const {
    // Starts as an explicit array so that no lines come out as []; a default-made JSON value would
    // come out as null.
    auto list = nlohmann::ordered_json::array();
    for (const auto& line : lines) list.push_back(line.to_json());
    return {{"lines", std::move(list)}, {"building", building}};
}

// The first device with a matching id decides. The current device reads "here" whatever its name
// is; another one gives its trimmed name, so "  Desk " becomes "Desk". A blank name and an id not
// in the list both fall back to "device", so the result is never empty.
std::string device_name(std::string_view device_id, const std::vector<v0::Device>& devices) {
    for (const auto& device : devices) {
        if (device.device_id != device_id) continue;
        if (device.current) return "here";
        std::string name = velk_text::trim_space(device.name);
        return name.empty() ? "device" : name;
    }
    return "device";
}

Line line_of(const v0::ProfileLine& line, const std::vector<v0::Device>& devices) {
    // A source is either one of these two words, passed on as it stands, or a device id to be
    // looked up. Without this test "activity" would be searched for among the devices and come out
    // as "device".
    const bool service_own = line.source == "activity" || line.source == "velk";
    return Line{.line_id = line.line_id,
                .kind = line.kind,
                .text = line.text,
                .from = service_own ? line.source : device_name(line.source, devices),
                .rests_on = line.rests_on,
                .asks = line.refs.size(),
                .at_ms = line.at_ms};
}

// Failures are caught at three levels: no link, an error from the client, and an answer that is
// itself an error. Success therefore only means that the service did not refuse; the answer may
// still be of another kind, and the callers have to check that.
std::expected<v0::Response::Kind, std::string> request(const team::HeldLink& held, v0::Request::Kind kind) {
    auto link = held();
    if (!link) return std::unexpected(std::move(link.error()));
    auto answered = (*link)->client->request(std::move(kind));
    // The client hands a refusal back as an error carrying the service's status.
    if (!answered) {
        // The service's own message is preferred; errors without a service status, such as those
        // of the connection, use the client's wording.
        if (const auto* status = answered.error().service_status()) return std::unexpected(status->message);
        return std::unexpected(answered.error().display());
    }
    // An error can also arrive as an ordinary answer. Without this check it would reach the
    // callers as an "unexpected answer" and its message would be buried in debug text.
    if (const auto* status = answered->error()) return std::unexpected(status->message);
    return std::move(*answered);
}

std::unexpected<std::string> unexpected_answer(const v0::Response::Kind& answer) {
    return std::unexpected("unexpected answer: " + v0::debug_string(answer));
}

namespace {

// For requests whose only good answer is a bare ok. The handlers that change something use it, as
// they have no data to pick out of the answer.
std::expected<void, std::string> expect_ok(std::expected<v0::Response::Kind, std::string> answer) {
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (!answer->ok()) return unexpected_answer(*answer);
    return {};
}

class Commands {
public:
    explicit Commands(Services services) : services_(std::move(services)) {}

    router::Answer listed(const router::Args& args) {
        router::ArgReader read(args);
        const auto before = read.optional<std::int64_t>("beforeMs");
        const auto limit = read.optional<std::uint32_t>("limit");
        if (read.failed()) return read.error();
        v0::Request::Kind kind;
        // A missing beforeMs goes out as 0, so the service cannot tell it from a caller who sent
        // 0. A missing limit becomes default_history.
        kind.set_list_history(v0::ListHistory{.before_ms = before.value_or(0), .limit = limit.value_or(default_history)});
        auto answer = request(services_.held, std::move(kind));
        if (!answer) return std::unexpected(std::move(answer.error()));
        const auto* history = answer->ask_history();
        if (!history) return unexpected_answer(*answer);
        auto out = nlohmann::ordered_json::array();
        for (const auto& item : history->items) out.push_back(Asked::of(item).to_json());
        return out;
    }

    router::Answer deleted(const router::Args& args) {
        router::ArgReader read(args);
        // Both arguments must be given, even when "all" is true. They are passed on unchanged, and
        // how they combine is left to the service.
        auto ids = read.required<std::vector<std::string>>("askIds");
        const auto all = read.required<bool>("all");
        if (read.failed()) return read.error();
        v0::Request::Kind kind;
        kind.set_delete_history(v0::DeleteHistory{.ask_ids = std::move(ids), .all = all});
        if (auto done = expect_ok(request(services_.held, std::move(kind))); !done)
            return std::unexpected(std::move(done.error()));
        return nullptr;
    }

    router::Answer lines(const router::Args&) {
        // Without the device list every device reads "device"; never an error.
        std::vector<v0::Device> devices;
        v0::Request::Kind list_devices;
        list_devices.set_list_devices();
        // This result is used only if the request worked and holds devices. Otherwise the list
        // stays empty and the command goes on, so only the second request can make it fail.
        if (auto listed = request(services_.held, std::move(list_devices)); listed && listed->devices())
            devices = listed->devices()->devices;
        v0::Request::Kind kind;
        kind.set_get_profile_lines();
        auto answer = request(services_.held, std::move(kind));
        if (!answer) return std::unexpected(std::move(answer.error()));
        const auto* got = answer->profile_lines();
        if (!got) return unexpected_answer(*answer);
        Known known{.lines = {}, .building = got->building};
        for (const auto& line : got->lines) known.lines.push_back(line_of(line, devices));
        return known.to_json();
    }

    router::Answer forgotten(const router::Args& args) {
        router::ArgReader read(args);
        auto id = read.required<std::string>("lineId");
        if (read.failed()) return read.error();
        v0::Request::Kind kind;
        kind.set_forget_line(v0::ForgetLine{.line_id = std::move(id)});
        if (auto done = expect_ok(request(services_.held, std::move(kind))); !done)
            return std::unexpected(std::move(done.error()));
        return nullptr;
    }

    router::Answer sent(const router::Args& args) {
        router::ArgReader read(args);
        const auto lang = read.required<std::string>("lang");
        if (read.failed()) return read.error();
        // Being signed out is no error here: the answer is the number 0 and nothing is sent.
        if (!services_.signed_in()) return 0;
        // The activity goes first and the device lines request follows. The count is answered only
        // when both worked, so an error from the second step does not mean that no activity was
        // sent.
        auto count = services_.send_activity(lang);
        if (!count) return std::unexpected(std::move(count.error()));
        v0::Request::Kind kind;
        kind.set_set_device_lines();
        if (auto done = expect_ok(request(services_.held, std::move(kind))); !done)
            return std::unexpected(std::move(done.error()));
        return *count;
    }

private:
    Services services_;
};

constexpr router::Binding<Commands> bindings[] = {{"velk_history", &Commands::listed},
                                                  {"velk_history_delete", &Commands::deleted},
                                                  {"profile_lines", &Commands::lines},
                                                  {"profile_forget", &Commands::forgotten},
                                                  {"profile_send", &Commands::sent}};

}  // namespace

// All three callbacks are checked once here, because the handlers call them without looking. A
// single Commands object then serves all the bindings.
base::Result<void> register_history_commands(router::Router& router, Services services) {
    if (!services.held || !services.signed_in || !services.send_activity)
        return base::fail(base::ErrorKind::invalid_input, "the account history needs the live link");
    return router::handle_all(router, std::make_shared<Commands>(std::move(services)), bindings);
}

}  // namespace velk_terminal::commands::history
