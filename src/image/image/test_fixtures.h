#pragma once

// Fixture files of the image model's tests (testdata/): inputs captured from
// a real engine, registry and umoci, and the expected bytes and digests that
// testdata/golden.py computed.

#include <cstdlib>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/digest.h"
#include "base/fd.h"

namespace image::image::testing {

// The bytes of testdata/`path`; a missing file ends the test binary.
inline std::string Fixture(std::string_view path) {
  std::string full = std::string(IMAGE_TESTDATA_DIR) + "/" + std::string(path);
  auto r = base::ReadFile(full);
  if (!r) {
    ADD_FAILURE() << full << ": " << r.error().Message();
    std::abort();
  }
  return std::move(*r);
}

// The digest golden.py recorded for golden/`name`.
inline base::digest::Digest GoldenDigest(std::string_view name) {
  std::string list = Fixture("golden/digests.txt");
  std::string key = std::string(name) + " ";
  size_t at = 0;
  while (at < list.size()) {
    size_t end = list.find('\n', at);
    std::string_view line(list.data() + at, (end == std::string::npos ? list.size() : end) - at);
    if (line.starts_with(key)) return base::digest::Digest(std::string(line.substr(key.size())));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  ADD_FAILURE() << "no digest for " << name;
  return {};
}

}  // namespace image::image::testing
