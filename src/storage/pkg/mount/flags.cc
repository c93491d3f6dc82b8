/*
 * Splits a comma-separated option string into mount flag bits and the remaining text for the file
 * system. Words found in the table set or clear bits from left to right, so the later of two
 * opposing words wins. Everything else is kept, in order, as data.
 */
#include <sys/mount.h>

#include <string_view>

#include "storage/pkg/mount/mount.h"

namespace storage::pkg::mount::internal {

namespace {

// When `clear` is true the word removes the bits of `flag`; otherwise it adds them.
struct OptionWord {
  std::string_view word;
  bool clear;
  uint64_t flag;
};

// "defaults" has no flag and so joins the data like an unknown word.
constexpr OptionWord kOptionWords[] = {
    {"defaults", false, 0},
    {"ro", false, MS_RDONLY},
    {"rw", true, MS_RDONLY},
    {"suid", true, MS_NOSUID},
    {"nosuid", false, MS_NOSUID},
    {"dev", true, MS_NODEV},
    {"nodev", false, MS_NODEV},
    {"exec", true, MS_NOEXEC},
    {"noexec", false, MS_NOEXEC},
    {"sync", false, MS_SYNCHRONOUS},
    {"async", true, MS_SYNCHRONOUS},
    {"dirsync", false, MS_DIRSYNC},
    {"remount", false, MS_REMOUNT},
    {"mand", false, MS_MANDLOCK},
    {"nomand", true, MS_MANDLOCK},
    {"atime", true, MS_NOATIME},
    {"noatime", false, MS_NOATIME},
    {"diratime", true, MS_NODIRATIME},
    {"nodiratime", false, MS_NODIRATIME},
    {"bind", false, MS_BIND},
    {"rbind", false, MS_BIND | MS_REC},
    {"unbindable", false, MS_UNBINDABLE},
    {"runbindable", false, MS_UNBINDABLE | MS_REC},
    {"private", false, MS_PRIVATE},
    {"rprivate", false, MS_PRIVATE | MS_REC},
    {"shared", false, MS_SHARED},
    {"rshared", false, MS_SHARED | MS_REC},
    {"slave", false, MS_SLAVE},
    {"rslave", false, MS_SLAVE | MS_REC},
    {"relatime", false, MS_RELATIME},
    {"norelatime", true, MS_RELATIME},
    {"strictatime", false, MS_STRICTATIME},
    {"nostrictatime", true, MS_STRICTATIME},
};

}  // namespace

std::pair<uint64_t, std::string> ParseOptions(const std::string& options) {
  uint64_t flags = 0;
  std::string data;
  bool first_data = true;
  std::string_view rest = options;
  for (;;) {
    size_t comma = rest.find(',');
    std::string_view piece = rest.substr(0, comma);
    const OptionWord* known = nullptr;
    for (const OptionWord& w : kOptionWords) {
      // Skipping zero flags is what lets "defaults" fall through to the data.
      if (w.word == piece && w.flag != 0) known = &w;
    }
    if (known != nullptr) {
      if (known->clear) {
        // "ro,rw" sets MS_RDONLY and then removes it, giving 0, while "rw,ro" ends with it set.
        flags &= ~known->flag;
      } else {
        flags |= known->flag;
      }
    } else {
      // Tests a separate marker and not data.empty(), because an empty piece counts too: in
      // "ro,,x" the empty piece leaves data empty, yet "x" must still get its comma, giving ",x".
      if (!first_data) data += ',';
      data += piece;
      first_data = false;
    }
    // Checked after the piece is handled, so the last piece is included and an empty string still
    // yields one empty piece.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return {flags, data};
}

}  // namespace storage::pkg::mount::internal
