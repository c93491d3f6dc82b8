/*
 * FullID is checked against a real vfs store in a temporary directory, holding two layers whose
 * IDs share only their first character.
 */
#include "libtesk/layers/layers.h"

#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/temp.h"
#include "storage/drivers/registration/register.h"
#include "testing/matchers.h"

namespace libtesk::layers {
namespace {

using testing_support::ErrorIs;
using testing_support::IsOkAndHolds;

TEST(FullIDTest, IDPrefixAndName) {
  // Done before GetStore, which is asked for the vfs driver by name.
  storage::drivers::registration::RegisterBuiltinDrivers();
  base::TempDir dir = base::TempDir::Make({}, "libtesk-layers").value();
  auto store = storage::GetStore(
      {.RunRoot = dir.Join("run"), .GraphRoot = dir.Join("graph"), .GraphDriverName = "vfs"});
  ASSERT_TRUE(store.ok()) << store.error().Message();
  // Two characters plus 62 give the 64 of a full ID; "ac" singles out `b`, while "a" fits both.
  const std::string a = "ab" + std::string(62, '1');
  const std::string b = "ac" + std::string(62, '2');
  // Only this layer gets a name, so "named" has to resolve to `a`.
  ASSERT_OK((*store)->CreateLayer(a, "", {"named"}, "", false));
  ASSERT_OK((*store)->CreateLayer(b, "", {}, "", false));

  EXPECT_THAT(FullID(**store, a), IsOkAndHolds(a));
  EXPECT_THAT(FullID(**store, "ac"), IsOkAndHolds(b));
  EXPECT_THAT(FullID(**store, "named"), IsOkAndHolds(a));
  // "a" is a prefix of both.
  EXPECT_THAT(FullID(**store, "a"), ErrorIs(storage::ErrLayerNotKnown));
  EXPECT_THAT(FullID(**store, "nothing"), ErrorIs(storage::ErrLayerNotKnown));
  (void)(*store)->Shutdown(true);
}

}  // namespace
}  // namespace libtesk::layers
