/*
 * Keeps layers as directories on disk and the rest of its state in memory. The operations log
 * themselves in `calls`, ask the `fail` hook through Check and only then act, so an injected
 * failure is logged but changes neither the disk nor `gets`. Create must come before Get, Put and
 * ApplyDiff, which need the layer's directory; Diff, Changes and DiffSize return made-up answers
 * without looking at it.
 */
#include "testing/fake_driver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fd.h"
#include "base/temp.h"
#include "storage/pkg/tar/tar.h"

namespace testing_support {

base::Result<> FakeDriver::Check(const std::string& op, const std::string& id) {
  if (fail) return fail(op, id);
  return base::Ok();
}

// The parent is only logged: a new layer starts empty, with none of its parent's files.
base::Result<> FakeDriver::Create(const std::string& id, const std::string& parent,
                                  const std::string&, const storage::drivers::StorageOptions&) {
  calls.push_back("Create " + id + " " + parent);
  TRY(Check("Create", id));
  // Comes before the ID becomes part of a path.
  TRY(storage::drivers::CheckLayerID(id));
  ::mkdir(home_.c_str(), 0700);
  // The mkdir of the home may fail because it exists, so its result is ignored; a home that is
  // really missing shows up here. Creating the same ID twice fails with EEXIST.
  if (::mkdir(Dir(id).c_str(), 0755) != 0) return base::Error::FromErrno("mkdir " + Dir(id));
  return base::Ok();
}

base::Result<> FakeDriver::Remove(const std::string& id) {
  calls.push_back("Remove " + id);
  TRY(Check("Remove", id));
  return base::RemoveAll(Dir(id));
}

base::Result<std::string> FakeDriver::Get(const std::string& id, const std::string&) {
  calls.push_back("Get " + id);
  TRY(Check("Get", id));
  if (!Exists(id)) return base::Error::Errno(ENOENT, "get " + id);
  // Counts successful Gets alone, starting from the map's zero: two Gets and one Put leave 1.
  gets[id]++;
  return Dir(id);
}

base::Result<> FakeDriver::Put(const std::string& id) {
  calls.push_back("Put " + id);
  TRY(Check("Put", id));
  if (!Exists(id)) return base::Error::Errno(ENOENT, "put " + id);
  // A balanced layer stays in the map with 0, and a Put too many gives -1, which a test can see.
  gets[id]--;
  return base::Ok();
}

bool FakeDriver::Exists(const std::string& id) {
  struct stat st;
  return ::stat(Dir(id).c_str(), &st) == 0;
}

base::Result<std::unique_ptr<base::io::ReadCloser>> FakeDriver::Diff(const std::string& id,
                                                                     const std::string& parent) {
  calls.push_back("Diff " + id + " " + parent);
  TRY(Check("Diff", id));
  return std::unique_ptr<base::io::ReadCloser>(
      std::make_unique<base::io::OwnedStringReader>("driver diff " + id + " " + parent));
}

base::Result<std::vector<storage::pkg::archive::Change>> FakeDriver::Changes(
    const std::string& id, const std::string& parent) {
  calls.push_back("Changes " + id + " " + parent);
  TRY(Check("Changes", id));
  return std::vector<storage::pkg::archive::Change>{
      {.Path = "/" + id, .Kind = storage::pkg::archive::ChangeAdd}};
}

base::Result<int64_t> FakeDriver::DiffSize(const std::string& id, const std::string& parent) {
  calls.push_back("DiffSize " + id + " " + parent);
  TRY(Check("DiffSize", id));
  return int64_t{42};
}

namespace {

// Calls a hook after every read.
class HookedReader final : public base::io::Reader {
 public:
  // Both references are kept, so the reader and the hook must outlive this object.
  HookedReader(base::io::Reader& r, const std::function<void()>& hook) : r_(r), hook_(hook) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    size_t n = TRY(r_.Read(buf));
    // Runs after the final, empty read too, but not after a failed one.
    if (hook_) hook_();
    return n;
  }

 private:
  base::io::Reader& r_;
  const std::function<void()>& hook_;
};

}  // namespace

base::Result<int64_t> FakeDriver::ApplyDiff(const std::string& id, const std::string& parent,
                                            base::io::Reader& diff) {
  calls.push_back("ApplyDiff " + id + " " + parent);
  TRY(Check("ApplyDiff", id));
  // The hook sits below the buffer, so it runs once per refill and not once per tar entry.
  HookedReader hooked(diff, on_apply_read);
  base::io::BufferedReader in(hooked);
  storage::pkg::tar::Reader tr(in);
  const std::string dir = Dir(id);
  int64_t size = 0;
  for (;;) {
    auto hdr = TRY(tr.Next());
    if (!hdr) break;
    // "etc/" becomes dir + "/etc"; the loop after it never cuts into dir + "/".
    std::string path = dir + "/" + hdr->name;
    while (path.size() > dir.size() + 1 && path.back() == '/') path.pop_back();
    switch (hdr->typeflag) {
      case storage::pkg::tar::kTypeDir:
        // Accepts a directory that is already there, such as the layer's own from a "./" entry.
        // Parents must come earlier in the tar.
        if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
          return base::Error::FromErrno("mkdir " + path);
        }
        break;
      case storage::pkg::tar::kTypeSymlink:
        if (::symlink(hdr->linkname.c_str(), path.c_str()) != 0) {
          return base::Error::FromErrno("symlink " + path);
        }
        break;
      case storage::pkg::tar::kTypeLink:
        // A hard link's target is named from the layer's root, hence the prefix, and must already
        // be unpacked.
        if (::link((dir + "/" + hdr->linkname).c_str(), path.c_str()) != 0) {
          return base::Error::FromErrno("link " + path);
        }
        break;
      case storage::pkg::tar::kTypeReg:
      case storage::pkg::tar::kTypeRegA: {
        base::Fd fd = TRY(base::Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644));
        base::io::FdWriter w(fd.get());
        size += TRY(base::io::Copy(w, tr));
        break;
      }
      default:
        break;
    }
  }
  // Past the end-of-archive blocks, as the extraction children do.
  TRY(base::io::Drain(in));
  // Files of 5 and 3 bytes and a directory give 8; links add nothing.
  return size;
}

}  // namespace testing_support
