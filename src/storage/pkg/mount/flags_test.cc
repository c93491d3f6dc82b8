/*
 * Runs option strings through ParseOptions and compares both the flag bits and the leftover data,
 * covering word order, empty pieces and unknown words.
 */
#include <sys/mount.h>

#include <vector>

#include <gtest/gtest.h>

#include "storage/pkg/mount/mount.h"

namespace storage::pkg::mount {
namespace {

TEST(ParseOptionsTest, Table) {
  struct Case {
    std::string options;
    uint64_t flags;
    std::string data;
  };
  // In "nosuid,suid,dev,nodev,exec" the second word undoes the first, "dev" and "exec" clear bits
  // that are not set, and MS_NODEV alone remains. "RO" stays in the data because words match by
  // exact case. A lone comma is two empty pieces, which join to "," again.
  const std::vector<Case> cases = {
      {"", 0, ""},
      {"mode=0755,ro,size=1g", MS_RDONLY, "mode=0755,size=1g"},
      {"ro,,x", MS_RDONLY, ",x"},
      {"defaults", 0, "defaults"},
      {"defaults,ro", MS_RDONLY, "defaults"},
      {"ro,rw", 0, ""},
      {"rw,ro", MS_RDONLY, ""},
      {"bind,ro", MS_BIND | MS_RDONLY, ""},
      {"rbind,rprivate", 0x5000 | 0x44000, ""},
      {"nosuid,nodev,noexec,relatime", MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_RELATIME, ""},
      {"nosuid,suid,dev,nodev,exec", MS_NODEV, ""},
      {"remount,sync,dirsync,mand", MS_REMOUNT | MS_SYNCHRONOUS | MS_DIRSYNC | MS_MANDLOCK, ""},
      {"sync,async,mand,nomand", 0, ""},
      {"noatime,atime,nodiratime", MS_NODIRATIME, ""},
      {"diratime,relatime,norelatime", 0, ""},
      {"strictatime", MS_STRICTATIME, ""},
      {"strictatime,nostrictatime", 0, ""},
      {"unbindable,runbindable", 0x20000 | 0x24000, ""},
      {"private,shared,slave", MS_PRIVATE | MS_SHARED | MS_SLAVE, ""},
      {"rshared,rslave", 0x104000 | 0x84000, ""},
      {"RO,upperdir=/a,lowerdir=/b:/c", 0, "RO,upperdir=/a,lowerdir=/b:/c"},
      {",", 0, ","},
  };
  for (const Case& c : cases) {
    // Names the failing row by its option string; the checks below do not stop the loop, so later
    // rows still run.
    SCOPED_TRACE(c.options);
    auto [flags, data] = internal::ParseOptions(c.options);
    EXPECT_EQ(flags, c.flags);
    EXPECT_EQ(data, c.data);
  }
}

}  // namespace
}  // namespace storage::pkg::mount
