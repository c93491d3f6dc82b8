#pragma once

// "state.json" as the daemon writes it: one JSON object and a line feed,
// replacing the old file atomically (a temporary file beside it, flushed,
// mode 0644, renamed over it).

#include <string>

#include "base/error.h"
#include "base/json_writer.h"
#include "storage/pkg/ioutils/fswriters.h"

namespace libmolvar::internal {

// `fill` writes the record into the writer it is given, under whatever lock
// the caller needs. A failed rename is an error like any other: the file on
// disk is then still the old one.
template <typename Fill>
base::Result<> WriteStateFile(const std::string& path, Fill&& fill) {
  auto w = TRY(storage::pkg::ioutils::NewAtomicFileWriter(path, 0644));
  base::JsonWriter jw;
  fill(jw);
  auto text = jw.Finish();
  if (!text) {
    w->SetWriteError(text.error());
    (void)w->Close();
    return text.error();
  }
  text->push_back('\n');
  if (auto r = w->Write(*text); !r) {
    (void)w->Close();
    return r.error();
  }
  return w->Close();
}

}  // namespace libmolvar::internal
