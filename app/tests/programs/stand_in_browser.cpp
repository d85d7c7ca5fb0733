// A stand-in companion browser for the tests. It reads "[BROWSER_CMD]" lines
// on stdin and answers with "[BROWSER_EVENT]" lines on stdout, as the real
// one does. Scripts sent with execute_js steer it:
//   "args"             answers its own arguments as a JSON array
//   "exit:N"           exits with code N at once
//   "kill-self"        dies of SIGKILL
//   "ignore-shutdown"  from now on ignores the shutdown command
//   "spawn-helper"     starts a helper process in its group; answers "helper:PID"
//   "hostile"          writes lines a reader must survive, then "after-hostile"
//   "close-stdin"      closes its stdin and waits to be killed
// An extracted page carries the stand-in's arguments in an HTML comment.
// Any other script is answered with itself.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

void write_line(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void emit(std::string_view type, json data) {
    write_line("[BROWSER_EVENT]" + json{{"type", type}, {"data", std::move(data)}}.dump());
}

void js_result(std::string result) { emit("js_result", {{"result", std::move(result)}}); }

void write_hostile_lines() {
    write_line("plain progress line");
    write_line("ERROR the stand-in reports a failure");
    write_line("\xff\xfe not UTF-8 at all");
    write_line("[BROWSER_EVENT]{\"type\":\"page_loaded\",\"data\":{\"url\":\"https://example.com/\xff\","
               "\"title\":\"t\",\"timestamp\":1}}");
    write_line("[BROWSER_EVENT]{not json");
    write_line("[BROWSER_EVENT]{\"type\":\"page_closed\",\"data\":{}}");
    write_line("[BROWSER_EVENT]{\"version\":2,\"type\":\"started\",\"data\":{\"pid\":1}}");
    write_line("[BROWSER_EVENT]" + std::string(100'000, '['));
    write_line(std::string_view("[BROWSER_EVENT]\0\0\0", 18));
    write_line("[BROWSER_EVENT]" + std::string(40u << 20, 'x'));
    write_line("[BROWSER_EVENT]{\"type\":\"stats_update\",\"data\":{\"ads_blocked\":2}}\r");
    js_result("after-hostile");
}

pid_t spawn_helper() {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

[[noreturn]] void wait_to_be_killed() {
    for (;;) ::pause();
}

struct StandIn {
    std::vector<std::string> args;
    bool ignore_shutdown = false;

    void run_script(const std::string& script) {
        if (script == "args") return js_result(json(args).dump());
        if (script.starts_with("exit:")) std::exit(std::atoi(script.c_str() + 5));
        if (script == "kill-self") ::raise(SIGKILL);
        if (script == "ignore-shutdown") {
            ignore_shutdown = true;
            return js_result("ignoring shutdown");
        }
        if (script == "spawn-helper") return js_result("helper:" + std::to_string(spawn_helper()));
        if (script == "hostile") return write_hostile_lines();
        if (script == "close-stdin") {
            ::close(STDIN_FILENO);
            js_result("stdin closed");
            wait_to_be_killed();
        }
        js_result(script);
    }

    void handle(const json& command) {
        const std::string type = command.at("type");
        const json& data = command.at("data");
        const std::string tab = data.value("tab_id", "");
        if (type == "create_tab" || type == "navigate") {
            emit("page_loaded", {{"url", data.at("url")}, {"title", tab}, {"timestamp", 1}});
        } else if (type == "execute_js") {
            run_script(data.at("script"));
        } else if (type == "extract_content") {
            // The arguments ride along in a comment, so a test that sees only
            // the saved page can still check the command line.
            emit("content_extracted", {{"url", "https://example.com/" + tab},
                                       {"title", "Page " + tab},
                                       {"html", "<p>" + tab + "</p><!-- " + json(args).dump() + " -->"}});
        } else if (type == "screenshot") {
            emit("screenshot", {{"url", "https://example.com/" + tab}, {"png_base64", "iVBORw0KGgo="}});
        } else if (type == "shutdown" && !ignore_shutdown) {
            emit("exited", {{"code", 0}});
            std::exit(0);
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    StandIn stand_in{{argv + 1, argv + argc}};
    emit("started", {{"pid", ::getpid()}});
    for (std::size_t i = 0; i + 1 < stand_in.args.size(); ++i) {
        if (stand_in.args[i] == "--url")
            emit("page_loaded", {{"url", stand_in.args[i + 1]}, {"title", "start"}, {"timestamp", 0}});
    }
    constexpr std::string_view prefix = "[BROWSER_CMD]";
    for (std::string line; std::getline(std::cin, line);) {
        if (!line.starts_with(prefix)) continue;
        stand_in.handle(json::parse(line.substr(prefix.size())));
    }
    return 0;
}
