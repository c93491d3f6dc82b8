/*
 * Gives stored images further names and takes names, or whole images, away. Tagging parses and
 * completes the new names before it writes to the store, so a bad name leaves the image's names as
 * they were. Removal works through its arguments in order: it looks the image up, finds the
 * containers made from it, then drops one name, deletes the image, or does both. The first error
 * ends the command, and what was done for earlier arguments stays done.
 */
#include "cmd/molvar/tag.h"

#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/io.h"
#include "base/quote.h"
#include "cmd/molvar/commands.h"
#include "cmd/molvar/common.h"
#include "image/docker/reference/reference.h"
#include "libtesk/images/lookup.h"
#include "libtesk/images/remove.h"

namespace cmd::molvar {
namespace {

// A list in its plain printed form: "[a b]".
std::string PlainList(const std::vector<std::string>& items) {
  return fmt::format("[{}]", fmt::join(items, " "));
}

}  // namespace

base::Result<std::vector<std::string>> expandedTags(const std::vector<std::string>& tags) {
  namespace reference = image::docker::reference;
  std::vector<std::string> out;
  out.reserve(tags.size());
  for (const auto& tag : tags) {
    auto named = TRY_WRAP(reference::Parse(tag), "error parsing tag {}", base::Quote(tag));
    // The tag is looked for before the digest, so a name that has both passes unchanged instead of
    // failing below.
    if (reference::AsTagged(named)) {
      out.push_back(named->String());
    } else if (reference::AsDigested(named)) {
      return base::Error::New("a name with a digest needs a tag")
          .Wrapf("error parsing tag {}", base::Quote(tag));
    } else {
      // "busybox" becomes "busybox:latest", while "busybox:1.0" was kept above. No registry or
      // path is put in front.
      out.push_back(named->String() + ":latest");
    }
  }
  return out;
}

base::Result<> addImageNames(storage::Store& store, const storage::Image& image,
                             const std::vector<std::string>& tags) {
  std::vector<std::string> expanded = TRY(expandedTags(tags));
  // SetNames gets the full list, so the present names go in first; without them the image would
  // lose them. An image named "a:1" and tagged "b" ends with "a:1", "b:latest". Repeated names are
  // not filtered out here.
  std::vector<std::string> names = image.Names;
  names.insert(names.end(), expanded.begin(), expanded.end());
  TRY_WRAP(store.SetNames(image.ID, names), "error adding names ({}) to image {}",
           PlainList(expanded), base::Quote(image.ID));
  return base::Ok();
}

base::Result<std::vector<std::string>> runningContainers(const storage::Image& image,
                                                         storage::Store& store) {
  std::vector<storage::Container> containers = TRY(store.Containers());
  std::vector<std::string> ids;
  for (const auto& c : containers) {
    // Matched by image ID, so the name a container was created under does not matter.
    if (c.ImageID == image.ID) ids.push_back(c.ID);
  }
  return ids;
}

base::Result<> removeContainers(const std::vector<std::string>& ids, storage::Store& store) {
  for (const auto& id : ids) {
    // A failure leaves the containers before this one deleted and those after it untouched.
    TRY_WRAP(store.DeleteContainer(id), "could not remove container {}", base::Quote(id));
  }
  return base::Ok();
}

base::Result<> tagCmd(cli::Context& c) {
  const auto& args = c.Args();
  // The first argument finds the existing image, and the others are its new names.
  if (args.size() < 2) {
    return base::Error::New("image name and at least one new name must be specified");
  }
  libmolvar::Config config = TRY_WRAP(getConfig(c), "Could not get config");
  std::shared_ptr<storage::Store> store = TRY(getStore(config));
  storage::Image image = TRY(libtesk::images::FindImage(store, args[0]));
  std::vector<std::string> tags(args.begin() + 1, args.end());
  TRY_WRAP(addImageNames(*store, image, tags), "error adding names {} to image {}",
           PlainList(tags), base::Quote(args[0]));
  return base::Ok();
}

base::Result<> rmiCmd(cli::Context& c) {
  const auto& args = c.Args();
  if (args.empty()) return base::Error::New("image name or ID must be specified");
  bool force = c.Bool("force");
  libmolvar::Config config = TRY_WRAP(getConfig(c), "Could not get config");
  std::shared_ptr<storage::Store> store = TRY(getStore(config));
  base::io::FdWriter out(STDOUT_FILENO);

  for (const auto& id : args) {
    storage::Image image = TRY_WRAP(libtesk::images::FindImage(store, id),
                                    "could not get image {}", base::Quote(id));
    std::vector<std::string> containers = TRY_WRAP(
        runningContainers(image, *store), "error getting running containers for image {}",
        base::Quote(id));
    // With fewer than two names, this argument takes the image itself, which its containers still
    // use. With two or more, dropping one name leaves the image in place for them.
    if (!containers.empty() && image.Names.size() < 2) {
      if (!force) {
        return base::Error::Format(
            "Could not remove image {} (must force) - container {} is using its reference image",
            base::Quote(id), base::Quote(containers[0]));
      }
      // The containers go before the image, and a failure here keeps the image and its names.
      TRY(removeContainers(containers, *store));
    }
    // Counted on the names as they were found, before any untagging. An image with only "a:1" is
    // untagged and then removed; one with "a:1" and "b:1" only loses the name given.
    bool remove = image.Names.size() < 2;
    // An argument that begins with the full ID means the image, not one of its names, so having
    // several names calls for force.
    if (id.starts_with(image.ID)) {
      if (image.Names.size() > 1 && !force) {
        return base::Error::Format(
            "unable to delete {} (must force) - image is referred to in multiple tags", image.ID);
      }
      remove = true;
    } else {
      std::string untagged = TRY(libtesk::images::UntagImage(*store, image, id));
      // Written at once, so the output still shows this step when a later one fails.
      TRY(out.Write("untagged: " + untagged + "\n"));
    }
    if (remove) {
      std::string removed = TRY(libtesk::images::RemoveImage(image, *store));
      TRY(out.Write(removed + "\n"));
    }
  }
  return base::Ok();
}

cli::Command TagCommand() {
  return {
      .name = "tag",
      .usage = "Add an additional name to a local image",
      .args_usage = "IMAGE-NAME [IMAGE-NAME ...]",
      .description = "Adds one or more additional names to locally-stored image",
      .action = tagCmd,
  };
}

cli::Command RmiCommand() {
  return {
      .name = "rmi",
      .usage = "removes one or more images from local storage",
      .args_usage = "IMAGE-NAME-OR-ID [...]",
      .description = "removes one or more locally stored images.",
      .flags = {{.name = "force",
                 .aliases = {"f"},
                 .kind = cli::FlagKind::kBool,
                 .usage = "force removal of the image"}},
      .action = rmiCmd,
  };
}

}  // namespace cmd::molvar
