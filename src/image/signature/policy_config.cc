/*
 * Turns the JSON text of a signature policy into a Policy object. DefaultPolicy picks a path,
 * NewPolicyFromFile reads it, and NewPolicyFromBytes checks the whole text and then descends
 * through transports, scopes and requirement lists. At each level a function maps a key to a
 * reader, which receives the raw text of the value and writes through a pointer it was given; a
 * key without a reader is refused. Raw text is handed down rather than parsed values, because
 * parsing merges repeated keys. Requirements and reference matches are read twice, first for their
 * type and then strictly for that type.
 */
#include "image/signature/policy_config.h"

#include <fmt/format.h>

#include "base/fd.h"
#include "base/json_reader.h"
#include "base/json_tokenizer.h"
#include "base/path.h"
#include "image/docker/reference/reference.h"
#include "image/signature/errors.h"
#include "image/signature/json.h"
#include "image/transports/transports.h"

namespace image::signature {
namespace {

namespace reference = docker::reference;

// The first of the two passes over a requirement or match object: its
// "type" as the lenient reader would find it (a key equal to "type"
// regardless of case, the last such key winning), so that the second,
// strict pass can be chosen. The strict pass then refuses any spelling but
// "type" itself, and any repetition.
base::Result<std::string> LenientType(std::string_view data) {
  // Parsed only to learn what kind of value this is; the members are taken from the raw text
  // further down.
  base::Json v = TRY(base::ParseJson(data));
  std::string type;
  // Null is no error here. It gives an empty type, as does an object without such a key, and the
  // caller decides what that means.
  if (v.is_null()) return type;
  if (!v.is_object()) return base::JsonTypeMismatch("", v, "object");
  // Walk the members as written: the parsed value has merged repeated keys.
  base::JsonTokenizer t(data);
  // Takes the opening brace. The token can be ignored because the value is already known to be an
  // object.
  TRY(t.Next());
  while (t.More()) {
    base::JsonToken key = TRY(t.Next());
    // Read before the key is looked at: a skipped member's value has to be consumed too, or the
    // next round would take it for a key.
    std::string_view raw = TRY(t.NextValue());
    if (!base::KeyMatchesField(key.text, "type")) continue;
    base::Json value = TRY(base::ParseJson(raw));
    // A null leaves an earlier type in place: {"type":"reject","TYPE":null} still gives "reject".
    if (value.is_null()) continue;
    if (!value.is_string()) return base::JsonTypeMismatch("type", value, "string");
    // {"type":"reject","TYPE":"insecureAcceptAnything"} gives "insecureAcceptAnything" here. That
    // only selects the strict pass, which then stops at the unknown key "TYPE".
    type = value.get<std::string>();
  }
  return type;
}

// A list of requirements, read leniently as a list of raw values; each
// element is then read by newPolicyRequirementFromJSON.
base::Result<PolicyRequirements> RequirementsFromJSON(std::string_view data) {
  base::Json v = TRY(base::ParseJson(data));
  // Null is let through so that it gets the message about an empty list below, not one about a
  // wrong kind of value.
  if (!v.is_null() && !v.is_array()) return base::JsonTypeMismatch("", v, "list");
  // A list without requirements would leave nothing to check an image against, so it is an error
  // and not a policy that accepts or rejects.
  if (v.is_null() || v.empty()) {
    return NewInvalidPolicyFormatError(
        "List of verification policy requirements must not be empty");
  }
  PolicyRequirements reqs;
  base::JsonTokenizer t(data);
  TRY(t.Next());
  while (t.More()) {
    std::string_view element = TRY(t.NextValue());
    // Hands on the element's own text, repeated keys included, so that the strict pass can still
    // see them. The first bad element ends the whole list.
    reqs.push_back(TRY(newPolicyRequirementFromJSON(element)));
  }
  return reqs;
}

// Makes a reader that fills `out`. It keeps the bare pointers, so both targets must live until the
// reader has run.
JsonValueReader ReadRequirements(PolicyRequirements* out, bool* seen = nullptr) {
  return [out, seen](std::string_view raw) -> base::Result<> {
    *out = TRY(RequirementsFromJSON(raw));
    // Reached only when the list was read without error, so the flag means present and valid.
    if (seen != nullptr) *seen = true;
    return base::Ok();
  };
}

// The scopes of one transport; `transport` is null for a name that no
// transport registers, whose scopes are not validated.
base::Result<> ScopesFromJSON(std::string_view data, const types::ImageTransport* transport,
                              PolicyTransportScopes* out) {
  // A scope refused by its transport is an unknown key; its own reason is
  // not reported.
  return paranoidUnmarshalJSONObject(
      data, [&](std::string_view scope) -> std::optional<JsonValueReader> {
        // An empty scope name is accepted without asking the transport.
        if (!scope.empty() && transport != nullptr &&
            !transport->ValidatePolicyConfigurationScope(scope).ok()) {
          return std::nullopt;
        }
        // The entry is created before its list has been read. A failure can leave it empty, but
        // NewPolicyFromBytes then drops the whole policy.
        return ReadRequirements(&(*out)[std::string(scope)]);
      });
}

base::Result<> TransportsFromJSON(std::string_view data,
                                  std::map<std::string, PolicyTransportScopes, std::less<>>* out) {
  return paranoidUnmarshalJSONObject(
      data, [&](std::string_view name) -> std::optional<JsonValueReader> {
        const types::ImageTransport* transport = transports::Get(name);
        // A std::map does not move its elements when others are added, so the pointer stays good
        // for the reader returned below.
        PolicyTransportScopes* scopes = &(*out)[std::string(name)];
        // Captures by value: the reader runs after this function has returned and its locals are
        // gone.
        return [transport, scopes](std::string_view raw) {
          return ScopesFromJSON(raw, transport, scopes);
        };
      });
}

JsonValueReader ReadKeyType(sbKeyType* out) {
  return [out](std::string_view raw) -> base::Result<> {
    std::string text;
    // Builds the string reader and runs it at once on the same raw value.
    TRY(ReadString(&text)(raw));
    sbKeyType kt{text};
    // Tested before anything is stored, so `out` keeps its old value when the text is not a known
    // key type.
    if (!kt.IsValid()) {
      return NewInvalidPolicyFormatError(fmt::format("Unrecognized keyType value \"{}\"", text));
    }
    *out = std::move(kt);
    return base::Ok();
  };
}

// Notes that the key was present, whatever its value.
JsonValueReader Noting(bool* present, JsonValueReader reader) {
  // Keeps presence apart from content, so that SignedByFromJSON can tell a key that is missing
  // from one whose value is empty.
  return [present, reader = std::move(reader)](std::string_view raw) {
    *present = true;
    return reader(raw);
  };
}

// The strict pass reads "type" again; it is the one key the first pass
// found, but a kind reader never relies on that.
base::Result<> CheckType(std::string_view read, std::string_view want, std::string_view what) {
  // Also catches a missing "type" when the strict pass does not insist on the key: `read` is then
  // still empty and differs from `want`.
  if (read != want) {
    return NewInvalidPolicyFormatError(fmt::format("Unknown policy {} type \"{}\"", what, read));
  }
  return base::Ok();
}

base::Result<std::unique_ptr<PolicyRequirement>> SignedByFromJSON(std::string_view data) {
  // Some keys of this requirement may be left out, so the fields are matched one by one here, and
  // what must be present or must not be combined is checked after the object has been read.
  auto pr = std::make_unique<prSignedBy>();
  std::string type, key_data, identity;
  bool got_key_path = false, got_key_data = false, got_identity = false;
  TRY(paranoidUnmarshalJSONObject(data,
                                  [&](std::string_view key) -> std::optional<JsonValueReader> {
                                    if (key == "type") return ReadString(&type);
                                    if (key == "keyType") return ReadKeyType(&pr->KeyType);
                                    if (key == "keyPath")
                                      return Noting(&got_key_path, ReadString(&pr->KeyPath));
                                    if (key == "keyData")
                                      return Noting(&got_key_data, ReadBase64(&key_data));
                                    if (key == "signedIdentity")
                                      return Noting(&got_identity, ReadRaw(&identity));
                                    return std::nullopt;
                                  }));
  // Comes ahead of the other checks, so a wrong type is reported before any complaint about the
  // keys.
  TRY(CheckType(type, prTypeSignedBy, "requirement"));
  // The flag decides, not the text: the default match below is only for a requirement that does
  // not mention signedIdentity, while one that is given must be valid by itself.
  if (got_identity) {
    pr->SignedIdentity = TRY(newPolicyReferenceMatchFromJSON(identity));
  } else {
    pr->SignedIdentity = std::make_unique<prmMatchRepoDigestOrExact>();
  }
  // Together with the next check this demands exactly one source of keys. Both go by presence, so
  // an empty value counts as given.
  if (got_key_path && got_key_data) {
    return NewInvalidPolicyFormatError("keyPath and keyData cannot be used simultaneously");
  }
  if (!got_key_path && !got_key_data) {
    return NewInvalidPolicyFormatError("At least one of keyPath and keyData mus be specified");
  }
  // ReadKeyType checks only a keyType that is written in the object; this catches a requirement
  // that has none.
  if (!pr->KeyType.IsValid()) {
    return NewInvalidPolicyFormatError(fmt::format("invalid keyType \"{}\"", pr->KeyType.text));
  }
  if (got_key_data) pr->KeyData = std::move(key_data);
  return pr;
}

// A reference text of a match object, parsed as the matches will parse it.
base::Result<reference::NamedPtr> ParsePolicyReference(std::string_view text,
                                                       std::string_view what) {
  // Parses at load time, so a malformed name is reported as a fault of the policy instead of
  // turning up later when an image is matched.
  base::Result<reference::NamedPtr> named = reference::ParseNormalizedNamed(text);
  if (!named.ok()) {
    return NewInvalidPolicyFormatError(
        fmt::format("Invalid format of {} {}: {}", what, text, named.error().Message()));
  }
  return *named;
}

}  // namespace

// Compares exactly, upper and lower case included.
bool sbKeyType::IsValid() const {
  return text == SBKeyTypeGPGKeys || text == SBKeyTypeSignedByGPGKeys ||
         text == SBKeyTypeX509Certificates || text == SBKeyTypeSignedByX509CAs;
}

base::Result<std::unique_ptr<PolicyRequirement>> newPolicyRequirementFromJSON(
    std::string_view data) {
  // Picks the branch and proves nothing more: {"Type":"insecureAcceptAnything"} gets into the
  // first branch below and is refused there for its key "Type".
  std::string type = TRY(LenientType(data));
  std::string read;
  if (type == prTypeInsecureAcceptAnything || type == prTypeReject) {
    // Names "type" as the one field known here, so an extra key in a reject or accept requirement
    // is an error and is not passed over.
    TRY(paranoidUnmarshalJSONObjectExactFields(data, {{"type", ReadString(&read)}}));
    TRY(CheckType(read, type, "requirement"));
    if (type == prTypeReject) return std::make_unique<prReject>();
    return std::make_unique<prInsecureAcceptAnything>();
  }
  if (type == prTypeSignedBy) return SignedByFromJSON(data);
  if (type == prTypeSignedBaseLayer) {
    std::string identity;
    // The identity is kept as raw text for now and read as a match object only once the type has
    // been confirmed.
    TRY(paranoidUnmarshalJSONObjectExactFields(
        data, {{"type", ReadString(&read)}, {"baseLayerIdentity", ReadRaw(&identity)}}));
    TRY(CheckType(read, type, "requirement"));
    auto pr = std::make_unique<prSignedBaseLayer>();
    pr->BaseLayerIdentity = TRY(newPolicyReferenceMatchFromJSON(identity));
    return pr;
  }
  // An empty type ends here as well, so null and an object without a type are reported as an
  // unknown type "".
  return NewInvalidPolicyFormatError(fmt::format("Unknown policy requirement type \"{}\"", type));
}

base::Result<std::unique_ptr<PolicyReferenceMatch>> newPolicyReferenceMatchFromJSON(
    std::string_view data) {
  std::string type = TRY(LenientType(data));
  std::string read;
  // These three take no parameters, so they share one strict pass and differ only in the object
  // that is made.
  if (type == prmTypeMatchExact || type == prmTypeMatchRepoDigestOrExact ||
      type == prmTypeMatchRepository) {
    TRY(paranoidUnmarshalJSONObjectExactFields(data, {{"type", ReadString(&read)}}));
    TRY(CheckType(read, type, "reference match"));
    if (type == prmTypeMatchExact) return std::make_unique<prmMatchExact>();
    if (type == prmTypeMatchRepository) return std::make_unique<prmMatchRepository>();
    return std::make_unique<prmMatchRepoDigestOrExact>();
  }
  if (type == prmTypeExactReference) {
    auto prm = std::make_unique<prmExactReference>();
    TRY(paranoidUnmarshalJSONObjectExactFields(
        data,
        {{"type", ReadString(&read)}, {"dockerReference", ReadString(&prm->DockerReference)}}));
    TRY(CheckType(read, type, "reference match"));
    // Parsed for checking only; the object keeps the text as the policy has it.
    reference::NamedPtr named = TRY(ParsePolicyReference(prm->DockerReference, "dockerReference"));
    // A bare repository name could not single out one image, so "example.com/ns/repo" is refused
    // where "example.com/ns/repo:tag" passes.
    if (!reference::AsNamedTagged(named) && !reference::AsCanonical(named)) {
      return NewInvalidPolicyFormatError(fmt::format(
          "dockerReference {} contains neither a tag nor digest", prm->DockerReference));
    }
    return prm;
  }
  if (type == prmTypeExactRepository) {
    auto prm = std::make_unique<prmExactRepository>();
    TRY(paranoidUnmarshalJSONObjectExactFields(
        data,
        {{"type", ReadString(&read)}, {"dockerRepository", ReadString(&prm->DockerRepository)}}));
    TRY(CheckType(read, type, "reference match"));
    // Only whether it parses matters here, so the parsed reference is dropped.
    TRY(ParsePolicyReference(prm->DockerRepository, "dockerRepository"));
    return prm;
  }
  return NewInvalidPolicyFormatError(
      fmt::format("Unknown policy reference match type \"{}\"", type));
}

base::Result<std::unique_ptr<Policy>> NewPolicyFromBytes(std::string_view data) {
  // The whole document must be well-formed before anything in it is read.
  if (base::Result<> valid = base::ValidateJson(data); !valid.ok()) {
    return MarkAs<InvalidPolicyFormatError>(valid.error());
  }
  auto policy = std::make_unique<Policy>();
  bool got_default = false;
  base::Result<> read = paranoidUnmarshalJSONObject(
      data, [&](std::string_view key) -> std::optional<JsonValueReader> {
        if (key == "default") return ReadRequirements(&policy->Default, &got_default);
        if (key == "transports") {
          return [&](std::string_view raw) { return TransportsFromJSON(raw, &policy->Transports); };
        }
        return std::nullopt;
      });
  // Marks whatever the nested readers returned as a policy format error, so a caller can tell a
  // bad policy from, say, a file that could not be read.
  if (!read.ok()) return MarkAs<InvalidPolicyFormatError>(read.error());
  // Only "default" is required. Without "transports" the map just stays empty.
  if (!got_default) return NewInvalidPolicyFormatError("Default policy is missing");
  return policy;
}

base::Result<std::unique_ptr<Policy>> NewPolicyFromFile(const std::string& path) {
  // A failure to read the file is returned as it is, without the mark of a format error.
  std::string data = TRY(base::ReadFile(path));
  return NewPolicyFromBytes(data);
}

base::Result<std::unique_ptr<Policy>> DefaultPolicy(const types::SystemContext* sys) {
  // An explicit policy path wins and is used as given, without the root in front. Otherwise a root
  // directory is put before the built-in path, and with neither, or with a null `sys`, the
  // built-in path is used alone.
  std::string path(systemDefaultPolicyPath);
  if (sys != nullptr && !sys->SignaturePolicyPath.empty()) {
    path = sys->SignaturePolicyPath;
  } else if (sys != nullptr && !sys->RootForImplicitAbsolutePaths.empty()) {
    path = base::JoinPath(sys->RootForImplicitAbsolutePaths, systemDefaultPolicyPath);
  }
  return NewPolicyFromFile(path);
}

}  // namespace image::signature
