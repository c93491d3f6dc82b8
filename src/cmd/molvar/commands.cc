/*
 * Collects the records of the commands into one table, whose order decides the order in which the
 * parser adds them to the help.
 */
#include "cmd/molvar/commands.h"

namespace cmd::molvar {

std::vector<cli::Command> CommandTable() {
  std::vector<cli::Command> t;
  // The entries are alphabetical, so a new command belongs at its place in that order and not at
  // the end.
  t.push_back(DiffCommand());
  t.push_back(ExportCommand());
  t.push_back(HistoryCommand());
  t.push_back(ImagesCommand());
  t.push_back(InfoCommand());
  t.push_back(InspectCommand());
  t.push_back(LoadCommand());
  t.push_back(LogsCommand());
  t.push_back(MountCommand());
  t.push_back(PsCommand());
  t.push_back(PullCommand());
  t.push_back(PushCommand());
  t.push_back(RenameCommand());
  t.push_back(RmCommand());
  t.push_back(RmiCommand());
  t.push_back(SaveCommand());
  t.push_back(StatsCommand());
  t.push_back(StopCommand());
  t.push_back(TagCommand());
  t.push_back(UmountCommand());
  t.push_back(VersionCommand());
  return t;
}

}  // namespace cmd::molvar
