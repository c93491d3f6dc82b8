#pragma once

// Tar streams built in memory for extraction tests, and a corpus of hostile
// archives that try to reach outside the destination. Header-only; tests
// that use it link the tar codec.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/io.h"
#include "storage/pkg/tar/tar.h"

namespace testing_support {

namespace tar = ::storage::pkg::tar;

struct TarEntry {
  tar::Header header;
  std::string body;
};

inline TarEntry TarFile(std::string name, std::string body, int64_t mode = 0644) {
  TarEntry e;
  e.header.typeflag = tar::kTypeReg;
  e.header.name = std::move(name);
  e.header.mode = mode;
  e.header.size = static_cast<int64_t>(body.size());
  e.header.mod_time = {1500000000, 0};
  e.body = std::move(body);
  return e;
}

inline TarEntry TarDir(std::string name, int64_t mode = 0755) {
  TarEntry e;
  e.header.typeflag = tar::kTypeDir;
  e.header.name = std::move(name);
  e.header.mode = mode;
  e.header.mod_time = {1500000000, 0};
  return e;
}

inline TarEntry TarLink(char type, std::string name, std::string target) {
  TarEntry e;
  e.header.typeflag = type;
  e.header.name = std::move(name);
  e.header.linkname = std::move(target);
  e.header.mode = 0777;
  e.header.mod_time = {1500000000, 0};
  return e;
}

inline TarEntry TarSymlink(std::string name, std::string target) {
  return TarLink(tar::kTypeSymlink, std::move(name), std::move(target));
}

inline TarEntry TarHardlink(std::string name, std::string target) {
  return TarLink(tar::kTypeLink, std::move(name), std::move(target));
}

// The archive of `entries`, with end-of-archive blocks, in PAX form so that
// access times and attributes travel.
inline std::string BuildTar(const std::vector<TarEntry>& entries) {
  base::io::StringWriter out;
  tar::Writer w(out);
  for (const auto& e : entries) {
    tar::Header h = e.header;
    if (h.format == tar::Format::kUnspecified) h.format = tar::Format::kPAX;
    if (!w.WriteHeader(h).ok()) return {};
    if (!e.body.empty() && !w.Write(e.body).ok()) return {};
  }
  if (!w.Close().ok()) return {};
  return out.Take();
}

// What a hostile archive may do: it must fail, or it may either fail or
// extract inside the destination.
enum class Hostile { kRefused, kFailsOrInside };

struct HostileCase {
  std::string name;
  std::vector<TarEntry> entries;
  Hostile expect;
};

// Archives that try to reach `sentinel`, a directory beside the
// destination that holds the file "keep". Names are given both relative to
// the destination ("../sentinel") and as the sentinel's absolute path.
inline std::vector<HostileCase> HostileCorpus(const std::string& sentinel) {
  using H = Hostile;
  std::string long_component(300, 'n');
  std::string deep;
  for (int i = 0; i < 1100; ++i) deep += "d/";
  return {
      {"dotdot file", {TarFile("../sentinel/evil", "x")}, H::kRefused},
      {"dotdot inside name", {TarFile("a/../../sentinel/evil", "x")}, H::kRefused},
      {"bare dotdot", {TarDir("..")}, H::kRefused},
      {"absolute name", {TarFile(sentinel + "/evil", "x")}, H::kFailsOrInside},
      {"absolute name over keep", {TarFile(sentinel + "/keep", "overwritten")},
       H::kFailsOrInside},
      {"relative symlink out", {TarSymlink("l", "../sentinel")}, H::kRefused},
      {"nested relative symlink out", {TarDir("a"), TarSymlink("a/l", "../../sentinel")},
       H::kRefused},
      {"absolute symlink then write",
       {TarSymlink("l", sentinel), TarFile("l/evil", "x"), TarFile("l/keep", "overwritten")},
       H::kFailsOrInside},
      {"absolute symlink to the file",
       {TarSymlink("l", sentinel + "/keep"), TarFile("l", "replaces the link only")},
       H::kFailsOrInside},
      {"chained relative links climb",
       {TarDir("a"), TarSymlink("a/up", ".."), TarSymlink("a/up/up2", ".."),
        TarFile("a/up/up2/sentinel/evil", "x"), TarFile("a/up/up2/sentinel/keep", "x")},
       H::kFailsOrInside},
      {"link to root then dotdot",
       {TarSymlink("root", "/"), TarFile("root/../sentinel/keep", "x")}, H::kFailsOrInside},
      {"hard link out", {TarHardlink("h", "../sentinel/keep")}, H::kRefused},
      {"hard link through a symlink",
       {TarSymlink("l", sentinel), TarHardlink("h", "l/keep"), TarFile("h", "overwritten")},
       H::kFailsOrInside},
      {"hard link to an outside symlink then write",
       {TarSymlink("s", sentinel + "/keep"), TarHardlink("h", "s"), TarFile("s/x", "x")},
       H::kFailsOrInside},
      {"whiteout behind a symlink",
       {TarSymlink("l", sentinel), TarFile("l/.wh.keep", "")}, H::kFailsOrInside},
      {"whiteout of the sentinel", {TarFile(".wh...", ""), TarFile("a/.wh.....", "")},
       H::kFailsOrInside},
      {"opaque marker behind a symlink",
       {TarSymlink("l", sentinel), TarFile("l/.wh..wh..opq", "")}, H::kFailsOrInside},
      {"opaque marker behind a relative symlink",
       {TarDir("a"), TarSymlink("a/up", ".."), TarFile("a/up/.wh..wh..opq", "")},
       H::kFailsOrInside},
      {"directory over an absolute symlink", {TarSymlink("l", sentinel), TarDir("l", 0700)},
       H::kFailsOrInside},
      {"mode and times through a symlink",
       {TarSymlink("l", sentinel), TarDir("l/", 0700), TarFile("l/keep", "x", 0600)},
       H::kFailsOrInside},
      {"long component", {TarFile(long_component, "x")}, H::kFailsOrInside},
      {"very long path", {TarFile(deep + "f", "x")}, H::kFailsOrInside},
  };
}

// A listing of a tree that changes whenever anything in it changes: names,
// types, modes, owners, sizes, contents, link targets and modification
// times. Links are not followed.
inline void SnapshotTree(const std::string& path, const std::string& name,
                         std::map<std::string, std::string>& out) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    out[name] = "missing";
    return;
  }
  std::string line = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" +
                     std::to_string(st.st_gid) + " " + std::to_string(st.st_size) + " " +
                     std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
  if (S_ISREG(st.st_mode)) {
    auto body = base::ReadFile(path);
    line += " " + (body.ok() ? *body : std::string("<unreadable>"));
  } else if (S_ISLNK(st.st_mode)) {
    char buf[4096];
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    line += " -> " + std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
  }
  out[name] = line;
  if (!S_ISDIR(st.st_mode)) return;
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return;
  std::vector<std::string> children;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") children.push_back(n);
  }
  ::closedir(d);
  for (const auto& c : children) SnapshotTree(path + "/" + c, name + "/" + c, out);
}

inline std::map<std::string, std::string> SnapshotTree(const std::string& path) {
  std::map<std::string, std::string> out;
  SnapshotTree(path, ".", out);
  return out;
}

}  // namespace testing_support
