/*
 * Runs PutBlobFile against a fresh temporary directory for each test and then lists that
 * directory, so that leftovers show up as well as wrong results. The success tests check digest,
 * size, mode and name. The failure tests break the copy at different stages (reading, size check,
 * choosing the path, rename, creating the temporary file) and expect the directory to be as it was
 * before.
 */
#include "image/directory/blob_file.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/temp.h"
#include "testing/matchers.h"

namespace image::directory {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testing_support::ErrnoIs;
using testing_support::ErrorMessage;
using testing_support::IsOk;
using testing_support::IsOkAndHolds;

// Gives its text, then fails instead of ending.
class FailingReader final : public base::io::Reader {
 public:
  explicit FailingReader(std::string_view first) : first_(first) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    // The text is served first, so the error arrives when part of the blob is already in the
    // temporary file.
    if (first_.Remaining() > 0) return first_.Read(buf);
    return base::Error::Errno(EIO, "read");
  }

 private:
  base::io::StringReader first_;
};

class PutBlobFileTest : public testing::Test {
 protected:
  void SetUp() override { dir_ = std::move(base::TempDir::Make()).value(); }

  // Names the blob after its digest's hexadecimal part.
  BlobPathFunc InDir() {
    // The function captures the fixture, so it must not be used after the test has ended.
    return [this](const base::digest::Digest& d) { return dir_.Join(std::string(d.Hex())); };
  }

  base::TempDir dir_;
};

TEST_F(PutBlobFileTest, StoresUnderTheDigestWithMode0644) {
  const std::string blob = "some blob bytes";
  const base::digest::Digest digest = base::digest::FromBytes(blob);
  // Covers an unknown size (-1) and the exact one. The second pass stores the same blob again and
  // so also renames over the file left by the first.
  for (int64_t size : {int64_t{-1}, static_cast<int64_t>(blob.size())}) {
    SCOPED_TRACE(size);
    base::io::StringReader r(blob);
    auto info = PutBlobFile(dir_.path(), "put-", r, size, InDir());
    ASSERT_OK(info);
    EXPECT_EQ(info->Digest, digest);
    EXPECT_EQ(info->Size, static_cast<int64_t>(blob.size()));
    const std::string path = dir_.Join(std::string(digest.Hex()));
    EXPECT_THAT(base::ReadFile(path), IsOkAndHolds(blob));
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // The digest is the only name left: the temporary "put-" file was moved, not copied.
    EXPECT_THAT(base::ReadDirNames(dir_.path()), IsOkAndHolds(ElementsAre(digest.Hex())));
  }
}

TEST_F(PutBlobFileTest, EmptyDirectoryIsTheCurrentOne) {
  char* cwd = ::getcwd(nullptr, 0);
  ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  base::io::StringReader r("x");
  auto info = PutBlobFile("", "put-", r, -1, [](const base::digest::Digest&) {
    return base::Result<std::string>("blob");
  });
  // The working directory belongs to the whole process, so it is restored before ASSERT_OK can
  // leave the test early.
  ASSERT_EQ(::chdir(cwd), 0);
  ::free(cwd);
  ASSERT_OK(info);
  EXPECT_THAT(base::ReadDirNames(dir_.path()), IsOkAndHolds(ElementsAre("blob")));
}

TEST_F(PutBlobFileTest, FailuresLeaveNoTemporaryFile) {
  const std::string blob = "0123456789";
  const std::string hex(base::digest::FromBytes(blob).Hex());
  // A directory in the blob's place makes the rename fail.
  ASSERT_EQ(::mkdir(dir_.Join("occupied").c_str(), 0755), 0);
  ASSERT_OK(base::WriteFile(dir_.Join("occupied/x"), ""));
  struct Case {
    std::string name;
    int64_t size;
    bool failing_stream;
    BlobPathFunc path;
    // A matcher on the whole result lets message checks and errno checks share one table.
    testing::Matcher<base::Result<types::BlobInfo>> want;
  };
  const Case cases[] = {
      {"too short", 11, false, InDir(),
       ErrorMessage("Size mismatch when copying sha256:" + hex + ", expected 11, got 10")},
      {"too long", 9, false, InDir(),
       ErrorMessage("Size mismatch when copying sha256:" + hex + ", expected 9, got 10")},
      {"read error", -1, true, InDir(), ErrnoIs(EIO)},
      {"no blob path", -1, false,
       [](const base::digest::Digest&) -> base::Result<std::string> {
         return base::Error::New("no place for it");
       },
       ErrorMessage("no place for it")},
      {"rename fails", -1, false,
       [this](const base::digest::Digest&) { return base::Result<std::string>(dir_.Join("occupied")); },
       ErrnoIs(EISDIR)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reading uses a reader up, so each case gets new ones.
    base::io::StringReader good(blob);
    FailingReader bad(blob);
    base::io::Reader& r = c.failing_stream ? static_cast<base::io::Reader&>(bad) : good;
    EXPECT_THAT(PutBlobFile(dir_.path(), "put-", r, c.size, c.path), c.want);
    // Neither a "put-" file nor a blob under its digest may remain, and the directory that blocks
    // the rename is untouched.
    EXPECT_THAT(base::ReadDirNames(dir_.path()), IsOkAndHolds(ElementsAre("occupied")));
  }
}

TEST_F(PutBlobFileTest, MissingDirectoryFails) {
  base::io::StringReader r("x");
  // Here already the creation of the temporary file fails, before a byte of the stream is read.
  EXPECT_THAT(PutBlobFile(dir_.Join("missing"), "put-", r, -1, InDir()), ErrnoIs(ENOENT));
  EXPECT_THAT(base::ReadDirNames(dir_.path()), IsOkAndHolds(IsEmpty()));
}

}  // namespace
}  // namespace image::directory
