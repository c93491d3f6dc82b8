#pragma once

// Copies through the real transports, named as a user names them
// ("dir:/path", "containers-storage:[vfs@graph+run]name:tag", ...), and the
// checks of what each destination then holds, for the copy tests that run
// the pipeline end to end. Shared by the local-transport and engine test
// binaries of package copy.

#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "image/types/types.h"
#include "testing/docker_engine.h"
#include "testing/image_copy.h"

namespace image::copy::e2e {

// A transport as a copy destination sees it.
struct Kind {
  std::string name;  // also the name of the test instance
  // The manifest types the destination takes; empty: any.
  std::vector<std::string> accepts;
  // ShouldCompressLayers.
  bool compresses = false;
  // How the copied image is looked at afterwards: through a source of the
  // same reference (which gives back what was stored), or in the tarball
  // file, or in the engine.
  enum class Check { kReadBack, kArchiveFile, kEngine } check = Check::kReadBack;
  std::string driver;  // for containers-storage: the graph driver
};
void PrintTo(const Kind& kind, std::ostream* os);

// dir, oci, oci-archive, docker-archive, containers-storage on vfs and on
// overlay.
const std::vector<Kind>& LocalKinds();
const Kind& DaemonKind();

// References below one temporary directory; each name is one image.
class Place {
 public:
  explicit Place(std::string root) : root_(std::move(root)) {}
  // The transport-qualified name of image `name` of `kind`, to copy into
  // (`as_source` false) or out of.
  std::string Name(const Kind& kind, const std::string& name, bool as_source) const;
  // The file of a docker-archive image.
  std::string ArchivePath(const std::string& name) const;
  // The store roots of a containers-storage kind.
  std::string GraphRoot(const Kind& kind) const;
  std::string RunRoot(const Kind& kind) const;

 private:
  std::string root_;
};

// The repository tag a name gets in an archive or the engine.
std::string RepoTag(const std::string& name);

// A schema-2 image of one gzip layer and one plain tar layer.
testing_support::ImageParts SeedImage();

// Shuts down the stores that copies opened below `place`, so that their
// mounts go and the temporary directory can be removed.
void ShutdownStores(const Place& place);

// ParseImageName of `name`, every transport registered.
base::Result<std::unique_ptr<types::ImageReference>> Parse(const std::string& name);

// Copies `parts` (schema 2) from an in-memory source into `dest`.
base::Result<std::string> CopyFromParts(const testing_support::ImageParts& parts,
                                        const std::string& dest);
// One copy under a policy that accepts anything; gives the report.
base::Result<std::string> CopyImage(const std::string& dest, const std::string& src);
// The image as a source of `name` gives it.
base::Result<testing_support::ImageParts> ReadBack(const std::string& name);

// The report without its progress lines.
std::vector<std::string> ReportLines(const std::string& report);

// Checks, with gtest expectations, that the image `name` of `kind` holds
// the image `from` (as its source gave it) after a copy that reported
// `report`: byte-identical manifest, configuration and layers where no
// conversion was asked, the same layer contents (DiffIDs) always, and the
// exact report lines. `engine` is needed for the engine kind.
void ExpectCopied(const Kind& kind, const Place& place, const std::string& name,
                  const testing_support::ImageParts& from, const std::string& report,
                  const testing_support::DockerEngine* engine = nullptr);

// The uncompressed form of a layer blob.
std::string Uncompressed(const std::string& blob);
bool IsCompressed(const std::string& blob);

// What `docker image inspect` tells of an image.
struct Inspected {
  std::string id;
  std::vector<std::string> repo_tags;
  std::vector<std::string> layers;  // DiffIDs
};
base::Result<Inspected> Inspect(const testing_support::DockerEngine& engine,
                                const std::string& name);

// The members of a tar file by name (first of each name), and the names
// in order.
struct TarMembers {
  std::map<std::string, std::string> data;
  std::vector<std::string> names;
};
base::Result<TarMembers> ReadTar(const std::string& path);

}  // namespace image::copy::e2e
