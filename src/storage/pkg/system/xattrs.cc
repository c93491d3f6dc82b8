/*
 * Reads and writes extended attributes of a path itself, without following a final link. An unset
 * attribute is a success without a value; other failures become errno errors.
 */
#include "storage/pkg/system/xattrs.h"

#include <sys/xattr.h>

namespace storage::pkg::system {

base::Result<std::optional<std::string>> Lgetxattr(const std::string& path,
                                                   const std::string& attr) {
  // Most values (capabilities, opaque markers) fit the first buffer; only a
  // longer one costs a size query and a second read.
  std::string buf(128, '\0');
  ssize_t n = ::lgetxattr(path.c_str(), attr.c_str(), buf.data(), buf.size());
  if (n < 0 && errno == ENODATA) return std::optional<std::string>();
  // ERANGE means that the value is longer than 128 bytes. A null buffer of size 0 asks for the
  // length, which then sizes the second read.
  if (n < 0 && errno == ERANGE) {
    n = ::lgetxattr(path.c_str(), attr.c_str(), nullptr, 0);
    if (n >= 0) {
      buf.resize(static_cast<size_t>(n));
      n = ::lgetxattr(path.c_str(), attr.c_str(), buf.data(), buf.size());
    }
  }
  if (n < 0) return base::Error::FromErrno("lgetxattr " + path + " " + attr);
  // Cuts the buffer to the length read, so that a short value carries no trailing NULs.
  buf.resize(static_cast<size_t>(n));
  return std::optional<std::string>(std::move(buf));
}

base::Result<> Lsetxattr(const std::string& path, const std::string& attr, std::string_view data,
                         int flags) {
  if (::lsetxattr(path.c_str(), attr.c_str(), data.data(), data.size(), flags) != 0) {
    return base::Error::FromErrno("lsetxattr " + path + " " + attr);
  }
  return base::Ok();
}

}  // namespace storage::pkg::system
