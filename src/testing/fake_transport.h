#pragma once

// A transport for tests of the code that resolves, prints and judges
// references without opening images: its references are the texts they
// were parsed from.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "image/types/types.h"

namespace testing_support {

class FakeTransport final : public image::types::ImageTransport {
 public:
  explicit FakeTransport(std::string name) : name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  // Any text gives a FakeReference of that text.
  base::Result<std::unique_ptr<image::types::ImageReference>> ParseReference(
      std::string_view reference) const override;
  // Every scope but "invalid" is accepted.
  base::Result<> ValidatePolicyConfigurationScope(std::string_view scope) const override;

 private:
  std::string name_;
};

// A reference of a FakeTransport. Its identity is its text; it has no
// registry name and no namespaces, and opening or deleting fails with
// "Opening images not implemented for fake transport NAME".
class FakeReference final : public image::types::ImageReference {
 public:
  FakeReference(const FakeTransport& transport, std::string text)
      : transport_(transport), text_(std::move(text)) {}
  std::unique_ptr<image::types::ImageReference> Clone() const override {
    return std::make_unique<FakeReference>(transport_, text_);
  }
  const image::types::ImageTransport& Transport() const override { return transport_; }
  std::string StringWithinTransport() const override { return text_; }
  image::docker::reference::NamedPtr DockerReference() const override { return nullptr; }
  std::string PolicyConfigurationIdentity() const override { return text_; }
  std::vector<std::string> PolicyConfigurationNamespaces() const override { return {}; }
  base::Result<std::unique_ptr<image::types::Image>> NewImage(
      const image::types::SystemContext*) const override {
    return NotImplemented();
  }
  base::Result<std::unique_ptr<image::types::ImageSource>> NewImageSource(
      const image::types::SystemContext*) const override {
    return NotImplemented();
  }
  base::Result<std::unique_ptr<image::types::ImageDestination>> NewImageDestination(
      const image::types::SystemContext*) const override {
    return NotImplemented();
  }
  base::Result<> DeleteImage(const image::types::SystemContext*) const override {
    return NotImplemented();
  }

 private:
  base::Error NotImplemented() const;

  const FakeTransport& transport_;
  std::string text_;
};

}  // namespace testing_support
