#pragma once

// Copies one image from a source reference to a destination reference, of
// any two transports, under a signature policy. Every pull, push, load and
// save goes through Image:
//
//   auto pc = TRY(signature::NewPolicyContext(std::move(policy)));
//   copy::Options options{.ReportWriter = &stdout_writer};
//   TRY(copy::Image(*pc, *dest_ref, *src_ref, &options));
//
// The copy opens the source and the destination itself and closes both on
// every return. It succeeds only once the destination's Commit succeeded;
// a destination closed without Commit keeps what its transport keeps of a
// partial image.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/io.h"
#include "base/time.h"
#include "image/signature/policy_eval.h"
#include "image/types/types.h"

namespace image::copy {

// The caller's queue of progress reports. Put waits until a reader takes
// the report (or the queue is closed), so a caller that gives a queue must
// drain it while the copy runs. Safe from any thread.
class ProgressQueue {
 public:
  // Hands `p` to one Take; false when the queue was closed first.
  bool Put(types::ProgressProperties p);
  // The next report; none once the queue is closed and empty.
  std::optional<types::ProgressProperties> Take();
  // Ends waiting Puts and Takes; later Puts are dropped.
  void Close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<types::ProgressProperties> slot_;
  uint64_t put_ = 0, taken_ = 0;
  bool closed_ = false;
};

// The settings of one copy, owned by the caller and only read. A null
// Options pointer counts as a record with every field empty.
struct Options {
  // The source's signatures are neither read nor copied.
  bool RemoveSignatures = false;
  // The key (as GPGME accepts it, e.g. a fingerprint) that signs the
  // written manifest; empty: no new signature.
  std::string SignBy;
  // Where report lines and progress bars go; null discards them. A bar is
  // drawn live only when this is a base::io::FdWriter on a terminal;
  // otherwise each blob gets one plain line with its byte count.
  base::io::Writer* ReportWriter = nullptr;
  // Settings for opening the source and the destination; null: defaults.
  std::shared_ptr<types::SystemContext> SourceCtx;
  std::shared_ptr<types::SystemContext> DestinationCtx;
  // Least time between two progress reports; zero or less: none.
  base::Duration ProgressInterval = 0;
  // The queue for progress reports (not owned); null: none.
  ProgressQueue* Progress = nullptr;
};

// Copies the image of `src_ref` to `dest_ref`. Errors carry the failing
// step's context ("Error initializing destination %s", "Source image
// rejected", "Error writing blob", "Uploading manifest failed, attempted
// the following formats: ...", "Error committing the finished image", ...);
// a failure to close the source or the destination after a failed copy is
// put in front as " (source: %v)", " (unparsed: %v)" or " (dest: %v)", and
// ignored after a successful one.
base::Result<> Image(signature::PolicyContext& policy_context,
                     const types::ImageReference& dest_ref,
                     const types::ImageReference& src_ref, const Options* options);

}  // namespace image::copy
