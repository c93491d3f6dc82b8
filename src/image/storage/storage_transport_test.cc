/*
 * Exercises the store transport on a real vfs store: parsing reference texts and printing them
 * back, checking policy scopes, and finding, resolving and deleting image records. The tests work
 * on the fixture's own store and transport, so maps and stores set here don't reach the
 * process-wide transport. Image records are made directly in the store rather than written through
 * a destination, because only names, IDs and layer use matter here. Parsing tests run tables of
 * rows, each holding a text and its expected parts or error sentinel, with SCOPED_TRACE naming the
 * row that fails.
 */
#include "image/storage/storage_transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/digest.h"
#include "image/docker/reference/reference.h"
#include "image/storage/storage_reference.h"
#include "image/storage/test_util.h"
#include "image/transports/transports.h"
#include "storage/errors.h"
#include "testing/fake_transport.h"
#include "testing/log_capture.h"
#include "testing/matchers.h"

namespace image::storage {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing_support::ErrorIs;
using testing_support::ErrorMessage;
using testing_support::IsOk;
using testutil::StoreTest;

// Both are 64 lowercase hexadecimal characters, the length of a SHA-256 digest, so they pass as
// image IDs. They differ, so a lookup that picks the wrong image shows in the returned ID.
const std::string kID(64, 'a');
const std::string kID2 = std::string(63, 'b') + "c";

class TransportTest : public StoreTest {
 protected:
  // The exact store part a reference to the fixture's store prints. It has no ":options" piece
  // because the fixture opens its store without any.
  std::string Prefix() const { return "[vfs@" + graph_root() + "+" + run_root() + "]"; }
  // Policy identities and scopes leave the run root out, so their expected texts need this shorter
  // form.
  std::string PolicyPrefix() const { return "[vfs@" + graph_root() + "]"; }

  // An image on a new layer with the given names.
  ::storage::Image MakeImage(const std::string& id, const std::vector<std::string>& names,
                             const std::string& layer = "") {
    // An empty `layer` makes a fresh layer without a parent. A given ID is used as it stands,
    // which lets two images share one top layer, as the deletion test needs.
    std::string top = layer;
    if (top.empty()) {
      auto l = store_->CreateLayer("", "", {}, "", false);
      EXPECT_THAT(l, IsOk());
      top = l->ID;
    }
    auto img = store_->CreateImage(id, names, top, "", nullptr);
    // The check is an EXPECT because gtest's ASSERT macros return without a value and can't be
    // used in a function that returns one. After a failed creation the caller gets an empty
    // record.
    EXPECT_THAT(img, IsOk());
    return img.value_or(::storage::Image{});
  }
};

// Each row goes through two parsers: ParseStoreReference with the store handed in, then
// ParseReference on the printed text, which has to find the store from its bracketed part.
TEST_F(TransportTest, ParsesReferencesAgainstAStore) {
  struct Case {
    std::string text, reference, id, tail;
  };
  // "latest" is added even when an ID follows: "busybox@aaa…" becomes the name
  // "docker.io/library/busybox:latest" plus the ID. The ID is kept as bare hexadecimal, so
  // "@sha256:aaa…" and "@aaa…" have the same tail.
  const Case cases[] = {
      {"busybox", "docker.io/library/busybox:latest", "", "docker.io/library/busybox:latest"},
      {"busybox:1.2", "docker.io/library/busybox:1.2", "", "docker.io/library/busybox:1.2"},
      {"example.com/ns/app", "example.com/ns/app:latest", "", "example.com/ns/app:latest"},
      {"@" + kID, "", kID, "@" + kID},
      {"@sha256:" + kID, "", kID, "@" + kID},
      {"busybox@" + kID, "docker.io/library/busybox:latest", kID,
       "docker.io/library/busybox:latest@" + kID},
      {"busybox:1.2@sha256:" + kID, "docker.io/library/busybox:1.2", kID,
       "docker.io/library/busybox:1.2@" + kID},
      // The store part is skipped, whatever it says.
      {"[nothing@relative]busybox", "docker.io/library/busybox:latest", "",
       "docker.io/library/busybox:latest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto ref = transport_.ParseStoreReference(store_, c.text);
    ASSERT_THAT(ref, IsOk());
    EXPECT_EQ((*ref)->reference(), c.reference);
    EXPECT_EQ((*ref)->id(), c.id);
    // This compares pointers: the reference must hold this very store, not another one opened on
    // the same roots.
    EXPECT_EQ((*ref)->store(), store_);
    // The prefix comes from the store object and not from the parsed text, so it is complete even
    // for rows without a store part and for the row whose store part names something else.
    EXPECT_EQ((*ref)->StringWithinTransport(), Prefix() + c.tail);
    if (c.reference.empty()) {
      EXPECT_EQ((*ref)->DockerReference(), nullptr);
    } else {
      ASSERT_NE((*ref)->DockerReference(), nullptr);
      EXPECT_EQ((*ref)->DockerReference()->String(), c.reference);
    }
    // The printed form parses back to the same reference, store included.
    auto again = transport_.ParseReference((*ref)->StringWithinTransport());
    ASSERT_THAT(again, IsOk());
    EXPECT_EQ((*again)->StringWithinTransport(), (*ref)->StringWithinTransport());
    // The printed store part must lead back to the store already open, not to a second one on the
    // same directories.
    EXPECT_EQ(dynamic_cast<const storageReference&>(**again).store(), store_);
  }
}

TEST_F(TransportTest, RefusesBadReferenceTexts) {
  EXPECT_THAT(transport_.ParseStoreReference(store_, ""), ErrorIs(ErrBadStoreReference));
  EXPECT_THAT(transport_.ParseStoreReference(store_, "[busybox"), ErrorIs(ErrBadStoreReference));
  // Twelve hexadecimal characters are taken as a SHA-256 digest that is too short, so a shortened
  // ID is a length error and is not matched as a prefix of a longer one.
  EXPECT_THAT(transport_.ParseStoreReference(store_, "busybox@" + std::string(12, 'a')),
              ErrorIs(base::digest::ErrDigestInvalidLength));
  // A trailing "@" promises an ID, so an empty one is an error and is not read as "no ID".
  EXPECT_THAT(transport_.ParseStoreReference(store_, "busybox@"),
              ErrorIs(base::digest::ErrDigestInvalidFormat));
  EXPECT_THAT(transport_.ParseStoreReference(store_, "@sha256:xyz"),
              ErrorIs(base::digest::ErrDigestInvalidFormat));
  EXPECT_THAT(transport_.ParseStoreReference(store_, "Busybox"),
              ErrorMessage("invalid reference format: repository name must be lowercase"));
  EXPECT_THAT(transport_.ParseStoreReference(store_, "bad name"),
              ErrorIs(docker::reference::ErrReferenceInvalidFormat));
}

TEST_F(TransportTest, StoreParts) {
  // A store part naming the opened store's graph root finds it, with or
  // without the driver and the run root.
  for (const std::string& part : {Prefix(), PolicyPrefix(), "[" + graph_root() + "]"}) {
    SCOPED_TRACE(part);
    auto ref = transport_.ParseReference(part + "busybox");
    ASSERT_THAT(ref, IsOk());
    EXPECT_EQ(dynamic_cast<const storageReference&>(**ref).store(), store_);
  }

  // A new one is opened with every piece of the part; empty options stay.
  auto dir = std::move(*base::TempDir::Make({}, "image-storage-part"));
  // Both roots lie in a new temporary directory, so they can't match the fixture's store and a
  // separate one has to be opened.
  const std::string g = dir.Join("g"), r = dir.Join("r");
  auto ref = transport_.ParseReference("[vfs@" + g + "+" + r + ":a=1,,b=2]busybox");
  ASSERT_THAT(ref, IsOk());
  auto other = dynamic_cast<const storageReference&>(**ref).store();
  ASSERT_NE(other, nullptr);
  EXPECT_NE(other, store_);
  EXPECT_EQ(other->GraphDriverName(), "vfs");
  EXPECT_EQ(other->GraphRoot(), g);
  EXPECT_EQ(other->RunRoot(), r);
  // "a=1,,b=2" splits into three entries, the middle one empty. Dropping it would change the
  // printed text checked next, which must repeat the options exactly.
  EXPECT_THAT(other->GraphOptions(), ElementsAre("a=1", "", "b=2"));
  EXPECT_EQ((*ref)->StringWithinTransport(),
            "[vfs@" + g + "+" + r + ":a=1,,b=2]docker.io/library/busybox:latest");
  // The reference keeps its store; the transport's stays as it was.
  EXPECT_EQ(transport_.store(), store_);
  (void)other->Shutdown(true);

  struct Case {
    std::string text;
    const base::Sentinel* error;
  };
  // The rows separate two kinds of error. A missing bracket, an empty driver before "@" or an
  // empty graph root makes the text malformed, while a root that is present but doesn't start with
  // "/" gives ErrRootNotAbsolute, for the graph root and the run root alike.
  const Case cases[] = {
      {"", &ErrBadStoreReference},
      {"[vfs@/x", &ErrBadStoreReference},
      {"[@/x]busybox", &ErrBadStoreReference},
      {"[]busybox", &ErrBadStoreReference},
      {"[vfs@]busybox", &ErrBadStoreReference},
      {"[vfs@var/lib/x]busybox", &ErrRootNotAbsolute},
      {"[vfs@/var/lib/x+run/x]busybox", &ErrRootNotAbsolute},
      // Neither an opened graph root nor both roots.
      {"[vfs@" + dir.Join("never") + "]busybox", &::storage::ErrMissingStoreOptions},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_THAT(transport_.ParseReference(c.text), ErrorIs(*c.error));
  }
}

TEST_F(TransportTest, TextsIdentitiesAndNamespaces) {
  const std::string p = PolicyPrefix();
  const std::string root = "[" + graph_root() + "]";
  const std::string name = "docker.io/library/busybox:latest";
  struct Case {
    std::string text, identity;
    std::vector<std::string> namespaces;
  };
  // Vector equality makes the order count: namespaces run from narrow to wide. A name with an ID
  // first offers the tagged name, then the repository, its parent path, the registry host, the
  // store with its driver, and last the graph root alone. Without an ID, the tagged name is the
  // identity itself and isn't repeated. A bare ID has only the two store scopes.
  const Case cases[] = {
      {"busybox@" + kID,
       p + name + "@" + kID,
       {p + name, p + "docker.io/library/busybox", p + "docker.io/library", p + "docker.io", p,
        root}},
      {"busybox",
       p + name,
       {p + "docker.io/library/busybox", p + "docker.io/library", p + "docker.io", p, root}},
      {"@" + kID, p + "@" + kID, {p, root}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto ref = Ref(c.text);
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(ref->PolicyConfigurationIdentity(), c.identity);
    EXPECT_EQ(ref->PolicyConfigurationNamespaces(), c.namespaces);
    // Every scope the reference offers is one the transport accepts.
    if (c.text.starts_with("@")) {
      // An identity made of an ID alone, "[vfs@…]@aaa…", is refused as a scope because no name
      // stands before the "@".
      EXPECT_THAT(transport_.ValidatePolicyConfigurationScope(c.identity),
                  ErrorIs(ErrBadStoreReference));
    } else {
      EXPECT_THAT(transport_.ValidatePolicyConfigurationScope(c.identity), IsOk());
    }
    for (const std::string& ns : c.namespaces) {
      EXPECT_THAT(transport_.ValidatePolicyConfigurationScope(ns), IsOk()) << ns;
    }
  }

  auto ref = Ref("busybox");
  ASSERT_NE(ref, nullptr);
  EXPECT_EQ(ref->Transport().Name(), "containers-storage");
  // ImageName puts the transport's name and a colon before the printed reference, which gives the
  // full text a user would type.
  EXPECT_EQ(transports::ImageName(*ref), "containers-storage:" + Prefix() + name);
  // The reference's transport answers with the reference's store.
  auto* t = dynamic_cast<const StoreTransport*>(&ref->Transport());
  ASSERT_NE(t, nullptr);
  EXPECT_THAT(t->GetStore(), testing_support::IsOkAndHolds(store_));
  EXPECT_EQ(ref->Clone()->StringWithinTransport(), ref->StringWithinTransport());
}

TEST_F(TransportTest, DefaultIDMapsTravelWithReferences) {
  // The two maps have different values, so a mix-up between user and group maps would fail the
  // comparisons below.
  const IDMapList uids = std::vector<::storage::pkg::idtools::IDMap>{{0, 100000, 65536}};
  const IDMapList gids = std::vector<::storage::pkg::idtools::IDMap>{{0, 200000, 1000}};
  transport_.SetDefaultUIDMap(uids);
  transport_.SetDefaultGIDMap(gids);
  EXPECT_EQ(transport_.DefaultUIDMap(), uids);
  EXPECT_EQ(transport_.DefaultGIDMap(), gids);
  auto ref = Ref("busybox");
  EXPECT_EQ(ref->transport().DefaultUIDMap(), uids);
  EXPECT_EQ(ref->transport().DefaultGIDMap(), gids);
  // A reference keeps the maps it was made with.
  transport_.SetDefaultUIDMap(std::nullopt);
  EXPECT_EQ(ref->transport().DefaultUIDMap(), uids);
  // Parsing again copies the transport as it is now, so the new reference sees the cleared map
  // while the older one still holds its own.
  EXPECT_EQ(Ref("busybox")->transport().DefaultUIDMap(), std::nullopt);
}

TEST_F(TransportTest, PolicyScopes) {
  const std::string id = kID;
  struct Case {
    std::string scope;
    const base::Sentinel* error;  // null: valid, or `message`
    std::string message;
  };
  // Scopes are stricter than references about IDs. After a name, only bare hexadecimal of full
  // length passes: "busybox@sha256:aaa…" is a format error here although ParseStoreReference takes
  // it, and "busybox@" gives ErrBadStoreReference rather than a digest error.
  const Case cases[] = {
      {"[/var/lib/containers/storage]", nullptr},
      {"[overlay@/var/lib/containers/storage]", nullptr},
      {"[overlay@/var/lib/containers/storage]busybox", nullptr},
      {"[overlay@/var/lib/containers/storage]busybox:latest@" + id, nullptr},
      {"[overlay@/var/lib/containers/storage+/var/run/x]busybox", nullptr},
      {"", &ErrBadStoreReference},
      {"busybox", &ErrBadStoreReference},
      {"[/x", &ErrBadStoreReference},
      {"[]", &ErrBadStoreReference},
      {"[@/x]", &ErrBadStoreReference},
      {"[overlay@]", &ErrBadStoreReference},
      {"[relative]", &ErrRootNotAbsolute},
      {"[overlay@relative]", &ErrRootNotAbsolute},
      {"[overlay@/x]@" + id, &ErrBadStoreReference},
      {"[overlay@/x]busybox@", &ErrBadStoreReference},
      {"[overlay@/x]Busybox", nullptr,
       "invalid reference format: repository name must be lowercase"},
      {"[overlay@/x]busybox@abc", &base::digest::ErrDigestInvalidLength},
      {"[overlay@/x]busybox@sha256:" + id, &base::digest::ErrDigestInvalidFormat},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scope);
    // The message has to be tested first: a row with a message also has a null `error` and would
    // otherwise be expected to be valid.
    if (!c.message.empty()) {
      EXPECT_THAT(transport_.ValidatePolicyConfigurationScope(c.scope), ErrorMessage(c.message));
    } else if (c.error == nullptr) {
      EXPECT_THAT(transport_.ValidatePolicyConfigurationScope(c.scope), IsOk());
    } else {
      EXPECT_THAT(transport_.ValidatePolicyConfigurationScope(c.scope), ErrorIs(*c.error));
    }
  }
}

TEST_F(TransportTest, GetStoreImage) {
  ::storage::Image a = MakeImage(kID, {"docker.io/library/busybox:latest"});
  ::storage::Image b = MakeImage(kID2, {"docker.io/library/other:latest"});

  // The lookup uses the normalised name, so "busybox" finds the record stored as
  // "docker.io/library/busybox:latest".
  EXPECT_EQ(transport_.GetStoreImage(*store_, *Ref("busybox"))->ID, kID);
  EXPECT_EQ(transport_.GetStoreImage(*store_, *Ref("@" + kID2))->ID, kID2);
  EXPECT_EQ(transport_.GetImage(*Ref("other"))->ID, kID2);
  // A name decides, even with an ID of an image that exists.
  EXPECT_THAT(transport_.GetStoreImage(*store_, *Ref("nothere@" + kID)),
              ErrorIs(::storage::ErrImageNotKnown));
  // The ID belongs to the busybox image, yet the result is the image named "other": this lookup
  // doesn't compare the two. resolveImage does, as the next test shows.
  EXPECT_EQ(transport_.GetStoreImage(*store_, *Ref("other@" + kID))->ID, kID2);
  // An unknown ID gives ErrBadStoreReference, whereas an unknown name passes on the store's
  // ErrImageNotKnown.
  EXPECT_THAT(transport_.GetStoreImage(*store_, *Ref("@" + std::string(64, 'e'))),
              ErrorIs(ErrBadStoreReference));
  // Another transport's reference without a name has nothing to look up.
  testing_support::FakeTransport fake("fake");
  testing_support::FakeReference nameless(fake, "x");
  EXPECT_THAT(transport_.GetStoreImage(*store_, nameless), ErrorIs(ErrBadStoreReference));
  // One with a registry name is looked up by it.
  testing_support::FakeReference named(
      fake, "y", {.docker_reference = *docker::reference::ParseNormalizedNamed("other")});
  EXPECT_EQ(transport_.GetStoreImage(*store_, named)->ID, kID2);
}

TEST_F(TransportTest, ResolveImage) {
  MakeImage(kID, {"docker.io/library/busybox:latest"});
  MakeImage(kID2, {"docker.io/library/other:latest"});
  {
    // The reference is kept in a variable because resolveImage stores the ID it finds in it, which
    // the second check reads back.
    auto ref = Ref("busybox");
    EXPECT_EQ(ref->resolveImage()->ID, kID);
    EXPECT_EQ(ref->id(), kID);  // filled in
  }
  EXPECT_EQ(Ref("busybox@" + kID)->resolveImage()->ID, kID);
  EXPECT_EQ(Ref("@" + kID2)->resolveImage()->ID, kID2);

  // Several causes end in the same ErrNotAnImage, so the captured log is what tells a name and ID
  // that disagree from a name that isn't found.
  testing_support::LogCapture log;
  // The name now belongs to another image than the one the ID names.
  EXPECT_THAT(Ref("other@" + kID)->resolveImage(), ErrorIs(ErrNotAnImage));
  EXPECT_THAT(log.Text(), HasSubstr("no image matching reference"));
  EXPECT_THAT(Ref("nothere")->resolveImage(), ErrorIs(ErrNotAnImage));
  EXPECT_THAT(log.Text(), HasSubstr("does not resolve to an image ID"));
  const std::string unknown(64, 'e');
  EXPECT_THAT(Ref("@" + unknown)->resolveImage(),
              ErrorMessage("error reading image \"" + unknown + "\": image not known"));
  // The message above adds the ID in front of the store's error, and the sentinel must still be
  // recognisable beneath that text.
  EXPECT_THAT(Ref("@" + unknown)->resolveImage(), ErrorIs(::storage::ErrImageNotKnown));
}

// Two images share a two-layer chain, so the first deletion has to leave the layers and the second
// has to take them.
TEST_F(TransportTest, DeleteImageRemovesOnlyLayersNobodyElseUses) {
  auto base_layer = store_->CreateLayer("", "", {}, "", false);
  ASSERT_THAT(base_layer, IsOk());
  auto top = store_->CreateLayer("", base_layer->ID, {}, "", false);
  ASSERT_THAT(top, IsOk());
  MakeImage(kID, {"docker.io/library/a:latest"}, top->ID);
  MakeImage(kID2, {"docker.io/library/b:latest"}, top->ID);

  // The top layer is also the other image's: only the record goes.
  ASSERT_THAT(Ref("a")->DeleteImage(nullptr), IsOk());
  EXPECT_THAT(store_->Image(kID), ErrorIs(::storage::ErrImageNotKnown));
  EXPECT_THAT(store_->Layer(top->ID), IsOk());

  // With the last user gone, deletion removes the top layer and then its parent, which nothing
  // else needs any more.
  ASSERT_THAT(Ref("@" + kID2)->DeleteImage(nullptr), IsOk());
  EXPECT_THAT(store_->Layer(top->ID), ErrorIs(::storage::ErrLayerNotKnown));
  EXPECT_THAT(store_->Layer(base_layer->ID), ErrorIs(::storage::ErrLayerNotKnown));

  // The name went with the first deletion, so deleting again fails at resolving the reference.
  EXPECT_THAT(Ref("a")->DeleteImage(nullptr), ErrorIs(ErrNotAnImage));
}

}  // namespace
}  // namespace image::storage
