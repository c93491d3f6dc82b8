/*
 * Supplies the built-in configuration and moves it to and from TOML files. A Config is split into
 * four groups held by a tomlConfig, and one Visit function per group names its keys for both
 * TableDecoder and TableEncoder. Reading overlays a file on the current values: keys the file
 * lacks keep what they had, and a failure leaves the Config untouched. Writing encodes everything
 * first, then follows symbolic links to the real file and replaces that. Decoders and encoders
 * share one result per run, so the first error silences the steps after it.
 */
#include "libmolvar/config.h"

#include <limits.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <type_traits>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "base/fd.h"
#include "base/path.h"
#include "base/quote.h"
#include "storage/pkg/ioutils/fswriters.h"

namespace libmolvar {
namespace {

// Compared with the type statfs reports, because the directory can exist without the SELinux file
// system being mounted on it.
constexpr unsigned long kSelinuxMagic = 0xf97cff8c;

// SELinux counts as enabled when its file system is mounted and this
// process runs under a label other than the kernel's.
bool SELinuxEnabled() {
  bool mounted = false;
  for (const char* dir : {"/sys/fs/selinux", "/selinux"}) {
    struct statfs fs;
    if (::statfs(dir, &fs) == 0 && static_cast<unsigned long>(fs.f_type) == kSelinuxMagic) {
      mounted = true;
      break;
    }
  }
  if (!mounted) return false;
  // The trailing NUL or newline must go, or "kernel" followed by a NUL would not equal "kernel"
  // below. A failed read gives an empty label, which counts as different from "kernel".
  std::string label = base::ReadFile("/proc/self/attr/current").value_or("");
  while (!label.empty() && (label.back() == '\0' || label.back() == '\n')) label.pop_back();
  return label != "kernel";
}

// Each group's keys in file order. One list serves decoding and encoding, so
// that the two cannot drift apart. `C` is the group, const or not.
template <typename C, typename V>
void VisitRoot(C& c, V&& v) {
  // The strings are the keys of the file format and the call order is the order of the written
  // lines. The type of the field selects the conversion: string, bool, int64_t or OptionalList;
  // another type stops the build at the static_assert in the visitors.
  v("root", c.Root);
  v("runroot", c.RunRoot);
  v("storage_driver", c.Storage);
  v("storage_option", c.StorageOptions);
  v("log_dir", c.LogDir);
  v("file_locking", c.FileLocking);
}

template <typename C, typename V>
void VisitRuntime(C& c, V&& v) {
  v("runtime", c.Runtime);
  v("runtime_untrusted_workload", c.RuntimeUntrustedWorkload);
  v("default_workload_trust", c.DefaultWorkloadTrust);
  v("no_pivot", c.NoPivot);
  v("wardrel", c.Wardrel);
  v("wardrel_env", c.WardrelEnv);
  v("selinux", c.SELinux);
  v("seccomp_profile", c.SeccompProfile);
  v("apparmor_profile", c.ApparmorProfile);
  v("cgroup_manager", c.CgroupManager);
  v("hooks_dir_path", c.HooksDirPath);
  v("pids_limit", c.PidsLimit);
  v("log_size_max", c.LogSizeMax);
  v("container_exits_dir", c.ContainerExitsDir);
}

template <typename C, typename V>
void VisitImage(C& c, V&& v) {
  v("default_transport", c.DefaultTransport);
  v("pause_image", c.PauseImage);
  v("pause_command", c.PauseCommand);
  v("signature_policy", c.SignaturePolicyPath);
  v("insecure_registries", c.InsecureRegistries);
  v("image_volumes", c.ImageVolumes);
  v("registries", c.Registries);
}

template <typename C, typename V>
void VisitNetwork(C& c, V&& v) {
  v("network_dir", c.NetworkDir);
  v("plugin_dir", c.PluginDir);
}

// Names for error messages only; a node type not listed gives "none".
std::string_view TomlTypeName(toml::node_type t) {
  switch (t) {
    case toml::node_type::table: return "table";
    case toml::node_type::array: return "array";
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::date: return "date";
    case toml::node_type::time: return "time";
    case toml::node_type::date_time: return "datetime";
    default: return "none";
  }
}

// Decodes the keys of one table. The first failure is kept and later keys
// are skipped; the caller throws the partly decoded copy away.
class TableDecoder {
 public:
  // Keeps pointers only, so the parsed document and the result must outlive the decoder. A null
  // table is allowed and makes every key count as absent.
  TableDecoder(const toml::table* table, std::string dotted, base::Result<>* result)
      : table_(table), dotted_(std::move(dotted)), result_(result) {}

  template <typename T>
  void operator()(std::string_view key, T& field) {
    if (table_ == nullptr || !result_->ok()) return;
    const toml::node* n = table_->get(key);
    // An absent key leaves the field as it was, which is how defaults survive a file that sets
    // only a few keys.
    if (n == nullptr) return;
    if constexpr (std::is_same_v<T, std::string>) {
      if (const auto* s = n->as_string()) {
        field = s->get();
        return;
      }
      Mismatch(key, *n, "string");
    } else if constexpr (std::is_same_v<T, bool>) {
      if (const auto* b = n->as_boolean()) {
        field = b->get();
        return;
      }
      Mismatch(key, *n, "boolean");
    } else if constexpr (std::is_same_v<T, int64_t>) {
      if (const auto* i = n->as_integer()) {
        field = i->get();
        return;
      }
      Mismatch(key, *n, "integer");
    } else {
      static_assert(std::is_same_v<T, OptionalList>);
      const toml::array* a = n->as_array();
      if (a == nullptr) return Mismatch(key, *n, "array of strings");
      // Collected apart and moved in at the end, so a bad element leaves the old list whole. The
      // new list replaces the old one and is not appended to it; an empty array gives a list that
      // is set but empty.
      std::vector<std::string> list;
      list.reserve(a->size());
      for (const toml::node& e : *a) {
        const auto* s = e.as_string();
        if (s == nullptr) return Mismatch(key, e, "string");
        list.push_back(s->get());
      }
      field = std::move(list);
    }
  }

  // The sub-table `key`, or null when absent (or after a failure).
  const toml::table* SubTable(std::string_view key) {
    if (table_ == nullptr || !result_->ok()) return nullptr;
    const toml::node* n = table_->get(key);
    if (n == nullptr) return nullptr;
    if (const toml::table* t = n->as_table()) return t;
    Mismatch(key, *n, "table");
    return nullptr;
  }

 private:
  void Mismatch(std::string_view key, const toml::node& n, std::string_view want) {
    // The full dotted key goes into the message: pids_limit = "many" under [ostrel.runtime] is
    // reported as "ostrel.runtime.pids_limit", with type string where integer is wanted.
    std::string name = dotted_.empty() ? std::string(key) : dotted_ + "." + std::string(key);
    *result_ = base::Error::Format(
        "toml: line {} (key {}): incompatible types: TOML value has type {}; destination has "
        "type {}",
        n.source().begin.line, base::Quote(name), TomlTypeName(n.type()), want);
  }

  const toml::table* table_;
  std::string dotted_;
  base::Result<>* result_;
};

// Appends a TOML basic string. TOML files are UTF-8, so a text that is not
// fails the encoding rather than producing a file no reader accepts.
base::Result<> AppendTomlString(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      auto [r, n] = base::DecodeRune(s.substr(i));
      // Both conditions are needed: a genuine U+FFFD in the text takes three bytes and is valid,
      // while a replacement rune of length 1 marks a broken byte.
      if (r == 0xFFFD && n == 1) {
        return base::Error::Format("toml: invalid UTF-8 in string {}", base::Quote(s));
      }
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return base::Ok();
}

// Writes the keys of one table at one indentation.
class TableEncoder {
 public:
  // The output and the result belong to the caller and are shared by the encoders of all tables.
  TableEncoder(std::string* out, std::string indent, base::Result<>* result)
      : out_(out), indent_(std::move(indent)), result_(result) {}

  template <typename T>
  void operator()(std::string_view key, const T& field) {
    if (!result_->ok()) return;
    // The line is built apart from the output and added only when complete, so a value that fails
    // to encode leaves no half-written line.
    std::string line = indent_ + std::string(key) + " = ";
    base::Result<> r = base::Ok();
    if constexpr (std::is_same_v<T, std::string>) {
      r = AppendTomlString(line, field);
    } else if constexpr (std::is_same_v<T, bool>) {
      line += field ? "true" : "false";
    } else if constexpr (std::is_same_v<T, int64_t>) {
      line += fmt::format("{}", field);
    } else {
      static_assert(std::is_same_v<T, OptionalList>);
      // An unset list has no line at all, while an empty one is written as "[]". Decoding
      // therefore tells the two apart again.
      if (!field) return;  // never set
      line += '[';
      for (size_t i = 0; i < field->size() && r.ok(); ++i) {
        if (i > 0) line += ", ";
        r = AppendTomlString(line, (*field)[i]);
      }
      line += ']';
    }
    if (!r.ok()) {
      *result_ = r.error().Wrapf("toml: key {}", base::Quote(key));
      return;
    }
    *out_ += line;
    *out_ += '\n';
  }

 private:
  std::string* out_;
  std::string indent_;
  base::Result<>* result_;
};

// Follows symbolic links at the end of `path` (not those of its
// directories), also to a target that does not exist yet.
base::Result<std::string> FinalTarget(std::string path) {
  // The limit ends a cycle of links: after 40 links the call fails with ELOOP instead of running
  // on.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      // Nothing exists at this name, so it is either a new file or the missing target of a link;
      // both can be created here.
      if (errno == ENOENT) return path;
      return base::Error::FromErrno("lstat " + path);
    }
    if (!S_ISLNK(st.st_mode)) return path;
    std::string buf(PATH_MAX, '\0');
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return base::Error::FromErrno("readlink " + path);
    buf.resize(static_cast<size_t>(n));
    // A relative link counts from the directory of the link, not from the working directory:
    // /etc/a.conf pointing to "b/c.conf" becomes /etc/b/c.conf.
    path = buf.starts_with('/') ? buf : base::JoinPath(base::PathDir(path), buf);
  }
  return base::Error::Errno(ELOOP, "open " + path);
}

}  // namespace

// Fields not assigned here, such as Storage, NoPivot and Registries, keep the values Config gives
// them on construction.
Config DefaultConfig() {
  Config c;
  c.Root = "/var/lib/containers/storage";
  c.RunRoot = "/var/run/containers/storage";
  c.LogDir = "/var/log/ostrel/pods";
  c.FileLocking = true;

  c.Runtime = "/usr/bin/runc";
  c.DefaultWorkloadTrust = "trusted";
  c.Wardrel = "/usr/local/libexec/ostrel/wardrel";
  c.WardrelEnv = std::vector<std::string>{
      "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
  // The one default that depends on the running system, so two hosts can get different results.
  c.SELinux = SELinuxEnabled();
  c.SeccompProfile = "/etc/ostrel/seccomp.json";
  c.ApparmorProfile = "ostrel-default";
  c.CgroupManager = "cgroupfs";
  c.HooksDirPath = "/usr/share/containers/oci/hooks.d";
  c.PidsLimit = 1024;
  c.LogSizeMax = -1;
  c.ContainerExitsDir = "/var/run/molvar/exits";

  c.DefaultTransport = "docker://";
  c.PauseImage = "kubernetes/pause";
  c.PauseCommand = "/pause";
  c.ImageVolumes = "mkdir";

  c.NetworkDir = "/etc/cni/net.d/";
  c.PluginDir = "/opt/cni/bin/";
  return c;
}

// Config derives from all four groups, so each initialiser copies just its own base part out of
// the same object.
tomlConfig tomlConfig::FromConfig(const Config& c) {
  return tomlConfig{.Ostrel = {.Root = c, .Runtime = c, .Image = c, .Network = c}};
}

// The reverse of FromConfig: each cast selects one base part of the Config and overwrites it
// whole.
void tomlConfig::ToConfig(Config* c) const {
  static_cast<RootConfig&>(*c) = Ostrel.Root;
  static_cast<RuntimeConfig&>(*c) = Ostrel.Runtime;
  static_cast<ImageConfig&>(*c) = Ostrel.Image;
  static_cast<NetworkConfig&>(*c) = Ostrel.Network;
}

// Overlays the text on the values already held. After a failure some fields may have changed, so
// callers work on a copy, as UpdateFromFile does.
base::Result<> tomlConfig::Decode(std::string_view text, std::string_view path) {
  toml::table doc;
  // The parser reports syntax errors by throwing; they are turned into a result here so that no
  // parse_error reaches the caller.
  try {
    doc = toml::parse(text, path);
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    return base::Error::Format("toml: line {}, column {}: {}", at.line, at.column,
                               e.description());
  }
  base::Result<> result = base::Ok();
  // The decoders form a chain from the document through [ostrel] to its three sub-tables. A
  // missing table gives a null pointer and its visit does nothing, so an empty file is valid and
  // changes nothing. Keys that no Visit function names are ignored without an error.
  TableDecoder top(&doc, "", &result);
  TableDecoder ostrel(top.SubTable("ostrel"), "ostrel", &result);
  VisitRoot(Ostrel.Root, ostrel);
  TableDecoder runtime(ostrel.SubTable("runtime"), "ostrel.runtime", &result);
  VisitRuntime(Ostrel.Runtime, runtime);
  TableDecoder image(ostrel.SubTable("image"), "ostrel.image", &result);
  VisitImage(Ostrel.Image, image);
  TableDecoder network(ostrel.SubTable("network"), "ostrel.network", &result);
  VisitNetwork(Ostrel.Network, network);
  return result;
}

// Tables are written in a fixed order, with the plain [ostrel] keys first: in TOML, a key after a
// sub-table header would belong to that sub-table.
base::Result<std::string> tomlConfig::Encode() const {
  std::string out;
  base::Result<> result = base::Ok();
  out += "[ostrel]\n";
  VisitRoot(Ostrel.Root, TableEncoder(&out, "  ", &result));
  out += "\n  [ostrel.runtime]\n";
  VisitRuntime(Ostrel.Runtime, TableEncoder(&out, "    ", &result));
  out += "\n  [ostrel.image]\n";
  VisitImage(Ostrel.Image, TableEncoder(&out, "    ", &result));
  out += "\n  [ostrel.network]\n";
  VisitNetwork(Ostrel.Network, TableEncoder(&out, "    ", &result));
  // One check at the end is enough, since after a failure the encoders add nothing and the first
  // error stays in place.
  if (!result.ok()) return result.error();
  return out;
}

base::Result<> Config::UpdateFromFile(const std::string& path) {
  std::string text = TRY(base::ReadFile(path));
  // Decoding works on this copy, filled with the current values; TRY returns before ToConfig on an
  // error, so this object changes only after the whole file was accepted.
  tomlConfig file = tomlConfig::FromConfig(*this);
  TRY(file.Decode(text, path));
  file.ToConfig(this);
  return base::Ok();
}

base::Result<> Config::ToFile(const std::string& path) const {
  // Encoding comes before anything on disk is looked at, so a text that is not UTF-8 leaves the
  // existing file as it is.
  std::string text = TRY(tomlConfig::FromConfig(*this).Encode());
  // Replacing the link itself would cut the file loose from the place the
  // link points the daemon to.
  std::string target = TRY(FinalTarget(path));
  // Used when the file is new. For an existing file its own permission bits are passed on instead,
  // so one with mode 0600 is not opened up to other users by a rewrite.
  mode_t mode = 0644;
  struct stat st;
  if (::stat(target.c_str(), &st) == 0) {
    // The mask drops the file type bits of st_mode and keeps the permissions with the set-id and
    // sticky bits.
    mode = st.st_mode & 07777;
  } else if (errno != ENOENT) {
    return base::Error::FromErrno("stat " + target);
  }
  return storage::pkg::ioutils::AtomicWriteFile(target, text, mode);
}

}  // namespace libmolvar
