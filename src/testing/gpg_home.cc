/*
 * Runs the real gpg program on a temporary home directory to make, export and revoke test keys.
 * Key operations go through Gpg(), which finds the program on PATH, points it at this home and
 * turns a failed run into an error with gpg's own message. GenerateKey reads the new fingerprints
 * back from gpg's colon-separated listing. Daemons that gpg started for the home are stopped
 * before the object gives up its directory.
 */
#include "testing/gpg_home.h"

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/process.h"

namespace testing_support {
namespace {

// Empty fields are kept, so column numbers stay right: "a::b" gives "a", "" and "b". Even empty
// input gives one field, which is why callers may read f[0] unchecked.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t end = s.find(sep, start);
    out.emplace_back(s.substr(start, end == std::string_view::npos ? s.npos : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

base::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return base::Error::FromErrno("open " + path);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace

base::Result<std::string> FindProgram(std::string_view name) {
  const char* env = ::getenv("PATH");
  for (const std::string& dir : Split(env != nullptr ? env : "/usr/bin:/bin", ':')) {
    // An empty PATH entry stands for the current directory.
    std::string p = (dir.empty() ? "." : dir) + "/" + std::string(name);
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return base::Error::Format("{} not found on PATH", name);
}

std::vector<int> ProcessesMentioning(std::string_view text) {
  std::vector<int> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = ::strtol(e->d_name, &end, 10);
    // Only names that are numbers throughout are processes; this skips entries such as "self" and
    // "meminfo".
    if (end == e->d_name || *end != '\0') continue;
    base::Result<std::string> cmdline = ReadFile("/proc/" + std::string(e->d_name) + "/cmdline");
    // The arguments in cmdline are separated by NUL bytes, so `text` has to lie within one
    // argument to match. A process that ended since the directory was read fails to open and is
    // skipped.
    if (cmdline.ok() && cmdline->find(text) != std::string::npos)
      out.push_back(static_cast<int>(pid));
  }
  ::closedir(d);
  return out;
}

base::Result<GpgHome> GpgHome::Make() {
  base::TempDir dir = TRY(base::TempDir::Make({}, "gpg-home-"));  // mkdtemp: mode 0700
  return GpgHome(std::move(dir));
}

GpgHome& GpgHome::operator=(GpgHome&& o) noexcept {
  if (this != &o) {
    // The daemons of the old home must be stopped while dir_ still names it, since gpgconf finds
    // them by that path.
    StopDaemons();
    dir_ = std::move(o.dir_);
  }
  return *this;
}

GpgHome::~GpgHome() { StopDaemons(); }

void GpgHome::StopDaemons() {
  if (dir_.path().empty()) return;
  base::Result<std::string> gpgconf = FindProgram("gpgconf");
  // Stopping is best effort: the destructor has no way to report a failure, so a missing gpgconf
  // or a failed run is ignored.
  if (gpgconf.ok()) {
    (void)base::Run(
        {.path = *gpgconf, .args = {"gpgconf", "--homedir", dir_.path(), "--kill", "all"}});
  }
}

base::Result<std::string> GpgHome::Gpg(const std::vector<std::string>& args,
                                       std::string_view input) {
  std::string gpg = TRY(FindProgram("gpg"));
  // Batch mode, no terminal and loopback pinentry keep gpg from waiting for a person. The caller's
  // arguments go last because they may contain a command and its operands.
  std::vector<std::string> argv = {"gpg",      "--homedir",    dir_.path(),
                                   "--batch",  "--no-tty",     "--pinentry-mode",
                                   "loopback", "--passphrase", ""};
  argv.insert(argv.end(), args.begin(), args.end());
  base::Result<base::RunOutput> out = base::Run({.path = gpg, .args = argv}, input);
  if (!out.ok()) {
    // An error of another kind, such as a program that could not be started, has no stderr text,
    // and the message then ends after the colon.
    const base::ExitError* exit = out.error().As<base::ExitError>();
    return out.error().Wrapf("gpg {}: {}", args.empty() ? "" : args.front(),
                             exit != nullptr ? exit->stderr_text : "");
  }
  return std::move(out->out);
}

base::Result<GpgKey> GpgHome::GenerateKey(const GpgKeySpec& spec) {
  std::vector<std::string> faked;
  // The "!" makes gpg freeze its clock at the given time instead of letting it run on from there.
  if (!spec.faked_system_time.empty())
    faked = {"--faked-system-time", spec.faked_system_time + "!"};
  auto with_time = [&](std::vector<std::string> args) {
    args.insert(args.begin(), faked.begin(), faked.end());
    return args;
  };
  // With a signing subkey the primary key may only certify, so signatures have to come from the
  // subkey.
  bool subkey = !spec.signing_subkey_algo.empty();
  TRY(Gpg(
      with_time({"--quick-gen-key", spec.uid, spec.algo, subkey ? "cert" : "sign", spec.expire})));
  // The newest key with this user ID is the one just made.
  std::string listing = TRY(Gpg({"--with-colons", "--list-keys", "=" + spec.uid}));
  GpgKey key;
  for (const std::string& line : Split(listing, '\n')) {
    std::vector<std::string> f = Split(line, ':');
    // Field 10 of an "fpr" line holds the fingerprint. The first such line belongs to the primary
    // key, and later ones, for subkeys, must not overwrite it.
    if (f[0] == "fpr" && f.size() > 9 && key.fingerprint.empty()) key.fingerprint = f[9];
  }
  if (key.fingerprint.empty()) return base::Error::New("gpg listed no fingerprint for the new key");
  key.signing_fingerprint = key.fingerprint;
  if (subkey) {
    TRY(Gpg(with_time(
        {"--quick-add-key", key.fingerprint, spec.signing_subkey_algo, "sign", spec.expire})));
    listing = TRY(Gpg({"--with-colons", "--list-keys", key.fingerprint}));
    bool in_sub = false;
    for (const std::string& line : Split(listing, '\n')) {
      std::vector<std::string> f = Split(line, ':');
      // Field 12 of a "sub" line lists what the subkey can do, with "s" for signing, and its "fpr"
      // line follows it. The primary key's "fpr" line comes before any "sub" line, so in_sub is
      // still false there.
      if (f[0] == "sub") in_sub = f.size() > 11 && f[11].find('s') != std::string::npos;
      if (f[0] == "fpr" && in_sub && f.size() > 9) key.signing_fingerprint = f[9];
    }
    if (key.signing_fingerprint == key.fingerprint)
      return base::Error::New("gpg listed no signing subkey");
  }
  // The long key ID is the last 16 hex digits of a version 4 fingerprint, so of 40 digits the
  // first 24 are dropped.
  key.signing_key_id = key.signing_fingerprint.substr(key.signing_fingerprint.size() - 16);
  return key;
}

base::Result<std::string> GpgHome::ExportPublicKey(std::string_view fingerprint) {
  return Gpg({"--export", std::string(fingerprint)});
}

base::Result<> GpgHome::RevokeKey(std::string_view fingerprint) {
  // gpg writes this certificate when it makes the key and names the file after the primary key, so
  // a subkey's fingerprint does not work here.
  std::string cert =
      TRY(ReadFile(path() + "/openpgp-revocs.d/" + std::string(fingerprint) + ".rev"));
  // gpg keeps the certificate from being imported by accident with a ":"
  // in front of its armor line.
  size_t armor = cert.find(":-----BEGIN PGP PUBLIC KEY BLOCK-----");
  if (armor == std::string::npos) return base::Error::New("unexpected revocation certificate");
  cert.erase(armor, 1);
  TRY(Gpg({"--import"}, cert));
  return base::Ok();
}

}  // namespace testing_support
