/*
 * Turns requests about pod sandboxes and containers into calls on a container store, and keeps who
 * owns each container as JSON text in the store's metadata. Both creation entry points meet in one
 * routine, which resolves the image, encodes the record, makes the store container and then names
 * its layer and asks for its directories. Everything that can fail without a container is done
 * before the container exists; later failures delete it again. The other operations start from an
 * ID or name, and starting a container depends on the record written at creation, because the
 * mount label is read back from it.
 */
#include "pkg/storage/runtime.h"

#include <ctime>
#include <utility>
#include <vector>

#include "base/json_tokenizer.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/scope_guard.h"
#include "image/storage/storage_reference.h"
#include "image/storage/storage_transport.h"
#include "image/transports/alltransports/alltransports.h"
#include "storage/errors.h"

namespace pkg::storage {
namespace {

using base::Error;
using base::Result;
using base::log::Debugf;
using base::log::Infof;
using image::types::ImageReference;
using image::types::SystemContext;

// Shorthand for the process-wide transport instance, which parses store references and finds the
// stored image behind one.
image::storage::StoreTransport& StoreTransport() {
  return image::storage::StoreTransportInstance();
}

// The store reference of the image a container is made from: the name as
// a store name, else the repository of the name as a transport-qualified
// reference, else the ID.
Result<std::unique_ptr<ImageReference>> imageReference(std::shared_ptr<::storage::Store> store,
                                                       const std::string& imageName,
                                                       const std::string& imageID) {
  // A name that parses here settles the reference, and imageID is not consulted even when it was
  // given. Parsing does not require the image to exist; a missing one shows up later in
  // GetStoreImage.
  if (auto ref = StoreTransport().ParseStoreReference(store, imageName); ref.ok()) {
    return std::unique_ptr<ImageReference>(std::move(*ref));
  }
  if (auto parsed = image::transports::alltransports::ParseImageName(imageName); parsed.ok()) {
    // Not every transport has a Docker-style name, so the result is tested before use.
    if (auto named = (*parsed)->DockerReference()) {
      // Neither tag nor digest: the store reference gets "latest".
      if (auto ref = StoreTransport().ParseStoreReference(store, named->Name()); ref.ok()) {
        return std::unique_ptr<ImageReference>(std::move(*ref));
      }
    }
  }
  // The "@" marks the rest as an image ID. This is the last resort, so its parse error is the one
  // the caller sees.
  auto ref = TRY(StoreTransport().ParseStoreReference(store, "@" + imageID));
  return std::unique_ptr<ImageReference>(std::move(ref));
}

}  // namespace

// The order of the calls is the order of the keys in the stored text, so moving a line changes the
// bytes. OmitEmpty drops false, 0 and empty strings, while Field writes the key regardless: a zero
// creation time still gives "created-at":0.
void WriteJson(base::JsonWriter& w, const RuntimeContainerMetadata& m) {
  w.BeginObject();
  w.OmitEmpty("pod", m.Pod);
  w.Field("pod-name", m.PodName);
  w.Field("pod-id", m.PodID);
  w.Field("image-name", m.ImageName);
  w.Field("image-id", m.ImageID);
  w.Field("name", m.ContainerName);
  w.Field("metadata-name", m.MetadataName);
  w.OmitEmpty("uid", m.UID);
  w.OmitEmpty("namespace", m.Namespace);
  w.OmitEmpty("attempt", m.Attempt);
  w.Field("created-at", m.CreatedAt);
  w.OmitEmpty("mountlabel", m.MountLabel);
  w.EndObject();
}

// Mirrors WriteJson key for key; a field added to one needs the other, or it is lost on a round
// trip. The first value of the wrong kind ends the reading with its error.
Result<> ReadJson(const base::Json& v, RuntimeContainerMetadata* m) {
  TRY(base::ReadField(v, "pod", &m->Pod));
  TRY(base::ReadField(v, "pod-name", &m->PodName));
  TRY(base::ReadField(v, "pod-id", &m->PodID));
  TRY(base::ReadField(v, "image-name", &m->ImageName));
  TRY(base::ReadField(v, "image-id", &m->ImageID));
  TRY(base::ReadField(v, "name", &m->ContainerName));
  TRY(base::ReadField(v, "metadata-name", &m->MetadataName));
  TRY(base::ReadField(v, "uid", &m->UID));
  TRY(base::ReadField(v, "namespace", &m->Namespace));
  TRY(base::ReadField(v, "attempt", &m->Attempt));
  TRY(base::ReadField(v, "created-at", &m->CreatedAt));
  TRY(base::ReadField(v, "mountlabel", &m->MountLabel));
  return base::Ok();
}

// Two passes over the same text: the tokenizer walks it without touching m, then FromJson fills m
// through ReadJson.
Result<> DecodeRuntimeContainerMetadata(std::string_view text, RuntimeContainerMetadata* m) {
  // The syntax check first, for the reader's own messages.
  base::JsonTokenizer t(text);
  // NextValue goes over one whole JSON value; the following Next must find the end of the text,
  // which turns {"pod-id":"p"} x into an error about the trailing x.
  TRY(t.NextValue());
  TRY(t.Next());
  return base::FromJson(text, m);
}

// Shared body of CreatePodSandbox and CreateContainer. The image name, image ID and metadata name
// are taken by value because they are completed along the way and then go into the record.
Result<ContainerInfo> runtimeService::createContainerOrPodSandbox(
    const SystemContext* sys, const std::string& podName, const std::string& podID,
    std::string imageName, std::string imageID, const std::string& containerName,
    const std::string& containerID, std::string metadataName, const std::string& uid,
    const std::string& namespace_, uint32_t attempt, const std::string& mountLabel,
    const image::copy::Options* options) {
  // The checks run before the store is touched, and their order decides which error wins when
  // several arguments are empty.
  if (podName.empty() || podID.empty()) return Error::From(ErrInvalidPodName);
  if (imageName.empty() && imageID.empty()) return Error::From(ErrInvalidImageName);
  if (containerName.empty()) return Error::From(ErrInvalidContainerName);
  if (metadataName.empty()) metadataName = containerName;

  // Holding the pointer here keeps the store alive for the whole call, including the clean-up
  // guard that uses it on the way out.
  std::shared_ptr<::storage::Store> store = storageImageServer->GetStore();
  std::unique_ptr<ImageReference> ref = TRY(imageReference(store, imageName, imageID));

  auto found = StoreTransport().GetStoreImage(*store, *ref);
  // Pulling needs both an unknown image and an exact match with the pause image. Another tag of
  // the same repository does not match and falls through to the errors below.
  if (!found.ok() && found.error().Is(::storage::ErrImageNotKnown) && imageName == pauseImage) {
    std::string pull = imageName.empty() ? imageID : imageName;
    Debugf("couldn't find image {}, retrieving it", base::Quote(pull));
    // The pulled image's reference replaces the old one, so the second lookup and the later
    // NewImage both work on what was just pulled.
    ref = TRY(storageImageServer->PullImage(sys, pull, options));
    found = TRY(StoreTransport().GetStoreImage(*store, *ref));
    Debugf("successfully pulled image {}", base::Quote(pull));
  }
  if (!found.ok()) {
    if (found.error().Is(::storage::ErrImageNotKnown)) {
      // The message names what the caller supplied, so this runs while imageName and imageID still
      // hold the requested values.
      if (!imageName.empty() && !imageID.empty()) {
        return Error::Format("image {} with ID {} not present in image store",
                             base::Quote(imageName), base::Quote(imageID));
      }
      if (!imageID.empty()) {
        return Error::Format("image with ID {} not present in image store", base::Quote(imageID));
      }
      return Error::Format("image {} not present in image store", base::Quote(imageName));
    }
    // An ID-only reference to a missing image is refused as an invalid
    // reference; opening it tells what is wrong.
    auto img = TRY(ref->NewImage(sys));
    (void)img->Close();
    return std::move(found).error();
  }
  ::storage::Image record = std::move(*found);

  // The configuration is read before the container is made, so an unreadable image leaves nothing
  // to undo.
  std::unique_ptr<image::types::Image> img = TRY(ref->NewImage(sys));
  // Declared after img and therefore destroyed before it, so the image is closed on each return
  // path while it still exists.
  base::ScopeGuard close_image([&] { (void)img->Close(); });
  image::types::OCIImage config = TRY(img->OCIConfig());

  // From here on both variables describe the image actually found: an ID-only request gains the
  // first stored name, and the ID becomes the record's own. An image without names leaves the name
  // empty.
  if (imageName.empty() && !record.Names.empty()) imageName = record.Names[0];
  imageID = record.ID;

  // CreatePodSandbox passes the pod ID as the container ID, and this equality is how the two kinds
  // are told apart. podID is not empty here, so an empty containerID, which asks the store to draw
  // one, counts as an ordinary container.
  const bool pod = containerID == podID;
  RuntimeContainerMetadata metadata{
      .Pod = pod,
      .PodName = podName,
      .PodID = podID,
      .ImageName = imageName,
      .ImageID = imageID,
      .ContainerName = containerName,
      .MetadataName = metadataName,
      .UID = uid,
      .Namespace = namespace_,
      .Attempt = attempt,
      .CreatedAt = static_cast<int64_t>(std::time(nullptr)),
      .MountLabel = mountLabel,
  };
  // Encoded first so that the text can be handed over in the creating call, and the container has
  // its record from the start.
  std::string text = TRY(base::ToJson(metadata));

  // The container name comes first. A sandbox adds the pod name, for example [k8s_POD_web,
  // web-pod], and can then be looked up by either.
  std::vector<std::string> names{metadata.ContainerName};
  if (pod) names.push_back(metadata.PodName);

  auto created = store->CreateContainer(containerID, names, record.ID, "", text, nullptr);
  if (!created.ok()) {
    if (pod) {
      Debugf("failed to create pod sandbox {}({}): {}", metadata.PodName, metadata.PodID,
             created.error().Message());
    } else {
      Debugf("failed to create container {}({}): {}", metadata.ContainerName, containerID,
             created.error().Message());
    }
    return std::move(created).error();
  }
  ::storage::Container container = std::move(*created);
  const char* kind = pod ? "pod sandbox" : "container";
  Debugf("created {} {}", kind, base::Quote(container.ID));

  // Armed as soon as the container exists, so each TRY below that returns early deletes it. A
  // failed deletion is just logged, and the caller still gets the error that caused it.
  base::ScopeGuard clean_up([&] {
    if (auto deleted = store->DeleteContainer(container.ID); deleted.ok()) {
      Infof("deleted partially-created container {}", base::Quote(container.ID));
    } else {
      Infof("{} deleting partially-created {} {}", deleted.error().Message(), kind,
            base::Quote(container.ID));
    }
  });

  // The layer's present names are read and passed back with the new one, so they are kept. A
  // container named web adds web-layer.
  std::vector<std::string> layer_names = TRY(store->Names(container.LayerID));
  layer_names.push_back(metadata.ContainerName + "-layer");
  TRY(store->SetNames(container.LayerID, layer_names));

  std::string dir = TRY(store->ContainerDirectory(container.ID));
  Debugf("{} {} has work directory {}", kind, base::Quote(container.ID), base::Quote(dir));
  std::string run_dir = TRY(store->ContainerRunDirectory(container.ID));
  Debugf("{} {} has run directory {}", kind, base::Quote(container.ID), base::Quote(run_dir));

  // The last call that can fail is behind us; without this the guard would delete the finished
  // container on return.
  clean_up.Dismiss();
  return ContainerInfo{
      .ID = container.ID, .Dir = std::move(dir), .RunDir = std::move(run_dir), .Config = config};
}

Result<ContainerInfo> runtimeService::CreatePodSandbox(
    const SystemContext* sys, const std::string& podName, const std::string& podID,
    const std::string& imageName, const std::string& imageID, const std::string& containerName,
    const std::string& metadataName, const std::string& uid, const std::string& namespace_,
    uint32_t attempt, const image::copy::Options* options) {
  // The second podID stands in the container ID's place, which is what marks the result as a
  // sandbox. The empty string is the mount label.
  return createContainerOrPodSandbox(sys, podName, podID, imageName, imageID, containerName, podID,
                                     metadataName, uid, namespace_, attempt, "", options);
}

Result<ContainerInfo> runtimeService::CreateContainer(
    const SystemContext* sys, const std::string& podName, const std::string& podID,
    const std::string& imageName, const std::string& imageID, const std::string& containerName,
    const std::string& containerID, const std::string& metadataName, uint32_t attempt,
    const std::string& mountLabel, const image::copy::Options* options) {
  // The two empty strings are the UID and namespace, which the record then leaves out.
  return createContainerOrPodSandbox(sys, podName, podID, imageName, imageID, containerName,
                                     containerID, metadataName, "", "", attempt, mountLabel,
                                     options);
}

// The lookup turns a name or short ID into the full ID used for the deletion, and only its
// unknown-container error is translated.
Result<> runtimeService::RemovePodSandbox(const std::string& idOrName) {
  auto container = store().Container(idOrName);
  if (!container.ok()) {
    if (container.error().Is(::storage::ErrContainerNotKnown)) {
      return Error::From(ErrInvalidSandboxID);
    }
    return std::move(container).error();
  }
  if (auto deleted = store().DeleteContainer(container->ID); !deleted.ok()) {
    Debugf("failed to delete pod sandbox {}: {}", base::Quote(container->ID),
           deleted.error().Message());
    return deleted;
  }
  return base::Ok();
}

// Unlike RemovePodSandbox, lookup errors pass through as the store gives them; just the empty ID
// is caught here.
Result<> runtimeService::DeleteContainer(const std::string& idOrName) {
  if (idOrName.empty()) return Error::From(ErrInvalidContainerID);
  ::storage::Container container = TRY(store().Container(idOrName));
  if (auto deleted = store().DeleteContainer(container.ID); !deleted.ok()) {
    Debugf("failed to delete container {}: {}", base::Quote(container.ID),
           deleted.error().Message());
    return deleted;
  }
  return base::Ok();
}

// Encoding comes first, so a record that cannot be encoded leaves the stored text as it was.
Result<> runtimeService::SetContainerMetadata(const std::string& idOrName,
                                              const RuntimeContainerMetadata& metadata) {
  auto text = base::ToJson(metadata);
  if (!text.ok()) {
    Debugf("failed to encode metadata for {}: {}", base::Quote(idOrName), text.error().Message());
    return std::move(text).error();
  }
  return store().SetMetadata(idOrName, *text);
}

// Asks the store for the text directly instead of looking the container up first, so an unknown ID
// gives the error of the metadata call.
Result<RuntimeContainerMetadata> runtimeService::GetContainerMetadata(const std::string& idOrName) {
  std::string text = TRY(store().Metadata(idOrName));
  RuntimeContainerMetadata metadata;
  TRY(DecodeRuntimeContainerMetadata(text, &metadata));
  return metadata;
}

Result<std::string> runtimeService::StartContainer(const std::string& idOrName) {
  auto container = store().Container(idOrName);
  if (!container.ok()) {
    if (container.error().Is(::storage::ErrContainerNotKnown)) {
      return Error::From(ErrInvalidContainerID);
    }
    return std::move(container).error();
  }
  RuntimeContainerMetadata metadata;
  // The label has to be decoded before mounting, so a container with empty or broken metadata
  // cannot be started.
  TRY(DecodeRuntimeContainerMetadata(container->Metadata, &metadata));
  auto mount_point = store().Mount(container->ID, metadata.MountLabel);
  if (!mount_point.ok()) {
    Debugf("failed to mount container {}: {}", base::Quote(container->ID),
           mount_point.error().Message());
    return mount_point;
  }
  Debugf("mounted container {} at {}", base::Quote(container->ID), base::Quote(*mount_point));
  return mount_point;
}

// Undoes one StartContainer. After two starts the first stop leaves the layer mounted and the
// second takes it away.
Result<> runtimeService::StopContainer(const std::string& idOrName) {
  if (idOrName.empty()) return Error::From(ErrInvalidContainerID);
  ::storage::Container container = TRY(store().Container(idOrName));
  if (auto unmounted = store().Unmount(container.ID); !unmounted.ok()) {
    Debugf("failed to unmount container {}: {}", base::Quote(container.ID),
           unmounted.error().Message());
    return unmounted;
  }
  Debugf("unmounted container {}", base::Quote(container.ID));
  return base::Ok();
}

// Resolves the ID first so that an unknown container gets this service's error; GetRunDir does the
// same for the run directory.
Result<std::string> runtimeService::GetWorkDir(const std::string& idOrName) {
  auto container = store().Container(idOrName);
  if (!container.ok()) {
    if (container.error().Is(::storage::ErrContainerNotKnown)) {
      return Error::From(ErrInvalidContainerID);
    }
    return std::move(container).error();
  }
  return store().ContainerDirectory(container->ID);
}

Result<std::string> runtimeService::GetRunDir(const std::string& idOrName) {
  auto container = store().Container(idOrName);
  if (!container.ok()) {
    if (container.error().Is(::storage::ErrContainerNotKnown)) {
      return Error::From(ErrInvalidContainerID);
    }
    return std::move(container).error();
  }
  return store().ContainerRunDirectory(container->ID);
}

}  // namespace pkg::storage
