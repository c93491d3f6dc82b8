/*
 * Moves images between the store and archive files: save pushes each named image to an archive
 * transport, load pulls an archive into the store. Load tries the docker format first and the OCI
 * format second, so its input has to be readable more than once. Standard input that is not a
 * regular file is therefore copied to a SpoolFile, whose path then takes the place of the input.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/io.h"
#include "base/log.h"
#include "base/quote.h"
#include "cmd/molvar/commands.h"
#include "cmd/molvar/common.h"
#include "cmd/molvar/push.h"
#include "cmd/molvar/terminal.h"
#include "libtesk/images/copy.h"
#include "libtesk/images/remove.h"

namespace cmd::molvar {
namespace {

// The spooled copy of standard input: "/var/tmp/molvar" and random digits,
// made exclusively, 0600, removed on every return and by the signals that
// end the process.
class SpoolFile {
 public:
  static base::Result<SpoolFile> Make(const std::string& dir) {
    std::random_device rd;
    for (int tries = 0; tries < 10000; ++tries) {
      std::string path = fmt::format("{}/molvar{}", dir, rd());
      // O_EXCL makes the open fail if the name is already taken, even by a symbolic link, so an
      // existing file is never reused. Mode 0600 keeps the archive's contents from other users.
      int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) return SpoolFile(std::move(path), base::Fd(fd));
      // Only a name collision is worth another random number; an error such as a missing directory
      // would repeat on each try.
      if (errno != EEXIST) {
        return base::Error::FromErrno("open " + path).Wrapf("error creating file {}", path);
      }
    }
    return base::Error::Errno(EEXIST).Wrapf("error creating file {}/molvar*", dir);
  }
  // The source is left with an empty path and a null undo_, so its destructor does not delete the
  // file that now belongs to the new object. The signal action survives the move because it reads
  // g_path and not the object.
  SpoolFile(SpoolFile&& o) noexcept
      : path_(std::exchange(o.path_, {})), fd_(std::move(o.fd_)), undo_(std::move(o.undo_)) {}
  SpoolFile(const SpoolFile&) = delete;
  SpoolFile& operator=(const SpoolFile&) = delete;
  ~SpoolFile() {
    undo_.reset();
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }

 private:
  SpoolFile(std::string path, base::Fd fd) : path_(std::move(path)), fd_(std::move(fd)) {
    // The path has to be in g_path before SignalUndo exists, since the signal action may run from
    // then on. The action only calls unlink, which is allowed in a signal handler.
    std::snprintf(g_path, sizeof(g_path), "%s", path_.c_str());
    undo_ = std::make_unique<SignalUndo>([] { ::unlink(g_path); });
  }
  // A lambda without captures can reach only static data, hence this copy of the path. It is
  // shared by the whole process, so only one spool file may be live at a time.
  static inline char g_path[PATH_MAX];
  std::string path_;
  base::Fd fd_;
  std::unique_ptr<SignalUndo> undo_;
};

}  // namespace

base::Result<> saveImage(const std::shared_ptr<storage::Store>& store, const std::string& output,
                         const saveOptions& /*opts*/, const std::string& format,
                         const std::vector<std::string>& images) {
  std::string dest;
  // The OCI format must be asked for by name; an empty format means docker-archive.
  if (format == libtesk::images::OCIArchiveTransportName()) {
    dest = libtesk::images::OCIArchiveTransportName() + ":" + output;
  } else if (format.empty() || format == libtesk::images::DockerArchiveTransportName()) {
    dest = libtesk::images::DockerArchiveTransportName() + ":" + output;
  } else {
    return base::Error::Format("unknown format option {}", base::Quote(format));
  }
  for (const auto& image : images) {
    // Built anew for each image because the push below moves it away.
    libtesk::images::CopyOptions options;
    options.Store = store;
    // With no format, output "/tmp/a.tar" and image "app:1", the destination is
    // "docker-archive:/tmp/a.tar:app:1".
    TRY_WRAP(libtesk::images::PushImage(image, dest + ":" + image, std::move(options)),
             "unable to save {}", base::Quote(image));
  }
  return base::Ok();
}

base::Result<> saveCmd(cli::Context& c) {
  const auto& args = c.Args();
  if (args.empty()) return base::Error::New("need at least 1 argument");
  libmolvar::Config config = TRY_WRAP(getConfig(c), "could not get config");
  std::shared_ptr<storage::Store> store = TRY(getStore(config));
  saveOptions opts{.output = c.String("output"),
                   .quiet = c.Bool("quiet"),
                   .format = c.String("format"),
                   .images = args};
  // Compares the path text, so it covers the flag's default value and an explicit "/dev/stdout",
  // and keeps archive bytes off the screen.
  if (opts.output == "/dev/stdout" && IsTerminal(STDOUT_FILENO)) {
    return base::Error::New("refusing to save to terminal. Use -o flag or redirect");
  }
  return saveImage(store, opts.output, opts, opts.format, opts.images);
}

base::Result<> loadImage(const std::shared_ptr<storage::Store>& store, const std::string& input,
                         bool quiet, const std::string& image) {
  libtesk::images::CopyOptions options;
  options.Store = store;
  options.Quiet = quiet;
  // `options` is not moved here because the second attempt needs it again.
  auto docker = libtesk::images::PullImage(
      libtesk::images::DockerArchiveTransportName() + ":" + input, false, options);
  if (docker.ok()) return base::Ok();
  // This failure shows up only in the debug log. If the second attempt fails too, the user sees
  // that error alone, even for a damaged docker archive.
  base::log::Debugf("not a docker-archive: {}", docker.error().Message());
  std::string src = libtesk::images::OCIArchiveTransportName() + ":" + input;
  // The name is used for the OCI attempt only: "oci-archive:/tmp/a.tar:app:1".
  if (!image.empty()) src += ":" + image;
  TRY_WRAP(libtesk::images::PullImage(src, false, std::move(options)), "error pulling from {}",
           base::Quote(input));
  return base::Ok();
}

base::Result<> loadCmd(cli::Context& c) {
  libmolvar::Config config = TRY_WRAP(getConfig(c), "could not get config");
  std::shared_ptr<storage::Store> store = TRY(getStore(config));
  const auto& args = c.Args();
  loadOptions opts{.input = c.String("input"), .quiet = c.Bool("quiet")};
  if (args.size() == 1) {
    opts.image = args[0];
  } else if (args.size() > 1) {
    return base::Error::New("too many arguments. Requires exactly 1");
  }

  // Declared outside the block below so that the file exists until loadImage has returned; the
  // destructor then removes it.
  std::optional<SpoolFile> spool;
  // A redirected regular file can be read again from the start, so "/dev/stdin" is passed on as it
  // is.
  if (opts.input == "/dev/stdin") {
    struct stat st;
    if (::fstat(STDIN_FILENO, &st) != 0) return base::Error::FromErrno("stat /dev/stdin");
    // A pipe or terminal can be read only once; the archive is read more
    // than once, so it is copied to a file first.
    if (!S_ISREG(st.st_mode)) {
      spool.emplace(TRY(SpoolFile::Make("/var/tmp")));
      int in = ::open("/dev/stdin", O_RDONLY | O_CLOEXEC);
      if (in < 0) {
        return base::Error::FromErrno("open /dev/stdin").Wrap("error reading file /dev/stdin");
      }
      // Owns the newly opened descriptor, so closing it leaves STDIN_FILENO open.
      base::Fd in_fd(in);
      base::io::FdReader reader(in_fd.get());
      base::io::FdWriter writer(spool->fd());
      TRY_WRAP(base::io::Copy(writer, reader), "error copying file {}", spool->path());
      // loadImage gets the path, not the descriptor, so the write position left by the copy does
      // not matter. Its error message then names the spool file instead of "/dev/stdin".
      opts.input = spool->path();
    }
  }
  return loadImage(store, opts.input, opts.quiet, opts.image);
}

// The default of "output" must stay the exact text that saveCmd compares with, or the terminal
// check no longer applies.
cli::Command SaveCommand() {
  using cli::FlagKind;
  return {
      .name = "save",
      .usage = "Save image to an archive",
      .description = "\n\tSave an image to docker-archive or oci-archive on the local machine.\n"
                     "\tDefault is docker-archive",
      .flags =
          {
              {.name = "output",
               .aliases = {"o"},
               .usage = "Write to a file, default is STDOUT",
               .value = "/dev/stdout"},
              {.name = "quiet", .aliases = {"q"}, .kind = FlagKind::kBool, .usage = "Suppress the output"},
              {.name = "format", .usage = "Save image to oci-archive"},
          },
      .action = saveCmd,
  };
}

// Likewise, loadCmd recognises standard input by the default text of "input"; another spelling
// would skip the spooling of pipes.
cli::Command LoadCommand() {
  using cli::FlagKind;
  return {
      .name = "load",
      .usage = "load an image from docker archive",
      .description = "Loads the image from docker-archive stored on the local machine.",
      .flags =
          {
              {.name = "input",
               .aliases = {"i"},
               .usage = "Read from archive file, default is STDIN",
               .value = "/dev/stdin"},
              {.name = "quiet", .aliases = {"q"}, .kind = FlagKind::kBool, .usage = "Suppress the output"},
          },
      .action = loadCmd,
  };
}

}  // namespace cmd::molvar
