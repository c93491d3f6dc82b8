/*
 * Builds an Image from a registry source, keeping a plain pointer to that source for the calls
 * that the parsed image does not offer.
 */
#include "image/docker/docker_image.h"

#include "image/image/image.h"

namespace image::docker {

std::string Image::SourceRefFullName() const { return src_->ref().ref().Name(); }

base::Result<std::vector<std::string>> Image::GetRepositoryTags() {
  return src_->GetRepositoryTags();
}

base::Result<std::unique_ptr<Image>> newImage(const types::SystemContext* sys,
                                              const dockerReference& ref) {
  std::unique_ptr<dockerImageSource> s = TRY(dockerImageSource::newImageSource(sys, ref));
  // Taken before the move below, which leaves s empty; the object itself stays where it is.
  dockerImageSource* raw = s.get();
  std::unique_ptr<types::ImageSource> src = std::move(s);
  std::unique_ptr<types::Image> img = TRY(image::FromSource(src));
  return std::make_unique<Image>(std::move(img), raw);
}

}  // namespace image::docker
