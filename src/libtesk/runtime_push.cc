/*
 * Copies one image from the runtime's store to a destination given as a transport-qualified name.
 * Control runs straight down: check the names, take a snapshot of the configuration, parse the
 * destination, load the signature policy, find the stored image, turn it into a source reference,
 * then copy. Each step returns early with its own message, so nothing is copied until all the
 * earlier ones have succeeded.
 */
#include <cerrno>

#include "base/quote.h"
#include "base/scope_guard.h"
#include "image/copy/copy.h"
#include "image/manifest/manifest.h"
#include "image/transports/alltransports/alltransports.h"
#include "libtesk/images/copy_data.h"
#include "libtesk/images/lookup.h"
#include "libtesk/runtime.h"

namespace libtesk {

base::Result<> Runtime::PushImage(const std::string& source, const std::string& destination,
                                  const CopyOptions& options, base::io::Writer* reportWriter) {
  if (source.empty() || destination.empty()) {
    return base::Error::Errno(EINVAL).Wrap("source and destination image names must be specified");
  }
  // An empty configuration marks a runtime that was shut down, so this test has to come before
  // store_ is used.
  std::optional<RuntimeConfig> config = GetConfig();
  if (!config) return base::Error::New("runtime has already been shut down");
  std::unique_ptr<image::types::ImageReference> dest =
      TRY_WRAP(image::transports::alltransports::ParseImageName(destination),
               "error getting destination imageReference for {}", base::Quote(destination));
  std::unique_ptr<image::signature::PolicyContext> policy_context =
      TRY_WRAP(common::GetPolicyContext(config->SignaturePolicyPath),
               "Could not get default policy context for signature policy path {}",
               base::Quote(config->SignaturePolicyPath));
  // Set up as soon as the context exists, so every later return releases it; its own result is
  // dropped in favour of the push's.
  base::ScopeGuard destroy([&] { (void)policy_context->Destroy(); });
  storage::Image img =
      TRY_WRAP(images::FindImage(store_, source), "error locating image {} for importing settings",
               base::Quote(source));
  images::CopyData data =
      TRY(images::ImportCopyDataFromImage(store_, imageContext_.get(), img.ID, "", ""));
  // The MIME type guessed from the stored manifest keeps the image's format: one stored as schema
  // 2 is pushed as schema 2.
  std::unique_ptr<image::types::ImageReference> src =
      TRY_WRAP(data.MakeImageRef(image::manifest::GuessMIMEType(data.Manifest),
                                 options.Compression, img.Names, img.TopLayer, {}),
               "error copying layers and metadata");
  image::copy::Options copy_options =
      common::GetCopyOptions(reportWriter, config->SignaturePolicyPath, nullptr, &options,
                             static_cast<const common::SigningOptions&>(options));
  TRY_WRAP(image::copy::Image(*policy_context, *dest, *src, &copy_options),
           "Error copying image to the remote destination");
  return base::Ok();
}

}  // namespace libtesk
