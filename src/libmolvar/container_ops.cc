// The operations behind `molvar logs`, `stop`, `rm` and `rename`.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "base/fd.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/scope_guard.h"
#include "libmolvar/container_server.h"
#include "libmolvar/internal/annotations.h"
#include "libmolvar/internal/state_file.h"
#include "storage/pkg/ioutils/fswriters.h"

namespace libmolvar::sandbox {

// updateMetadata decodes the sandbox annotation with ReadJson and writes it back with this, so a
// key handled by only one of the two is lost in a rename.
void WriteJson(base::JsonWriter& w, const PodSandboxMetadata& m) {
  w.BeginObject();
  w.OmitEmpty("name", m.Name);
  w.OmitEmpty("uid", m.Uid);
  w.OmitEmpty("namespace", m.Namespace);
  w.OmitEmpty("attempt", m.Attempt);
  w.EndObject();
}

base::Result<> ReadJson(const base::Json& v, PodSandboxMetadata* out) {
  TRY(base::ReadField(v, "name", &out->Name));
  TRY(base::ReadField(v, "uid", &out->Uid));
  TRY(base::ReadField(v, "namespace", &out->Namespace));
  TRY(base::ReadField(v, "attempt", &out->Attempt));
  return base::Ok();
}

}  // namespace libmolvar::sandbox

namespace libmolvar {

// --- The log queue ---

bool LogQueue::Send(std::string text) {
  std::unique_lock<std::mutex> g(mu_);
  // The reader paces the sender once a batch's worth is waiting.
  can_send_.wait(g, [&] { return closed_ || out_.size() < kBatch; });
  if (closed_) return false;
  out_.push_back(std::move(text));
  // The receiver takes everything in out_ at once, so only the text that makes an empty out_
  // non-empty has to wake it; later ones join the batch it is about to take.
  if (out_.size() == 1 && reader_waiting_) can_receive_.notify_one();
  return true;
}

std::optional<std::string> LogQueue::Receive() {
  // in_ and next_ belong to the receiving task and are read without the lock; the mutex is needed
  // only when the batch is used up and a new one must be fetched.
  if (next_ == in_.size()) {
    in_.clear();
    next_ = 0;
    std::unique_lock<std::mutex> g(mu_);
    reader_waiting_ = true;
    can_receive_.wait(g, [&] { return closed_ || !out_.empty(); });
    reader_waiting_ = false;
    // The wait ends with out_ empty only when the queue is closed, so texts left at closing are
    // handed out before nullopt.
    if (out_.empty()) return std::nullopt;
    // The swap leaves the sender an empty vector and makes room for a full batch: up to 1024 texts
    // can sit in in_ while 1024 more wait in out_.
    in_.swap(out_);
    can_send_.notify_one();
  }
  return std::move(in_[next_++]);
}

void LogQueue::Close() {
  std::lock_guard<std::mutex> g(mu_);
  // Set under the mutex, so that a waiter between checking its condition and falling asleep cannot
  // miss the wake-up. A second call changes nothing, so both sides may close.
  closed_ = true;
  can_send_.notify_all();
  can_receive_.notify_all();
}

bool LogQueue::Closed() const {
  std::lock_guard<std::mutex> g(mu_);
  return closed_;
}

// --- Logs ---

base::Result<bool> logSinceTime(const base::Time& since, std::string_view line) {
  std::string_view stamp = line.substr(0, line.find(' '));
  // Only a numeric zone is a log time.
  if (!stamp.empty() && (stamp.back() == 'Z' || stamp.back() == 'z')) {
    return base::Error::Format("parsing time {}: zone is not a numeric offset",
                               base::Quote(stamp));
  }
  base::Time t = TRY(base::Time::ParseRFC3339(stamp));
  if (since.IsZero()) return true;
  return !(t.Sub(since) < 0);
}

// For "T out hi" the spaces are at 1 and 5, so the result is 6, where "hi" starts. The 0 for fewer
// spaces makes GetLogs send the whole line.
size_t secondSpaceIndex(std::string_view line) {
  size_t first = line.find(' ');
  if (first == std::string_view::npos) return 0;
  size_t second = line.find(' ', first + 1);
  if (second == std::string_view::npos) return 0;
  return second + 1;
}

namespace {

// The offset of the first of the last `n` lines of the file (a last line
// without a line feed counts).
base::Result<off_t> TailOffset(int fd, uint64_t n) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return base::Error::FromErrno("stat log file");
  off_t end = st.st_size;
  if (end == 0 || n == 0) return 0;
  char buf[65536];
  off_t pos = end;
  uint64_t seen = 0;
  // True only until the file's very last byte has been looked at; it lives outside the block loop
  // so that later blocks do not skip their own final line feed.
  bool last_byte = true;
  while (pos > 0) {
    off_t len = std::min<off_t>(pos, sizeof(buf));
    pos -= len;
    ssize_t got = ::pread(fd, buf, len, pos);
    if (got != len) return base::Error::FromErrno("read log file");
    for (off_t i = len - 1; i >= 0; --i) {
      if (buf[i] != '\n') {
        last_byte = false;
        continue;
      }
      // The line feed that ends the file ends the last line; it starts none.
      if (last_byte) {
        last_byte = false;
        continue;
      }
      // In "a\nb\nc\n" with n 2, the feed at 5 is skipped, those at 3 and 1 are counted, and the
      // result is 2, where "b" starts.
      if (++seen == n) return pos + i + 1;
    }
  }
  return 0;
}

}  // namespace

base::Result<> ContainerServer::GetLogs(const std::string& name, LogQueue& queue,
                                        const LogOptions& options) {
  // Set up before the lookup, because a reader blocked in Receive would wait forever if an early
  // error left the queue open.
  auto close_queue = base::ScopeGuard([&] { queue.Close(); });
  auto c = TRY(LookupContainer(name));
  // The monitor writes the log path the container was created with.
  std::string path = c->LogPath();
  if (path.empty()) {
    std::string sandbox_id = c->Sandbox().empty() ? c->ID() : c->Sandbox();
    path = base::JoinPath(base::JoinPath(config_->LogDir, sandbox_id), c->ID() + ".log");
  }

  int raw = -1;
  while ((raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC)) < 0) {
    if (errno != ENOENT || !options.Follow) {
      return base::Error::FromErrno(fmt::format("open {}", path));
    }
    // Following a log that does not exist yet: wait for it, as long as
    // the reader wants lines.
    if (queue.Closed()) return base::Ok();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  base::Fd fd(raw);
  off_t offset = 0;
  if (options.Tail != 0) offset = TRY(TailOffset(fd.get(), options.Tail));

  std::string pending;
  char buf[1 << 16];
  auto handle = [&](std::string_view line) -> bool {
    // A line that is too old or has no readable time is skipped, not treated as a failure; false
    // is kept for a closed queue, which ends the reading.
    auto keep = logSinceTime(options.SinceTime, line);
    if (!keep || !*keep) return true;
    return queue.Send(std::string(line.substr(secondSpaceIndex(line))));
  };
  for (;;) {
    ssize_t got = ::pread(fd.get(), buf, sizeof(buf), offset);
    if (got < 0) {
      if (errno == EINTR) continue;
      return base::Error::FromErrno(fmt::format("read {}", path));
    }
    if (got == 0) {
      if (!options.Follow) break;
      if (queue.Closed()) return base::Ok();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    offset += got;
    std::string_view chunk(buf, static_cast<size_t>(got));
    size_t start = 0;
    for (size_t nl; (nl = chunk.find('\n', start)) != std::string_view::npos; start = nl + 1) {
      bool more;
      // A line that lies whole within the chunk is handled in place; pending holds the start of
      // one cut by a read. Chunks "ab" and "c\nd" give the line "abc" and leave "d" pending.
      if (pending.empty()) {
        more = handle(chunk.substr(start, nl - start));
      } else {
        pending.append(chunk.substr(start, nl - start));
        more = handle(pending);
        pending.clear();
      }
      if (!more) return base::Ok();
    }
    pending.append(chunk.substr(start));
  }
  // Reached only when not following: the last line may lack its line feed. While following, such a
  // piece stays pending until the feed arrives.
  if (!pending.empty()) (void)handle(pending);
  return base::Ok();
}

// --- Stop and removal ---

base::Result<std::string> ContainerServer::ContainerStop(const std::string& name,
                                                         int64_t timeout) {
  auto c = LookupContainer(name);
  if (!c) return c.error().Wrapf("failed to find container {}", name);
  const std::string& id = (*c)->ID();
  std::string status = runtime_->ContainerStatus(**c)->Status;
  // A container already stopped skips both steps; otherwise the layer is unmounted only after the
  // runtime has stopped the container.
  if (status != oci::ContainerStateStopped) {
    if (auto r = runtime_->StopContainer(**c, timeout); !r) {
      return r.error().Wrapf("failed to stop container {}", id);
    }
    if (auto r = storageRuntimeServer_->StopContainer(id); !r) {
      return r.error().Wrapf("failed to unmount container {}", id);
    }
  }
  (void)ContainerStateToDisk(*c);
  return id;
}

base::Result<std::string> ContainerServer::Remove(const std::string& name, bool force) {
  auto c = TRY(LookupContainer(name));
  const std::string id = c->ID();
  std::string status = runtime_->ContainerStatus(*c)->Status;
  if (status == oci::ContainerStateCreated || status == oci::ContainerStateRunning) {
    if (!force) return base::Error::Format("cannot remove running container {}", id);
    if (auto r = ContainerStop(name, -1); !r) {
      return r.error().Wrapf("unable to stop container {}", id);
    }
  }
  if (auto r = runtime_->DeleteContainer(*c); !r) {
    return r.error().Wrapf("failed to delete container {}", id);
  }
  std::string exit_file = base::JoinPath(config_->ContainerExitsDir, id);
  if (::unlink(exit_file.c_str()) != 0 && errno != ENOENT) {
    return base::Error::FromErrno().Wrapf("failed to remove container exit file {}", id);
  }
  RemoveContainer(c);
  // By now the container is out of the tables, while its name and ID index entry are still held;
  // they are given up only after its storage is gone.
  if (auto r = storageRuntimeServer_->DeleteContainer(id); !r) {
    return r.error().Wrapf("failed to delete storage for container {}", id);
  }
  ReleaseContainerName(c->Name());
  TRY(ctrIDIndex_->Delete(id));
  return id;
}

// --- Renaming ---

std::string updateMetadata(const std::map<std::string, std::string>& annotations,
                           const std::string& newName) {
  std::string old = internal::Annotation(annotations, kMetadata);
  std::string kind = internal::Annotation(annotations, kContainerType);
  // The argument's type selects which JSON fields are decoded and written back; a failure to
  // decode or encode returns the old text unchanged.
  auto encode = [&](auto md) -> std::string {
    if (!base::FromJson(old, &md)) return old;
    md.Name = newName;
    base::JsonWriter w;
    w.Value(md);
    auto text = w.Finish();
    return text ? *text : old;
  };
  if (kind == "container") return encode(oci::ContainerMetadata{});
  if (kind == "sandbox") return encode(sandbox::PodSandboxMetadata{});
  return old;
}

base::Result<> updateConfigName(const std::string& path, const std::string& newName) {
  RuntimeSpec spec = TRY(LoadRuntimeSpec(path));
  spec.Annotations[kName] = newName;
  spec.Annotations[kMetadata] = updateMetadata(spec.Annotations, newName);
  return SaveRuntimeSpec(path, spec);
}

base::Result<> ContainerServer::updateStateName(const std::shared_ptr<oci::Container>& c,
                                                const std::string& newName) {
  auto state = c->State();
  if (!state) {
    state = std::make_shared<oci::ContainerState>();
    c->SetState(state);
  }
  return internal::WriteStateFile(c->StatePath(), [&](base::JsonWriter& jw) {
    // Held over both changes and the encoding, so that whoever takes the operation lock never sees
    // the new name beside the old metadata.
    std::lock_guard<std::mutex> g(c->opLock());
    state->Annotations[kName] = newName;
    state->Annotations[kMetadata] = updateMetadata(state->Annotations, newName);
    jw.Value(*state);
  });
}

base::Result<> ContainerServer::ContainerRename(const std::string& name,
                                                const std::string& newName) {
  auto c = TRY(LookupContainer(name));
  const std::string oldName = c->Name();
  // Comes before any file is touched: a name held by another container ends the rename with
  // nothing changed.
  TRY(ReserveContainerName(c->ID(), newName));
  bool ok = false;
  // Runs on every way out and gives up the name that lost: renaming "web" to "db" releases "web"
  // on success and "db" on failure.
  auto undo = base::ScopeGuard([&] {
    if (!ok) {
      // The container keeps its old name; a rename to that same name must
      // not give it up.
      if (newName != oldName) ReleaseContainerName(newName);
    } else if (newName != oldName) {
      ReleaseContainerName(oldName);
    }
  });
  TRY(updateStateName(c, newName));
  TRY(updateConfigName(base::JoinPath(c->BundlePath(), "config.json"), newName));
  TRY(updateConfigName(base::JoinPath(c->Dir(), "config.json"), newName));
  TRY(store_->SetNames(c->ID(), {newName}));
  ok = true;
  return base::Ok();
}

}  // namespace libmolvar
