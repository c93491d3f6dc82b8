#pragma once

// The process-wide registry of image transports by name, the transport-
// qualified text of a reference, and the stub transport that stands for a
// transport known by name but not part of this build.
//
// Transports register explicitly while the process starts, from one call
// in main (see image/transports/alltransports), in one thread; lookups may
// come from any thread afterwards. Entries are never removed, and the
// registry holds transports by reference: each must live as long as the
// process (a function-local static that is never destroyed).

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "image/types/types.h"

namespace image::transports {

// Adds `transport` under its Name(). A name already registered is a
// programming error: the process stops with "Duplicate image transport
// name NAME".
void Register(const types::ImageTransport& transport);

// The transport registered under exactly `name` (case-sensitive), or null.
const types::ImageTransport* Get(std::string_view name);

// "transport:reference": the reference's transport name, ":", and its
// StringWithinTransport.
std::string ImageName(const types::ImageReference& ref);

// A transport that is nothing but its name: it refuses every reference
// with "The transport \"NAME:\" is not supported in this build" and accepts
// every policy scope, so that policy files may name it.
class StubTransport final : public types::ImageTransport {
 public:
  explicit StubTransport(std::string name) : name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  base::Result<std::unique_ptr<types::ImageReference>> ParseReference(
      std::string_view reference) const override;
  base::Result<> ValidatePolicyConfigurationScope(std::string_view scope) const override;

 private:
  std::string name_;
};

}  // namespace image::transports
