#pragma once

// OCI hook descriptions: small JSON files that name a hook program, the
// stages of a container's life at which it runs and the conditions under
// which it applies. The container server loads them at start-up; running
// them is the daemon's business.

#include <map>
#include <string>
#include <vector>

namespace libmolvar {

// One hook description. JSON keys: "hook", "stage", "cmd", "annotation",
// "hasbindmounts"; a key the file lacks leaves its field empty.
struct HookParams {
  std::string Hook;                      // path of the hook program
  std::vector<std::string> Stage;        // "prestart", "poststart", "poststop"
  std::vector<std::string> Cmds;         // expressions on the container's command
  std::vector<std::string> Annotations;  // expressions on its annotations
  bool HasBindMounts = false;

  friend bool operator==(const HookParams&, const HookParams&) = default;
};

// Hook descriptions by file base name ("oci-hook.json").
using HookTable = std::map<std::string, HookParams>;

}  // namespace libmolvar
