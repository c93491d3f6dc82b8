#include "image/types/types.h"

namespace image::types {

base::Error NewManifestTypeRejectedError(base::Error err) {
  // An empty context adds nothing to the message, and the cause stays the
  // innermost one.
  return err.Annotate(ManifestTypeRejectedError{err});
}

const ManifestTypeRejectedError* AsManifestTypeRejected(const base::Error& e) {
  return e.As<ManifestTypeRejectedError>();
}

}  // namespace image::types
