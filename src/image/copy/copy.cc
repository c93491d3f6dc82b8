/*
 * Copies an image in nested stages: Image opens the destination, copyFromSource opens the source
 * and lets the policy judge it, and copyParsed plans and carries out the transfer. An imageCopier
 * holds the state shared by planning and writing, above all manifestUpdates, which the planning
 * calls fill and copyUpdatedConfigAndManifest applies. Layers go first, then configuration,
 * manifest and signatures, and Commit comes last, so an earlier failure leaves the destination
 * uncommitted. Each stage that opens an end also closes it and passes the result through
 * withCloseError.
 */
#include "image/copy/copy.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.h"
#include "base/quote.h"
#include "base/scope_guard.h"
#include "image/copy/internal/copier.h"
#include "image/image/image.h"
#include "image/signature/mechanism.h"
#include "image/signature/signature.h"
#include "image/transports/transports.h"

namespace image::copy {

using base::Error;
using base::Result;
using internal::imageCopier;
using internal::Report;

namespace internal {

// The configuration is read only if the destination asks for a match. Just the exact text
// "windows" is refused; an empty OS or "Windows" passes.
Result<> checkImageDestinationForCurrentRuntimeOS(types::Image& src,
                                                  types::ImageDestination& dest) {
  if (!dest.MustMatchRuntimeOS()) return base::Ok();
  types::OCIImage config = TRY_WRAP(src.OCIConfig(), "Error parsing image configuration");
  // Only Linux runs this program.
  constexpr std::string_view kRuntimeOS = "linux";
  if (config.OS == "windows") {
    return Error::Format("image operating system {} cannot be used on {}", base::Quote(config.OS),
                         base::Quote(kRuntimeOS));
  }
  return base::Ok();
}

// Returns a signature over `manifest` and stores nothing. The caller must pass the bytes that were
// written to `dest`, because the signature covers their digest.
Result<std::string> createSignature(types::ImageDestination& dest, std::string_view manifest,
                                    std::string_view keyIdentity, base::io::Writer& reportWriter) {
  std::unique_ptr<signature::SigningMechanism> mech =
      TRY_WRAP(signature::NewGPGSigningMechanism(), "Error initializing GPG");
  // The TRY lines below can return early, so the guard closes the mechanism on those paths too.
  auto close_mech = base::ScopeGuard([&] { (void)mech->Close(); });
  TRY_WRAP(mech->SupportsSigning(), "Signing not supported");
  // A signature names the image's registry identity; without one there is
  // nothing to sign for.
  docker::reference::NamedPtr destRef = dest.Reference().DockerReference();
  if (!destRef) {
    return Error::Format("Cannot determine canonical Docker reference for destination {}",
                         transports::ImageName(dest.Reference()));
  }
  Report(reportWriter, "Signing manifest\n");
  return TRY_WRAP(signature::SignDockerManifest(manifest, destRef->String(), *mech, keyIdentity),
                  "Error creating signature");
}

// Builds the image to write, copies its configuration, then puts the manifest that refers to it,
// and returns the bytes written. writeManifest may call this repeatedly with another
// ManifestMIMEType; each call starts again from `src`, so conversions do not pile up.
Result<std::string> imageCopier::copyUpdatedConfigAndManifest() {
  types::Image* pendingImage = src;
  // Owns the converted image while `pendingImage` merely points to it, so it has to live until the
  // configuration and manifest are written.
  std::unique_ptr<types::Image> updated;
  const types::ManifestUpdateOptions& u = manifestUpdates;
  // InformationOnly does not count as a change. With none of these three set, the source's own
  // manifest bytes go out, which keeps carried signatures valid.
  if (u.LayerInfos.has_value() || u.EmbeddedDockerReference || !u.ManifestMIMEType.empty()) {
    if (!canModifyManifest) {
      return Error::New(
          "Internal error: copy needs an updated manifest but that was known to be forbidden");
    }
    if (!diffIDsAreNeeded && src->UpdatedImageNeedsLayerDiffIDs(u)) {
      // A later candidate needs the DiffIDs that the layer copy did not
      // compute.
      return Error::Format(
          "Can not convert image to {}, preparing DiffIDs for this case is not supported",
          u.ManifestMIMEType);
    }
    updated = TRY_WRAP(src->UpdatedImage(u), "Error creating an updated image manifest");
    pendingImage = updated.get();
  }
  types::ManifestBlob m = TRY_WRAP(pendingImage->Manifest(), "Error reading manifest");
  TRY(copyConfig(*pendingImage));
  Report(*reportWriter, "Writing manifest to image destination\n");
  TRY_WRAP(dest->PutManifest(m.bytes), "Error writing manifest");
  // `m.bytes` is a member, so without the move the return would copy the string.
  return std::move(m.bytes);
}

}  // namespace internal

namespace {

// Writes the manifest in the preferred type, then in each other candidate
// while the destination refuses the type.
Result<std::string> writeManifest(imageCopier& ic, const internal::manifestConversion& conv) {
  Result<std::string> first = ic.copyUpdatedConfigAndManifest();
  if (first) return first;
  const Error& err = first.error();
  base::log::Debugf("Writing manifest using preferred type {} failed: {}", conv.preferredType,
                    err.Message());
  // Another type can only help against a refusal of the type; other errors, such as a lost
  // connection, are returned unchanged.
  if (types::AsManifestTypeRejected(err) == nullptr || conv.otherCandidates.empty()) return err;

  std::vector<std::string> attempts{fmt::format("{}({})", conv.preferredType, err.Message())};
  for (const std::string& candidate : conv.otherCandidates) {
    base::log::Debugf("Trying to use manifest type {}\u2026", candidate);
    // Only the type changes between attempts; the other updates, such as new layer digests, stay
    // in place.
    ic.manifestUpdates.ManifestMIMEType = candidate;
    Result<std::string> again = ic.copyUpdatedConfigAndManifest();
    if (again) return again;
    base::log::Debugf("Upload of manifest type {} failed: {}", candidate, again.error().Message());
    // Inside the loop, failures of other kinds are also noted and the next candidate is tried, for
    // example a conversion that lacks DiffIDs.
    attempts.push_back(fmt::format("{}({})", candidate, again.error().Message()));
  }
  return Error::Format("Uploading manifest failed, attempted the following formats: {}",
                       fmt::join(attempts, ", "));
}

// Everything after the image was parsed.
Result<> copyParsed(types::ImageDestination& dest, types::Image& src, types::ImageSource& rawSource,
                    const types::ImageReference& srcRef, const Options& options,
                    base::io::Writer& reportWriter) {
  TRY(internal::checkImageDestinationForCurrentRuntimeOS(src, dest));
  if (src.IsMultiImage()) {
    return Error::Format("can not copy {}: manifest contains multiple images",
                         transports::ImageName(srcRef));
  }

  std::vector<std::string> sigs;
  // With RemoveSignatures `sigs` stays empty, so the destination is not asked for signature
  // support and the manifest may be changed.
  if (!options.RemoveSignatures) {
    Report(reportWriter, "Getting image source signatures\n");
    sigs = TRY_WRAP(src.Signatures(base::Context::Background()), "Error reading signatures");
  }
  if (!sigs.empty()) {
    Report(reportWriter, "Checking if image destination supports signatures\n");
    TRY_WRAP(dest.SupportsSignatures(), "Can not copy signatures");
  }
  // Any change to the manifest would invalidate the signatures carried.
  const bool canModifyManifest = sigs.empty();

  imageCopier ic;
  ic.manifestUpdates.InformationOnly.Destination = &dest;
  TRY(internal::updateEmbeddedDockerReference(ic.manifestUpdates, dest, src, canModifyManifest));
  internal::manifestConversion conv =
      TRY(internal::determineManifestConversion(ic.manifestUpdates, src,
                                                dest.SupportedManifestMIMETypes(),
                                                canModifyManifest));
  ic.dest = &dest;
  ic.src = &src;
  ic.rawSource = &rawSource;
  // Depends on the type chosen just above and must be known before copyLayers, which computes
  // DiffIDs while the layers stream by. If schema 1 is kept and schema 2 is merely a fallback,
  // this is false and that fallback fails later.
  ic.diffIDsAreNeeded = src.UpdatedImageNeedsLayerDiffIDs(ic.manifestUpdates);
  ic.canModifyManifest = canModifyManifest;
  ic.reportWriter = &reportWriter;
  ic.progressInterval = options.ProgressInterval;
  ic.progress = options.Progress;

  TRY(ic.copyLayers());
  std::string manifest = TRY(writeManifest(ic, conv));

  // Signing waits for the final manifest bytes. The new signature follows the carried ones and had
  // no part in canModifyManifest.
  if (!options.SignBy.empty()) {
    sigs.push_back(TRY(internal::createSignature(dest, manifest, options.SignBy, reportWriter)));
  }
  Report(reportWriter, "Storing signatures\n");
  // Called even when `sigs` is empty.
  TRY_WRAP(dest.PutSignatures(sigs), "Error writing signatures");
  TRY_WRAP(dest.Commit(), "Error committing the finished image");
  return base::Ok();
}

// Puts the text of a failed Close in front of a failed copy's error; after
// a successful copy the Close failure is dropped.
Result<> withCloseError(Result<> copied, const Result<>& closed, std::string_view what) {
  // Applied once per end, source first. If both closes fail, the text starts with " (dest: ...)",
  // then " (source: ...)", then the copy's own error.
  if (copied || closed) return copied;
  return copied.error().Wrap(fmt::format(" ({}: {})", what, closed.error().Message()));
}

// Everything after the destination was opened; the source is closed here.
Result<> copyFromSource(types::ImageDestination& dest, signature::PolicyContext& policyContext,
                        const types::ImageReference& srcRef, const Options& options,
                        base::io::Writer& reportWriter) {
  std::unique_ptr<types::ImageSource> opened =
      TRY_WRAP(srcRef.NewImageSource(options.SourceCtx.get()), "Error initializing source {}",
               transports::ImageName(srcRef));
  std::shared_ptr<::image::image::UnparsedImage> unparsed = ::image::image::UnparsedFromSource(std::move(opened));

  // The policy reads the manifest and signatures through `unparsed`, which
  // keeps them: what is copied below is what the policy judged.
  Result<std::unique_ptr<types::Image>> parsed = [&]() -> Result<std::unique_ptr<types::Image>> {
    // Inside the lambda a failing TRY_WRAP only ends the lambda. Directly in the function it would
    // return before `unparsed` is closed.
    TRY_WRAP(policyContext.IsRunningImageAllowed(*unparsed), "Source image rejected");
    return TRY_WRAP(::image::image::FromUnparsedImage(unparsed), "Error initializing image from source {}",
                    transports::ImageName(srcRef));
  }();
  if (!parsed) return withCloseError(parsed.error(), unparsed->Close(), "unparsed");

  types::Image& src = **parsed;
  Result<> copied = copyParsed(dest, src, unparsed->source(), srcRef, options, reportWriter);
  // Once parsed, the source is closed through the image instead of `unparsed`, so one of the two
  // closes runs, not both.
  return withCloseError(std::move(copied), src.Close(), "source");
}

}  // namespace

Result<> Image(signature::PolicyContext& policy_context, const types::ImageReference& dest_ref,
               const types::ImageReference& src_ref, const Options* options) {
  // `none` and `discard` are bound by reference below, so they must stay in this scope until the
  // copy is over.
  const Options none;
  const Options& opts = options != nullptr ? *options : none;
  base::io::Discard discard;
  base::io::Writer& reportWriter = opts.ReportWriter != nullptr ? *opts.ReportWriter : discard;

  // Opened before the source, so a source that fails to open still leaves a destination to close.
  std::unique_ptr<types::ImageDestination> dest =
      TRY_WRAP(dest_ref.NewImageDestination(opts.DestinationCtx.get()),
               "Error initializing destination {}", transports::ImageName(dest_ref));
  Result<> copied = copyFromSource(*dest, policy_context, src_ref, opts, reportWriter);
  return withCloseError(std::move(copied), dest->Close(), "dest");
}

}  // namespace image::copy
