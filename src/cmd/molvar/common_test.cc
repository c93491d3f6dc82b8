/*
 * Checks how a command's configuration is put together, how column titles are split into words,
 * and how stores are opened and shut down. The configuration tests feed real command lines through
 * the program's own parser, so the resulting context carries the same notion of a given option
 * that the commands see. They name a default file in a temporary directory, which keeps the host's
 * own configuration out of the results. The store test opens two real vfs stores and observes
 * shutdown from outside, through the bytes of a lock file.
 */
#include "cmd/molvar/common.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/temp.h"
#include "cmd/molvar/app.h"
#include "image/storage/storage_transport.h"
#include "storage/drivers/registration/register.h"
#include "testing/matchers.h"

namespace cmd::molvar {
namespace {

using ::testing::ElementsAre;
using ::testing::Optional;

// Built at the first call and never deleted, so every test parses against the same App and no
// destructor runs at exit.
const cli::App& App() {
  static const cli::App* app = new cli::App(NewApp());
  return *app;
}

// Puts `args` between the program name and a command, so they are parsed as global options:
// {"--root", "/opt/root"} becomes "molvar --root /opt/root info". A parse error fails the test but
// still returns an empty context.
cli::Context Context(std::vector<std::string> args) {
  args.insert(args.begin(), "molvar");
  args.push_back("info");
  auto p = cli::Parse(App(), args);
  EXPECT_OK(p);
  return p.ok() ? p->context : cli::Context();
}

class GetConfigTest : public ::testing::Test {
 protected:
  // The first file sets every field the tests compare; the second sets only the root, so a value
  // of the first that leaked through would show.
  void SetUp() override {
    auto dir = base::TempDir::Make();
    ASSERT_OK(dir);
    dir_ = std::move(*dir);
    file_ = dir_.Join("ostrel.conf");
    ASSERT_OK(base::WriteFile(file_,
                              "[ostrel]\nroot = \"/file/root\"\nrunroot = \"/file/run\"\n"
                              "storage_driver = \"vfs\"\nstorage_option = [\"from=file\"]\n"
                              "[ostrel.runtime]\nruntime = \"/file/runtime\"\n"));
    other_ = dir_.Join("other.conf");
    ASSERT_OK(base::WriteFile(other_, "[ostrel]\nroot = \"/other/root\"\n"));
  }
  base::TempDir dir_;
  std::string file_, other_;
};

TEST_F(GetConfigTest, FileThenGivenOptions) {
  // Taken from the library and not spelled out, so the expectations hold whatever the defaults
  // are.
  libmolvar::Config defaults = libmolvar::DefaultConfig();
  struct Case {
    std::vector<std::string> args;
    bool default_exists;
    std::string root, run_root, storage, runtime;
    // nullopt means that no list was configured, which differs from an empty list.
    std::optional<std::vector<std::string>> options;
  } cases[] = {
      // No file anywhere: the defaults.
      {{}, false, defaults.Root, defaults.RunRoot, "", defaults.Runtime, std::nullopt},
      // The default file when it exists.
      {{},
       true,
       "/file/root",
       "/file/run",
       "vfs",
       "/file/runtime",
       std::vector<std::string>{"from=file"}},
      // An empty config option reads no file, not even the default one.
      {{"--config", ""}, true, defaults.Root, defaults.RunRoot, "", defaults.Runtime, std::nullopt},
      {{"--config="}, true, defaults.Root, defaults.RunRoot, "", defaults.Runtime, std::nullopt},
      // A named file replaces the default one; what it lacks stays default.
      {{"-c", "OTHER"}, true, "/other/root", defaults.RunRoot, "", defaults.Runtime, std::nullopt},
      // An option counts only when given: root alone keeps the file's run
      // root and driver.
      {{"--root", "/opt/root"},
       true,
       "/opt/root",
       "/file/run",
       "vfs",
       "/file/runtime",
       std::vector<std::string>{"from=file"}},
      {{"--runroot=/opt/run", "-s", "overlay", "--runtime", "/opt/runc"},
       true,
       "/file/root",
       "/opt/run",
       "overlay",
       "/opt/runc",
       std::vector<std::string>{"from=file"}},
      // Given storage options replace the configured list.
      {{"--storage-opt", "a=1,b=2", "--storage-opt", "c=3"},
       true,
       "/file/root",
       "/file/run",
       "vfs",
       "/file/runtime",
       std::vector<std::string>{"a=1,b=2", "c=3"}},
  };
  // Each case is copied because the placeholder OTHER is overwritten with the second file's path.
  for (auto c : cases) {
    for (auto& a : c.args) {
      if (a == "OTHER") a = other_;
    }
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // missing.conf is never created, so this default path stands for a host without a
    // configuration file.
    std::string default_path = c.default_exists ? file_ : dir_.Join("missing.conf");
    auto config = getConfigFrom(Context(c.args), default_path);
    ASSERT_OK(config);
    EXPECT_EQ(config->Root, c.root);
    EXPECT_EQ(config->RunRoot, c.run_root);
    EXPECT_EQ(config->Storage, c.storage);
    EXPECT_EQ(config->Runtime, c.runtime);
    EXPECT_EQ(config->StorageOptions, c.options);
  }
}

TEST_F(GetConfigTest, FileErrorsAreReturned) {
  // A named file must exist, even though a usable default file is there; an absent default file is
  // no error.
  auto missing = getConfigFrom(Context({"--config", dir_.Join("nope.conf")}), file_);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().IsNotExist());
  std::string bad = dir_.Join("bad.conf");
  ASSERT_OK(base::WriteFile(bad, "[ostrel]\nfile_locking = \"yes\"\n"));
  EXPECT_FALSE(getConfigFrom(Context({"--config", bad}), file_).ok());
}

// The last capital before lower-case letters belongs to the word that follows: "PDFLoader" splits
// before the L. Two spaces are a word too, joined by one space on each side, hence four in the
// result. The broken UTF-8 case would otherwise split after "Bad".
TEST(SplitCamelCaseTest, Words) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"ID", "ID"},
      {"CPUPerc", "CPU Perc"},
      {"CreatedAt", "Created At"},
      {"ImageID", "Image ID"},
      {"NetIO", "Net IO"},
      {"lowercase", "lowercase"},
      {"MyC", "My C"},
      {"PDFLoader", "PDF Loader"},
      {"AString", "A String"},
      {"SimpleXMLParser", "Simple XML Parser"},
      {"vimRPCPlugin", "vim RPC Plugin"},
      {"GL11Version", "GL 11 Version"},
      {"99Bottles", "99 Bottles"},
      {"BFG9000", "BFG 9000"},
      {"B\xc3\xb6se\xc3\x9c"
       "berraschung",
       "B\xc3\xb6se \xc3\x9c"
       "berraschung"},
      {"Two  spaces", "Two    spaces"},
      {"BadUTF8\xe2\xe2\xa1", "BadUTF8\xe2\xe2\xa1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(splitCamelCase(c.in), c.want);
  }
}

TEST(GetStoreTest, OpensOnceAndShutsDownUntilTheFirstFailure) {
  // The static's initializer registers the drivers once per process, even when the test is
  // repeated.
  static bool registered = (storage::drivers::registration::RegisterBuiltinDrivers(), true);
  (void)registered;
  auto tmp = base::TempDir::Make();
  ASSERT_OK(tmp);
  libmolvar::Config a = libmolvar::DefaultConfig();
  a.Root = tmp->Join("a/root");
  a.RunRoot = tmp->Join("a/run");
  a.Storage = "vfs";
  // Only the roots differ, which is enough to make it another store.
  libmolvar::Config b = a;
  b.Root = tmp->Join("b/root");
  b.RunRoot = tmp->Join("b/run");

  auto sa = getStore(a);
  ASSERT_OK(sa);
  auto again = getStore(a);
  ASSERT_OK(again);
  EXPECT_EQ(sa->get(), again->get());
  EXPECT_EQ((*sa)->GraphRoot(), a.Root);
  EXPECT_EQ((*sa)->GraphDriverName(), "vfs");
  auto sb = getStore(b);
  ASSERT_OK(sb);
  // The store transport names images in the store opened last.
  EXPECT_EQ(image::storage::StoreTransportInstance().GetStore().value_or(nullptr), *sb);

  // A mounted layer makes the first store refuse; the second is left alone.
  auto layer = (*sa)->CreateLayer("", "", {}, "", true);
  ASSERT_OK(layer);
  ASSERT_OK((*sa)->Mount(layer->ID, ""));
  // Used as a witness: its content changes when the second store is shut down, so equal bytes mean
  // that the store was not reached.
  std::string b_lock = b.Root + "/storage.lock";
  auto before = base::ReadFile(b_lock);
  ASSERT_OK(before);
  shutdownStores();
  EXPECT_THAT(base::ReadFile(b_lock), testing_support::IsOkAndHolds(*before));

  // Once the layer is unmounted, both shut down, and doing it again is
  // harmless; the stores stay usable.
  ASSERT_OK((*sa)->Unmount(layer->ID));
  shutdownStores();
  auto after = base::ReadFile(b_lock);
  ASSERT_OK(after);
  EXPECT_NE(*after, *before);
  shutdownStores();
  auto images = (*sb)->Images();
  ASSERT_OK(images);
  EXPECT_TRUE(images->empty());
}

}  // namespace
}  // namespace cmd::molvar
