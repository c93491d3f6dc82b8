// Tar creation: a producer task walks the tree and writes entries into an
// in-memory pipe whose read side the caller gets.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <thread>

#include "base/io.h"
#include "base/log.h"
#include "storage/pkg/archive/archive.h"
#include "storage/pkg/fileutils/fileutils.h"

namespace storage::pkg::archive {

using base::Error;
using base::Ok;
using base::Result;

namespace {

std::vector<std::string_view> Elements(std::string_view p) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (j > i) out.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// `target` relative to `base`, both cleaned first; fails when one is
// absolute and the other is not.
Result<std::string> RelPath(std::string_view base, std::string_view target) {
  std::string b = fileutils::CleanPath(base), t = fileutils::CleanPath(target);
  if ((b.front() == '/') != (t.front() == '/')) {
    return Error::Format("Rel: can't make {} relative to {}", target, base);
  }
  if (b == t) return std::string(".");
  auto be = b == "." ? std::vector<std::string_view>{} : Elements(b);
  auto te = t == "." ? std::vector<std::string_view>{} : Elements(t);
  size_t common = 0;
  while (common < be.size() && common < te.size() && be[common] == te[common]) ++common;
  for (size_t i = common; i < be.size(); ++i) {
    if (be[i] == "..") return Error::Format("Rel: can't make {} relative to {}", target, base);
  }
  std::string out;
  for (size_t i = common; i < be.size(); ++i) out += out.empty() ? ".." : "/..";
  for (size_t i = common; i < te.size(); ++i) {
    if (!out.empty()) out += '/';
    out += te[i];
  }
  return out;
}

enum class Visit { kContinue, kSkipDir, kStop };

// One path met by the walk: where it is (`dirfd` and `base` for the *at
// calls), its status, or the error of examining or listing it.
struct WalkItem {
  const std::string& path;
  int dirfd;
  const std::string& base;
  const struct stat* st;
  const Error* err;
  bool root = false;  // the walk's root, spelled as given
};

// Walks a tree without following links, a directory before its entries and
// entries in byte order. Directories are read through descriptors, so that
// each entry costs no path lookup from the root.
template <typename F>
Visit WalkAt(int parent_fd, const std::string& base, const std::string& path, const struct stat& st,
             F& visit) {
  if (!S_ISDIR(st.st_mode)) return visit(WalkItem{path, parent_fd, base, &st, nullptr});
  auto fail = [&](Error e) {
    Visit v = visit(WalkItem{path, parent_fd, base, &st, &e});
    return v == Visit::kSkipDir ? Visit::kContinue : v;
  };
  int fd = ::openat(parent_fd, base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail(Error::FromErrno("open " + path));
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return fail(Error::FromErrno("open " + path));
  }
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  if (errno != 0) {
    Error e = Error::FromErrno("readdirent " + path);
    ::closedir(d);
    return fail(e);
  }
  std::sort(names.begin(), names.end());

  Visit v = visit(WalkItem{path, parent_fd, base, &st, nullptr});
  if (v != Visit::kContinue) {
    ::closedir(d);
    return v == Visit::kSkipDir ? Visit::kContinue : v;
  }
  std::string prefix = path == "/" ? path : path + "/";
  Visit result = Visit::kContinue;
  for (const auto& name : names) {
    std::string child = prefix + name;
    struct stat cst;
    if (::fstatat(fd, name.c_str(), &cst, AT_SYMLINK_NOFOLLOW) != 0) {
      Error e = Error::FromErrno("lstat " + child);
      if (visit(WalkItem{child, fd, name, nullptr, &e}) == Visit::kStop) {
        result = Visit::kStop;
        break;
      }
      continue;
    }
    if (WalkAt(fd, name, child, cst, visit) == Visit::kStop) {
      result = Visit::kStop;
      break;
    }
  }
  ::closedir(d);
  return result;
}

// Walks from `root` as given; entries below it are named by the cleaned
// root joined with their names.
template <typename F>
void WalkRoot(const std::string& root, F& visit) {
  struct stat st;
  if (::lstat(root.c_str(), &st) != 0) {
    Error e = Error::FromErrno("lstat " + root);
    visit(WalkItem{root, AT_FDCWD, root, nullptr, &e, true});
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    visit(WalkItem{root, AT_FDCWD, root, &st, nullptr, true});
    return;
  }
  // The root keeps its own spelling for the visit; its entries get the
  // cleaned form.
  std::string clean = fileutils::CleanPath(root);
  auto rename = [&](const WalkItem& item) {
    if (&item.path != &clean) return visit(item);
    return visit(WalkItem{root, item.dirfd, item.base, item.st, item.err, true});
  };
  WalkAt(AT_FDCWD, root, clean, st, rename);
}

// The stream TarWithOptions returns: the pipe's read side and the producer
// task, which is joined when the stream closes.
class TarStream final : public base::io::ReadCloser {
 public:
  explicit TarStream(std::unique_ptr<base::io::PipeReader> r) : r_(std::move(r)) {}
  ~TarStream() override { (void)TarStream::Close(); }

  template <typename F>
  void Start(F&& f) {
    producer_ = std::thread(std::forward<F>(f));
  }

  Result<size_t> Read(std::span<char> buf) override { return r_->Read(buf); }

  Result<> Close() override {
    if (closed_) return Ok();
    closed_ = true;
    // The producer's next write fails, which ends its walk.
    auto r = r_->Close();
    if (producer_.joinable()) producer_.join();
    return r;
  }

 private:
  std::unique_ptr<base::io::PipeReader> r_;
  std::thread producer_;
  bool closed_ = false;
};

// Everything the producer task owns.
struct Producer {
  std::string src;
  TarOptions options;
  fileutils::PatternMatcher matcher;
  std::unique_ptr<base::io::PipeWriter> pipe;
  std::unique_ptr<base::io::WriteCloser> compressed;

  void operator()() {
    {
      TarAppender ta(idtools::IDMappings(options.UIDMaps, options.GIDMaps), *compressed,
                     options.ChownOpts);
      ta.SetWhiteoutConverter(GetWhiteoutConverter(options.WhiteoutFormat));
      WriteTree(ta);
      if (auto r = ta.Close(); !r)
        base::log::Errorf("Can't close tar writer: {}", r.error().Message());
    }
    if (auto r = compressed->Close(); !r) {
      base::log::Errorf("Can't close compress writer: {}", r.error().Message());
    }
    if (auto r = pipe->Close(); !r)
      base::log::Errorf("Can't close pipe writer: {}", r.error().Message());
  }

  void WriteTree(TarAppender& ta) {
    struct stat st;
    if (::lstat(src.c_str(), &st) != 0) return;
    std::vector<std::string> includes = options.IncludeFiles;
    if (!S_ISDIR(st.st_mode)) {
      if (!includes.empty()) base::log::Warnf("Tar: Can't archive a file with includes");
      auto [dir, base] = SplitPathDirEntry(src);
      src = dir;
      includes = {base};
    }
    if (includes.empty()) includes = {"."};

    std::set<std::string> seen;
    const std::string clean_src = fileutils::CleanPath(src);
    for (const auto& include : includes) {
      std::string rebase;
      if (options.RebaseNames) {
        auto it = options.RebaseNames->find(include);
        if (it != options.RebaseNames->end()) rebase = it->second;
      }
      auto visit = [&](const WalkItem& item) -> Visit {
        if (item.err != nullptr) {
          base::log::Errorf("Tar: Can't stat file {} to tar: {}", src, item.err->Message());
          return Visit::kContinue;
        }
        const std::string& path = item.path;
        const struct stat* fst = item.st;
        // Paths below the cleaned source are relative by their tail.
        auto rel_r = !item.root && path.size() > clean_src.size() + 1 &&
                             path.starts_with(clean_src) && path[clean_src.size()] == '/' &&
                             clean_src != "/"
                         ? Result<std::string>(path.substr(clean_src.size() + 1))
                         : RelPath(src, path);
        bool is_dir = S_ISDIR(fst->st_mode);
        if (!rel_r || (!options.IncludeSourceDir && *rel_r == "." && is_dir))
          return Visit::kContinue;
        std::string rel = *rel_r;
        if (options.IncludeSourceDir && include == "." && rel != ".") rel = "./" + rel;

        bool skip = false;
        if (include != rel && !matcher.Patterns().empty()) {
          auto m = matcher.Matches(rel);
          if (!m) {
            base::log::Errorf("Error matching {}: {}", rel, m.error().Message());
            return Visit::kStop;
          }
          skip = *m;
        }
        if (skip) {
          if (!is_dir) return Visit::kContinue;
          if (!matcher.Exclusions()) return Visit::kSkipDir;
          // Walk on below an excluded directory that an exclusion pattern
          // reaches into, without writing the directory itself.
          std::string dir_slash = rel + "/";
          for (const auto& p : matcher.Patterns()) {
            if (p.Exclusion() && (p.String() + "/").starts_with(dir_slash)) return Visit::kContinue;
          }
          return Visit::kSkipDir;
        }
        if (!seen.insert(rel).second) return Visit::kContinue;

        if (!rebase.empty()) {
          std::string replacement = rebase == "/" ? "" : rebase;
          if (size_t at = rel.find(include); at != std::string::npos)
            rel.replace(at, include.size(), replacement);
        }
        if (auto r = ta.AddTarFileAt(item.dirfd, item.base, path, rel, *fst); !r) {
          base::log::Errorf("Can't add file {} to tar: {}", path, r.error().Message());
          if (r.error().Is(base::io::ErrClosedPipe)) return Visit::kStop;
        }
        return Visit::kContinue;
      };
      WalkRoot(src + "/" + include, visit);
    }
  }
};

}  // namespace

Result<std::unique_ptr<base::io::ReadCloser>> Tar(const std::string& path,
                                                  Compression compression) {
  return TarWithOptions(path, TarOptions{.Compression = compression});
}

Result<std::unique_ptr<base::io::ReadCloser>> TarWithOptions(const std::string& src,
                                                             TarOptions options) {
  fileutils::PatternMatcher matcher = TRY(fileutils::NewPatternMatcher(options.ExcludePatterns));
  auto [reader, writer] = base::io::NewPipe();
  auto compressed = TRY(CompressStream(*writer, options.Compression));
  auto stream = std::make_unique<TarStream>(std::move(reader));
  stream->Start(Producer{src, std::move(options), std::move(matcher), std::move(writer),
                         std::move(compressed)});
  return std::unique_ptr<base::io::ReadCloser>(std::move(stream));
}

}  // namespace storage::pkg::archive
