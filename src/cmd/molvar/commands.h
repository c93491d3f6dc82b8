#pragma once

// The commands of molvar. Each command's record (name, texts, options and
// action) comes from a function of its own file; the table lists them in
// the order of the help listing.

#include <vector>

#include "cmd/molvar/cli.h"

namespace cmd::molvar {

// The 21 commands, in the order of the help listing.
std::vector<cli::Command> CommandTable();

cli::Command DiffCommand();
cli::Command ExportCommand();
cli::Command HistoryCommand();
cli::Command ImagesCommand();
cli::Command InfoCommand();
cli::Command InspectCommand();
cli::Command LoadCommand();
cli::Command LogsCommand();
cli::Command MountCommand();
cli::Command PsCommand();
cli::Command PullCommand();
cli::Command PushCommand();
cli::Command RenameCommand();
cli::Command RmCommand();
cli::Command RmiCommand();
cli::Command SaveCommand();
cli::Command StatsCommand();
cli::Command StopCommand();
cli::Command TagCommand();
cli::Command UmountCommand();
cli::Command VersionCommand();

}  // namespace cmd::molvar
