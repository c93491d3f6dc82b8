#include "cmd/ostrelctl/remotecommand.h"

namespace cmd::ostrelctl::remotecommand {

base::Result<> Stream(const std::string&, const StreamOptions&) {
  return base::Error::New("streaming is not built yet");
}

}  // namespace cmd::ostrelctl::remotecommand
