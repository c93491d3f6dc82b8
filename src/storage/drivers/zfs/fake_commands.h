#pragma once

// Test-only: stand-ins for the zfs and zpool programs. Small shell scripts
// in a temporary directory that is put first on PATH; each logs its
// command line and answers from a reply the test set for exactly that line,
// else with a default: a plain file system for "zfs get", a healthy pool
// for "zpool get", and silent success for everything else.

#include <stdlib.h>
#include <sys/stat.h>

#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/temp.h"

namespace storage::drivers::zfs::zfstest {

class FakeCommands {
 public:
  static base::Result<FakeCommands> Install() {
    FakeCommands f;
    f.dir_ = TRY(base::TempDir::Make({}, "fake-zfs"));
    TRY(base::WriteFile(f.dir_.Join("log"), "", 0644));
    std::string script = "#!/bin/sh\nD='" + f.dir_.path() + "'\n" + kScript;
    for (const char* name : {"zfs", "zpool"}) {
      TRY(base::WriteFile(f.dir_.Join(name), script, 0755));
    }
    const char* path = ::getenv("PATH");
    f.old_path_ = path != nullptr ? path : "";
    ::setenv("PATH", (f.dir_.path() + ":" + f.old_path_).c_str(), 1);
    f.installed_ = true;
    return f;
  }

  FakeCommands() = default;
  FakeCommands(FakeCommands&& o) noexcept
      : dir_(std::move(o.dir_)),
        old_path_(std::move(o.old_path_)),
        installed_(std::exchange(o.installed_, false)) {}
  FakeCommands& operator=(FakeCommands&&) = delete;
  ~FakeCommands() {
    if (installed_) ::setenv("PATH", old_path_.c_str(), 1);
  }

  // Answers the command line `line` ("zfs create -o mountpoint=legacy a/b")
  // with this output, standard error and exit status; with `once`, only the
  // next time.
  base::Result<> Reply(const std::string& line, const std::string& out, const std::string& err,
                       int rc, bool once = false) {
    std::string r = dir_.Join("replies");
    ::mkdir(r.c_str(), 0755);
    r += "/" + Key(line);
    ::mkdir(r.c_str(), 0755);
    TRY(base::WriteFile(r + "/out", out, 0644));
    TRY(base::WriteFile(r + "/err", err, 0644));
    TRY(base::WriteFile(r + "/rc", std::to_string(rc), 0644));
    if (once) TRY(base::WriteFile(r + "/once", "", 0644));
    return base::Ok();
  }

  // The command lines run since the last ClearLog, in order.
  std::vector<std::string> Log() const {
    std::vector<std::string> lines;
    auto text = base::ReadFile(dir_.Join("log"));
    if (!text.ok()) return {"<log unreadable: " + text.error().Message() + ">"};
    std::istringstream in(*text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
  }
  void ClearLog() { (void)base::WriteFile(dir_.Join("log"), "", 0644); }

  // The "zfs get -Hp" lines of a file system.
  static std::string DatasetLines(const std::string& name, uint64_t used = 1024,
                                  uint64_t avail = 2048, uint64_t quota = 0,
                                  const std::string& compression = "off") {
    return name + "\ttype\tfilesystem\t-\n" + name + "\tused\t" + std::to_string(used) + "\t-\n" +
           name + "\tavailable\t" + std::to_string(avail) + "\t-\n" + name + "\tquota\t" +
           std::to_string(quota) + "\tdefault\n" + name + "\tcompression\t" + compression +
           "\tlocal\n";
  }

 private:
  static std::string Key(const std::string& line) {
    std::string key = line;
    for (char& c : key) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') c = '_';
    }
    return key;
  }

  static constexpr const char* kScript = R"SH(prog=$(basename "$0")
printf '%s\n' "$prog $*" >> "$D/log"
key=$(printf '%s' "$prog $*" | tr -c 'A-Za-z0-9.-' '_')
r="$D/replies/$key"
if [ -d "$r" ]; then
  cat "$r/out"
  cat "$r/err" >&2
  rc=$(cat "$r/rc")
  [ -f "$r/once" ] && rm -rf "$r"
  exit "$rc"
fi
for last; do :; done
if [ "$prog" = zfs ] && [ "$1" = get ]; then
  printf '%s\ttype\tfilesystem\t-\n%s\tused\t1024\t-\n%s\tavailable\t2048\t-\n%s\tquota\t0\tdefault\n%s\tcompression\toff\tdefault\n' \
    "$last" "$last" "$last" "$last" "$last"
elif [ "$prog" = zpool ]; then
  printf 'NAME  PROPERTY  VALUE  SOURCE\n%s  size  1000  -\n%s  health  ONLINE  -\n' "$last" "$last"
fi
exit 0
)SH";

  base::TempDir dir_;
  std::string old_path_;
  bool installed_ = false;
};

}  // namespace storage::drivers::zfs::zfstest
