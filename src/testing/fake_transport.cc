/*
 * Accepts any text as a reference, and builds the one error that opening and deleting a reference
 * share.
 */
#include "testing/fake_transport.h"

namespace testing_support {

base::Result<std::unique_ptr<image::types::ImageReference>> FakeTransport::ParseReference(
    std::string_view reference) const {
  // The new reference keeps a plain C++ reference to this transport, so the transport must outlive
  // it.
  return std::unique_ptr<image::types::ImageReference>(
      std::make_unique<FakeReference>(*this, std::string(reference)));
}

base::Result<> FakeTransport::ValidatePolicyConfigurationScope(std::string_view scope) const {
  if (scope == "invalid") return base::Error::New("invalid scope for the fake transport");
  return base::Ok();
}

base::Error FakeReference::NotImplemented() const {
  return base::Error::Format("Opening images not implemented for fake transport {}",
                             transport_.Name());
}

}  // namespace testing_support
