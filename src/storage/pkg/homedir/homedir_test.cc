/*
 * Tests the choice between HOME and the passwd file, then the parsing of passwd lines. The first
 * test changes the process environment through a guard object, so each check has to run while its
 * guard is in scope. The second reads a file it writes itself and so does not depend on the
 * machine's users.
 */
#include "storage/pkg/homedir/homedir.h"

#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/temp.h"
#include "testing/matchers.h"

namespace storage::pkg::homedir {
namespace {

// Sets HOME for one test and puts the old value back.
class HomeEnv {
 public:
  explicit HomeEnv(const char* value) {
    // Copied, because a later setenv or unsetenv may invalidate the pointer from getenv. If HOME
    // was unset, old_ stays empty and the destructor unsets it again.
    if (const char* old = ::getenv("HOME")) old_ = old;
    if (value == nullptr) {
      ::unsetenv("HOME");
    } else {
      ::setenv("HOME", value, 1);
    }
  }
  ~HomeEnv() {
    if (old_) {
      ::setenv("HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST(HomedirTest, PrefersHomeElsePasswd) {
  const std::string from_passwd = internal::HomeFromPasswd("/etc/passwd", ::getuid());
  {
    HomeEnv env("/home/someone");
    EXPECT_EQ(Get(), "/home/someone");
  }
  for (const char* value : {"", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(value == nullptr ? "unset" : "empty");
    HomeEnv env(value);
    EXPECT_EQ(Get(), from_passwd);
  }
}

TEST(HomedirTest, PasswdEntries) {
  auto dir = base::TempDir::Make();
  ASSERT_OK(dir);
  std::string passwd = dir->Join("passwd");
  ASSERT_OK(base::WriteFile(passwd,
                            "# comment:x:7:7::/nope:/bin/sh\n"
                            "root:x:0:0:root:/root:/bin/bash\n"
                            "short:x:5\n"
                            "bad:x:abc:1::/bad:/bin/sh\n"
                            "alice:x:1000:1000:Alice,,,:/home/alice:/bin/zsh\n"
                            "twin:x:1000:1000::/home/twin:/bin/sh\n"
                            "noshell:x:1001:1001::/home/noshell\n"));
  struct Case {
    uid_t uid;
    std::string want;
  };
  // User 1000 has two entries and the first one wins. Users 5 and 7 appear only on a short line
  // and a comment line.
  const std::vector<Case> cases = {
      {0, "/root"}, {1000, "/home/alice"}, {1001, "/home/noshell"}, {5, ""}, {7, ""}, {42, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uid);
    EXPECT_EQ(internal::HomeFromPasswd(passwd, c.uid), c.want);
  }
  EXPECT_EQ(internal::HomeFromPasswd(dir->Join("missing"), 0), "");
}

}  // namespace
}  // namespace storage::pkg::homedir
