// Each command group of tessactl registers its sub-commands on the application here, so that a
// new group is one more file and one more call in main.
#pragma once

#include <CLI/CLI.hpp>

// "store ...": edit and show the service's object in the host configuration store.
void AddStoreCommands(CLI::App& app);

// "reload", "stop": signal this root's running service through its PID file, or have systemd
// do it when the service runs as its unit.
void AddSignalCommands(CLI::App& app);

// "config check": load a configuration file and the store as the service would.
void AddConfigCommands(CLI::App& app);

// "get": fetch one resource from the running service.
void AddGetCommands(CLI::App& app);

// "cache stats", "cache verify": inspect the content cache directory.
void AddCacheCommands(CLI::App& app);

// "vms", "vm-listen": the host's running-VM registry, and a VM that prints what it is told.
void AddVmCommands(CLI::App& app);

// "status": whether the service runs and answers, and its counters since it started.
void AddStatusCommands(CLI::App& app);
