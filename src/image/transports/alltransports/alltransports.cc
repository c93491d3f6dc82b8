/*
 * Fills the process-wide transport registry once and resolves names against it: ParseImageName
 * cuts the transport name off the front, looks it up with Get and leaves the rest to that
 * transport. Parsing registers nothing by itself, so RegisterAllTransports has to run first, or
 * these names end as unknown transports.
 */
#include "image/transports/alltransports/alltransports.h"

#include <mutex>

#include "image/docker/archive/archive_transport.h"
#include "image/docker/daemon/daemon_transport.h"
#include "image/directory/directory_transport.h"
#include "image/docker/docker_transport.h"
#include "image/oci/archive/archive.h"
#include "image/oci/layout/layout.h"
#include "image/storage/storage_transport.h"
#include "image/transports/transports.h"
#include "image/velkara/velkara.h"

namespace image::transports::alltransports {

void RegisterAllTransports() {
  static std::once_flag once;
  // Callers that arrive while the first one is still registering wait here, so the registry is
  // filled whenever this function returns.
  std::call_once(once, [] {
    Register(docker::DockerTransportInstance());
    Register(storage::StoreTransportInstance());
    Register(directory::Transport());
    Register(oci::layout::Transport());
    Register(oci::archive::Transport());
    Register(docker::archive::Transport());
    Register(docker::daemon::Transport());
    // Names of a transport that is not part of this build still parse,
    // so that policy files naming it load.
    static const auto* ostree = new StubTransport("ostree");
    Register(*ostree);
    velkara::RegisterTransport();
  });
}

base::Result<std::unique_ptr<types::ImageReference>> ParseImageName(std::string_view name) {
  size_t colon = name.find(':');
  if (colon == std::string_view::npos) {
    return base::Error::Format(
        "Invalid image name \"{}\", expected colon-separated transport:reference", name);
  }
  std::string_view transport_name = name.substr(0, colon);
  const types::ImageTransport* transport = Get(transport_name);
  if (transport == nullptr) {
    return base::Error::Format("Invalid image name \"{}\", unknown transport \"{}\"", name,
                               transport_name);
  }
  return transport->ParseReference(name.substr(colon + 1));
}

}  // namespace image::transports::alltransports
