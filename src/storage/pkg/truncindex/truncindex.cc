#include "storage/pkg/truncindex/truncindex.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

namespace storage::pkg::truncindex {

struct TruncIndex::Node {
  std::string label;      // the edge from the parent; empty only at the root
  bool terminal = false;  // an identifier ends here
  size_t count = 0;       // identifiers ending here or below
  // Keyed by the first byte of the child's label, sorted; the byte sits
  // beside the pointer so that a step down touches one child only.
  std::vector<std::pair<char, std::unique_ptr<Node>>> children;

  using Children = decltype(children);
  Children::iterator Find(char first) {
    auto it = std::lower_bound(children.begin(), children.end(), first,
                               [](const auto& c, char f) { return c.first < f; });
    if (it != children.end() && it->first == first) return it;
    return children.end();
  }
  Node* Child(char first) const {
    auto it = std::lower_bound(children.begin(), children.end(), first,
                               [](const auto& c, char f) { return c.first < f; });
    return it != children.end() && it->first == first ? it->second.get() : nullptr;
  }
  void AddChild(std::unique_ptr<Node> c) {
    char first = c->label[0];
    auto it = std::lower_bound(children.begin(), children.end(), first,
                               [](const auto& n, char f) { return n.first < f; });
    children.emplace(it, first, std::move(c));
  }
};

namespace {

size_t CommonPrefix(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

}  // namespace

std::string ErrAmbiguousPrefix::Error() const {
  return fmt::format("Multiple IDs found with provided prefix: {}", prefix);
}

TruncIndex::TruncIndex() : root_(std::make_unique<Node>()) {}
TruncIndex::~TruncIndex() = default;

std::unique_ptr<TruncIndex> NewTruncIndex(const std::vector<std::string>& ids) {
  auto idx = std::make_unique<TruncIndex>();
  for (const std::string& id : ids) (void)idx->Add(id);
  return idx;
}

base::Result<> TruncIndex::Add(std::string_view id) {
  if (id.find(' ') != std::string_view::npos) return base::Error::From(ErrBlankInID);
  if (id.empty()) return base::Error::From(ErrPrefixEmpty);
  std::unique_lock lock(mu_);
  // Counts change only once the identifier is known to be new: a second
  // walk down then adds it to every node on its way (a catalogue load adds
  // thousands, so no list of the way is kept).
  Node* n = root_.get();
  std::string_view rest = id;
  while (!rest.empty()) {
    auto it = n->Find(rest[0]);
    if (it == n->children.end()) break;
    Node* c = it->second.get();
    size_t l = CommonPrefix(c->label, rest);
    if (l < c->label.size()) {
      // Split the edge where the new identifier leaves it.
      auto mid = std::make_unique<Node>();
      mid->label = c->label.substr(0, l);
      mid->count = c->count;
      c->label.erase(0, l);
      mid->children.emplace_back(c->label[0], std::move(it->second));
      it->second = std::move(mid);
      c = it->second.get();
    }
    n = c;
    rest.remove_prefix(l);
  }
  if (rest.empty()) {
    if (n->terminal) return base::Error::Format("id already exists: '{}'", id);
    n->terminal = true;
  } else {
    auto leaf = std::make_unique<Node>();
    leaf->label = std::string(rest);
    leaf->terminal = true;
    leaf->count = 1;
    n->AddChild(std::move(leaf));
  }
  // The nodes from the root down to `n` gain one; a new leaf below `n`
  // counts itself already.
  std::string_view way = id;
  for (Node* p = root_.get();;) {
    ++p->count;
    if (p == n) break;
    p = p->Child(way[0]);
    way.remove_prefix(p->label.size());
  }
  return base::Ok();
}

base::Result<> TruncIndex::Delete(std::string_view id) {
  std::unique_lock lock(mu_);
  auto not_found = [&] { return base::Error::Format("no such id: '{}'", id); };
  if (id.empty()) return not_found();
  std::vector<Node*> path = {root_.get()};
  std::string_view rest = id;
  while (!rest.empty()) {
    Node* c = path.back()->Child(rest[0]);
    if (c == nullptr || !rest.starts_with(c->label)) return not_found();
    rest.remove_prefix(c->label.size());
    path.push_back(c);
  }
  Node* target = path.back();
  if (!target->terminal) return not_found();
  target->terminal = false;
  for (Node* p : path) --p->count;
  // Drop emptied nodes and fold a node with one child into it, innermost
  // first, so the trie stays as small as its identifiers need.
  for (size_t i = path.size() - 1; i > 0; --i) {
    Node* n = path[i];
    Node* parent = path[i - 1];
    if (n->count == 0) {
      parent->children.erase(parent->Find(n->label[0]));
      continue;
    }
    if (!n->terminal && n->children.size() == 1) {
      std::unique_ptr<Node> only = std::move(n->children[0].second);
      n->label += only->label;
      n->terminal = only->terminal;
      n->children = std::move(only->children);
    }
    break;
  }
  return base::Ok();
}

base::Result<std::string> TruncIndex::Get(std::string_view prefix) const {
  if (prefix.empty()) return base::Error::From(ErrPrefixEmpty);
  std::shared_lock lock(mu_);
  const Node* n = root_.get();
  std::string id;
  std::string_view rest = prefix;
  while (!rest.empty()) {
    const Node* c = n->Child(rest[0]);
    if (c == nullptr) return base::Error::From(ErrIDNotKnown);
    size_t l = CommonPrefix(c->label, rest);
    if (l < rest.size() && l < c->label.size()) return base::Error::From(ErrIDNotKnown);
    id += c->label;
    rest.remove_prefix(l);
    n = c;
  }
  if (n->count == 0) return base::Error::From(ErrIDNotKnown);
  if (n->count > 1) {
    ErrAmbiguousPrefix detail{std::string(prefix)};
    std::string message = detail.Error();
    return base::Error::WithDetail(std::move(detail), std::move(message));
  }
  // One identifier below: follow the only branch to it.
  while (!n->terminal) {
    n = n->children.front().second.get();
    id += n->label;
  }
  return id;
}

void TruncIndex::Iterate(const std::function<void(const std::string&)>& handler) const {
  std::string id;
  auto visit = [&](auto&& self, const Node& n) -> void {
    size_t len = id.size();
    id += n.label;
    if (n.terminal) handler(id);
    for (const auto& [first, c] : n.children) self(self, *c);
    id.resize(len);
  };
  visit(visit, *root_);
}

}  // namespace storage::pkg::truncindex
