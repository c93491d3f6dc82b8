// `molvar inspect` and `molvar diff`.

#include <unistd.h>

#include <cctype>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/scope_guard.h"
#include "cmd/molvar/commands.h"
#include "cmd/molvar/common.h"
#include "cmd/molvar/formats/formats.h"
#include "libmolvar/container_server.h"
#include "libtesk/images/data.h"

namespace cmd::molvar {
namespace {

using formats::Value;

// Record field names whose JSON keys differ by more than the first letter.
const std::map<std::string, std::string, std::less<>>& FieldAliases() {
  // The general rule in TemplateValue only raises the first letter, which would turn "id" into
  // "Id" and "oomKilled" into "OomKilled"; such keys need an entry here. An entry found here takes
  // the place of that rule for its key.
  static const std::map<std::string, std::string, std::less<>> aliases = {
      {"Image", "FromImage"},          {"ImageID", "FromImageID"},
      {"Mountpoint", "MountPoint"},    {"Annotations", "ImageAnnotations"},
      {"CreatedBy", "ImageCreatedBy"}, {"ociVersion", "Version"},
      {"id", "ID"},                    {"oomKilled", "OOMKilled"},
      {"exitCode", "ExitCode"},
  };
  return aliases;
}

// The template value of an inspect record's JSON form: objects become maps
// reachable by their JSON keys and by the record field names the keys
// stand for ("State.Status" as well as "State.status").
Value TemplateValue(const nlohmann::json& j) {
  // Recurses through objects and arrays, so the extra names exist at each depth of the record.
  switch (j.type()) {
    case nlohmann::json::value_t::object: {
      Value::Map m;
      for (const auto& [k, v] : j.items()) {
        Value value = TemplateValue(v);
        // A real key is assigned while an extra name below is only emplaced, so the real key wins
        // in either order. If "Image" comes first, its "FromImage" copy is overwritten when a real
        // "FromImage" follows; if the real one is already there, the copy is not added.
        m.insert_or_assign(k, value);
        auto alias = FieldAliases().find(k);
        if (alias != FieldAliases().end()) {
          m.emplace(alias->second, value);
        } else if (!k.empty() && std::islower(static_cast<unsigned char>(k[0]))) {
          // "status" is also stored as "Status". Keys that start with a capital or a non-letter
          // get no second name. The casts to unsigned char matter because islower and toupper are
          // undefined for negative char values, as bytes outside ASCII can be.
          std::string field = k;
          field[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(field[0])));
          m.emplace(field, value);
        }
      }
      return Value::MapOf(std::move(m));
    }
    case nlohmann::json::value_t::array: {
      Value::List l;
      for (const auto& v : j) l.push_back(TemplateValue(v));
      return Value::ListOf(std::move(l));
    }
    case nlohmann::json::value_t::string:
      return Value(j.get<std::string>());
    case nlohmann::json::value_t::boolean:
      return Value(j.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return Value(j.get<int64_t>());
    // The parser gives non-negative integers this type. Keeping it apart from the signed one
    // preserves values above the int64_t maximum.
    case nlohmann::json::value_t::number_unsigned:
      return Value(j.get<uint64_t>());
    case nlohmann::json::value_t::number_float:
      return Value(j.get<double>());
    // Null arrives here, and so does the discarded value that PrintRecord gets when its text does
    // not parse.
    default:
      return Value();
  }
}

// Both ways of printing start from the same JSON form of the record, so a template sees the fields
// that the JSON output shows. The template path writes the JSON, parses it back and converts it,
// which lets one converter serve each record type without code of its own.
template <typename T>
base::Result<> PrintRecord(const T& record, const std::string& format) {
  if (format.empty() || format == "json") {
    base::JsonWriter w = base::JsonWriter::Indented("", "    ");
    w.Value(record);
    return base::WriteAll(STDOUT_FILENO, w.str() + "\n");
  }
  base::JsonWriter w;
  w.Value(record);
  // The last argument turns parse exceptions off; a failure gives a discarded value instead of a
  // throw.
  nlohmann::json j = nlohmann::json::parse(w.str(), nullptr, false);
  return formats::StdoutTemplate(TemplateValue(j), format).Out();
}

// Arguments and the type are checked before the configuration is read and the container server
// created, so a wrong call fails without touching either. After that, the type decides which
// lookups run, and PrintRecord writes the first record found.
base::Result<> inspectCmd(cli::Context& c) {
  const auto& args = c.Args();
  if (args.empty()) {
    return base::Error::New(
        "container or image name must be specified: molvar inspect [options [...]] name");
  }
  if (args.size() > 1) return base::Error::New("too many arguments specified");
  std::string type = c.String("type");
  if (type != "all" && type != "image" && type != "container") {
    return base::Error::Format("the only recognized types are {}, {}, and {}",
                               base::Quote("container"), base::Quote("image"),
                               base::Quote("all"));
  }
  libmolvar::Config config = TRY_WRAP(getConfig(c), "Could not get config");
  auto server = TRY_WRAP(libmolvar::New(config), "could not get container server");
  // Declared after `server`, so it runs before the server is destroyed, on each return below,
  // including the early ones inside TRY_WRAP. An error from Shutdown is dropped, since the
  // command's own result is already decided.
  auto shutdown = base::ScopeGuard([&] { (void)server->Shutdown(); });
  // Only the inspected container's state is printed; the refreshes of the
  // others would show only in their warnings.
  if (!base::log::Enabled(base::log::Level::kWarning)) server->RefreshStatesOnDemand();
  TRY_WRAP(server->Update(), "could not update list of containers");

  const std::string& name = args[0];
  std::string format = c.String("format");
  bool size = c.Bool("size");
  // An explicit type gives a single lookup whose error is reported as it stands. The size option
  // matters only for containers and is not passed to the image lookup.
  if (type == "container") {
    auto data = TRY_WRAP(server->GetContainerData(name, size), "error parsing container data");
    return PrintRecord(data, format);
  }
  // The container is tried first, so it wins when an image has the same name. Any failure there
  // leads to the image lookup, and if that fails as well, the message carries the image's error
  // rather than the container's.
  if (type == "all") {
    auto data = server->GetContainerData(name, size);
    if (data.ok()) return PrintRecord(*data, format);
    auto image = TRY_WRAP(libtesk::images::GetData(server->Store(), name),
                          "error parsing container or image data");
    return PrintRecord(image, format);
  }
  // Only "image" can reach this point, as other types were refused at the top or have returned.
  auto image = TRY_WRAP(libtesk::images::GetData(server->Store(), name), "error parsing image data");
  return PrintRecord(image, format);
}

// Kinds other than an addition or a deletion share the letter "C", the same grouping that diffCmd
// uses for its "changed" list.
std::string_view KindLetter(storage::pkg::archive::ChangeType kind) {
  switch (kind) {
    case storage::pkg::archive::ChangeAdd:
      return "A";
    case storage::pkg::archive::ChangeDelete:
      return "D";
    default:
      return "C";
  }
}

// Gets the list of changes once and prints it either as text or as JSON. Text keeps the order in
// which the server gave the changes, one line each, such as "A /etc/new"; JSON groups the paths by
// kind, with the order kept inside each group.
base::Result<> diffCmd(cli::Context& c) {
  if (c.Args().size() != 1) {
    return base::Error::New(
        "container, layer, or image name must be specified: molvar diff [options [...]] ID-NAME");
  }
  libmolvar::Config config = TRY_WRAP(getConfig(c), "could not get config");
  auto server = TRY_WRAP(libmolvar::New(config), "could not get container server");
  // Covers the failing return of GetDiff below as well as the normal ones, and runs while `server`
  // still exists.
  auto shutdown = base::ScopeGuard([&] { (void)server->Shutdown(); });
  const std::string& to = c.Args()[0];
  auto changes = TRY_WRAP(server->GetDiff("", to), "could not get changes for {}", base::Quote(to));

  std::string format = c.String("format");
  if (format.empty()) {
    std::string out;
    for (const auto& ch : changes) out += fmt::format("{} {}\n", KindLetter(ch.Kind), ch.Path);
    (void)base::WriteAll(STDOUT_FILENO, out);
    return {};
  }
  if (format != "json") return base::Error::New("only valid format for diff is 'json'");
  // Sorted into three lists first because the JSON has one array for each kind, while the changes
  // arrive mixed.
  std::vector<std::string> changed, added, deleted;
  for (const auto& ch : changes) {
    switch (ch.Kind) {
      case storage::pkg::archive::ChangeAdd:
        added.push_back(ch.Path);
        break;
      case storage::pkg::archive::ChangeDelete:
        deleted.push_back(ch.Path);
        break;
      default:
        changed.push_back(ch.Path);
    }
  }
  base::JsonWriter w = base::JsonWriter::Indented("", "    ");
  w.BeginObject();
  w.OmitEmpty("changed", changed);
  w.OmitEmpty("added", added);
  w.OmitEmpty("deleted", deleted);
  w.EndObject();
  return base::WriteAll(STDOUT_FILENO, w.str() + "\n");
}

}  // namespace

// The default type must be one of the three words inspectCmd accepts, and "all" gives the
// container-before-image lookup when no type is named. The format has no default here; empty means
// indented JSON, the same as "json".
cli::Command InspectCommand() {
  return {
      .name = "inspect",
      .usage = "Displays the configuration of a container or image",
      .args_usage = "CONTAINER-OR-IMAGE",
      .description =
          "This displays the low-level information on containers and images identified by name "
          "or ID. By default, this will render all results in a JSON array. If the container and "
          "image have the same name, this will return container JSON for unspecified type.",
      .flags =
          {
              {.name = "type",
               .aliases = {"t"},
               .usage = "Return JSON for specified type, (e.g image, container or task)",
               .value = "all"},
              {.name = "format", .aliases = {"f"}, .usage = "Format the output using the given template"},
              {.name = "size",
               .kind = cli::FlagKind::kBool,
               .usage = "Display total file size if the type is container"},
          },
      .action = inspectCmd,
  };
}

// Without a format, diffCmd prints lines of text; "json" is the only other value it accepts, so
// templates do not work here as they do for inspect.
cli::Command DiffCommand() {
  return {
      .name = "diff",
      .usage = "Inspect changes on container's file systems",
      .args_usage = "ID-NAME",
      .description = "Displays changes on a container or image's filesystem.  The\n"
                     "\tcontainer or image will be compared to its parent layer",
      .flags =
          {
              {.name = "archive",
               .kind = cli::FlagKind::kBool,
               .usage = "Save the diff as a tar archive",
               .hidden = true},
              {.name = "format", .usage = "Change the output format."},
          },
      .action = diffCmd,
  };
}

}  // namespace cmd::molvar
