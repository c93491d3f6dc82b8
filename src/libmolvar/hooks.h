#pragma once

// OCI hook descriptions: small JSON files that name a hook program, the
// stages of a container's life at which it runs and the conditions under
// which it applies. The container server loads them at start-up; running
// them is the daemon's business.

#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json_reader.h"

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

base::Result<> ReadJson(const base::Json& v, HookParams* out);

// Hook descriptions by file base name ("oci-hook.json").
using HookTable = std::map<std::string, HookParams>;

// Reads and checks one description file. The hook program must exist, the
// expressions must compile (RE2 syntax) and each stage must be one of the
// three. Failures read "error Reading hook %q", "error Unmarshalling JSON
// for %q", "unable to stat hook %q in hook config %q" and "invalid cmd
// regular expression %q defined in hook config %q" (for "annotation"
// expressions too), each followed by its cause, or "unknown stage %q
// defined in hook config %q" without one.
base::Result<HookParams> readHook(const std::string& path);

// Adds the descriptions of `dir` (files ending ".json", in name order) to
// `hooks`, replacing entries of the same file name from an earlier scan. A
// missing directory only logs a warning. The first bad file ends the scan,
// with the entries before it kept; so does a hook program that another
// entry already names ("duplicate path,  hook %q from %q already defined in
// %q", cause EINVAL).
base::Result<> readHooks(const std::string& dir, HookTable* hooks);

}  // namespace libmolvar
