/*
 * Gives tests a permissive signature policy and a push of a stored image to a registry. Both
 * functions use the same policy text: one writes it to a file, the other parses it in memory, so a
 * push needs no policy file.
 */
#include "testing/registry_push.h"

#include <sys/stat.h>

#include "base/fd.h"
#include "base/path.h"
#include "image/copy/copy.h"
#include "image/docker/docker_transport.h"
#include "image/signature/policy_config.h"
#include "image/signature/policy_eval.h"
#include "image/storage/storage_reference.h"
#include "image/storage/storage_transport.h"

namespace testing_support {

base::Result<> WriteAcceptAnythingPolicy(const std::string& path) {
  std::string dir = base::PathDir(path);
  // Only the last directory level is made: an existing one is accepted, a missing grandparent is
  // an error.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return base::Error::FromErrno("mkdir " + dir);
  }
  return base::WriteFile(path, kAcceptAnythingPolicy);
}

base::Result<> PushStoredImage(const std::shared_ptr<storage::Store>& store, const std::string& id,
                               const std::string& dest, const image::types::SystemContext& ctx) {
  auto src = TRY(image::storage::StoreTransportInstance().ParseStoreReference(store, "@" + id));
  auto dst = TRY(image::docker::ParseReference("//" + dest));
  std::shared_ptr<const image::signature::Policy> policy =
      TRY(image::signature::NewPolicyFromBytes(kAcceptAnythingPolicy));
  auto pc = TRY(image::signature::NewPolicyContext(std::move(policy)));
  auto sys = std::make_shared<image::types::SystemContext>(ctx);
  image::copy::Options options{.SourceCtx = sys, .DestinationCtx = sys};
  // The result is kept rather than unwrapped here, so that the policy context is destroyed after a
  // failed copy too.
  auto copied = image::copy::Image(*pc, *dst, *src, &options);
  (void)pc->Destroy();
  return copied;
}

}  // namespace testing_support
