// The journal of runs: the record's file form, durable writing and dropping, the registry of runs
// whose temporaries Include must not take for images, and the repair at start-up.
#include "app/task/journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <set>
#include <unordered_set>
#include <utility>

#include "app/log.h"
#include "app/settings.h"
#include "app/util/fileio.h"
#include "app/util/files.h"
#include "app/util/path.h"

namespace quorv::task {
namespace {

constexpr std::string_view kHeader = "quorv journal 1\n";
constexpr std::string_view kRecordExt = ".rec";
constexpr std::string_view kPartialExt = ".tmp";
constexpr size_t kUUIDLength = 36;

// FNV-1a, 64 bits: enough to tell a damaged record from a whole one.
uint64_t checksum(std::string_view data) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : data) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

bool isUUID(std::string_view s) {
  if (s.size() != kUUIDLength) return false;
  for (size_t i = 0; i < s.size(); i++) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// The UUID a temporary name starts with (after one leading "."), or empty.
std::string_view leadingUUID(std::string_view name) {
  if (!name.empty() && name.front() == '.') name.remove_prefix(1);
  if (name.size() < kUUIDLength) return {};
  std::string_view id = name.substr(0, kUUIDLength);
  return isUUID(id) ? id : std::string_view{};
}

// Runs in progress and records kept by repair, by id.
struct Registry {
  std::mutex mu;
  std::unordered_set<std::string> ids;
  std::atomic<size_t> count{0};

  void add(const std::string& id) {
    std::scoped_lock l(mu);
    ids.insert(id);
    count.store(ids.size(), std::memory_order_release);
  }
  void remove(const std::string& id) {
    std::scoped_lock l(mu);
    ids.erase(id);
    count.store(ids.size(), std::memory_order_release);
  }
  std::vector<std::string> all() {
    std::scoped_lock l(mu);
    return {ids.begin(), ids.end()};
  }
  bool has(std::string_view id) {
    if (count.load(std::memory_order_acquire) == 0) return false;
    std::scoped_lock l(mu);
    return ids.contains(std::string(id));
  }
};

Registry& registry() {
  static Registry* const r = new Registry();
  return *r;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Error writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Writes `data` to `path` (which must not exist) and flushes it.
Error writeDurably(const std::string& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return SysError("open", path, errno);
  Error err = writeAll(fd, data, path);
  if (!err && ::fsync(fd) != 0) err = SysError("fsync", path, errno);
  if (::close(fd) != 0 && !err) err = SysError("close", path, errno);
  if (err) (void)util::RemoveFile(path);
  return err;
}

// What became of one record.
struct Replay {
  bool keep = false;  // the record must stay
  std::string why;    // why it stays
  std::string input;  // what became of the input, for the log line
  int removed = 0;    // temporaries deleted
};

// Every file in the record's folders that its id proves to be the run's, except the input itself
// while it could not be put back. Adds to `why` and returns false when a folder cannot be listed.
bool collectTemporaries(const JournalRecord& r, bool inputStays, std::set<std::string>& doomed, std::string& why) {
  for (const std::string* p : {&r.tempOutput}) {
    if (!p->empty()) doomed.insert(*p);
  }
  for (const auto& t : r.temporaries) {
    if (!t.empty()) doomed.insert(t);
  }
  std::set<std::string> dirs;
  if (!r.tempInput.empty()) dirs.insert(util::DirPath(r.tempInput));
  for (const auto& p : doomed) dirs.insert(util::DirPath(p));
  for (const auto& dir : dirs) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
      why = SysError("open", dir, errno).Text();
      return false;
    }
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (leadingUUID(name) != r.id) continue;
      std::string path = util::JoinPath(dir, name);
      if (inputStays && path == r.tempInput) continue;
      doomed.insert(std::move(path));
    }
    ::closedir(d);
  }
  if (!r.tempInput.empty() && !inputStays) doomed.erase(r.tempInput);
  return true;
}

Replay replay(const JournalRecord& r) {
  Replay out;
  std::set<std::string> touched;  // folders whose entries changed and must be flushed before the drop

  bool inputStays = false;
  if (!r.tempInput.empty()) {
    const std::string folder = util::DirPath(r.tempInput);
    if (!isDirectory(folder)) {
      // Perhaps a drive that is not mounted now: nothing can be said about the files in it.
      return {true, fmt::format("folder {} is missing", folder), "", 0};
    }
    if (exists(r.tempInput)) {
      PutBack back = PutBackInput(r.tempInput, r.imagePath);
      if (back.err) {
        inputStays = true;
        out.keep = true;
        out.why = back.err.Text();
      } else {
        out.input = back.besideAt.empty() ? "put back" : "put beside at " + back.besideAt;
        touched.insert(util::DirPath(r.imagePath));
      }
    } else {
      out.input = exists(r.imagePath) ? "at its name" : "missing";
    }
  }

  std::set<std::string> doomed;
  std::string why;
  if (!collectTemporaries(r, inputStays, doomed, why)) {
    out.keep = true;
    if (out.why.empty()) out.why = why;
    return out;
  }
  for (const auto& p : doomed) {
    if (::unlink(p.c_str()) == 0) {
      out.removed++;
      touched.insert(util::DirPath(p));
    } else if (errno != ENOENT) {
      out.keep = true;
      if (out.why.empty()) out.why = SysError("remove", p, errno).Text();
    }
  }
  if (!out.keep) {
    // The record may go only once what it describes is on disk.
    for (const auto& dir : touched) {
      if (Error e = util::SyncPath(dir)) {
        out.keep = true;
        out.why = e.Text();
      }
    }
  }
  return out;
}

}  // namespace

std::string EncodeJournalRecord(const JournalRecord& r) {
  std::string body(kHeader);
  auto field = [&](std::string_view key, std::string_view value) {
    body.append(key);
    body.push_back('\t');
    body.append(value);
    body.push_back('\0');
  };
  field("id", r.id);
  field("image", r.imagePath);
  field("input", r.tempInput);
  field("output", r.outputPath);
  field("result", r.tempOutput);
  for (const auto& t : r.temporaries) field("temp", t);
  body += fmt::format("sum\t{:016x}", checksum(body));
  body.push_back('\0');
  return body;
}

Result<JournalRecord> DecodeJournalRecord(std::string_view bytes) {
  auto damaged = [](std::string_view what) { return Fail(Error::New(fmt::format("damaged record: {}", what))); };
  if (!bytes.starts_with(kHeader)) return damaged("no header");
  const size_t sumAt = bytes.rfind("sum\t");
  if (sumAt == std::string_view::npos || sumAt < kHeader.size() || bytes[sumAt - 1] != '\0') {
    return damaged("no checksum");
  }
  if (bytes.back() != '\0' || bytes.size() != sumAt + 4 + 16 + 1) return damaged("bad checksum field");
  if (fmt::format("{:016x}", checksum(bytes.substr(0, sumAt))) != bytes.substr(sumAt + 4, 16)) {
    return damaged("checksum mismatch");
  }
  JournalRecord r;
  std::set<std::string_view> seen;
  for (std::string_view rest = bytes.substr(kHeader.size(), sumAt - kHeader.size()); !rest.empty();) {
    const size_t end = rest.find('\0');
    const std::string_view f = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    const size_t tab = f.find('\t');
    if (tab == std::string_view::npos) return damaged("field without a key");
    const std::string_view key = f.substr(0, tab);
    std::string value(f.substr(tab + 1));
    if (key != "temp" && !seen.insert(key).second) return damaged("repeated field");
    if (key == "id") {
      r.id = std::move(value);
    } else if (key == "image") {
      r.imagePath = std::move(value);
    } else if (key == "input") {
      r.tempInput = std::move(value);
    } else if (key == "output") {
      r.outputPath = std::move(value);
    } else if (key == "result") {
      r.tempOutput = std::move(value);
    } else if (key == "temp") {
      r.temporaries.push_back(std::move(value));
    } else {
      return damaged("unknown field");
    }
  }
  // Repair acts only on names the id proves, and puts an input back only where it came from.
  if (!isUUID(r.id)) return damaged("bad id");
  auto proven = [&](const std::string& p) {
    return p.empty() || (p.front() == '/' && leadingUUID(util::BasePath(p)) == r.id);
  };
  if (!proven(r.tempInput) || !proven(r.tempOutput)) return damaged("temporary name without the id");
  for (const auto& t : r.temporaries) {
    if (t.empty() || !proven(t)) return damaged("temporary name without the id");
  }
  if (!r.tempInput.empty() &&
      (r.imagePath.empty() || r.imagePath.front() != '/' || util::DirPath(r.imagePath) != util::DirPath(r.tempInput))) {
    return damaged("input and image in different folders");
  }
  return r;
}

std::string JournalDir() { return util::JoinPath(app::CacheDir, "journal"); }

JournalEntry::JournalEntry(JournalEntry&& other) noexcept
    : id_(std::exchange(other.id_, {})), file_(std::exchange(other.file_, {})) {}

JournalEntry& JournalEntry::operator=(JournalEntry&& other) noexcept {
  if (this != &other) {
    Drop();
    id_ = std::exchange(other.id_, {});
    file_ = std::exchange(other.file_, {});
  }
  return *this;
}

void JournalEntry::Keep() {
  file_.clear();
  id_.clear();
}

void JournalEntry::Drop() {
  if (file_.empty()) return;
  (void)util::RemoveFile(file_);
  registry().remove(id_);
  file_.clear();
  id_.clear();
}

Result<JournalEntry> WriteJournal(const JournalRecord& record, const std::string& dir) {
  const std::string partial = util::JoinPath(dir, record.id + std::string(kPartialExt));
  const std::string file = util::JoinPath(dir, record.id + std::string(kRecordExt));
  const std::string bytes = EncodeJournalRecord(record);
  // Known before any of the run's names exists, so that an Include never sees one unmarked.
  registry().add(record.id);
  Error err = writeDurably(partial, bytes);
  if (err) {
    // The folder is made by the first run that needs it. Another run may be making it at this very
    // moment, so whether it exists now says nothing: make sure of it and try once more.
    if (Error e = util::MkdirAllDurable(dir)) {
      err = e;
    } else {
      err = writeDurably(partial, bytes);
    }
  }
  // Whole under its final name or not there at all: a crash leaves at most a partial file, which
  // describes a run that had not touched any user's folder yet.
  if (!err) err = util::RenameFile(partial, file);
  if (!err) err = util::SyncPath(dir);
  if (err) {
    (void)util::RemoveFile(partial);
    (void)util::RemoveFile(file);
    registry().remove(record.id);
    return Fail(err);
  }
  return JournalEntry(record.id, file);
}

std::string OriginalBesideName(const std::string& imagePath, int n) {
  const std::string ext = util::ExtPath(imagePath);
  const std::string stem = imagePath.substr(0, imagePath.size() - ext.size());
  return n <= 1 ? fmt::format("{} (original){}", stem, ext) : fmt::format("{} (original {}){}", stem, n, ext);
}

PutBack PutBackInput(const std::string& tempInput, const std::string& imagePath) {
  Error err = util::RenameNoReplace(tempInput, imagePath);
  if (!err) return {};
  if (!exists(imagePath) || !exists(tempInput)) return {err, ""};
  // Someone else's file holds the name now. Enough candidates for any real folder; past them the
  // input stays under its temporary name and the record with it.
  for (int n = 1; n <= 100; n++) {
    const std::string beside = OriginalBesideName(imagePath, n);
    Error e = util::RenameNoReplace(tempInput, beside);
    if (!e) return {{}, beside};
    if (!exists(beside)) return {e, ""};
  }
  return {Error::New(fmt::format("{} is taken by another file, and so are the names beside it; the original stays at {}",
                                 imagePath, tempInput)),
          ""};
}

void RemoveRunTemporaries(const JournalRecord& record) {
  std::set<std::string> doomed;
  std::string why;
  (void)collectTemporaries(record, true, doomed, why);
  for (const auto& p : doomed) (void)::unlink(p.c_str());
}

bool IsRunTemporary(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::string_view id = leadingUUID(name);
  return !id.empty() && registry().has(id);
}

int PutBackRunning(const std::string& dir) {
  int n = 0;
  for (const std::string& id : registry().all()) {
    // Kept and damaged records are in the registry as well; only a readable record is replayed.
    auto bytes = util::ReadFile(util::JoinPath(dir, id + std::string(kRecordExt)));
    if (!bytes) continue;
    auto record = DecodeJournalRecord(*bytes);
    if (!record || record->id != id) continue;
    const Replay done = replay(*record);
    n++;
    const std::string& subject = record->imagePath.empty() ? id : record->imagePath;
    if (done.keep) {
      log::Warn(fmt::format("[task] stop left {} for the next start", subject), {{"reason", done.why}});
    } else if (done.input == "put back" || done.input.starts_with("put beside")) {
      log::Info(fmt::format("[task] stop put back {}", subject), {{"input", done.input}});
    }
  }
  return n;
}

RepairCounts RepairJournal(const std::string& dir) {
  RepairCounts counts;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno != ENOENT) log::Error("[task] journal cannot be read", {{"dir", dir}, {"err", ErrnoText(errno)}});
    return counts;
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());

  for (const auto& name : names) {
    const std::string file = util::JoinPath(dir, name);
    if (name.ends_with(kPartialExt) && isUUID(std::string_view(name).substr(0, name.size() - kPartialExt.size()))) {
      // A record whose writing was cut short: its run renamed nothing yet.
      (void)util::RemoveFile(file);
      continue;
    }
    if (!name.ends_with(kRecordExt)) continue;
    const std::string stem = name.substr(0, name.size() - kRecordExt.size());

    auto bytes = util::ReadFile(file);
    Result<JournalRecord> record = bytes ? DecodeJournalRecord(*bytes) : Result<JournalRecord>(Fail(bytes.error()));
    if (record && record->id != stem) record = Fail(Error::New("damaged record: id differs from its file name"));
    if (!record) {
      counts.damaged++;
      if (isUUID(stem)) registry().add(stem);
      log::Error("[task] journal record skipped", {{"record", file}, {"err", record.error().Text()}});
      continue;
    }

    const JournalRecord& r = *record;
    const Replay done = replay(r);
    const std::string& subject = r.imagePath.empty() ? file : r.imagePath;
    if (done.keep) {
      counts.kept++;
      registry().add(r.id);
      log::Warn(fmt::format("[task] repair kept {}", subject), {{"reason", done.why}, {"record", file}});
      continue;
    }
    if (Error e = util::RemoveFile(file); e && exists(file)) {
      counts.kept++;
      registry().add(r.id);
      log::Warn(fmt::format("[task] repair kept {}", subject), {{"reason", e.Text()}, {"record", file}});
      continue;
    }
    counts.repaired++;
    if (done.input == "put back" || done.removed > 0 || done.input == "missing" || done.input.starts_with("put beside")) {
      log::Fields fields{{"removed", fmt::format("{}", done.removed)}};
      if (!done.input.empty()) fields["input"] = done.input;
      log::Info(fmt::format("[task] repaired {}", subject), fields);
    }
  }
  return counts;
}

}  // namespace quorv::task
