/*
 * Supplies image layers and umoci-made layouts, and two ways to unpack an image so that the
 * results can be compared. MakeUmociLayout runs the umoci tool step by step, and later steps build
 * on the tags of earlier ones. ApplyLayers uses the project's own extraction, UmociUnpack the
 * tool's.
 */
#include "testing/oci_fixtures.h"

#include <sys/stat.h>
#include <unistd.h>

#include "base/fd.h"
#include "base/io.h"
#include "storage/pkg/archive/apply_layer.h"
#include "storage/pkg/archive/compression.h"
#include "testing/hostile_tars.h"

namespace testing_support {

bool HaveUmoci() { return ::access(kUmoci, X_OK) == 0; }

std::vector<std::string> SampleLayerTars() {
  TarEntry owned = TarFile("srv/data/owned", "owned by 1000\n", 0640);
  owned.header.uid = 1000;
  owned.header.gid = 100;
  TarEntry sticky = TarDir("tmp/", 01777);
  // A hard link's header carries its file's mode, as tar writers make it.
  TarEntry link = TarHardlink("bin/tool2", "bin/tool");
  link.header.mode = 0755;
  // Applied in order, the second tar changes etc/motd to "changed", removes etc/old through
  // etc/.wh.old, and empties srv/data of owned and x through the opaque marker, which leaves
  // srv/data/new alone there.
  return {
      BuildTar({TarDir("bin/"), TarFile("bin/tool", "#!/bin/sh\necho tool\n", 0755),
                TarSymlink("bin/sh", "tool"), link,
                TarDir("etc/"), TarFile("etc/motd", "hello\n"), TarFile("etc/old", "old\n"),
                TarDir("srv/"), TarDir("srv/data/"), owned, TarFile("srv/data/x", "x"),
                sticky}),
      BuildTar({TarDir("etc/"), TarFile("etc/motd", "changed\n"), TarFile("etc/.wh.old", ""),
                TarDir("srv/"), TarDir("srv/data/"), TarFile("srv/data/.wh..wh..opq", ""),
                TarFile("srv/data/new", "new\n", 0600)}),
  };
}

base::Result<std::vector<std::string>> MakeUmociLayout(const std::string& layout,
                                                       const std::string& scratch) {
  const std::string src = scratch + "/src";
  for (const std::string& d : {src, src + "/etc", src + "/opt"}) {
    // An existing directory is an error here, so scratch must exist and must not yet contain src.
    if (::mkdir(d.c_str(), 0755) != 0) return base::Error::FromErrno("mkdir " + d);
  }
  TRY(base::WriteFile(src + "/etc/hostname", "umoci\n"));
  TRY(base::WriteFile(src + "/opt/tool", "tool\n", 0755));
  if (::symlink("hostname", (src + "/etc/name").c_str()) != 0) {
    return base::Error::FromErrno("symlink");
  }
  auto run = [](std::vector<std::string> args) -> base::Result<> {
    args.insert(args.begin(), kUmoci);
    TRY(RunTool(std::move(args)));
    return base::Ok();
  };
  TRY(run({"init", "--layout", layout}));
  TRY(run({"new", "--image", layout + ":empty"}));
  TRY(run({"new", "--image", layout + ":one"}));
  TRY(run({"insert", "--image", layout + ":one", src + "/etc", "/etc"}));
  // With --tag the result goes to "two" and "one" keeps its single layer; the insert before it has
  // no --tag and updates "one" in place. The whiteout below is the third layer of "two".
  TRY(run({"insert", "--image", layout + ":one", "--tag", "two", src + "/opt", "/opt"}));
  TRY(run({"insert", "--image", layout + ":two", "--whiteout", "/etc/hostname"}));
  // Has to follow the insert into "one", so that both names mean the image with its layer.
  TRY(run({"tag", "--image", layout + ":one", "again"}));
  return std::vector<std::string>{"empty", "one", "two", "again"};
}

base::Result<> ApplyLayers(const ImageParts& parts, const std::string& dest) {
  for (const std::string& layer : parts.layers) {
    base::io::StringReader r(layer);
    auto tar = TRY(storage::pkg::archive::DecompressStream(r));
    // The result is kept, not returned at once, so that the stream is closed after a failed unpack
    // too. If both fail, the error of Close is the one returned.
    auto applied = storage::pkg::archive::UnpackLayer(dest, *tar, nullptr);
    TRY(tar->Close());
    TRY(std::move(applied));
  }
  return base::Ok();
}

base::Result<> UmociUnpack(const std::string& layout, const std::string& name,
                           const std::string& bundle) {
  TRY(RunTool({kUmoci, "unpack", "--image", layout + ":" + name, bundle}));
  return base::Ok();
}

}  // namespace testing_support
