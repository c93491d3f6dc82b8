/*
 * Loads hook descriptions from a directory into a table and refuses those that could not be used.
 * readHooks picks the files and passes each to readHook, which parses the JSON and then checks the
 * program, the expressions and the stages in that order. Only a description that passes is
 * compared with the table and stored, so the table gains no unchecked entry. The first failure
 * goes straight back to the caller.
 */
#include "libmolvar/hooks.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <re2/re2.h>

#include "base/fd.h"
#include "base/log.h"
#include "base/path.h"
#include "base/quote.h"

namespace libmolvar {
namespace {

constexpr std::string_view kStages[] = {"prestart", "poststart", "poststop"};

// Compiles the expression only to see whether it is valid and then discards it. RE2's own logging
// is turned off because the error is returned with the file's name instead.
base::Result<> CheckExpression(const std::string& expr, const std::string& path) {
  RE2::Options options;
  options.set_log_errors(false);
  RE2 re(expr, options);
  if (re.ok()) return base::Ok();
  return base::Error::New(re.error()).Wrapf(
      "invalid cmd regular expression {} defined in hook config {}", base::Quote(expr),
      base::Quote(path));
}

}  // namespace

base::Result<> ReadJson(const base::Json& v, HookParams* out) {
  TRY(base::ReadField(v, "hook", &out->Hook));
  TRY(base::ReadField(v, "stage", &out->Stage));
  TRY(base::ReadField(v, "cmd", &out->Cmds));
  TRY(base::ReadField(v, "annotation", &out->Annotations));
  TRY(base::ReadField(v, "hasbindmounts", &out->HasBindMounts));
  return base::Ok();
}

base::Result<HookParams> readHook(const std::string& path) {
  std::string text = TRY_WRAP(base::ReadFile(path), "error Reading hook {}", base::Quote(path));
  HookParams hook;
  TRY_WRAP(base::FromJson(text, &hook), "error Unmarshalling JSON for {}", base::Quote(path));
  struct stat st;
  // This tests that the path exists, not that it can be executed. A description without a "hook"
  // key fails here too, since stat rejects an empty path.
  if (::stat(hook.Hook.c_str(), &st) != 0) {
    return base::Error::FromErrno("stat " + hook.Hook)
        .Wrapf("unable to stat hook {} in hook config {}", base::Quote(hook.Hook),
               base::Quote(path));
  }
  for (const std::string& expr : hook.Cmds) TRY(CheckExpression(expr, path));
  for (const std::string& expr : hook.Annotations) TRY(CheckExpression(expr, path));
  for (const std::string& stage : hook.Stage) {
    // The match is exact, so "Prestart" is refused, while an empty stage list passes.
    if (std::find(std::begin(kStages), std::end(kStages), stage) == std::end(kStages)) {
      return base::Error::Format("unknown stage {} defined in hook config {}",
                                 base::Quote(stage), base::Quote(path));
    }
  }
  return hook;
}

base::Result<> readHooks(const std::string& dir, HookTable* hooks) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      base::log::Warnf("hooks path: {} does not exist", base::Quote(dir));
      return base::Ok();
    }
    return base::Error::FromErrno("stat " + dir).Wrapf("unable to stat hooks path {}",
                                                       base::Quote(dir));
  }
  std::vector<std::string> names = TRY(base::ReadDirNames(dir));
  for (const std::string& name : names) {
    if (!name.ends_with(".json")) continue;
    HookParams hook = TRY(readHook(base::JoinPath(dir, name)));
    for (const auto& [other, known] : *hooks) {
      // Paths are compared as text. Skipping the entry of the same file name lets a later scan
      // replace it without clashing with itself.
      if (other != name && known.Hook == hook.Hook) {
        return base::Error::Errno(EINVAL).Wrapf(
            "duplicate path,  hook {} from {} already defined in {}", base::Quote(hook.Hook),
            base::Quote(dir), base::Quote(other));
      }
    }
    (*hooks)[name] = std::move(hook);
  }
  return base::Ok();
}

}  // namespace libmolvar
