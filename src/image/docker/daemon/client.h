#pragma once

// A client of the Docker Engine API for the two operations the
// docker-daemon transport needs, image save and image load, over the
// engine's unix socket (libcurl, through image/docker's HTTP client).
//
//   Client c = TRY(Client::New());            // unix:///var/run/docker.sock, API 1.22
//   auto tarball = TRY(c.ImageSave(ctx, "busybox:latest"));
//   auto resp = TRY(c.ImageLoad(ctx, tar_stream, /*quiet=*/true));
//   TRY(CheckJSONMessages(*resp.Body));      // the engine reports failures here
//
// Every request makes its own connection. A reply of status 400 or more
// fails with "Error response from daemon: " and the engine's message.

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "image/docker/http.h"

namespace image::docker::daemon {

// The engine endpoint and the API version the transport uses.
inline constexpr char kDefaultHost[] = "unix:///var/run/docker.sock";
inline constexpr char kDefaultAPIVersion[] = "1.22";

// The answer to an image load.
struct ImageLoadResponse {
  // The engine's progress and error messages; the caller closes it.
  std::unique_ptr<base::io::ReadCloser> Body;
  // Whether Body is a stream of JSON messages.
  bool JSON = false;
};

class Client {
 public:
  // A client of the engine at `host`, which must be "unix://" and a socket
  // path. Connects to nothing yet, so that an engine that is not there
  // shows in the first request.
  static base::Result<Client> New(std::string_view host = kDefaultHost,
                                  std::string_view version = kDefaultAPIVersion);

  // GET /vVERSION/images/get?names=NAME: the image as a Docker tarball
  // stream, which the caller closes.
  base::Result<std::unique_ptr<base::io::ReadCloser>> ImageSave(const base::Context& ctx,
                                                                std::string_view name) const;

  // POST /vVERSION/images/load?quiet=1 (or 0), the body read from `body`
  // as it is sent (chunked, "application/x-tar"). Returns once the engine
  // has answered, normally after it has read the whole body. A read error
  // of `body` aborts the request and is its error.
  base::Result<ImageLoadResponse> ImageLoad(const base::Context& ctx, base::io::Reader& body,
                                            bool quiet) const;

  const std::string& socket_path() const { return socket_path_; }

 private:
  Client() = default;
  base::Result<HTTPResponse> Do(const base::Context& ctx, HTTPRequest req) const;

  std::string socket_path_;
  std::string version_;
  HTTPClient http_;
};

// Reads a stream of the engine's JSON messages (one object per line) to
// its end. A message with an error ("errorDetail", else "error") fails
// with its text; text that is not such a stream fails too.
base::Result<> CheckJSONMessages(base::io::Reader& body);

}  // namespace image::docker::daemon
