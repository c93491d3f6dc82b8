/*
 * Pushes one stored image to a destination by gathering the command's flags into CopyOptions and
 * handing them to PushImage. Credentials are settled first, with a password prompt if only a user
 * name was given, and only then are the configuration read and the store opened. Standard output
 * carries just the prompt; progress goes to standard error.
 */
#include "cmd/molvar/push.h"

#include <unistd.h>

#include "base/io.h"
#include "cmd/molvar/commands.h"
#include "cmd/molvar/common.h"
#include "cmd/molvar/terminal.h"
#include "libtesk/common/common.h"
#include "libtesk/images/copy.h"

namespace cmd::molvar {

base::Result<> pushCmd(cli::Context& c) {
  const auto& args = c.Args();
  // Both indexes are read right below, so fewer than two arguments must stop here.
  if (args.size() < 2) return base::Error::New("molvar push requires exactly 2 arguments");
  const std::string& src = args[0];
  const std::string& dest = args[1];

  std::string signature_policy = c.String("signature-policy");
  std::string creds_text = c.String("creds");
  std::string cert_dir = c.String("cert-dir");
  bool tls_verify = c.Bool("tls-verify");
  bool remove_signatures = c.Bool("remove-signatures");
  std::string sign_by = c.String("sign-by");

  // Stays null without --creds, and PushImage then receives no explicit credentials.
  std::shared_ptr<image::types::DockerAuthConfig> creds;
  if (!creds_text.empty()) {
    libtesk::common::ParsedRegistryCreds parsed = libtesk::common::ParseRegistryCreds(creds_text);
    if (!parsed.status.ok()) {
      // A missing password is the one parse error that can be mended here, because the parsed
      // creds come back alongside it. "user:s3cret" skips this block, "user" leads to the prompt,
      // and any other error ends the command.
      if (!parsed.status.error().IsIdentical(libtesk::common::ErrMissingPassword())) {
        return parsed.status.error();
      }
      base::io::FdWriter out(STDOUT_FILENO);
      // Written before the terminal is touched, so the prompt appears even when standard input is
      // no terminal and ReadPassword fails.
      TRY(out.Write("Password: "));
      parsed.creds->Password = TRY_WRAP(ReadPassword(STDIN_FILENO),
                                        "could not read password from terminal");
    }
    creds = std::move(parsed.creds);
  }

  libmolvar::Config config = TRY_WRAP(getConfig(c), "Could not get config");
  std::shared_ptr<storage::Store> store = TRY(getStore(config));

  // The options hold this writer's address, so it must stay alive until PushImage returns.
  base::io::FdWriter err(STDERR_FILENO);
  libtesk::images::CopyOptions options;
  options.Compression = storage::pkg::archive::Uncompressed;
  options.SignaturePolicyPath = signature_policy;
  // --quiet works by leaving out the writer; the Quiet option itself stays false either way.
  options.ReportWriter = c.Bool("quiet") ? nullptr : &err;
  options.Store = store;
  options.DockerRegistryCreds = creds;
  options.DockerCertPath = cert_dir;
  // The flag and the option have opposite senses: --tls-verify=false sets this to true.
  options.DockerInsecureSkipTLSVerify = !tls_verify;
  options.RemoveSignatures = remove_signatures;
  options.SignBy = sign_by;
  options.Quiet = false;
  return libtesk::images::PushImage(src, dest, std::move(options));
}

// pushCmd looks the flags up by these names, so a rename has to be made in both places.
cli::Command PushCommand() {
  using cli::FlagKind;
  return {
      .name = "push",
      .usage = "push an image to a specified destination",
      .args_usage = "IMAGE DESTINATION",
      .description = "\n   Pushes an image to a specified location.\n"
                     "   The Image \"DESTINATION\" uses a \"transport\":\"details\" format.\n"
                     "   See molvar-push(1) section \"DESTINATION\" for the expected format",
      .flags =
          {
              {.name = "signature-policy",
               .usage = "`pathname` of signature policy file (not usually used)",
               .hidden = true},
              {.name = "creds",
               .usage = "`credentials` (USERNAME:PASSWORD) to use for authenticating to a "
                        "registry"},
              {.name = "cert-dir",
               .usage = "`pathname` of a directory containing TLS certificates and keys"},
              {.name = "tls-verify",
               .kind = FlagKind::kBoolTrue,
               .usage = "require HTTPS and verify certificates when contacting registries "
                        "(default: true)"},
              {.name = "remove-signatures",
               .kind = FlagKind::kBool,
               .usage = "discard any pre-existing signatures in the image"},
              {.name = "sign-by", .usage = "add a signature at the destination using the specified key"},
              {.name = "quiet",
               .aliases = {"q"},
               .kind = FlagKind::kBool,
               .usage = "don't output progress information when pushing images"},
          },
      .action = pushCmd,
  };
}

}  // namespace cmd::molvar
