#pragma once

// The commands of `ostrelctl`. Each action connects to the daemon, calls
// one request function and ends; a request function makes the one call and
// appends what the command prints to `out`.

#include <string>
#include <vector>

#include "base/error.h"
#include "cmd/ostrelctl/api.grpc.pb.h"
#include "cmd/ostrelctl/cli.h"
#include "cmd/ostrelctl/common.h"

namespace cmd::ostrelctl {

using RuntimeClient = runtime::RuntimeService::StubInterface;
using ImageClient = runtime::ImageService::StubInterface;

// The program: identity, the five top-level commands and the global options.
// `version` is the version text (see VersionText()).
cli::App NewApp(std::string version);
// The version text from the build stamps: the non-empty ones of `version`
// and "commit: <commit>", one per line.
std::string VersionText(const std::string& version, const std::string& commit);
// Runs the program on its arguments; returns the exit status (an error
// ends the process at the logger's fatal level, exit status 1).
int Main(int argc, char** argv, const std::string& version);

cli::Command podCommand();
cli::Command containerCommand();
cli::Command imageCommand();
cli::Command runtimeVersionCommand();
cli::Command infoCommand();

// Writes `text` to standard output.
base::Result<> PrintOut(const std::string& text);

// Pod sandboxes. The commands that take an ID fail with ErrEmptyID before
// sending when it is empty.
base::Result<> RunPodSandbox(RuntimeClient& client, const createOptions& opts, std::string* out);
base::Result<> StopPodSandbox(RuntimeClient& client, const std::string& id, std::string* out);
base::Result<> RemovePodSandbox(RuntimeClient& client, const std::string& id, std::string* out);
base::Result<> PodSandboxStatus(RuntimeClient& client, const std::string& id, std::string* out);
base::Result<> ListPodSandboxes(RuntimeClient& client, const listOptions& opts, std::string* out);

// Containers.
base::Result<> CreateContainer(RuntimeClient& client, const createOptions& opts, std::string* out);
base::Result<> StartContainer(RuntimeClient& client, const std::string& id, std::string* out);
base::Result<> StopContainer(RuntimeClient& client, const std::string& id, int64_t timeout,
                             std::string* out);
base::Result<> RemoveContainer(RuntimeClient& client, const std::string& id, std::string* out);
base::Result<> ContainerStatus(RuntimeClient& client, const std::string& id, std::string* out);
base::Result<> ListContainers(RuntimeClient& client, const listOptions& opts, std::string* out);
base::Result<> ExecSync(RuntimeClient& client, const std::string& id,
                        const std::vector<std::string>& cmd, int64_t timeout, std::string* out);
// With `url_only` appends the URL lines; otherwise streams the command's
// standard streams through the URL of the reply.
base::Result<> Exec(RuntimeClient& client, const std::string& id, bool tty, bool stdin,
                    bool url_only, const std::vector<std::string>& cmd, std::string* out);

// Images and the runtime version.
base::Result<runtime::PullImageResponse> PullImage(ImageClient& client, const std::string& image);
base::Result<runtime::ListImagesResponse> ListImages(ImageClient& client, const std::string& image);
base::Result<runtime::ImageStatusResponse> ImageStatus(ImageClient& client,
                                                       const std::string& image);
base::Result<runtime::RemoveImageResponse> RemoveImage(ImageClient& client,
                                                       const std::string& image);
base::Result<> Version(RuntimeClient& client, const std::string& version, std::string* out);

}  // namespace cmd::ostrelctl
