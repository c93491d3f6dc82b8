#pragma once

// Seeding registries and signature policies for tests of the image
// services (library `testing_registry_push`).
//
//   ASSERT_OK(testing_support::WriteAcceptAnythingPolicy(dir.Join("policy.json")));
//   ASSERT_OK(testing_support::PushStoredImage(store, img.ID, reg->host() + "/app:1", ctx));

#include <memory>
#include <string>

#include "base/error.h"
#include "image/types/types.h"
#include "storage/store.h"

namespace testing_support {

// The text of a signature policy that accepts every image.
inline constexpr const char* kAcceptAnythingPolicy =
    R"({"default":[{"type":"insecureAcceptAnything"}]})";

// Writes kAcceptAnythingPolicy to `path`, making its directory.
base::Result<> WriteAcceptAnythingPolicy(const std::string& path);

// Copies the image `id` of `store` to the registry reference `dest`
// ("HOST:PORT/repo:tag") with the copy pipeline under a policy that accepts
// anything, opening the registry with `ctx`.
base::Result<> PushStoredImage(const std::shared_ptr<storage::Store>& store, const std::string& id,
                               const std::string& dest, const image::types::SystemContext& ctx);

}  // namespace testing_support
