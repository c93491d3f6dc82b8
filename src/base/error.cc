/*
 * Builds errors as chains of shared nodes, newest context first, and answers queries by walking
 * from the outermost node inwards. Wrap puts a new node in front and shares the old chain, so
 * existing copies of an error never change.
 */
#include "base/error.h"

#include <cstring>

namespace base {

Error Error::New(std::string message) {
  auto n = std::make_shared<Node>();
  n->text = std::move(message);
  return Error(std::move(n));
}

Error Error::From(const Sentinel& sentinel) {
  auto n = std::make_shared<Node>();
  n->text = sentinel.text;
  // Is and Has compare this address, so the sentinel must outlive the error.
  n->sentinel = &sentinel;
  return Error(std::move(n));
}

Error Error::Errno(int err, std::string context) {
  auto n = std::make_shared<Node>();
  const char* what = ::strerrordesc_np(err);
  // An unknown number has no description and reads as "errno 9999", say.
  std::string desc = what ? what : fmt::format("errno {}", err);
  // Lower-case the first letter, as system error texts read in messages.
  if (!desc.empty() && desc[0] >= 'A' && desc[0] <= 'Z' &&
      !(desc.size() > 1 && desc[1] >= 'A' && desc[1] <= 'Z')) {
    // "No such file or directory" gets a small "n", but a text that opens with two capitals, as an
    // abbreviation does, is kept.
    desc[0] = static_cast<char>(desc[0] - 'A' + 'a');
  }
  n->text = context.empty() ? desc : context + ": " + desc;
  n->err = err;
  return Error(std::move(n));
}

Error Error::Wrap(std::string context) const {
  auto n = std::make_shared<Node>();
  n->text = std::move(context);
  n->cause = node_;
  return Error(std::move(n));
}

std::string Error::Message() const {
  std::string out;
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    // Annotate adds nodes with empty text, which must leave no stray separator: "open", "" and
    // "denied" give "open: denied".
    if (!out.empty() && !n->text.empty()) out += ": ";
    out += n->text;
  }
  return out;
}

Error Error::Cause() const {
  std::shared_ptr<Node> n = node_;
  while (n->cause) n = n->cause;
  // Shares the innermost node instead of copying it, so IsIdentical holds between the result and
  // the original leaf error.
  return Error(n);
}

bool Error::Is(const Sentinel& sentinel) const {
  const Node* n = node_.get();
  while (n->cause) n = n->cause.get();
  return n->sentinel == &sentinel;
}

bool Error::Has(const Sentinel& sentinel) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n->sentinel == &sentinel) return true;
  }
  return false;
}

int Error::Errno() const {
  const Node* n = node_.get();
  while (n->cause) n = n->cause.get();
  return n->err;
}

}  // namespace base
