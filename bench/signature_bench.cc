// Signature checks as a pull makes them. Verifying one signature through a
// temporary GnuPG home (import the policy's keys, verify, remove the home)
// is dominated by starting gpg; it is compared with the gpg program doing
// the same work (a fresh home, "gpg --import", "gpg --verify"). Policy
// evaluation per image with a loaded policy is timed both for a scope
// without signatures, where only the lookup runs, and for "signedBy".

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/fd.h"
#include "base/process.h"
#include "base/temp.h"
#include "image/docker/reference/reference.h"
#include "image/signature/mechanism.h"
#include "image/signature/policy_config.h"
#include "image/signature/policy_eval.h"
#include "image/signature/signature.h"
#include "image/transports/transports.h"
#include "testing/fake_image.h"
#include "testing/fake_transport.h"
#include "testing/gpg_home.h"

namespace {

namespace signature = image::signature;

// The same bytes are signed in Setup and served by every image from Image, and kRef is likewise
// both the signed reference and the images' Docker reference. Changing one side only would leave
// the signature describing another image, and the signedBy benchmark would be refused.
constexpr std::string_view kManifest = R"({"schemaVersion":2,"mediaType":"x"})";
constexpr std::string_view kRef = "example.com/ns/repo:tag";

struct Fixture {
  testing_support::GpgHome home;
  std::string public_key;
  std::string sig;
  std::string gpg;
};

Fixture* g_fixture = nullptr;  // deleted at the end of main, which stops its gpg-agent

// Builds the fixture on the first call and hands out the same one afterwards. Benchmarks call it
// before Timed, so generating the key and signing are left out of the measured time. There is no
// locking, so calls must come from one thread.
Fixture* Setup() {
  if (g_fixture != nullptr) return g_fixture;
  g_fixture = [] {
    auto* f = new Fixture;
    // Unwraps a result or ends the process with status 1. The parameter is taken by value and the
    // return type is deduced as a value, so the content is moved out and no reference to the local
    // r escapes.
    auto check = [](auto r) {
      if (!r.ok()) {
        std::fprintf(stderr, "set-up failed: %s\n", r.error().Message().c_str());
        std::exit(1);
      }
      return std::move(*r);
    };
    f->home = check(testing_support::GpgHome::Make());
    testing_support::GpgKey key = check(f->home.GenerateKey({.uid = "Bench <bench@example.com>"}));
    f->public_key = check(f->home.ExportPublicKey(key.fingerprint));
    auto signer = check(signature::newGPGSigningMechanismInDirectory(f->home.path()));
    f->sig = check(signature::SignDockerManifest(kManifest, kRef, *signer, key.fingerprint));
    f->gpg = check(testing_support::FindProgram("gpg"));
    return f;
  }();
  return g_fixture;
}

std::vector<std::pair<std::string, double>> results;  // name, best seconds per op

// Runs op once per iteration and records the fastest run under name, for main to print. If op
// returns false the benchmark is marked as failed and nothing is recorded.
template <typename F>
void Timed(benchmark::State& state, const char* name, F op) {
  // Zero means that no run has been measured yet.
  double best = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (!op()) {
      state.SkipWithError("operation failed");
      return;
    }
    double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (best == 0 || sec < best) best = sec;
  }
  results.emplace_back(name, best);
}

void BM_EphemeralVerify(benchmark::State& state) {
  Fixture* f = Setup();
  Timed(state, "ephemeral mechanism: import + verify", [&] {
    auto m = signature::NewEphemeralGPGSigningMechanism(f->public_key);
    if (!m.ok()) return false;
    // The outcome is kept until after Close, so the mechanism is closed even when verification
    // fails, and closing counts towards the measured time.
    bool ok = m->mechanism->Verify(f->sig).ok();
    (void)m->mechanism->Close();
    return ok;
  });
}
// Wall time is the measure because the work happens largely in gpg child processes. The fixed
// iteration count spares the library trial runs, each of which would append another entry to
// results.
BENCHMARK(BM_EphemeralVerify)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

void BM_GpgProgramVerify(benchmark::State& state) {
  Fixture* f = Setup();
  Timed(state, "gpg program: fresh home, --import, --verify", [&] {
    auto dir = base::TempDir::Make({}, "bench-gpg-");
    if (!dir.ok()) return false;
    // With no-autostart gpg does not launch an agent for this short-lived home.
    if (!base::WriteFile(dir->Join("gpg.conf"), "no-autostart\n", 0600).ok()) return false;
    // The first element is argv[0]; the program actually run is f->gpg. Both commands name the
    // same home, so that --verify finds the key that --import stored.
    std::vector<std::string> common = {"gpg",     "--homedir", dir->path(),
                                       "--batch", "--no-tty",  "--quiet"};
    auto run = [&](std::vector<std::string> extra, std::string_view input) {
      std::vector<std::string> args = common;
      args.insert(args.end(), extra.begin(), extra.end());
      return base::Run({.path = f->gpg, .args = args}, input).ok();
    };
    // Neither command names a file, so gpg reads the key and then the signed message from standard
    // input.
    return run({"--import"}, f->public_key) && run({"--verify"}, f->sig);
  });
}
BENCHMARK(BM_GpgProgramVerify)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

// Creates and registers the transport on the first call only. It is never deleted, so references
// to it stay valid until exit. Its name must equal the key below "transports" in SitePolicy, or
// the scopes there would not apply.
const testing_support::FakeTransport& BenchTransport() {
  static const auto* t = [] {
    auto* t = new testing_support::FakeTransport("bench");
    image::transports::Register(*t);
    return t;
  }();
  return *t;
}

std::unique_ptr<testing_support::FakeUnparsedImage> Image(std::string identity,
                                                          std::vector<std::string> namespaces,
                                                          std::vector<std::string> sigs) {
  return std::make_unique<testing_support::FakeUnparsedImage>(
      std::make_unique<testing_support::FakeReference>(
          BenchTransport(), identity,
          testing_support::FakePolicyNames{*image::docker::reference::ParseNormalizedNamed(kRef),
                                           identity, std::move(namespaces)}),
      std::string(kManifest), std::move(sigs));
}

// A policy with a few dozen scopes, as a site with several registries has.
std::shared_ptr<const signature::Policy> SitePolicy(const std::string& key) {
  std::string scopes;
  // These 40 scopes match no benchmark image and only enlarge the policy. Each ends with a comma
  // because further scopes follow.
  for (int i = 0; i < 40; ++i) {
    scopes += "\"registry" + std::to_string(i) + ".example.com/team\":[{\"type\":\"reject\"}],";
  }
  // The default is to reject, so an allowed image shows that its intended scope was found.
  std::string p = R"({"default":[{"type":"reject"}],"transports":{"bench":{)" + scopes +
                  R"("open.example.com":[{"type":"insecureAcceptAnything"}],)"
                  R"("example.com/ns":[{"type":"signedBy","keyType":"GPGKeys","keyData":")" +
                  base::EncodeBase64(key) + R"("}]}}})";
  auto policy = signature::NewPolicyFromBytes(p);
  if (!policy.ok()) {
    std::fprintf(stderr, "policy: %s\n", policy.error().Message().c_str());
    std::exit(1);
  }
  return std::shared_ptr<const signature::Policy>(std::move(*policy));
}

void BM_PolicyWithoutSignatures(benchmark::State& state) {
  Fixture* f = Setup();
  auto pc = *signature::NewPolicyContext(SitePolicy(f->public_key));
  // Of the identity and its three namespaces, only open.example.com has an entry in SitePolicy.
  auto image = Image("open.example.com/app/web:1",
                     {"open.example.com/app/web", "open.example.com/app", "open.example.com"}, {});
  // One evaluation is too short to time alone, so an operation covers 10,000: a best run of 20 ms
  // means 2 us per image. The library's own table still shows the time of the whole batch.
  constexpr int kImages = 10000;
  Timed(state, "policy, insecureAcceptAnything scope (per image)", [&] {
    for (int i = 0; i < kImages; ++i) {
      if (!pc->IsRunningImageAllowed(*image).ok()) return false;
    }
    return true;
  });
  results.back().second /= kImages;
}
BENCHMARK(BM_PolicyWithoutSignatures)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_PolicySignedBy(benchmark::State& state) {
  Fixture* f = Setup();
  auto pc = *signature::NewPolicyContext(SitePolicy(f->public_key));
  // Here example.com/ns is the name with an entry, and it demands a signature by the fixture's
  // key.
  auto image = Image("example.com/ns/repo:tag",
                     {"example.com/ns/repo", "example.com/ns", "example.com"}, {f->sig});
  Timed(state, "policy, signedBy scope (per image)",
        [&] { return pc->IsRunningImageAllowed(*image).ok(); });
}
BENCHMARK(BM_PolicySignedBy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Still null if a filter selected no benchmark, which delete accepts.
  delete g_fixture;
  std::printf("\n");
  double ours = 0, theirs = 0;
  for (const auto& [name, sec] : results) {
    // For example, 0.0123 s prints as 12.30 ms and 0.0000021 s as 2.10 us.
    if (sec >= 1e-3) {
      std::printf("%-52s %9.2f ms\n", name.c_str(), sec * 1e3);
    } else {
      std::printf("%-52s %9.2f us\n", name.c_str(), sec * 1e6);
    }
    // These prefixes must match the names passed to Timed. A benchmark that failed or was filtered
    // out leaves its value at 0, and the ratio is then not printed.
    if (name.starts_with("ephemeral")) ours = sec;
    if (name.starts_with("gpg program")) theirs = sec;
  }
  if (ours > 0 && theirs > 0) {
    std::printf(
        "one signature through the ephemeral mechanism takes %.2fx the time of the gpg program\n",
        ours / theirs);
  }
  return 0;
}
