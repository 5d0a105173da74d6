// Tests of the journal of runs: the record's file form and its damage checks, the registry that
// Include consults, and the repair at start-up over a table of crash points and the awkward cases
// (a name taken by another file, a read-only or missing folder, a damaged record, a repair cut short).
#include "app/task/journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/task/compress_testutil.h"
#include "app/task/uuid.h"
#include "app/util/fileio.h"
#include "app/util/img/fake_tool_testutil.h"
#include "app/util/path.h"

namespace quorv::task {
namespace {

using quorv::testutil::TempDir;
using testimg::ListDir;
using testimg::ReadAll;

// The files of one run: an image folder, an output folder (the same one in place) and a journal.
struct RunFiles {
  TempDir root;
  std::string images = root.Join("images");
  std::string outDir;
  std::string journal = root.Join("cache/journal");
  JournalRecord r;

  explicit RunFiles(bool inPlace, const std::string& name = "photo.jpg") {
    outDir = inPlace ? images : root.Join("out");
    EXPECT_FALSE(util::MkdirAll(images));
    EXPECT_FALSE(util::MkdirAll(outDir));
    EXPECT_FALSE(util::MkdirAll(journal));
    r.id = NewUUID();
    r.imagePath = images + "/" + name;
    r.tempInput = images + "/" + r.id + ".jpg";
    r.outputPath = outDir + "/" + name;
    r.tempOutput = outDir + "/" + r.id + ".jpg.out";
    r.temporaries = {r.tempInput + "try.jpg", outDir + "/" + r.id + ".search.jpg"};
  }

  // The record as a killed run leaves it: on disk, not dropped.
  std::string Crash() const {
    const std::string file = journal + "/" + r.id + ".rec";
    EXPECT_FALSE(util::WriteFile(file, EncodeJournalRecord(r)));
    return file;
  }
  void Put(const std::string& path, const std::string& bytes) const { EXPECT_FALSE(util::WriteFile(path, bytes)); }
  bool Exists(const std::string& path) const { return ::access(path.c_str(), F_OK) == 0; }
};

TEST(JournalRecord, RoundTripsAndRefusesDamage) {
  RunFiles run(false, "a\nb\tc.jpg");  // paths may hold any byte but NUL
  const std::string bytes = EncodeJournalRecord(run.r);
  auto back = DecodeJournalRecord(bytes);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, run.r);

  auto reencoded = [&](std::function<void(JournalRecord&)> change) {
    JournalRecord r = run.r;
    change(r);
    return EncodeJournalRecord(r);
  };
  const std::map<std::string, std::string> damaged = {
      {"empty", ""},
      {"cut short", bytes.substr(0, bytes.size() / 2)},
      {"last byte lost", bytes.substr(0, bytes.size() - 1)},
      {"one byte changed",
       [&] {
         std::string b = bytes;
         b[b.size() / 2] ^= 1;
         return b;
       }()},
      {"not a UUID", reencoded([](JournalRecord& r) { r.id = "../../etc"; })},
      // Repair deletes only what the id proves to be the run's, and puts an input back only where
      // it came from.
      {"temporary without the id", reencoded([](JournalRecord& r) { r.temporaries.push_back("/home/u/keep.jpg"); })},
      {"relative temporary", reencoded([](JournalRecord& r) { r.tempOutput = r.id + ".jpg.out"; })},
      {"input from another folder", reencoded([](JournalRecord& r) { r.imagePath = "/elsewhere/photo.jpg"; })},
  };
  for (const auto& [name, b] : damaged) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(DecodeJournalRecord(b));
  }
}

TEST(Journal, WrittenBeforeAndDroppedAfterAndMarksTheRunsNames) {
  RunFiles run(true);
  const std::string file = run.journal + "/" + run.r.id + ".rec";
  const std::string other = run.images + "/" + NewUUID() + ".jpg";
  {
    auto entry = WriteJournal(run.r, run.journal);
    ASSERT_TRUE(entry) << entry.error().Text();
    auto onDisk = DecodeJournalRecord(ReadAll(file));
    ASSERT_TRUE(onDisk);
    EXPECT_EQ(*onDisk, run.r);
    EXPECT_TRUE(IsRunTemporary(run.r.tempInput));
    EXPECT_TRUE(IsRunTemporary(run.r.temporaries[0]));  // <id>.jpgtry.jpg
    EXPECT_TRUE(IsRunTemporary("/other/spelling/" + run.r.id + ".jpg"));
    EXPECT_FALSE(IsRunTemporary(other));
    EXPECT_FALSE(IsRunTemporary(run.r.imagePath));
  }
  EXPECT_TRUE(ListDir(run.journal).empty());
  EXPECT_FALSE(IsRunTemporary(run.r.tempInput));
}

TEST(Journal, MakesItsFolderWhenMissing) {
  TempDir root;
  RunFiles run(false);
  const std::string dir = root.Join("fresh/cache/journal");
  auto entry = WriteJournal(run.r, dir);
  ASSERT_TRUE(entry) << entry.error().Text();
  EXPECT_EQ(ListDir(dir), std::vector<std::string>{run.r.id + ".rec"});
}

// A stopping process puts back the files of a run that is still going (its thread busy in the
// back-end) and leaves that run's record; a run of another record, kept or damaged, is not touched.
TEST(Journal, PutBackRunningPutsTheInputBackAndKeepsTheRecord) {
  RunFiles run(true);
  const std::string file = run.journal + "/" + run.r.id + ".rec";
  auto entry = WriteJournal(run.r, run.journal);
  ASSERT_TRUE(entry) << entry.error().Text();
  run.Put(run.r.tempInput, "original");
  run.Put(run.r.tempOutput + ".in.png", "scratch");  // an intermediate the record does not list
  run.Put(run.r.temporaries[0], "trial");
  const std::string stranger = run.images + "/" + NewUUID() + ".jpg";  // no run's
  run.Put(stranger, "someone's");

  EXPECT_EQ(PutBackRunning(run.journal), 1);
  EXPECT_EQ(ReadAll(run.r.imagePath), "original");
  std::vector<std::string> want{"photo.jpg", util::BasePath(stranger)};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ListDir(run.images), want);
  EXPECT_TRUE(run.Exists(file));

  // What the run's thread writes before the process ends goes at the next start.
  run.Put(run.r.tempOutput, "late result");
  entry->Keep();
  RepairCounts counts = RepairJournal(run.journal);
  EXPECT_EQ(counts.repaired, 1);
  EXPECT_EQ(ListDir(run.images), want);
  EXPECT_EQ(ReadAll(run.r.imagePath), "original");
  EXPECT_TRUE(ListDir(run.journal).empty());
}

// What a kill at each moment of a run leaves, and what the repair makes of it: the image path holds
// the original (or, after the final rename, the whole result) and no name of the run is left.
TEST(Repair, EveryCrashPointEndsWithTheOriginalOrTheWholeResult) {
  const std::string original = "original bytes";
  const std::string result = "result";
  struct Case {
    const char* name;
    std::function<void(const RunFiles&)> leave;  // the files as the kill leaves them
    bool resultStands;                           // the final rename had happened
  };
  const std::vector<Case> cases = {
      {"before the rename", [&](const RunFiles& x) { x.Put(x.r.imagePath, original); }, false},
      {"during the tool",
       [&](const RunFiles& x) {
         x.Put(x.r.tempInput, original);
         x.Put(x.r.tempOutput, "par");
         // The tools' own temporaries beside their output (pngquant, advdef).
         x.Put(x.r.tempOutput + ".tmp", "p");
         x.Put(x.r.tempOutput + ".tmp1797330605", "a");
       },
       false},
      {"during a search trial",
       [&](const RunFiles& x) {
         x.Put(x.r.tempInput, original);
         x.Put(x.r.temporaries[0], "trial");
         x.Put(x.r.temporaries[1], "searched");
       },
       false},
      {"after the tool",
       [&](const RunFiles& x) {
         x.Put(x.r.tempInput, original);
         x.Put(x.r.tempOutput, result);
       },
       false},
      {"input back, before the final rename",
       [&](const RunFiles& x) {
         x.Put(x.r.imagePath, original);
         x.Put(x.r.tempOutput, result);
       },
       false},
      {"after the final rename",
       [&](const RunFiles& x) {
         if (x.r.outputPath != x.r.imagePath) x.Put(x.r.imagePath, original);
         x.Put(x.r.outputPath, result);
       },
       true},
  };
  for (bool inPlace : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (inPlace ? ", in place" : ", output folder"));
      RunFiles run(inPlace);
      c.leave(run);
      run.Crash();

      RepairCounts counts = RepairJournal(run.journal);
      EXPECT_EQ(counts.repaired, 1);
      EXPECT_EQ(counts.kept + counts.damaged, 0);
      EXPECT_TRUE(ListDir(run.journal).empty());
      if (inPlace) {
        EXPECT_EQ(ReadAll(run.r.imagePath), c.resultStands ? result : original);
        EXPECT_EQ(ListDir(run.images), std::vector<std::string>{"photo.jpg"});
      } else {
        EXPECT_EQ(ReadAll(run.r.imagePath), original);
        EXPECT_EQ(ListDir(run.images), std::vector<std::string>{"photo.jpg"});
        EXPECT_EQ(ListDir(run.outDir),
                  c.resultStands ? std::vector<std::string>{"photo.jpg"} : std::vector<std::string>{});
      }
      EXPECT_FALSE(IsRunTemporary(run.r.tempInput));
    }
  }
}

// A kill during the repair itself: any prefix of its steps may have happened. Running it again
// finishes the work, and a third run finds nothing.
TEST(Repair, CutShortAndRunAgain) {
  RunFiles run(true);
  run.Put(run.r.imagePath, "original");  // put back by the first repair...
  run.Put(run.r.tempOutput, "result");   // ...which died before deleting this
  run.Crash();
  ASSERT_FALSE(util::WriteFile(run.journal + "/" + NewUUID() + ".tmp", "quorv jour"));  // a record cut short
  for (int i = 0; i < 2; i++) {
    RepairCounts counts = RepairJournal(run.journal);
    EXPECT_EQ(counts.repaired, i == 0 ? 1 : 0);
    EXPECT_TRUE(ListDir(run.journal).empty());
    EXPECT_EQ(ListDir(run.images), std::vector<std::string>{"photo.jpg"});
    EXPECT_EQ(ReadAll(run.r.imagePath), "original");
  }
}

// Never a file that the record does not prove to be the run's: another run's temporaries, the user's
// files. A file that took the image's name meanwhile keeps it; the original goes beside it under a
// visible name that says what it is, never over another file, and the record is done with.
TEST(Repair, NameTakenKeepsTheNewFileAndPutsTheOriginalBeside) {
  RunFiles run(false);
  run.Put(run.r.tempInput, "original");
  run.Put(run.r.tempOutput, "result");
  run.Put(run.r.imagePath, "a new file of the user's");
  run.Put(run.images + "/photo (original).jpg", "an older original");
  const std::string otherRun = run.images + "/" + NewUUID() + ".jpg";
  run.Put(otherRun, "another run's input");
  const std::string almost = run.images + "/" + run.r.id.substr(0, 30) + ".jpg";
  run.Put(almost, "almost the id");
  const std::string file = run.Crash();

  RepairCounts counts = RepairJournal(run.journal);
  EXPECT_EQ(counts.repaired, 1);
  EXPECT_EQ(counts.kept, 0);
  EXPECT_EQ(ReadAll(run.r.imagePath), "a new file of the user's");
  EXPECT_EQ(ReadAll(run.images + "/photo (original).jpg"), "an older original");
  EXPECT_EQ(ReadAll(run.images + "/photo (original 2).jpg"), "original");
  EXPECT_EQ(ReadAll(otherRun), "another run's input");
  EXPECT_EQ(ReadAll(almost), "almost the id");
  EXPECT_FALSE(run.Exists(run.r.tempInput));
  EXPECT_EQ(ListDir(run.images).size(), 5u);
  EXPECT_TRUE(ListDir(run.outDir).empty());  // the temporary output is the run's: it goes
  EXPECT_FALSE(run.Exists(file));

  // A second start finds nothing to do.
  EXPECT_EQ(RepairJournal(run.journal).repaired, 0);
  EXPECT_EQ(ListDir(run.images).size(), 5u);
}

TEST(Repair, OriginalBesideNames) {
  EXPECT_EQ(OriginalBesideName("/a/photo.jpg", 1), "/a/photo (original).jpg");
  EXPECT_EQ(OriginalBesideName("/a/photo.JPG", 2), "/a/photo (original 2).JPG");
  EXPECT_EQ(OriginalBesideName("/a/b.c/photo", 3), "/a/b.c/photo (original 3)");
}

// The repair run in a child process under an unprivileged user when the tests run as root, whom
// permission bits do not stop. Its counts come back in the exit status.
RepairCounts RepairUnprivileged(const RunFiles& run) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::geteuid() == 0 && ::setresuid(65534, 65534, 65534) != 0) ::_exit(255);
    RepairCounts c = RepairJournal(run.journal);
    ::_exit(std::min(c.repaired, 9) * 100 + std::min(c.kept, 9) * 10 + std::min(c.damaged, 9));
  }
  int status = 0;
  EXPECT_GE(child, 0);
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 255) << status;
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 255;
  RepairCounts c;
  c.repaired = code / 100, c.kept = code / 10 % 10, c.damaged = code % 10;
  return c;
}

// A folder that cannot be used now (a drive that is not mounted, a folder made read-only): nothing
// is touched and the record is kept; the next start, with the folder usable again, completes it.
TEST(Repair, UnusableFolderKeepsTheRecord) {
  // Each case's `set` makes its folder unusable (false) or usable again (true).
  auto mounted = [](std::string RunFiles::*dir) {
    return [dir](const RunFiles& run, bool usable) {
      const std::string here = run.*dir, away = here + ".away";
      ASSERT_EQ(usable ? ::rename(away.c_str(), here.c_str()) : ::rename(here.c_str(), away.c_str()), 0);
    };
  };
  auto writable = [](const RunFiles& run, bool usable) {
    if (!usable) {
      for (const auto& d : {run.root.path(), run.root.Join("cache"), run.journal})
        ASSERT_EQ(::chmod(d.c_str(), 0777), 0);
      ASSERT_EQ(::chmod((run.journal + "/" + run.r.id + ".rec").c_str(), 0666), 0);
    }
    ASSERT_EQ(::chmod(run.images.c_str(), usable ? 0755 : 0555), 0);
  };
  struct Case {
    const char* name;
    bool inPlace;
    std::function<void(const RunFiles&, bool)> set;
    std::function<RepairCounts(const RunFiles&)> repair;
  } cases[] = {
      {"image folder missing", false, mounted(&RunFiles::images),
       [](const RunFiles& run) { return RepairJournal(run.journal); }},
      {"output folder missing", false, mounted(&RunFiles::outDir),
       [](const RunFiles& run) { return RepairJournal(run.journal); }},
      {"image folder read-only", true, writable, RepairUnprivileged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunFiles run(c.inPlace);
    run.Put(run.r.tempInput, "original");
    run.Put(run.r.tempOutput, "result");
    const std::string file = run.Crash();

    c.set(run, false);
    RepairCounts counts = c.repair(run);
    EXPECT_EQ(counts.kept, 1);
    EXPECT_EQ(counts.repaired, 0);
    EXPECT_TRUE(run.Exists(file));
    c.set(run, true);
    // The input may already be back under its own name (its folder was usable); it is never lost.
    EXPECT_EQ(ReadAll(run.r.tempInput) + ReadAll(run.r.imagePath), "original");

    EXPECT_EQ(RepairJournal(run.journal).repaired, 1);
    EXPECT_EQ(ReadAll(run.r.imagePath), "original");
    EXPECT_EQ(ListDir(run.images), std::vector<std::string>{"photo.jpg"});
    if (!c.inPlace) {
      EXPECT_TRUE(ListDir(run.outDir).empty());
    }
    EXPECT_FALSE(run.Exists(file));
  }
}

TEST(Repair, DamagedRecordTouchesNothing) {
  RunFiles run(true);
  run.Put(run.r.tempInput, "original");
  run.Put(run.r.tempOutput, "result");
  std::string bytes = EncodeJournalRecord(run.r);
  bytes[bytes.size() / 3] ^= 0x20;
  const std::string file = run.journal + "/" + run.r.id + ".rec";
  ASSERT_FALSE(util::WriteFile(file, bytes));

  RepairCounts counts = RepairJournal(run.journal);
  EXPECT_EQ(counts.damaged, 1);
  EXPECT_EQ(ReadAll(file), bytes);
  EXPECT_EQ(ReadAll(run.r.tempInput), "original");
  EXPECT_EQ(ReadAll(run.r.tempOutput), "result");
  EXPECT_TRUE(IsRunTemporary(run.r.tempInput));  // still not an image for Include
}

// A record of temporaries only (the copy back of a backup): they go, nothing is put back.
TEST(Repair, RecordOfTemporariesOnly) {
  RunFiles run(true);
  JournalRecord r;
  r.id = run.r.id;
  r.temporaries = {run.images + "/." + r.id + ".restore"};
  run.r = r;
  run.Put(r.temporaries[0], "half a copy");
  run.Put(run.images + "/photo.jpg", "result");
  run.Crash();
  EXPECT_EQ(RepairJournal(run.journal).repaired, 1);
  EXPECT_EQ(ListDir(run.images), std::vector<std::string>{"photo.jpg"});
  EXPECT_TRUE(ListDir(run.journal).empty());
}

}  // namespace
}  // namespace quorv::task
