/*
 * Turns image save and load into HTTP requests over the engine's unix socket. ImageSave and
 * ImageLoad build a URL and pass it to Do, which sends the request and makes an error of a status
 * of 400 or more. Otherwise the body goes to the caller open and unread. CheckJSONMessages has to
 * be called on a load's JSON body afterwards, because the engine can report a failed load there
 * under status 200.
 */
#include "image/docker/daemon/client.h"

#include <algorithm>

#include "base/json_reader.h"
#include "image/docker/url.h"

namespace image::docker::daemon {
namespace {

// The engine's error replies and messages are short; this bounds what a
// misbehaving peer can make us hold.
constexpr size_t kMaxMessage = 1 << 20;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Reads at most kMaxMessage bytes of `r`.
base::Result<std::string> ReadBounded(base::io::Reader& r) {
  base::io::LimitedReader limited(r, kMaxMessage);
  return base::io::ReadAll(limited);
}

// The error of a reply with status 400 or more, from its body.
base::Error ErrorFromResponse(HTTPResponse& resp, const std::string& path) {
  auto body = ReadBounded(*resp.body);
  // A body that cannot be read counts as empty, so the caller still gets an error, built from the
  // status.
  std::string text = body.ok() ? *body : "";
  std::string message;
  if (auto j = base::ParseJson(text); j.ok()) {
    (void)base::ReadField(*j, "message", &message);
  }
  // Falls back from the JSON "message" to the trimmed body, then to the status and path. "plain
  // text\n" is not JSON and gives "plain text".
  if (message.empty()) message = std::string(Trim(text));
  if (message.empty()) {
    return base::Error::Format(
        "Error: request returned {} for API route and version {}, check if the server supports "
        "the requested API version",
        resp.status, path);
  }
  return base::Error::Format("Error response from daemon: {}", Trim(message));
}

// The error a JSON message carries, if any.
std::optional<std::string> MessageError(const base::Json& m) {
  // A string in "errorDetail" wins even when it is empty, while an empty "error" below counts as
  // no error.
  if (const base::Json* detail = base::FindMember(m, "errorDetail");
      detail != nullptr && detail->is_object()) {
    const base::Json* text = base::FindMember(*detail, "message");
    if (text != nullptr && text->is_string()) return text->get<std::string>();
  }
  const base::Json* e = base::FindMember(m, "error");
  if (e != nullptr && e->is_string() && !e->get<std::string>().empty()) {
    return e->get<std::string>();
  }
  return std::nullopt;
}

}  // namespace

base::Result<Client> Client::New(std::string_view host, std::string_view version) {
  constexpr std::string_view kUnix = "unix://";
  if (!host.starts_with(kUnix) || host.size() == kUnix.size()) {
    return base::Error::Format("unable to parse docker host `{}`", host);
  }
  Client c;
  c.socket_path_ = std::string(host.substr(kUnix.size()));
  c.version_ = std::string(version);
  Transport t;
  t.unix_socket_path = c.socket_path_;
  c.http_ = HTTPClient(std::move(t));
  return c;
}

base::Result<HTTPResponse> Client::Do(const base::Context& ctx, HTTPRequest req) const {
  // Only a pointer is stored, so the context must stay alive while the request uses it.
  req.ctx = &ctx;
  std::string path = req.url.raw_path;
  HTTPResponse resp = TRY(http_.Do(req));
  if (resp.status_code >= 400) {
    // The error is built before the body is closed, because its text is read from there.
    base::Error e = ErrorFromResponse(resp, path);
    (void)resp.body->Close();
    return e;
  }
  return resp;
}

// The name is escaped to stay one query value: "example.com:5000/app:v1" is sent as
// "example.com%3A5000%2Fapp%3Av1".
base::Result<std::unique_ptr<base::io::ReadCloser>> Client::ImageSave(
    const base::Context& ctx, std::string_view name) const {
  // "docker" stands for the host: the socket is the connection.
  URL url = TRY(URL::Parse("http://docker/v" + version_ + "/images/get?names=" +
                           QueryEscape(name)));
  HTTPResponse resp = TRY(Do(ctx, {.method = "GET", .url = std::move(url)}));
  return std::move(resp.body);
}

base::Result<ImageLoadResponse> Client::ImageLoad(const base::Context& ctx,
                                                  base::io::Reader& body, bool quiet) const {
  URL url = TRY(URL::Parse("http://docker/v" + version_ + "/images/load?quiet=" +
                           (quiet ? "1" : "0")));
  // The length is -1 because it is not known until the stream has been read to its end.
  HTTPRequest req{.method = "POST", .url = std::move(url), .body = &body, .content_length = -1};
  req.header.Set("Content-Type", "application/x-tar");
  HTTPResponse resp = TRY(Do(ctx, std::move(req)));
  // The whole value is compared, so a type with parameters after it counts as not JSON.
  bool json = resp.header.Get("Content-Type") == "application/json";
  return ImageLoadResponse{.Body = std::move(resp.body), .JSON = json};
}

// Rebuilds lines from reads of up to 16 KiB, since a message can span reads and a read can hold
// several. It stops at the first failure and leaves the rest of the body unread.
base::Result<> CheckJSONMessages(base::io::Reader& body) {
  std::string pending;
  char buf[16 * 1024];
  auto check_line = [](std::string_view line) -> base::Result<> {
    line = Trim(line);
    if (line.empty()) return base::Ok();
    base::Json m = TRY_WRAP(base::ParseJson(line), "Error reading the engine's response");
    if (auto e = MessageError(m)) return base::Error::New(*e);
    return base::Ok();
  };
  for (;;) {
    size_t n = TRY(body.Read(buf));
    if (n == 0) break;
    pending.append(buf, n);
    size_t start = 0;
    // With "a\nb\nc" pending, "a" and "b" are checked and start ends at 4; the erase below then
    // keeps "c" for the next read.
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      TRY(check_line(std::string_view(pending).substr(start, nl - start)));
    }
    pending.erase(0, start);
    // Complete lines are gone by now, so the bound applies to one unfinished message and not to
    // the whole stream.
    if (pending.size() > kMaxMessage) {
      return base::Error::New("Error reading the engine's response: a message is too long");
    }
  }
  // The last message may lack a line end. An empty rest passes like a blank line.
  return check_line(pending);
}

}  // namespace image::docker::daemon
