// tessactl: the operator's tool for tessad. Each command group lives in its own file; a command
// reports failure by throwing, and main turns that into a message and an exit status: the one
// a CommandFailed carries, 2 for a command line that does not parse, 1 for anything else.
#include <exception>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "client/tessactl/commandFailed.h"
#include "client/tessactl/commands.h"

namespace {

// The deepest sub-command the command line reached.
CLI::App& ParsedCommand(CLI::App& app) {
    CLI::App* current = &app;
    while (!current->get_subcommands().empty())
        current = current->get_subcommands().front();
    return *current;
}

std::string CommandLine(const CLI::App& command) {
    std::string line = command.get_name();
    for (const CLI::App* parent = command.get_parent(); parent != nullptr;
         parent = parent->get_parent())
        line = parent->get_name() + " " + line;
    return line;
}

// One line saying what is wrong, one leading to the help of the command that was reached.
int UsageError(CLI::App& app, const CLI::ParseError& error) {
    CLI::App& command = ParsedCommand(app);
    std::string message = error.what();
    // A word where a sub-command must come is reported by the parser as a missing one.
    std::vector<std::string> unparsed = command.remaining();
    if (dynamic_cast<const CLI::RequiredError*>(&error) != nullptr && !unparsed.empty() &&
        command.get_require_subcommand_min() > 0)
        message = "unknown command \"" + unparsed.front() + "\"";
    std::cerr << "tessactl: " << message << "\n"
              << "Run \"" << CommandLine(command) << " --help\" for usage.\n";
    return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"tessactl: operate the tessad resource service", "tessactl"};
    app.require_subcommand(1);
    app.set_version_flag("--version", std::string("tessactl ") + TESSAD_VERSION);

    AddStoreCommands(app);
    AddSignalCommands(app);
    AddConfigCommands(app);
    AddGetCommands(app);
    AddCacheCommands(app);
    AddVmCommands(app);
    AddStatusCommands(app);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Help and version are "errors" that end parsing with success.
        if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success))
            return app.exit(e);
        return UsageError(app, e);
    } catch (const CommandFailed& e) {
        std::cout.flush();
        std::cerr << "tessactl: " << e.what() << '\n';
        return e.status;
    } catch (const std::exception& e) {
        std::cout.flush();
        std::cerr << "tessactl: " << e.what() << '\n';
        return kExitFailure;
    }
    return 0;
}
