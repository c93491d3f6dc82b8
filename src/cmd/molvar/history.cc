/*
 * Implements the image history command: it finds an image in the local store, reads its history
 * entries and layers, and prints one row per entry, newest first. historyCmd turns flags into
 * options and generateHistoryOutput runs the rest: getHistory loads the data, one of two builders
 * makes typed rows, and historyToGeneric turns them into the generic values the formatters print.
 * Both builders take their sizes from historySizes, which matches layers to entries. The JSON path
 * keeps raw values, while the template path shortens and humanizes them as the options ask.
 */
#include "cmd/molvar/history.h"

#include <cctype>

#include <fmt/format.h>

#include "base/quote.h"
#include "base/unicode.h"
#include "cmd/molvar/commands.h"
#include "cmd/molvar/common.h"
#include "cmd/molvar/formats/formats.h"
#include "image/storage/storage_reference.h"
#include "image/storage/storage_transport.h"
#include "libtesk/images/lookup.h"
#include "storage/pkg/units/units.h"

namespace cmd::molvar {
namespace {

using formats::Value;

// The field order is a contract with historyToGeneric, which passes its values by position. The
// object is built on first use and never destroyed, so references to it stay valid through program
// exit.
const formats::RecordType& TemplateRowType() {
  static const auto* type = new formats::RecordType(
      "main.historyTemplateParams",
      {{"ID"}, {"Created"}, {"CreatedBy"}, {"Size"}, {"Comment"}});
  return *type;
}

// Same positional contract as TemplateRowType, with a second, lower-case-first name given for each
// field.
const formats::RecordType& JSONRowType() {
  static const auto* type = new formats::RecordType(
      "main.historyJSONParams", {{"ID", "id"},
                                 {"Created", "created"},
                                 {"CreatedBy", "createdBy"},
                                 {"Size", "size"},
                                 {"Comment", "comment"}});
  return *type;
}

// Derives the column titles from the template fields, so a field added to TemplateRowType gets its
// header without a change here.
const formats::HeaderMap& HistoryHeaders() {
  static const auto* headers = [] {
    auto* m = new formats::HeaderMap;
    for (const auto& field : TemplateRowType().fields()) {
      std::string title = splitCamelCase(field.name);
      // The cast to unsigned char is needed because std::toupper is undefined for negative values
      // other than EOF.
      for (char& ch : title) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      m->emplace(field.name, std::move(title));
    }
    return m;
  }();
  return *headers;
}

// The names must match the fields of TemplateRowType, as must the "{{.ID}}" that historyCmd uses
// for quiet output.
constexpr std::string_view kHistoryTemplate =
    "table {{.ID}}\t{{.Created}}\t{{.CreatedBy}}\t{{.Size}}\t{{.Comment}}\t";

// The first `n` characters of `s` (whole runes).
std::string_view FirstRunes(std::string_view s, size_t n) {
  size_t at = 0;
  // `at` advances by each rune's byte length, so the cut never falls inside a character; a text
  // shorter than `n` runes is returned whole.
  for (size_t i = 0; i < n && at < s.size(); ++i) at += base::DecodeRune(s.substr(at)).second;
  return s.substr(0, at);
}

}  // namespace

// Picks the first unit whose limit the duration stays under, and divides rounding down: 90 seconds
// is "About a minute", 47 hours stays "47 hours", 48 hours becomes "2 days" and 14 days "2 weeks".
// The order of the tests matters, as each relies on the smaller units being ruled out. Negative
// durations, from a creation time in the future, give "Less than a second".
std::string HumanDuration(base::Duration d) {
  int64_t seconds = d / base::kSecond;
  int64_t minutes = d / base::kMinute;
  int64_t hours = d / base::kHour;
  if (seconds < 1) return "Less than a second";
  if (seconds < 60) return fmt::format("{} seconds", seconds);
  if (minutes == 1) return "About a minute";
  if (minutes < 60) return fmt::format("{} minutes", minutes);
  if (hours == 1) return "About an hour";
  if (hours < 48) return fmt::format("{} hours", hours);
  if (hours < 24 * 7 * 2) return fmt::format("{} days", hours / 24);
  if (hours < 24 * 30 * 3) return fmt::format("{} weeks", hours / 24 / 7);
  // Years start at 17520 hours (730 days), tested before the months below; 17519 hours still gives
  // "24 months".
  if (hours > 24 * 365 * 2 - 1) return fmt::format("{} years", hours / 24 / 365);
  return fmt::format("{} months", hours / 24 / 30);
}

// Collapses each run of white space to one blank and drops it at both ends, so a multi-line
// command fits in one table row.
std::string historyCreatedBy(std::string_view text, bool no_trunc) {
  std::string out;
  bool blank = false;
  while (!text.empty()) {
    auto [r, n] = base::DecodeRune(text);
    if (base::IsSpace(r)) {
      // A blank is only remembered here and written before the next visible character, which is
      // why trailing space vanishes; with `out` still empty, leading space is not remembered at
      // all.
      blank = !out.empty();
    } else {
      if (blank) out += ' ';
      blank = false;
      out.append(text.substr(0, n));
    }
    text.remove_prefix(n);
  }
  // The limit counts runes, not bytes: 45 pass unchanged, while 46 are cut to 42 plus "...", 45
  // again.
  if (!no_trunc && base::RuneCount(out) > 45) return std::string(FirstRunes(out, 42)) + "...";
  return out;
}

base::Result<History> getHistory(const std::shared_ptr<storage::Store>& store,
                                 std::string_view name) {
  // The steps run inside a lambda so that a failure in any of them gets the same outer message
  // naming the image.
  auto get = [&]() -> base::Result<History> {
    // The transport refuses a bare ID as a name and takes an ID prefix for
    // a name nobody has: the image is found by name or ID first, then
    // opened by its full ID.
    storage::Image record = TRY_WRAP(libtesk::images::FindImage(store, name),
                                     "no such image {}", base::Quote(name));
    auto ref = TRY_WRAP(
        image::storage::StoreTransportInstance().ParseStoreReference(store, "@" + record.ID),
        "error parsing reference to image {}", base::Quote(record.ID));
    image::types::SystemContext ctx;
    auto img = TRY_WRAP(ref->NewImage(&ctx), "error instantiating image {}", base::Quote(name));
    auto config = img->OCIConfig();
    // Configuration and layers are both fetched before the image is closed, and the
    // configuration's error is checked after that, so the image is closed on that error path too.
    std::vector<image::types::BlobInfo> layers = img->LayerInfos();
    (void)img->Close();
    if (!config.ok()) return config.error();
    return History{std::move(config->History), std::move(layers), record.ID};
  };
  return TRY_WRAP(get(), "error getting history of image {}", base::Quote(name));
}

// Returns one size per entry, in the order of `h.entries`. Entries marked EmptyLayer get 0; the
// others are paired with layers from the end backwards. With entries [A, empty, B] and layer sizes
// [10, 20], the result is [10, 0, 20].
std::vector<int64_t> historySizes(const History& h) {
  std::vector<int64_t> sizes(h.entries.size(), 0);
  // Signed, so that an image without layers starts at -1 and the check in the loop catches it.
  ptrdiff_t layer = static_cast<ptrdiff_t>(h.layers.size()) - 1;
  for (size_t i = h.entries.size(); i-- > 0;) {
    if (h.entries[i].EmptyLayer) continue;
    // More entries than layers claim one: the oldest of them get nothing.
    if (layer < 0) continue;
    sizes[i] = h.layers[static_cast<size_t>(layer)].Size;
    --layer;
  }
  return sizes;
}

// Builds display rows from the last entry to the first. `now` is a parameter, so ages depend on
// the arguments alone and not on the clock.
std::vector<historyTemplateParams> getHistoryTemplateOutput(const History& h,
                                                            const historyOptions& opts,
                                                            base::Time now) {
  std::vector<int64_t> sizes = historySizes(h);
  std::vector<historyTemplateParams> rows;
  rows.reserve(h.entries.size());
  for (size_t i = h.entries.size(); i-- > 0;) {
    const auto& e = h.entries[i];
    historyTemplateParams row;
    // True just for the newest entry, the one row that shows the image's ID; the rows after it
    // show "<missing>".
    if (rows.empty()) {
      row.ID = opts.noTrunc ? h.id : std::string(std::string_view(h.id).substr(0, 13));
    } else {
      row.ID = "<missing>";
    }
    // An entry without a creation time leaves the column empty.
    if (e.Created) {
      row.Created = opts.human ? HumanDuration(now.Sub(*e.Created)) + " ago"
                               : e.Created->FormatRFC3339();
    }
    row.CreatedBy = historyCreatedBy(e.CreatedBy, opts.noTrunc);
    row.Size = opts.human ? storage::pkg::units::HumanSize(static_cast<double>(sizes[i]))
                          : std::to_string(sizes[i]);
    row.Comment = e.Comment;
    rows.push_back(std::move(row));
  }
  return rows;
}

// Unlike the template rows, each row carries the full image ID, the unshortened command and the
// size as a number; the human and no-trunc options have no effect here.
std::vector<historyJSONParams> getHistoryJSONOutput(const History& h) {
  std::vector<int64_t> sizes = historySizes(h);
  std::vector<historyJSONParams> rows;
  rows.reserve(h.entries.size());
  for (size_t i = h.entries.size(); i-- > 0;) {
    const auto& e = h.entries[i];
    rows.push_back({h.id, e.Created, e.CreatedBy, sizes[i], e.Comment});
  }
  return rows;
}

// Expects one of the two lists to be filled: if `templ` has rows, `json` is ignored. Values must
// follow the field order of the record type they are built with.
std::vector<Value> historyToGeneric(const std::vector<historyTemplateParams>& templ,
                                    const std::vector<historyJSONParams>& json) {
  std::vector<Value> out;
  if (!templ.empty()) {
    for (const auto& r : templ) {
      out.push_back(Value::RecordOf(TemplateRowType(), {Value(r.ID), Value(r.Created),
                                                        Value(r.CreatedBy), Value(r.Size),
                                                        Value(r.Comment)}));
    }
    return out;
  }
  for (const auto& r : json) {
    out.push_back(Value::RecordOf(
        JSONRowType(), {Value(r.ID), r.Created ? Value::TimeOf(*r.Created) : Value(),
                        Value(r.CreatedBy), Value(r.Size), Value(r.Comment)}));
  }
  return out;
}

base::Result<> generateHistoryOutput(const std::shared_ptr<storage::Store>& store,
                                     const historyOptions& opts) {
  History h = TRY(getHistory(store, opts.image));
  // An image without history succeeds and prints nothing, in JSON format as well.
  if (h.entries.empty()) return base::Ok();
  if (opts.format == "json") {
    return formats::JSONStructArray(historyToGeneric({}, getHistoryJSONOutput(h))).Out();
  }
  std::vector<Value> rows =
      historyToGeneric(getHistoryTemplateOutput(h, opts, base::Time::Now()), {});
  return formats::StdoutTemplateArray(std::move(rows), opts.format, HistoryHeaders()).Out();
}

// Configuration and store are opened before the arguments are counted, so a failure there is
// reported ahead of a missing or surplus image name.
base::Result<> historyCmd(cli::Context& c) {
  libmolvar::Config config = TRY_WRAP(getConfig(c), "Could not get config");
  std::shared_ptr<storage::Store> store = TRY(getStore(config));

  historyOptions opts;
  opts.human = c.Bool("human");
  opts.noTrunc = c.Bool("no-trunc");
  opts.quiet = c.Bool("quiet");
  opts.format = opts.quiet ? "{{.ID}}" : std::string(kHistoryTemplate);
  // Comes after the default is chosen, so an explicit format wins over quiet: with both given, the
  // quiet template is dropped.
  if (c.IsSet("format")) opts.format = c.String("format");

  if (c.Args().empty()) return base::Error::New("an image name must be specified");
  if (c.Args().size() > 1) return base::Error::New("Molvar history takes at most 1 argument");
  opts.image = c.Args()[0];
  return generateHistoryOutput(store, opts);
}

// The flag names here must match the strings that historyCmd looks up.
cli::Command HistoryCommand() {
  using cli::FlagKind;
  return {
      .name = "history",
      .usage = "Show history of a specified image",
      .description =
          "Displays the history of an image. The information can be printed out in an easy to "
          "read, or user specified format, and can be truncated.",
      .flags =
          {
              {.name = "human",
               .aliases = {"H"},
               .kind = FlagKind::kBoolTrue,
               .usage = "Display sizes and dates in human readable format"},
              {.name = "no-trunc",
               .aliases = {"notruncate"},
               .kind = FlagKind::kBool,
               .usage = "Do not truncate the output"},
              {.name = "quiet",
               .aliases = {"q"},
               .kind = FlagKind::kBool,
               .usage = "Display the numeric IDs only"},
              {.name = "format", .usage = "Change the output to JSON or a template"},
          },
      .action = historyCmd,
  };
}

}  // namespace cmd::molvar
