// The journal of runs. Before a run renames anything in a user's folder it records every name it may
// leave there, in a file of its own under the cache directory ("journal", beside "backup" and
// "thumbnail"), written and flushed to stable storage together with its directory entry. The record
// goes when the run's clean-up has finished. Whatever a crash or a kill leaves behind is put right at
// the next start by RepairJournal, before the listener opens: the input goes back under its own name,
// the run's temporaries go.
//
// What proves a file to be a run's temporary: every temporary name of a run starts with the run's
// own fresh random UUID (after a leading "." for hidden ones), so no other file can carry it. Repair
// deletes nothing else, and never replaces a file.
//
// Thread safety: every operation may be called from any thread at any time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/error.h"

namespace quorv::task {

// The names one run can leave in users' folders. Paths are absolute.
struct JournalRecord {
  std::string id;          // the run's UUID, which starts each of its temporary names
  std::string imagePath;   // where the input belongs; empty for a record of temporaries only
  std::string tempInput;   // the input under its temporary name; empty when the input is not moved
  std::string outputPath;  // where a successful result goes
  std::string tempOutput;  // the result under its temporary name
  // Every other temporary the run may write (search trials, intermediates). Files the tools make of
  // their own (pngquant's "<output>.tmp", advdef's "<output>.tmpNNN") start with the id as well.
  std::vector<std::string> temporaries;

  friend bool operator==(const JournalRecord&, const JournalRecord&) = default;
};

// The record's file form: a header line, then "key\tvalue" fields each ended by a NUL byte (paths
// cannot hold one), then a checksum of everything before it. Decoding fails on any damage.
std::string EncodeJournalRecord(const JournalRecord& record);
Result<JournalRecord> DecodeJournalRecord(std::string_view bytes);

// join(CacheDir, "journal").
std::string JournalDir();

// A record on disk. Dropping deletes it; the destructor drops a record still held. Movable only.
class JournalEntry {
 public:
  JournalEntry() = default;
  JournalEntry(std::string id, std::string file) : id_(std::move(id)), file_(std::move(file)) {}
  JournalEntry(JournalEntry&& other) noexcept;
  JournalEntry& operator=(JournalEntry&& other) noexcept;
  JournalEntry(const JournalEntry&) = delete;
  JournalEntry& operator=(const JournalEntry&) = delete;
  ~JournalEntry() { Drop(); }

  // Deletes the record. Its directory is not flushed: a record that reappears after a system crash
  // describes a run whose files are all in place already, and its repair finds nothing to do.
  void Drop();

  // Lets go of the record without deleting it: its run could not put its files in place, and the
  // next start's repair must finish the job. Its names stay marked for IsRunTemporary.
  void Keep();

 private:
  std::string id_, file_;
};

// Writes the record durably into `dir` (created when missing). Until the entry is dropped, Include
// treats the record's temporary names as belonging to a run (IsRunTemporary).
[[nodiscard]] Result<JournalEntry> WriteJournal(const JournalRecord& record, const std::string& dir = JournalDir());

// Deletes every file in the folders of the record's temporary input and output whose name the
// record's id proves to be the run's, except the temporary input itself. Errors are ignored.
void RemoveRunTemporaries(const JournalRecord& record);

// True when the last element of `path` is a temporary name of a run in progress, or of a record
// that repair had to keep. Cheap on ordinary names: most are refused without taking a lock.
bool IsRunTemporary(std::string_view path);

// What became of a run's input when it was moved back under its own name.
struct PutBack {
  Error err;             // the file system's error when the input is still under its temporary name
  std::string besideAt;  // set when another file had taken the name: where the input went instead
};

// Moves the input from `tempInput` back to `imagePath` without ever replacing a file. When a file
// has taken that name meanwhile (a sync client, an editor), that file keeps it and the input goes
// to a visible name beside it that says what it is ("photo (original).jpg", "photo (original
// 2).jpg", ...), never over another file either.
PutBack PutBackInput(const std::string& tempInput, const std::string& imagePath);

// For a stopping process whose runs have not all ended in time: for every run still in progress,
// puts its input back under its own name (beside it when another file has taken the name) and
// deletes its temporaries, as the next start's repair would. Each record stays on disk: the run's
// thread goes on until the process exits and may still write a temporary, which that repair then
// deletes. Returns the number of runs handled this way.
int PutBackRunning(const std::string& dir = JournalDir());

// The n-th name (from 1) beside `imagePath` for an original that could not go back under its name.
std::string OriginalBesideName(const std::string& imagePath, int n);

struct RepairCounts {
  int repaired = 0;  // records replayed and dropped
  int kept = 0;      // records that could not be completed and stay for the next start
  int damaged = 0;   // records that cannot be read; left as they are
};

// Replays every record in `dir`: for each, the input is put back under its own name (PutBackInput:
// beside it when another file has taken the name), the run's temporaries are deleted, and the record
// is dropped. When a folder is missing or read-only, the files stay, one line is logged and the
// record is kept for the next start. A damaged record is logged and left alone. One log line per
// image that needed repair. Safe to interrupt at any point and to run again.
RepairCounts RepairJournal(const std::string& dir = JournalDir());

}  // namespace quorv::task
