/*
 * Answers the shell plugin commands that the interface's pages call, ahead of the application's
 * own router. handle_shell_commands wraps the next handler: a command without the prefix goes on
 * to it, and one with the prefix ends here. Such a command must pass granted, by name and webview
 * label, before carry_out matches the name and does the work through the Context. A name can be
 * granted and still have no branch in carry_out; the page then gets an error. A call's responder
 * is consumed on the spot by settle, or moved into a callback that answers when its result is
 * there.
 */
#include "velk_terminal/startup/shell_plugins.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/core.h>

namespace velk_terminal::shell_plugins {

namespace {

using nlohmann::ordered_json;
using router::Answer;

// The resolved grant: every shell command the interface's pages may call.
// The two focus commands are added: the interface brings its window and
// webview forward itself; so is the clipboard, which the vault's views write
// and read back to clear a copied secret (WebKitGTK gives a page no reading).
constexpr std::array<std::string_view, 111> granted_commands = {
    "app|bundle_type",
    "app|identifier",
    "app|name",
    "app|register_listener",
    "app|remove_listener",
    "app|version",
    "app|shell_version",
    "clipboard-manager|read_text",
    "clipboard-manager|write_text",
    "dialog|ask",
    "dialog|confirm",
    "dialog|message",
    "dialog|open",
    "dialog|save",
    "event|emit",
    "event|emit_to",
    "event|listen",
    "event|unlisten",
    "http|fetch",
    "http|fetch_cancel",
    "http|fetch_cancel_body",
    "http|fetch_read_body",
    "http|fetch_send",
    "image|from_bytes",
    "image|from_path",
    "image|new",
    "image|rgba",
    "image|size",
    "menu|append",
    "menu|create_default",
    "menu|get",
    "menu|insert",
    "menu|is_checked",
    "menu|is_enabled",
    "menu|items",
    "menu|new",
    "menu|popup",
    "menu|prepend",
    "menu|remove",
    "menu|remove_at",
    "menu|set_accelerator",
    "menu|set_as_app_menu",
    "menu|set_as_help_menu_for_nsapp",
    "menu|set_as_window_menu",
    "menu|set_as_windows_menu_for_nsapp",
    "menu|set_checked",
    "menu|set_enabled",
    "menu|set_icon",
    "menu|set_text",
    "menu|text",
    "path|basename",
    "path|dirname",
    "path|extname",
    "path|is_absolute",
    "path|join",
    "path|normalize",
    "path|resolve",
    "path|resolve_directory",
    "process|exit",
    "process|restart",
    "resources|close",
    "tray|get_by_id",
    "tray|new",
    "tray|remove_by_id",
    "tray|set_icon",
    "tray|set_icon_as_template",
    "tray|set_menu",
    "tray|set_show_menu_on_left_click",
    "tray|set_temp_dir_path",
    "tray|set_title",
    "tray|set_tooltip",
    "tray|set_visible",
    "updater|check",
    "updater|download",
    "updater|download_and_install",
    "updater|install",
    "webview|get_all_webviews",
    "webview|internal_toggle_devtools",
    "webview|webview_position",
    "webview|webview_size",
    "webview|set_webview_focus",
    "window|available_monitors",
    "window|current_monitor",
    "window|cursor_position",
    "window|get_all_windows",
    "window|inner_position",
    "window|inner_size",
    "window|internal_toggle_maximize",
    "window|is_always_on_top",
    "window|is_closable",
    "window|is_decorated",
    "window|is_enabled",
    "window|is_focused",
    "window|is_fullscreen",
    "window|is_maximizable",
    "window|is_maximized",
    "window|is_minimizable",
    "window|is_minimized",
    "window|is_resizable",
    "window|is_visible",
    "window|maximize",
    "window|monitor_from_point",
    "window|outer_position",
    "window|outer_size",
    "window|primary_monitor",
    "window|scale_factor",
    "window|start_dragging",
    "window|theme",
    "window|title",
    "window|unmaximize",
    "window|set_focus",
};

void settle(router::Call& call, Answer answer) {
    std::move(call.responder).settle(std::move(answer));
}

// A missing key, a value that is not a string and args that are not an object all give an empty
// string, because find on a non-object returns end. Callers therefore cannot tell an absent text
// from an empty one.
std::string text_of(const nlohmann::json& args, std::string_view key) {
    const auto found = args.find(key);
    return found != args.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Translates the page's dialog options into the shell's and answers when the dialog's callback
// runs. Without an options object the dialog opens with the kind the caller passed and nothing
// else set.
void show_dialog(const Context& context, router::Call& call, platform::shell::DialogKind kind) {
    platform::shell::DialogOptions options;
    options.kind = kind;
    const auto given = call.args.find("options");
    if (given != call.args.end() && given->is_object()) {
        options.title = text_of(*given, "title");
        if (given->value("multiple", false) && kind == platform::shell::DialogKind::open_file) {
            options.kind = platform::shell::DialogKind::open_files;
        }
        // This check comes last and wins: with both multiple and directory set, the kind goes from
        // open_files to pick_folder, many below becomes false, and the answer is one path rather
        // than an array.
        if (given->value("directory", false)) options.kind = platform::shell::DialogKind::pick_folder;
        options.suggested_name = text_of(*given, "defaultPath");
        const auto filters = given->find("filters");
        if (filters != given->end() && filters->is_array()) {
            for (const auto& filter : *filters) {
                // An entry that is not an object gets end here, so the next line skips it along
                // with entries that lack an extensions array; such a filter is dropped without
                // failing the dialog.
                const auto extensions = filter.is_object() ? filter.find("extensions") : filter.end();
                if (extensions == filter.end() || !extensions->is_array()) continue;
                platform::shell::FileFilter chosen{.name = text_of(filter, "name"), .patterns = {}};
                for (const auto& extension : *extensions) {
                    // The page sends bare extensions and the shell takes patterns: png becomes
                    // *.png.
                    if (extension.is_string()) chosen.patterns.push_back("*." + extension.get<std::string>());
                }
                if (!chosen.patterns.empty()) options.filters.push_back(std::move(chosen));
            }
        }
    }
    // The callback may run after this function has returned, so it owns the responder instead of
    // reaching back into call. The shared pointer lets the callback be copied while there is still
    // one responder to consume.
    auto responder = std::make_shared<router::Responder>(std::move(call.responder));
    const bool many = options.kind == platform::shell::DialogKind::open_files;
    context.shell.show_dialog(options, [responder, many](std::vector<std::filesystem::path> chosen) {
        // Null stays the answer when nothing was chosen. For open_files the page gets an array
        // even for a single file, ["/a/b.txt"], and for the other kinds the bare string
        // "/a/b.txt".
        ordered_json answer = nullptr;
        if (many && !chosen.empty()) {
            answer = ordered_json::array();
            for (const auto& path : chosen) answer.push_back(path.string());
        } else if (!chosen.empty()) {
            answer = chosen.front().string();
        }
        std::move(*responder).resolve(std::move(answer));
    });
}

// Carries out the granted commands this shell has; false for the others.
bool carry_out(const Context& context, std::string_view name, router::Call& call) {
    // True means that the responder has been settled or handed to a callback; false means that it
    // is untouched, and handle_shell_commands relies on this to settle the call itself. A new
    // branch that returned false after moving the responder would break that.
    if (name == "event|emit" || name == "event|emit_to") {
        const auto payload = call.args.contains("payload") ? ordered_json(call.args["payload"]) : ordered_json();
        const std::string target = name == "event|emit_to" ? text_of(call.args, "target") : std::string();
        // A target that is missing, empty or not a string becomes nullopt, so the event is emitted
        // without a named target. The optional holds only a view, so the target string must live
        // until emit returns.
        auto emitted = context.shell.emit(text_of(call.args, "event"), payload,
                                          target.empty() ? std::nullopt : std::optional<std::string_view>(target));
        settle(call, emitted ? Answer(nullptr) : Answer(std::unexpected(emitted.error().message)));
        return true;
    }
    if (name == "event|listen" || name == "event|unlisten") {
        // Events reach the page through its bridge; registering needs nothing more.
        settle(call, nullptr);
        return true;
    }
    if (name == "app|version") {
        settle(call, context.version);
        return true;
    }
    if (name == "app|name") {
        settle(call, "Velk");
        return true;
    }
    if (name == "window|set_focus" || name == "webview|set_webview_focus") {
        if (const auto window = context.main_window()) {
            (void)window->show();
            (void)window->set_focus();
        }
        settle(call, nullptr);
        return true;
    }
    if (name == "window|is_maximized") {
        settle(call, false);
        return true;
    }
    // The text is a secret as often as not: it goes nowhere but the clipboard.
    if (name == "clipboard-manager|write_text") {
        auto written = context.shell.write_clipboard(text_of(call.args, "text"));
        settle(call, written ? Answer(nullptr) : Answer(std::unexpected(written.error().message)));
        return true;
    }
    if (name == "clipboard-manager|read_text") {
        auto responder = std::make_shared<router::Responder>(std::move(call.responder));
        context.shell.read_clipboard([responder](std::optional<std::string> text) {
            std::move(*responder).resolve(text ? ordered_json(*text) : ordered_json(nullptr));
        });
        return true;
    }
    // Without an update service this condition fails, the name falls through to the final false,
    // and the page is told that the command is not available.
    if (name == "updater|check" && context.updates) {
        auto responder = std::make_shared<router::Responder>(std::move(call.responder));
        context.updates->check([responder](base::Result<std::optional<updater::Offer>> found) {
            // Two layers are unwrapped here: the outer result says whether the check itself
            // worked, the inner optional whether there is an offer. A failed check is an error for
            // the page, and no offer is a plain null.
            if (!found) return std::move(*responder).settle(std::unexpected(found.error().message));
            if (!*found) return std::move(*responder).resolve(nullptr);
            ordered_json offer;
            offer["version"] = (*found)->version;
            offer["body"] = (*found)->notes;
            offer["date"] = (*found)->release.pub_date;
            std::move(*responder).resolve(std::move(offer));
        });
        return true;
    }
    if (name == "updater|download_and_install" && context.updates) {
        auto responder = std::make_shared<router::Responder>(std::move(call.responder));
        context.updates->install([responder](base::Result<void> installed) {
            if (!installed) return std::move(*responder).settle(std::unexpected(installed.error().message));
            std::move(*responder).resolve(nullptr);
        });
        return true;
    }
    if (name == "dialog|open") {
        show_dialog(context, call, platform::shell::DialogKind::open_file);
        return true;
    }
    if (name == "dialog|save") {
        show_dialog(context, call, platform::shell::DialogKind::save_file);
        return true;
    }
    return false;
}

}  // namespace

bool is_shell_command(std::string_view command) { return command.starts_with(prefix); }

bool granted(std::string_view command, std::string_view webview_label) {
    if (!is_shell_command(command)) return false;
    // Only the webviews of the main window: the interface and its layer.
    if (webview_label != "main" && webview_label != "layer") return false;
    // The name after the prefix must match an entry exactly: window|title is found, window|titles
    // is not. The search goes through the list from the front, so the entries need no particular
    // order.
    return std::ranges::find(granted_commands, command.substr(prefix.size())) != granted_commands.end();
}

router::CallHandler handle_shell_commands(Context context, router::CallHandler next) {
    return [context = std::move(context), next = std::move(next)](router::Call& call) {
        if (!is_shell_command(call.command)) return next(call);
        if (!granted(call.command, call.webview.label)) {
            settle(call, std::unexpected(fmt::format("{} not allowed", call.command)));
            return true;
        }
        const std::string_view name = std::string_view(call.command).substr(prefix.size());
        // window|maximize shows this case: it is in the grant, has no branch in carry_out, and is
        // answered with an error here. The handler returns true all the same, so next is not
        // offered a command with the prefix.
        if (!carry_out(context, name, call)) {
            settle(call, std::unexpected(fmt::format("{} is not available in this shell", call.command)));
        }
        return true;
    };
}

}  // namespace velk_terminal::shell_plugins
