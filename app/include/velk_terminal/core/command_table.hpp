#pragma once
// Every command the web interface may call, fixed at build time, with the
// kind that is part of its contract: a synchronous command holds the GUI
// thread until it answers; an asynchronous one runs beside other work.

#include <span>
#include <string_view>

namespace velk_terminal::router {

enum class CommandKind { synchronous, asynchronous };

struct CommandSpec {
    std::string_view name;
    CommandKind kind;
};

// All 291 commands, grouped by the part of the application that owns them.
std::span<const CommandSpec> command_table();

}  // namespace velk_terminal::router
