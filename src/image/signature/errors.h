#pragma once

// The three kinds of error that callers of the signature policy and of
// signing recognise by kind, with err.As<Kind>(): each is a typed detail
// whose text is also the error's message.

#include <string>

#include "base/error.h"

namespace image::signature {

// A policy that could not be loaded, for any reason but a failure to read
// its file.
struct InvalidPolicyFormatError {
  std::string msg;
};

// Why a requirement of the policy denies an image or refuses a signature.
struct PolicyRequirementError {
  std::string msg;
};

// A signature that is malformed or does not verify.
struct InvalidSignatureError {
  std::string msg;
};

inline base::Error NewInvalidPolicyFormatError(std::string msg) {
  return base::Error::WithDetail(InvalidPolicyFormatError{msg}, msg);
}
inline base::Error NewPolicyRequirementError(std::string msg) {
  return base::Error::WithDetail(PolicyRequirementError{msg}, msg);
}
inline base::Error NewInvalidSignatureError(std::string msg) {
  return base::Error::WithDetail(InvalidSignatureError{msg}, msg);
}

// `e` marked as being of kind T, with its message and cause kept.
template <typename T>
base::Error MarkAs(const base::Error& e) {
  return e.Annotate(T{e.Message()});
}

}  // namespace image::signature
