/*
 * Signs and verifies OpenPGP messages through GPGME, with keys from an existing home directory or
 * from a temporary one filled from a key blob. The factories at the end build a context, hand it
 * to a mechanism object and return that through the SigningMechanism interface. The object's calls
 * share that one context: an operation stores its result there, and the code reads it before
 * starting the next. Thin owning types around GPGME handles release them on early returns, and
 * Check turns GPGME codes into errors that TRY can pass on.
 */
#include <fmt/format.h>
#include <gpgme.h>

#include <memory>
#include <mutex>

#include "base/fd.h"
#include "base/quote.h"
#include "base/temp.h"
#include "image/signature/errors.h"
#include "image/signature/mechanism.h"
#include "image/signature/openpgp.h"

namespace image::signature {
namespace {

// The error of a GPGME call: GPGME's description of the code.
base::Error GpgmeError(gpgme_error_t err) {
  char buf[256];
  gpgme_strerror_r(err, buf, sizeof(buf));
  buf[sizeof(buf) - 1] = '\0';
  return base::Error::New(buf);
}

base::Result<> Check(gpgme_error_t err) {
  if (gpgme_err_code(err) != GPG_ERR_NO_ERROR) return GpgmeError(err);
  return base::Ok();
}

// GPGME must be initialized by gpgme_check_version before other calls; call_once makes threads
// that arrive together wait until the first has done it.
void InitGpgme() {
  static std::once_flag once;
  std::call_once(once, [] { gpgme_check_version(nullptr); });
}

struct ContextDeleter {
  void operator()(gpgme_ctx_t c) const { gpgme_release(c); }
};
using Context = std::unique_ptr<gpgme_context, ContextDeleter>;

struct DataDeleter {
  void operator()(gpgme_data_t d) const { gpgme_data_release(d); }
};
using Data = std::unique_ptr<gpgme_data, DataDeleter>;

struct KeyDeleter {
  void operator()(gpgme_key_t k) const { gpgme_key_unref(k); }
};
using Key = std::unique_ptr<_gpgme_key, KeyDeleter>;

// A data object reading a copy of `bytes`.
base::Result<Data> DataFrom(std::string_view bytes) {
  gpgme_data_t d = nullptr;
  // The last argument asks GPGME to copy, so the object stays usable after the memory behind the
  // view is gone.
  TRY(Check(gpgme_data_new_from_mem(&d, bytes.data(), bytes.size(), 1)));
  return Data(d);
}

// A data object collecting what GPGME writes into memory.
base::Result<Data> NewData() {
  gpgme_data_t d = nullptr;
  TRY(Check(gpgme_data_new(&d)));
  return Data(d);
}

// Everything written into `d`, which this consumes.
std::string Collect(Data d) {
  size_t len = 0;
  // GPGME destroys the data object in this call, so the handle is released first; otherwise the
  // Data destructor would free it again. The buffer now belongs to this function and must go to
  // gpgme_free.
  char* mem = gpgme_data_release_and_get_mem(d.release(), &len);
  std::string out(mem != nullptr ? mem : "", mem != nullptr ? len : 0);
  gpgme_free(mem);
  return out;
}

base::Result<Context> newGPGMEContext(const std::string& dir) {
  InitGpgme();
  gpgme_ctx_t raw = nullptr;
  TRY(Check(gpgme_new(&raw)));
  Context ctx(raw);
  TRY(Check(gpgme_set_protocol(ctx.get(), GPGME_PROTOCOL_OpenPGP)));
  // With no directory given the engine keeps its default home. The null file name selects the
  // default engine program.
  if (!dir.empty()) {
    TRY(Check(gpgme_ctx_set_engine_info(ctx.get(), GPGME_PROTOCOL_OpenPGP, nullptr, dir.c_str())));
  }
  gpgme_set_armor(ctx.get(), 0);
  gpgme_set_textmode(ctx.get(), 0);
  return ctx;
}

// The signature entry with its field names, for "Invalid GPG signature".
std::string Describe(const _gpgme_signature& s) {
  auto err = [](gpgme_error_t e) {
    return gpgme_err_code(e) == GPG_ERR_NO_ERROR ? std::string("nil")
                                                 : base::Quote(GpgmeError(e).Message());
  };
  return fmt::format(
      "gpgme.Signature{{Summary:0x{:x}, Fingerprint:{}, Status:{}, Timestamp:{}, "
      "ExpTimestamp:{}, WrongKeyUsage:{}, PKATrust:0x{:x}, ChainModel:{}, Validity:{}, "
      "ValidityReason:{}, PubkeyAlgo:{}, HashAlgo:{}}}",
      static_cast<unsigned>(s.summary), base::Quote(s.fpr != nullptr ? s.fpr : ""), err(s.status),
      s.timestamp, s.exp_timestamp, s.wrong_key_usage != 0, static_cast<unsigned>(s.pka_trust),
      s.chain_model != 0, static_cast<int>(s.validity), err(s.validity_reason),
      static_cast<int>(s.pubkey_algo), static_cast<int>(s.hash_algo));
}

// Runs GPGME operations on one context and may own the home they use. Signer lists and results
// live in the context, so one object must not serve two threads at once.
class gpgmeSigningMechanism final : public SigningMechanism {
 public:
  gpgmeSigningMechanism(Context ctx, base::TempDir ephemeral_dir)
      : ctx_(std::move(ctx)), ephemeral_dir_(std::move(ephemeral_dir)) {}
  // The temporary home goes on every path, also when Close() was not called.
  ~gpgmeSigningMechanism() override { (void)Close(); }

  base::Result<> Close() override {
    ephemeral_dir_ = base::TempDir();  // removes it, ignoring failures
    return base::Ok();
  }

  // Lists a fingerprint for each import status without an error, in GPGME's order. Data holding no
  // key gives an empty list, not a failure.
  base::Result<std::vector<std::string>> importKeysFromBytes(std::string_view blob) {
    Data in = TRY(DataFrom(blob));
    TRY(Check(gpgme_op_import(ctx_.get(), in.get())));
    std::vector<std::string> fingerprints;
    gpgme_import_result_t res = gpgme_op_import_result(ctx_.get());
    if (res == nullptr) return fingerprints;
    for (gpgme_import_status_t s = res->imports; s != nullptr; s = s->next) {
      if (gpgme_err_code(s->result) == GPG_ERR_NO_ERROR && s->fpr != nullptr) {
        fingerprints.emplace_back(s->fpr);
      }
    }
    return fingerprints;
  }

  base::Result<std::string> Sign(std::string_view input, std::string_view key_identity) override {
    std::string id(key_identity);
    gpgme_key_t raw = nullptr;
    // The final 1 asks for a secret key, so a key present just as a public key is reported as not
    // found.
    gpgme_error_t err = gpgme_get_key(ctx_.get(), id.c_str(), &raw, 1);
    // Takes ownership before the error is looked at, so the returns below drop the key reference.
    Key key(raw);
    if (gpgme_err_code(err) == GPG_ERR_EOF || (gpgme_err_code(err) == GPG_ERR_NO_ERROR && !key)) {
      return base::Error::Format("key {} not found", base::Quote(key_identity));
    }
    TRY(Check(err));
    Data in = TRY(DataFrom(input));
    Data out = TRY(NewData());
    // Signers stay in the context between calls. Clearing them here and again after use makes the
    // chosen key the sole signer and leaves nothing for the next call.
    gpgme_signers_clear(ctx_.get());
    if (auto r = Check(gpgme_signers_add(ctx_.get(), key.get())); !r) {
      gpgme_signers_clear(ctx_.get());
      return r.error();
    }
    // Normal mode embeds the payload in the output, which is why Verify can get it back without a
    // separate input.
    err = gpgme_op_sign(ctx_.get(), in.get(), out.get(), GPGME_SIG_MODE_NORMAL);
    gpgme_signers_clear(ctx_.get());
    TRY(Check(err));
    return Collect(std::move(out));
  }

  base::Result<> SupportsSigning() override { return base::Ok(); }

  base::Result<SignatureContents> UntrustedSignatureContents(std::string_view signature) override {
    // Parses the packets without GPGME and checks no signature. The key ID comes from the one-pass
    // packet, padded to 16 uppercase digits: 0x1A2B gives 0000000000001A2B.
    OpenPGPMessage msg = TRY(ReadOpenPGPMessage(signature));
    if (!msg.is_signed) return base::Error::New("The input is not a signature");
    return SignatureContents{std::move(msg.literal_data),
                             fmt::format("{:016X}", msg.signed_by_key_id)};
  }

  base::Result<SignatureContents> Verify(std::string_view signature) override {
    Data contents = TRY(NewData());
    Data sig = TRY(DataFrom(signature));
    // Success here means that the message could be processed; whether a signature is good is in
    // its own status. The null argument says the signed text is inside the message.
    TRY(Check(gpgme_op_verify(ctx_.get(), sig.get(), nullptr, contents.get())));
    gpgme_verify_result_t res = gpgme_op_verify_result(ctx_.get());
    int count = 0;
    gpgme_signature_t only = nullptr;
    for (gpgme_signature_t s = res != nullptr ? res->signatures : nullptr; s != nullptr;
         s = s->next) {
      ++count;
      only = s;
    }
    // Rejecting zero also guarantees that the entry read below is not null, and rejecting two or
    // more leaves no doubt which signer the result names.
    if (count != 1) {
      return NewInvalidSignatureError(fmt::format("Unexpected GPG signature count {}", count));
    }
    // Key trust is the caller's rule; the validity of an untrusted key is
    // "unknown", which passes.
    if (gpgme_err_code(only->status) != GPG_ERR_NO_ERROR ||
        only->validity == GPGME_VALIDITY_NEVER ||
        gpgme_err_code(only->validity_reason) != GPG_ERR_NO_ERROR || only->wrong_key_usage) {
      return NewInvalidSignatureError("Invalid GPG signature: " + Describe(*only));
    }
    return SignatureContents{Collect(std::move(contents)), only->fpr != nullptr ? only->fpr : ""};
  }

  // Lists the usable signing subkeys of a primary key, leaving out the primary itself. Unknown
  // keys and unusable primaries give an empty list; other GPGME failures are returned as errors.
  base::Result<std::vector<std::string>> SigningSubkeys(std::string_view fingerprint) {
    std::string fpr(fingerprint);
    gpgme_key_t raw = nullptr;
    gpgme_error_t err = gpgme_get_key(ctx_.get(), fpr.c_str(), &raw, 0);
    Key key(raw);
    std::vector<std::string> out;
    if (gpgme_err_code(err) == GPG_ERR_EOF) return out;
    TRY(Check(err));
    if (!key || key->subkeys == nullptr) return out;
    // An exact primary match only: a lookup by a subkey's fingerprint finds
    // the same key, and must not make its siblings acceptable.
    if (key->subkeys->fpr == nullptr || fpr != key->subkeys->fpr) return out;
    if (key->revoked || key->expired || key->disabled || key->invalid) return out;
    // The first list entry is the primary key, so the walk starts at the second.
    for (gpgme_subkey_t s = key->subkeys->next; s != nullptr; s = s->next) {
      if (s->can_sign && !s->revoked && !s->expired && !s->disabled && !s->invalid && s->fpr) {
        out.emplace_back(s->fpr);
      }
    }
    return out;
  }

 private:
  Context ctx_;
  base::TempDir ephemeral_dir_;  // empty for a home the mechanism does not own
};

}  // namespace

base::Result<std::unique_ptr<SigningMechanism>> newGPGSigningMechanismInDirectory(
    const std::string& dir) {
  Context ctx = TRY(newGPGMEContext(dir));
  return std::make_unique<gpgmeSigningMechanism>(std::move(ctx), base::TempDir());
}

base::Result<std::unique_ptr<SigningMechanism>> NewGPGSigningMechanism() {
  return newGPGSigningMechanismInDirectory("");
}

base::Result<EphemeralMechanism> NewEphemeralGPGSigningMechanism(std::string_view key_blob) {
  // mkdtemp makes the directory with mode 0700. Until the mechanism holds
  // it, the TempDir removes it on every failure.
  base::TempDir dir = TRY(base::TempDir::Make({}, "containers-ephemeral-gpg-"));
  // Importing starts a gpg-agent for the home, which would outlive it by
  // however long the agent takes to notice that its socket is gone. Public
  // keys and verification need no agent, so none is started.
  TRY(base::WriteFile(dir.Join("gpg.conf"), "no-autostart\n", 0600));
  Context ctx = TRY(newGPGMEContext(dir.path()));
  auto mech = std::make_unique<gpgmeSigningMechanism>(std::move(ctx), std::move(dir));
  // On failure mech is destroyed, and its destructor removes the directory with whatever was
  // imported.
  std::vector<std::string> fingerprints = TRY(mech->importKeysFromBytes(key_blob));
  return EphemeralMechanism{std::move(mech), std::move(fingerprints)};
}

base::Result<std::vector<std::string>> SigningSubkeyFingerprints(SigningMechanism& mechanism,
                                                                 std::string_view fingerprint) {
  // A mechanism of another type gives an empty list rather than an error.
  auto* gpgme = dynamic_cast<gpgmeSigningMechanism*>(&mechanism);
  if (gpgme == nullptr) return std::vector<std::string>{};
  return gpgme->SigningSubkeys(fingerprint);
}

}  // namespace image::signature
