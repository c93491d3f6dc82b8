/*
 * Turns a configuration text into a RuntimeSpec and back. Reading decodes the text into nested
 * section records and moves their fields into the flat RuntimeSpec; the full parse goes over the
 * text a second time to keep the raw top-level members. Writing replays those members and takes
 * only Annotations from the decoded fields, so a change to Args, Mounts or Namespaces is not
 * saved. Loading and saving wrap these two directions with file access.
 */
#include "libmolvar/runtime_spec.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/path.h"
#include "storage/pkg/ioutils/fswriters.h"

namespace libmolvar {

void WriteJson(base::JsonWriter& w, const SpecMount& m) {
  w.BeginObject();
  w.Field("destination", m.Destination);
  w.OmitEmpty("type", m.Type);
  w.OmitEmpty("source", m.Source);
  w.OmitEmpty("options", m.Options);
  w.EndObject();
}

base::Result<> ReadJson(const base::Json& v, SpecMount* out) {
  TRY(base::ReadField(v, "destination", &out->Destination));
  TRY(base::ReadField(v, "type", &out->Type));
  TRY(base::ReadField(v, "source", &out->Source));
  TRY(base::ReadField(v, "options", &out->Options));
  return base::Ok();
}

base::Result<> ReadJson(const base::Json& v, SpecNamespace* out) {
  TRY(base::ReadField(v, "type", &out->Type));
  TRY(base::ReadField(v, "path", &out->Path));
  return base::Ok();
}

namespace {

struct ProcessSection {
  std::optional<std::vector<std::string>> Args;
  std::string ApparmorProfile;
};
base::Result<> ReadJson(const base::Json& v, ProcessSection* out) {
  TRY(base::ReadField(v, "args", &out->Args));
  TRY(base::ReadField(v, "apparmorProfile", &out->ApparmorProfile));
  return base::Ok();
}

struct LinuxSection {
  std::vector<SpecNamespace> Namespaces;
  std::string MountLabel;
};
base::Result<> ReadJson(const base::Json& v, LinuxSection* out) {
  TRY(base::ReadField(v, "namespaces", &out->Namespaces));
  TRY(base::ReadField(v, "mountLabel", &out->MountLabel));
  return base::Ok();
}

struct Sections {
  std::map<std::string, std::string> Annotations;
  std::optional<ProcessSection> Process;
  std::vector<SpecMount> Mounts;
  std::optional<LinuxSection> Linux;
};
base::Result<> ReadJson(const base::Json& v, Sections* out) {
  TRY(base::ReadField(v, "annotations", &out->Annotations));
  TRY(base::ReadField(v, "process", &out->Process));
  TRY(base::ReadField(v, "mounts", &out->Mounts));
  TRY(base::ReadField(v, "linux", &out->Linux));
  return base::Ok();
}

// Uses the reader library's own key matching, so a spelling it takes for annotations is replaced
// and not copied beside the new section.
bool IsAnnotationsKey(std::string_view key) {
  return base::KeyMatchesField(key, "annotations");
}

// What a section's value is in compact form.
std::string Compact(const base::RawJson& v) {
  // Rewriting without indentation makes "{ }" equal to "{}" for the comparison in
  // EncodeRuntimeSpec. If the writer fails the text is empty, which matches neither value there,
  // so the section is not dropped.
  base::JsonWriter w;
  w.Raw(v.text);
  auto text = w.Finish();
  return text ? *text : std::string();
}

}  // namespace

namespace {

base::Result<RuntimeSpec> parseSections(std::string_view text) {
  base::Json v = TRY(base::ParseJson(text));
  if (!v.is_object() && !v.is_null()) {
    return base::JsonTypeMismatch("", v, "specs.Spec");
  }
  Sections s;
  // A null text is accepted and leaves the sections at their defaults.
  if (v.is_object()) TRY(base::ReadJsonValue(v, &s));
  RuntimeSpec spec;
  spec.Annotations = std::move(s.Annotations);
  if (s.Process) {
    spec.Args = std::move(s.Process->Args);
    spec.ApparmorProfile = std::move(s.Process->ApparmorProfile);
  }
  spec.Mounts = std::move(s.Mounts);
  if (s.Linux) {
    spec.HasLinux = true;
    spec.Namespaces = std::move(s.Linux->Namespaces);
    spec.MountLabel = std::move(s.Linux->MountLabel);
  }
  return spec;
}

}  // namespace

base::Result<RuntimeSpec> ParseRuntimeSpecSections(std::string_view text) {
  // The member reader refuses a byte-order mark the value parser skips;
  // such a text fails here as it does in the full parse.
  if (text.starts_with("\xEF\xBB\xBF")) return ParseRuntimeSpec(text);
  return parseSections(text);
}

base::Result<RuntimeSpec> ParseRuntimeSpec(std::string_view text) {
  // The sections come first, so a text that fails there gives the same error as
  // ParseRuntimeSpecSections.
  RuntimeSpec spec = TRY(parseSections(text));
  spec.members = TRY(base::RawObjectMembers(text));
  return spec;
}

base::Result<RuntimeSpec> LoadRuntimeSpec(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) {
    if (text.error().IsNotExist()) {
      return base::Error::Format("template configuration at {} not found", path);
    }
    return text.error();
  }
  return ParseRuntimeSpec(*text);
}

base::Result<std::string> EncodeRuntimeSpec(const RuntimeSpec& spec) {
  base::JsonWriter w = base::JsonWriter::Indented("", "\t");
  bool annotations_written = false;
  auto write_annotations = [&] {
    // Set even when nothing is written, so the section gets one place at most: a second
    // annotations member is dropped, and an empty map removes the section.
    annotations_written = true;
    if (!spec.Annotations.empty()) w.Field("annotations", spec.Annotations);
  };
  w.BeginObject();
  for (const auto& [key, value] : spec.members) {
    if (IsAnnotationsKey(key)) {
      if (!annotations_written) write_annotations();
      continue;
    }
    bool platform = key == "linux" || key == "solaris" || key == "windows";
    // With the members ociVersion and linux and no annotations, the section lands between the two.
    // This runs before the check for an empty linux section, so the place is settled even if linux
    // is then left out.
    if (platform && !annotations_written) write_annotations();
    if (key == "linux") {
      std::string compact = Compact(value);
      if (compact == "{}" || compact == "null") continue;
    }
    w.Key(key);
    w.Raw(value.text);
  }
  if (!annotations_written) write_annotations();
  w.EndObject();
  return w.Finish();
}

base::Result<> SaveRuntimeSpec(const std::string& path, const RuntimeSpec& spec) {
  // Encoding comes before any file access, so a failure here leaves the old file untouched.
  std::string text = TRY(EncodeRuntimeSpec(spec));
  mode_t perm;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    perm = st.st_mode & 07777;
  } else {
    // The mask can be read only by setting it, so it is cleared and put back at once. A mask of
    // 022 gives 0666 & ~022 = 0644.
    mode_t mask = ::umask(0);
    ::umask(mask);
    perm = 0666 & ~mask;
  }
  return storage::pkg::ioutils::AtomicWriteFile(path, text, perm);
}

}  // namespace libmolvar
