#pragma once

// Errors of registry replies: the error documents of the Docker Registry
// HTTP API v2 ({"errors": [{"code", "message", "detail"}]}) and replies
// that are not such documents.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_reader.h"
#include "image/docker/http.h"

namespace image::docker {

// Codes of the protocol that callers test.
inline constexpr std::string_view ErrorCodeUnknown = "UNKNOWN";
inline constexpr std::string_view ErrorCodeUnauthorized = "UNAUTHORIZED";
inline constexpr std::string_view ErrorCodeDenied = "DENIED";
inline constexpr std::string_view ErrorCodeManifestInvalid = "MANIFEST_INVALID";
inline constexpr std::string_view ErrorCodeManifestUnknown = "MANIFEST_UNKNOWN";
inline constexpr std::string_view ErrorCodeTagInvalid = "TAG_INVALID";
inline constexpr std::string_view ErrorCodeNameUnknown = "NAME_UNKNOWN";
inline constexpr std::string_view ErrorCodeBlobUnknown = "BLOB_UNKNOWN";

// One coded error of a document. A code the protocol does not define reads
// as UNKNOWN.
struct RegistryError {
  std::string Code;
  std::string Message;
  std::optional<base::Json> Detail;
};

// Detail of an error made from a document: its entries, at least one. The
// error's text is "CODE TEXT: MESSAGE" of the one entry ("manifest invalid:
// ..."; just "manifest invalid" when the message is the code's own), or
// "errors:\n" and one such line per entry.
struct RegistryErrors {
  std::vector<RegistryError> Errors;
};

// Detail of an error for a 400-499 reply whose body is not an error
// document: "error parsing HTTP %d response body: CAUSE: %q" (status,
// parse error, body).
struct UnexpectedHTTPResponseError {
  int StatusCode = 0;
  std::string Response;
};

// Detail of an error for a reply outside 400-499: "received unexpected HTTP
// status: %s" with the status line ("500 Internal Server Error").
struct UnexpectedHTTPStatusError {
  std::string Status;
};

// The registry error of a reply: for statuses 400 to 499 the body is read
// and decoded (a read error is returned as it is); other statuses give an
// UnexpectedHTTPStatusError without reading the body.
base::Error HandleErrorResponse(HTTPResponse& resp);

// The same for a status and a body already read.
base::Error ParseHTTPErrorResponse(int status_code, std::string_view status, std::string_view body);

// The standard message of a protocol code ("manifest invalid"); empty for
// a code the protocol does not define.
std::string_view ErrorCodeMessage(std::string_view code);

// The first entry's code of a registry error, if the error (anywhere in its
// chain) was made from an error document.
std::optional<std::string> FirstErrorCode(const base::Error& err);

}  // namespace image::docker
