/*
 * Turns a registry's HTTP error reply into a base::Error whose text is readable and whose detail
 * can be examined by type. HandleErrorResponse reads the body when the status is 400 to 499 and
 * passes it to ParseHTTPErrorResponse, which decodes the JSON into entries and prints them. The
 * descriptor table serves both ends: decoding uses it to replace undefined codes, printing to
 * leave out a message that only repeats the standard one. Replies that do not decode keep their
 * raw body in the detail.
 */
#include "image/docker/errcode.h"

#include <cctype>

#include "base/io.h"
#include "base/quote.h"

namespace image::docker {
namespace {

// Both views point at string literals, so ErrorCodeMessage can return them without a lifetime
// limit.
struct Descriptor {
  std::string_view code;
  std::string_view message;
};

// The codes of the Docker Registry HTTP API v2 and their messages.
constexpr Descriptor kDescriptors[] = {
    {"UNKNOWN", "unknown error"},
    {"UNSUPPORTED", "The operation is unsupported."},
    {"UNAUTHORIZED", "authentication required"},
    {"DENIED", "requested access to the resource is denied"},
    {"UNAVAILABLE", "service unavailable"},
    {"TOOMANYREQUESTS", "too many requests"},
    {"DIGEST_INVALID", "provided digest did not match uploaded content"},
    {"SIZE_INVALID", "provided length did not match content length"},
    {"NAME_INVALID", "invalid repository name"},
    {"TAG_INVALID", "manifest tag did not match URI"},
    {"NAME_UNKNOWN", "repository name not known to registry"},
    {"MANIFEST_UNKNOWN", "manifest unknown"},
    {"MANIFEST_INVALID", "manifest invalid"},
    {"MANIFEST_UNVERIFIED", "manifest failed signature verification"},
    {"MANIFEST_BLOB_UNKNOWN", "blob unknown to registry"},
    {"BLOB_UNKNOWN", "blob unknown to registry"},
    {"BLOB_UPLOAD_UNKNOWN", "blob upload unknown to registry"},
    {"BLOB_UPLOAD_INVALID", "blob upload invalid"},
    {"PAGINATION_NUMBER_INVALID", "invalid number of results requested"},
    {"RANGE_INVALID", "invalid content range"},
};

// "MANIFEST_INVALID" prints as "manifest invalid".
std::string CodeText(std::string_view code) {
  std::string out;
  for (char c : code)
    out += c == '_' ? ' ' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The short form needs both an absent detail and a message that adds nothing. MANIFEST_INVALID
// with its standard message prints "manifest invalid", but with a detail of {} it prints "manifest
// invalid: manifest invalid".
std::string EntryText(const RegistryError& e) {
  if (!e.Detail && (e.Message.empty() || e.Message == ErrorCodeMessage(e.Code))) {
    return CodeText(e.Code);
  }
  return CodeText(e.Code) + ": " + e.Message;
}

}  // namespace

// Declared outside the unnamed namespace so that it names the same function as the definition
// further down.
base::Result<> ReadJson(const base::Json& v, RegistryError* e);

namespace {

struct Document {
  std::vector<RegistryError> errors;
};

base::Result<> ReadJson(const base::Json& v, Document* d) {
  return base::ReadField(v, "errors", &d->errors);
}

base::Error Unexpected(int status_code, std::string_view body, const std::string& cause) {
  return base::Error::WithDetail(UnexpectedHTTPResponseError{status_code, std::string(body)},
                                 fmt::format("error parsing HTTP {} response body: {}: {}",
                                             status_code, cause, base::Quote(body)));
}

}  // namespace

base::Result<> ReadJson(const base::Json& v, RegistryError* e) {
  TRY(base::ReadField(v, "code", &e->Code));
  TRY(base::ReadField(v, "message", &e->Message));
  // An absent detail and a JSON null both leave Detail unset; an empty object counts as a detail
  // and changes the printed text.
  if (const base::Json* d = base::FindMember(v, "detail"); d != nullptr && !d->is_null())
    e->Detail = *d;
  // The message is kept when the code is replaced, so SOMETHING_NEW with "odd" later prints as
  // "unknown: odd".
  if (ErrorCodeMessage(e->Code).empty()) e->Code = std::string(ErrorCodeUnknown);
  return base::Ok();
}

// The match is exact and case-sensitive. ReadJson takes an empty result to mean an undefined code,
// so each table entry needs a non-empty message.
std::string_view ErrorCodeMessage(std::string_view code) {
  for (const Descriptor& d : kDescriptors) {
    if (d.code == code) return d.message;
  }
  return {};
}

base::Error ParseHTTPErrorResponse(int status_code, std::string_view status,
                                   std::string_view body) {
  if (status_code < 400 || status_code > 499) {
    return base::Error::WithDetail(UnexpectedHTTPStatusError{std::string(status)},
                                   fmt::format("received unexpected HTTP status: {}", status));
  }
  Document doc;
  if (auto r = base::FromJson(body, &doc); !r.ok()) {
    return Unexpected(status_code, body, r.error().Message());
  }
  // Refusing an empty list here gives every RegistryErrors built below at least one entry.
  if (doc.errors.empty()) {
    return Unexpected(status_code, body, "no error details found in HTTP response body");
  }
  // The text has to be finished before the entries are moved into the detail at the end.
  std::string text;
  if (doc.errors.size() == 1) {
    text = EntryText(doc.errors[0]);
  } else {
    text = "errors:\n";
    for (const RegistryError& e : doc.errors) text += EntryText(e) + "\n";
  }
  return base::Error::WithDetail(RegistryErrors{std::move(doc.errors)}, std::move(text));
}

// The range is tested here as well so that the body of another status is never read; the empty
// body passed on is not looked at for such a status.
base::Error HandleErrorResponse(HTTPResponse& resp) {
  if (resp.status_code < 400 || resp.status_code > 499) {
    return ParseHTTPErrorResponse(resp.status_code, resp.status, {});
  }
  auto body = base::io::ReadAll(*resp.body);
  if (!body.ok()) return body.error();
  return ParseHTTPErrorResponse(resp.status_code, resp.status, *body);
}

std::optional<std::string> FirstErrorCode(const base::Error& err) {
  const auto* e = err.As<RegistryErrors>();
  if (e == nullptr || e->Errors.empty()) return std::nullopt;
  return e->Errors[0].Code;
}

}  // namespace image::docker
