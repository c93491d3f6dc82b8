/*
 * Runs one table of sentinels through the same checks: each listed value must become an error with
 * its exact text, still be found by Is() under two layers of context, and match no other listed
 * value.
 */
#include "storage/errors.h"

#include <gtest/gtest.h>

namespace storage {
namespace {

TEST(ErrorsTest, TextsAreExactDistinctAndSurviveWrapping) {
  struct Case {
    // A reference, so that the address compared below is that of the sentinel itself and not of a
    // copy held in the table.
    const base::Sentinel& err;
    const char* text;
  } cases[] = {
      {ErrContainerNotKnown, "container not known"},
      {ErrImageNotKnown, "image not known"},
      {ErrParentNotKnown, "parent of layer not known"},
      {ErrLayerNotKnown, "layer not known"},
      {ErrLoadingMetadata, "error loading storage metadata"},
      {ErrIDInUse, "that ID is already in use"},
      {ErrNameInUse, "that name is already in use"},
      {ErrParentIsContainer, "would-be parent layer is a container"},
      {ErrNotAContainer, "identifier is not a container"},
      {ErrNotAnImage, "identifier is not an image"},
      {ErrNotALayer, "identifier is not a layer"},
      {ErrNotAnyKind, "identifier is not a layer, image, or container"},
      {ErrLayerHasChildren, "layer has children"},
      {ErrLayerUsedByImage, "layer is in use by an image"},
      {ErrLayerUsedByContainer, "layer is in use by a container"},
      {ErrImageUsedByContainer, "image is in use by a container"},
      {ErrMissingStoreOptions, "missing necessary StoreOptions"},
      {ErrSizeNotKnown, "size is not known"},
      {ErrReadOnlyStore, "called a write method on a read-only store"},
      {ErrLockNotReadWrite, "lock is not a read-write lock"},
      {ErrDuplicateImageNames, "read-only image store assigns the same name to multiple images"},
      {ErrDuplicateLayerNames, "read-only layer store assigns the same name to multiple layers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    base::Error e = base::Error::From(c.err);
    EXPECT_EQ(e.Message(), c.text);
    // Each Wrap puts its context in front of what is there, so the one added last leads: `lock
    // "/x" is a read-only lock: A layer is mounted: container not known` for the first row.
    base::Error wrapped = e.Wrap("A layer is mounted").Wrap("lock \"/x\" is a read-only lock");
    EXPECT_TRUE(wrapped.Is(c.err));
    EXPECT_EQ(wrapped.Message(),
              std::string("lock \"/x\" is a read-only lock: A layer is mounted: ") + c.text);
    for (const Case& other : cases) {
      // Rows are told apart by the address of their sentinel.
      if (&other.err == &c.err) continue;
      EXPECT_FALSE(wrapped.Is(other.err)) << other.text;
    }
  }
}

}  // namespace
}  // namespace storage
