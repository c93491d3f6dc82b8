#include "cmd/molvar/commands.h"

#include <string>
#include <utility>

#include <fmt/format.h>

namespace cmd::molvar {
namespace {

// A command whose action is not part of this build yet: it is listed with
// its texts, and running it says so.
cli::Command NotBuilt(std::string name, std::string usage, std::string args_usage,
                      std::string description, std::vector<std::string> aliases = {}) {
  cli::Command c;
  c.name = std::move(name);
  c.aliases = std::move(aliases);
  c.usage = std::move(usage);
  c.args_usage = std::move(args_usage);
  c.description = std::move(description);
  c.action = [name = c.name](cli::Context&) -> base::Result<> {
    return base::Error::Format("the {} command is not available in this build", name);
  };
  return c;
}

}  // namespace

std::vector<cli::Command> CommandTable() {
  std::vector<cli::Command> t;
  t.push_back(NotBuilt("diff", "Inspect changes on container's file systems", "ID-NAME",
                       "Displays changes on a container or image's filesystem.  The\n"
                       "\tcontainer or image will be compared to its parent layer"));
  t.push_back(ExportCommand());
  t.push_back(HistoryCommand());
  t.push_back(ImagesCommand());
  t.push_back(InfoCommand());
  t.push_back(NotBuilt(
      "inspect", "Displays the configuration of a container or image", "CONTAINER-OR-IMAGE",
      "This displays the low-level information on containers and images identified by name "
      "or ID. By default, this will render all results in a JSON array. If the container and "
      "image have the same name, this will return container JSON for unspecified type."));
  t.push_back(LoadCommand());
  t.push_back(NotBuilt(
      "logs", "Fetch the logs of a container", "CONTAINER",
      "The molvar logs command batch-retrieves whatever logs are present for a container at "
      "the time of execution.  This does not guarantee executionorder when combined with "
      "molvar run (i.e. your run may not have generated any logs at the time you execute "
      "molvar logs"));
  t.push_back(MountCommand());
  t.push_back(NotBuilt("ps", "List containers", "", "Prints out information about the containers"));
  t.push_back(PullCommand());
  t.push_back(PushCommand());
  t.push_back(
      NotBuilt("rename", "rename a container", "CONTAINER NEW-NAME",
               "Rename a container.  Container may be created, running, paused, or stopped"));
  t.push_back(NotBuilt(
      "rm",
      "molvar rm will remove one or more containers from the host.  The container name or ID "
      "can be used.\n\t\t\t\t\t\t\tThis does not remove images.  Running containers will not be "
      "removed without the -f option.",
      "", "Remove one or more containers"));
  t.push_back(RmiCommand());
  t.push_back(SaveCommand());
  t.push_back(
      NotBuilt("stats",
               "Display percentage of CPU, memory, network I/O, block I/O and PIDs for one or more "
               "containers",
               "", "display a live stream of one or more containers' resource usage statistics"));
  t.push_back(
      NotBuilt("stop", "Stop one or more containers", "CONTAINER-NAME [CONTAINER-NAME ...]",
               "\n   molvar stop\n\n"
               "   Stops one or more running containers.  The container name or ID can be used.\n"
               "   A timeout to forcibly stop the container can also be set but defaults to 10\n"
               "   seconds otherwise.\n"));
  t.push_back(TagCommand());
  t.push_back(UmountCommand());
  t.push_back(VersionCommand());
  return t;
}

}  // namespace cmd::molvar
