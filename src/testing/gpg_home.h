#pragma once

// A temporary GnuPG home for tests that sign and verify with the real gpg:
// keys without a passphrase, generated on the spot. The destructor stops
// every GnuPG daemon the home started ("gpgconf --homedir H --kill all") and
// removes the home.
//
//   GpgHome home = ASSERT_OK_AND_GET(GpgHome::Make());
//   GpgKey key = ASSERT_OK_AND_GET(home.GenerateKey({.uid = "Tester <t@example.com>"}));
//   std::string pub = ASSERT_OK_AND_GET(home.ExportPublicKey(key.fingerprint));
//   std::string sig = ASSERT_OK_AND_GET(home.Gpg({"-u", key.fingerprint, "--sign"}, "data"));

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/temp.h"

namespace testing_support {

struct GpgKeySpec {
  std::string uid = "Test Key <test@example.com>";
  // The primary key's algorithm, as gpg --quick-gen-key takes it.
  std::string algo = "ed25519";
  // When set, the primary key only certifies and a subkey of this algorithm
  // does the signing.
  std::string signing_subkey_algo;
  // gpg's expiry ("never", "1d", "seconds=N", ...).
  std::string expire = "never";
  // Generates the key at this time ("20200101T000000"): a key that expired
  // long ago, for instance.
  std::string faked_system_time;
};

struct GpgKey {
  std::string fingerprint;          // the primary key's
  std::string signing_fingerprint;  // the key that signs: the subkey's, or the primary's
  std::string signing_key_id;       // its 64-bit key ID, 16 upper-case hex digits
};

class GpgHome {
 public:
  // A new home (mode 0700) in the temporary directory.
  static base::Result<GpgHome> Make();
  GpgHome() = default;
  GpgHome(GpgHome&& o) noexcept = default;
  GpgHome& operator=(GpgHome&& o) noexcept;
  ~GpgHome();

  const std::string& path() const { return dir_.path(); }

  // Runs "gpg --homedir H --batch --no-tty --pinentry-mode loopback
  // --passphrase '' ARGS" with `input` on standard input; gives standard
  // output. A failure's message ends with gpg's standard error.
  base::Result<std::string> Gpg(const std::vector<std::string>& args, std::string_view input = {});

  base::Result<GpgKey> GenerateKey(const GpgKeySpec& spec);
  // The public key (with its subkeys) in binary form.
  base::Result<std::string> ExportPublicKey(std::string_view fingerprint);
  // Revokes the key with the revocation certificate that gpg made with it.
  base::Result<> RevokeKey(std::string_view fingerprint);

 private:
  explicit GpgHome(base::TempDir dir) : dir_(std::move(dir)) {}
  void StopDaemons();
  base::TempDir dir_;
};

// The absolute path of a program found on PATH, or an error.
base::Result<std::string> FindProgram(std::string_view name);

// The process IDs of running processes whose command line mentions `text`
// (to check that no daemon outlived its home).
std::vector<int> ProcessesMentioning(std::string_view text);

}  // namespace testing_support
