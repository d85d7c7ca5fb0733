#include "velk_terminal/commands/activity.hpp"

#include <memory>

#include "velk_terminal/activity/record.hpp"
#include "velk_terminal/commands/history.hpp"

namespace velk_terminal::commands::activity {

namespace v0 = morva::proto::v0;
namespace record = velk_terminal::activity::record;

Done Done::of(const v0::Activity& item, const std::vector<v0::Device>& devices) {
    return Done{.activity_id = item.activity_id,
                .kind = item.kind,
                .text = item.text,
                .subject = item.subject,
                .url = item.url,
                .at_ms = item.at_ms,
                .from = history::device_name(item.device_id, devices)};
}

nlohmann::ordered_json Done::to_json() const {
    return {{"activity_id", activity_id},
            {"kind", kind},
            {"text", text},
            {"subject", subject},
            {"url", url},
            {"at_ms", at_ms},
            {"from", from}};
}

namespace {

class Commands {
public:
    explicit Commands(Services services) : services_(std::move(services)) {}

    router::Answer listed(const router::Args& args) {
        router::ArgReader read(args);
        const auto before = read.required<std::int64_t>("beforeMs");
        auto before_id = read.optional<std::string>("beforeId");
        const auto limit = read.required<std::uint32_t>("limit");
        if (read.failed()) return read.error();
        // Without the device list every row reads "device"; never an error.
        std::vector<v0::Device> devices;
        v0::Request::Kind list_devices;
        list_devices.set_list_devices();
        if (auto listed = history::request(services_.held, std::move(list_devices)); listed && listed->devices())
            devices = listed->devices()->devices;
        v0::Request::Kind kind;
        kind.set_list_activity(v0::ListActivity{
            .before_ms = before, .limit = limit, .kind = {}, .before_id = std::move(before_id).value_or("")});
        auto answer = history::request(services_.held, std::move(kind));
        if (!answer) return std::unexpected(std::move(answer.error()));
        const auto* got = answer->activities();
        if (!got) return history::unexpected_answer(*answer);
        auto out = nlohmann::ordered_json::array();
        for (const auto& item : got->items) out.push_back(Done::of(item, devices).to_json());
        return out;
    }

    router::Answer deleted(const router::Args& args) {
        router::ArgReader read(args);
        auto ids = read.required<std::vector<std::string>>("ids");
        const auto all = read.required<bool>("all");
        if (read.failed()) return read.error();
        v0::Request::Kind kind;
        kind.set_delete_activity(v0::DeleteActivity{.activity_ids = ids, .all = all});
        auto answer = history::request(services_.held, std::move(kind));
        if (!answer) return std::unexpected(std::move(answer.error()));
        if (!answer->ok()) return history::unexpected_answer(*answer);
        auto app = services_.open_app_db();
        if (!app) return std::unexpected(app.error().message);
        if (auto told = record::forget_ids(*app, ids, true); !told) return std::unexpected(told.error().message);
        if (auto here = record::forget_here(*app, ids, all); !here) return std::unexpected(here.error().message);
        return nullptr;
    }

private:
    Services services_;
};

constexpr router::Binding<Commands> bindings[] = {{"activity_list", &Commands::listed},
                                                  {"activity_delete", &Commands::deleted}};

}  // namespace

base::Result<void> register_activity_commands(router::Router& router, Services services) {
    if (!services.held || !services.open_app_db)
        return base::fail(base::ErrorKind::invalid_input, "the activity record needs the live link and velk.db");
    return router::handle_all(router, std::make_shared<Commands>(std::move(services)), bindings);
}

}  // namespace velk_terminal::commands::activity
