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

// What a FakeReference answers about policy, beyond its text.
struct FakePolicyNames {
  // The registry name; none by default.
  image::docker::reference::NamedPtr docker_reference;
  // The policy identity; the reference's text when empty.
  std::string identity;
  std::vector<std::string> namespaces;
};

// A reference of a FakeTransport. By default its identity is its text and
// it has no registry name and no namespaces; opening or deleting fails
// with "Opening images not implemented for fake transport NAME".
class FakeReference final : public image::types::ImageReference {
 public:
  FakeReference(const FakeTransport& transport, std::string text, FakePolicyNames names = {})
      : transport_(transport), text_(std::move(text)), names_(std::move(names)) {
    if (names_.identity.empty()) names_.identity = text_;
  }
  std::unique_ptr<image::types::ImageReference> Clone() const override {
    return std::make_unique<FakeReference>(transport_, text_, names_);
  }
  const image::types::ImageTransport& Transport() const override { return transport_; }
  std::string StringWithinTransport() const override { return text_; }
  image::docker::reference::NamedPtr DockerReference() const override {
    return names_.docker_reference;
  }
  std::string PolicyConfigurationIdentity() const override { return names_.identity; }
  std::vector<std::string> PolicyConfigurationNamespaces() const override {
    return names_.namespaces;
  }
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
  FakePolicyNames names_;
};

}  // namespace testing_support
