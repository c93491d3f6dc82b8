/*
 * Prints the stored images, with one row for each name an image has. imagesCmd turns the flags
 * into a template, or takes the user's own, and fetches the matching records. outputImages reads
 * each distinct image once, joins the result to the records and hands the finished rows to the
 * printer. The row type and the built-in template use the same field names, and the headers are
 * derived from the row type, so a renamed field must change in both.
 */
#include "cmd/molvar/images.h"

#include <cctype>
#include <map>

#include <fmt/format.h>

#include "cmd/molvar/commands.h"
#include "cmd/molvar/common.h"
#include "libtesk/images/filter.h"
#include "libtesk/images/lookup.h"
#include "libtesk/images/size.h"

namespace cmd::molvar {
namespace {

using formats::Value;

// Each pair is the name used in templates, then the JSON key. toGeneric supplies values by
// position, so both lists must keep the same order. The object is never freed, so references to it
// stay valid until the process ends.
const formats::RecordType& ImageRowType() {
  static const auto* type = new formats::RecordType(
      "main.imageOutputParams",
      {{"ID", "id"}, {"Name", "names"}, {"Digest", "digest"}, {"CreatedAt", "created"},
       {"Size", "size"}});
  return *type;
}

// Opening an image is mostly parsing: a few threads share the work.
constexpr size_t kImageReaders = 8;

// toupper is undefined for negative values, hence the cast through unsigned char.
std::string Upper(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

// Column titles: the field names split at their humps, "ID" and "Name"
// first prefixed with "Image".
const formats::HeaderMap& ImageHeaders() {
  // Built on first use. "CreatedAt" becomes "CREATED AT", and "ID" goes through "ImageID" to
  // "IMAGE ID".
  static const auto* headers = [] {
    auto* m = new formats::HeaderMap;
    for (const auto& field : ImageRowType().fields()) {
      std::string name = field.name;
      if (name == "ID" || name == "Name") name = "Image" + name;
      m->emplace(field.name, Upper(splitCamelCase(name)));
    }
    return m;
  }();
  return *headers;
}

// Quiet wins over the other two flags: it yields bare, full IDs, and without the "table" prefix
// there is no header.
std::string ImagesTemplate(bool quiet, bool truncate, bool digests) {
  if (quiet) return "{{.ID}}";
  // "%-20.12s" cuts the ID to 12 characters and pads it to 20.
  std::string t = truncate ? "table {{ .ID | printf \"%-20.12s\" }} "
                           : "table {{ .ID | printf \"%-64s\" }} ";
  t += "{{ .Name | printf \"%-56s\" }} ";
  // 71 is the length of "sha256:" plus 64 hex digits.
  if (digests) t += "{{ .Digest | printf \"%-71s \"}} ";
  t += "{{ .CreatedAt | printf \"%-22s\" }} {{.Size}}";
  return t;
}

}  // namespace

// Months count from 1, so the index is shifted. The day is not padded but the year is, so year 999
// prints as "0999".
std::string imageCreatedAt(const base::Time& t) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  base::Time::Civil c = t.ToCivil();
  return fmt::format("{} {}, {:04} {:02}:{:02}", kMonths[c.month - 1], c.day, c.year, c.hour,
                     c.minute);
}

// Name stays a list, so JSON gets an array and a template prints it in brackets.
std::vector<Value> toGeneric(const std::vector<imageOutputParams>& rows) {
  std::vector<Value> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    out.push_back(Value::RecordOf(ImageRowType(), {Value(r.ID), Value::Strings(r.Name),
                                                   Value(r.Digest), Value(r.CreatedAt),
                                                   Value(r.Size)}));
  }
  return out;
}

base::Result<> outputImages(const std::shared_ptr<storage::Store>& store,
                            const std::vector<storage::Image>& images, bool /*truncate*/,
                            bool /*digests*/, bool /*quiet*/, const std::string& format) {
  // The listing has one entry per name; each image is read once, all of
  // them under one round of the store's locks, several at a time, and
  // nothing is printed before the locks are released.
  std::vector<size_t> first_entry;  // one per image, in listing order
  // For records with IDs A, A, B, first_entry becomes {0, 2} and image_of_entry {0, 0, 1}.
  std::map<std::string, size_t> image_of_id;
  std::vector<size_t> image_of_entry(images.size());
  for (size_t i = 0; i < images.size(); ++i) {
    auto [it, added] = image_of_id.emplace(images[i].ID, first_entry.size());
    if (added) first_entry.push_back(i);
    image_of_entry[i] = it->second;
  }
  // Sized before the threads start, so each call writes only its own slot and needs no lock.
  std::vector<libtesk::images::ImageInfoDigestSize> read(first_entry.size());
  store->ReadBatchEach(first_entry.size(), kImageReaders, [&](size_t k) {
    read[k] = libtesk::images::InfoAndDigestAndSize(store, images[first_entry[k]]);
  });
  std::vector<imageOutputParams> rows;
  rows.reserve(images.size());
  for (size_t i = 0; i < images.size(); ++i) {
    const storage::Image& img = images[i];
    const libtesk::images::ImageInfoDigestSize& ids = read[image_of_entry[i]];
    imageOutputParams row;
    row.ID = img.ID;
    row.Name = img.Names.empty() ? std::vector<std::string>{""} : img.Names;
    row.Digest = ids.digest;
    // Without an image configuration the store record's own creation time is shown.
    row.CreatedAt = imageCreatedAt(ids.info ? ids.info->Created : img.Created);
    row.Size = libtesk::images::FormattedSize(static_cast<double>(ids.size));
    rows.push_back(std::move(row));
  }
  // JSON has to come before the empty check, or an empty listing would print nothing instead of a
  // list.
  if (format == "json") return formats::JSONStructArray(toGeneric(rows)).Out();
  if (rows.empty()) return base::Ok();
  return formats::StdoutTemplateArray(toGeneric(rows), format, ImageHeaders()).Out();
}

base::Result<> imagesCmd(cli::Context& c) {
  libmolvar::Config config = TRY_WRAP(getConfig(c), "Could not get config");
  std::shared_ptr<storage::Store> store = TRY(getStore(config));

  bool quiet = c.Bool("quiet");
  // Accepted and passed along; a table template prints its header anyway.
  bool noheading = c.Bool("noheading");
  (void)noheading;
  bool truncate = !c.Bool("no-trunc");
  bool digests = c.Bool("digests");

  std::string format = ImagesTemplate(quiet, truncate, digests);
  // A given format replaces the template whole, so quiet, no-trunc and digests no longer affect
  // the output.
  if (c.IsSet("format")) format = c.String("format");

  std::string name;
  if (c.Args().size() == 1) {
    name = c.Args()[0];
  } else if (c.Args().size() > 1) {
    return base::Error::New("'molvar images' requires at most 1 argument");
  }

  std::optional<libtesk::images::FilterParams> filter;
  if (c.IsSet("filter")) {
    // Parsing needs the store because a filter such as "before=ID" looks up an image.
    filter = TRY_WRAP(libtesk::images::ParseFilter(store, c.String("filter")),
                      "error parsing filter");
  }
  std::vector<storage::Image> images =
      TRY_WRAP(libtesk::images::GetImagesMatchingFilter(store, filter ? &*filter : nullptr, name),
               "could not get list of images matching filter");
  return outputImages(store, images, truncate, digests, quiet, format);
}

// The flag names must match the strings imagesCmd asks for.
cli::Command ImagesCommand() {
  using cli::FlagKind;
  return {
      .name = "images",
      .usage = "list images in local storage",
      .description = "lists locally stored images.",
      .flags =
          {
              {.name = "quiet",
               .aliases = {"q"},
               .kind = FlagKind::kBool,
               .usage = "display only image IDs"},
              {.name = "noheading",
               .aliases = {"n"},
               .kind = FlagKind::kBool,
               .usage = "do not print column headings"},
              {.name = "no-trunc",
               .aliases = {"notruncate"},
               .kind = FlagKind::kBool,
               .usage = "do not truncate output"},
              {.name = "digests", .kind = FlagKind::kBool, .usage = "show digests"},
              {.name = "format", .usage = "change the output format to JSON or a template"},
              {.name = "filter",
               .aliases = {"f"},
               .usage = "filter output based on conditions provided (default [])"},
          },
      .action = imagesCmd,
  };
}

}  // namespace cmd::molvar
