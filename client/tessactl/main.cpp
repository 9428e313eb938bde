// tessactl: the operator's tool for tessad. Each command group lives in its own file; a command
// reports failure by throwing, and main turns that into a message and exit status 1.
#include <exception>
#include <iostream>

#include <CLI/CLI.hpp>

#include "client/tessactl/commands.h"

int main(int argc, char** argv) {
    CLI::App app{"tessactl: operate the tessad resource service", "tessactl"};
    app.require_subcommand(1);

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
        return app.exit(e);
    } catch (const std::exception& e) {
        std::cerr << "tessactl: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
