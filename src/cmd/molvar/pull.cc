/*
 * Turns the single argument of `molvar pull` into an ordered list of registry names and asks the
 * runtime for each until one succeeds. The argument is first read as a transport-qualified name;
 * only if that fails does it go through the search list. A failure to build the list is printed to
 * standard output and leaves the list empty, so it ends in the same final error as a list whose
 * pulls all failed.
 */
#include "cmd/molvar/pull.h"

#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "base/quote.h"
#include "cmd/molvar/commands.h"
#include "cmd/molvar/common.h"
#include "image/docker/reference/reference.h"
#include "image/pkg/sysregistries/system_registries.h"
#include "image/transports/alltransports/alltransports.h"

namespace cmd::molvar {
namespace {

namespace reference = image::docker::reference;

// The registry name of a transport-qualified name, or empty.
base::Result<std::string> RegistryName(const std::string& text) {
  // A parse failure is returned as an error, while a parsed name without a registry reference
  // gives an empty string. pullCmd depends on the difference: only the error sends it to the
  // search list.
  auto ref = TRY(image::transports::alltransports::ParseImageName(text));
  reference::NamedPtr named = ref->DockerReference();
  return named ? named->String() : std::string();
}

// Whether the argument names a manifest digest. The store keeps images by
// name and image ID only, and a digest after "@" would be read as an image
// ID, so such a pull would store another image than the one pinned.
bool NamesADigest(const std::string& arg) {
  // Once the transport form parses, its answer is final; the plain form is tried only for text
  // such as "localhost:5000/app@sha256:...".
  if (auto ref = image::transports::alltransports::ParseImageName(arg); ref.ok()) {
    reference::NamedPtr named = (*ref)->DockerReference();
    return named != nullptr && reference::AsDigested(named) != nullptr;
  }
  auto named = reference::Parse(arg);
  return named.ok() && reference::AsDigested(*named) != nullptr;
}

}  // namespace

std::string imagePullStruct::returnFQName() const {
  return fmt::format("{}{}/{}:{}", transport, registry, imageName, tag);
}

base::Result<std::unique_ptr<libtesk::Runtime>> getRuntime(const cli::Context& c) {
  libmolvar::Config config = TRY_WRAP(getConfig(c), "could not get config");
  return libtesk::NewRuntime({libtesk::WithStorageConfig(storeOptions(config))});
}

base::Result<std::vector<std::string>> getRegistriesToTry(std::string_view name,
                                                          base::io::Writer& out) {
  // The line feed inside the message comes before the cause, so the output reads "unable to parse
  // 'BAD'", then ": " and the cause on the next line.
  auto named = TRY_WRAP(reference::Parse(name), "unable to parse '{}'\n", name);
  imagePullStruct pull;
  if (auto tagged = reference::AsTagged(named)) {
    pull.tag = tagged->Tag();
  } else {
    pull.tag = "latest";
  }
  pull.registry = reference::Domain(*named);
  pull.imageName = reference::Path(*named);
  pull.hasRegistry = !pull.registry.empty();

  std::vector<std::string> candidates;
  if (pull.hasRegistry) {
    auto text = RegistryName(pull.returnFQName());
    if (!text.ok()) return base::Error::Format("unable to parse '{}'\n", name);
    candidates.push_back(std::move(*text));
    return candidates;
  }

  image::types::SystemContext sys;
  // A variable that is set but empty counts as unset.
  if (const char* path = std::getenv("REGISTRIES_CONFIG_PATH"); path != nullptr && *path != 0) {
    sys.SystemRegistriesConfPath = path;
  }
  auto registries = image::pkg::sysregistries::GetRegistries(&sys);
  if (!registries.ok()) {
    TRY(out.Write(registries.error().Message() + "\n"));
    return base::Error::Format(
        "unable to parse the registries.conf file and the image name '{}' is incomplete.",
        pull.imageName);
  }
  // One registry that does not form a valid name fails the whole call and drops the candidates
  // gathered so far. An empty search list is no error and returns an empty vector.
  for (const auto& registry : *registries) {
    pull.registry = registry;
    std::string fq = pull.returnFQName();
    auto text = RegistryName(fq);
    if (!text.ok()) return base::Error::Format("unable to parse '{}'", fq);
    candidates.push_back(std::move(*text));
  }
  return candidates;
}

base::Result<> pullCmd(cli::Context& c) {
  const auto& args = c.Args();
  if (args.empty()) return base::Error::New("an image name must be specified");
  if (args.size() > 1) return base::Error::New("too many arguments. Requires exactly 1");
  const std::string& image = args[0];
  // This has to run before the candidates are built: getRegistriesToTry keeps only the tag, so
  // "app@sha256:..." would be tried as "app:latest".
  if (NamesADigest(image)) {
    return base::Error::Format("cannot pull {}: pulling by digest is not supported",
                               base::Quote(image));
  }
  bool all_tags = c.Bool("all-tags");
  base::io::FdWriter out(STDOUT_FILENO);

  std::vector<std::string> candidates;
  if (auto text = RegistryName(image); text.ok()) {
    // A reference without a registry name (a directory, an archive without
    // a name) leaves nothing to try.
    if (!text->empty()) candidates.push_back(std::move(*text));
  } else {
    auto tried = getRegistriesToTry(image, out);
    if (tried.ok()) {
      candidates = std::move(*tried);
    } else {
      TRY(out.Write(tried.error().Message() + "\n"));
    }
  }

  std::unique_ptr<libtesk::Runtime> runtime =
      TRY_WRAP(getRuntime(c), "could not create runtime");
  // Declared after `runtime`, so it is destroyed first and Shutdown still has a live object, on
  // the early returns of TRY too.
  struct ShutdownOnReturn {
    libtesk::Runtime& r;
    ~ShutdownOnReturn() { (void)r.Shutdown(false); }
  } shutdown{*runtime};

  for (const auto& candidate : candidates) {
    // The line is left open: a failure completes it with " Failed", otherwise the copy's own
    // report follows.
    TRY(out.Write(fmt::format("Trying to pull {}...", candidate)));
    if (runtime->PullImage(candidate, all_tags, &out).ok()) return base::Ok();
    TRY(out.Write(" Failed\n"));
  }
  return base::Error::Format("error pulling image from {}", base::Quote(image));
}

cli::Command PullCommand() {
  return {
      .name = "pull",
      .usage = "pull an image from a registry",
      .description = "Pulls an image from a registry and stores it locally.\n"
                     "An image can be pulled using its tag or digest. If a tag is not\n"
                     "specified, the image with the 'latest' tag (if it exists) is pulled.",
      .flags = {{.name = "all-tags",
                 .aliases = {"a"},
                 .kind = cli::FlagKind::kBool,
                 .usage = "Download all tagged images in the repository",
                 .hidden = true}},
      .action = pullCmd,
  };
}

}  // namespace cmd::molvar
