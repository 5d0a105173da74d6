// Tests of the task manager and its waiting queue, with fake compressions that block, fail or
// record their order.
#include "app/task/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <map>
#include <thread>

#include "app/settings.h"
#include "app/task/errors.h"
#include "app/task/journal.h"
#include "app/task/manager_testutil.h"
#include "app/task/uuid.h"

namespace quorv::task {
namespace {

using testutil::Events;
using testutil::Gate;
using testutil::IDs;
using testutil::Locked;
using testutil::ScratchDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::shared_ptr<const ::CompressOptions> Options(const std::string& outputDir = "", const std::string& format = "") {
  auto o = std::make_shared<::CompressOptions>();
  o->set_output_dir(outputDir);
  o->set_format(format);
  return o;
}

// Collects what Include sends to its name sink.
// Collects the names that Include hands over.
struct NameList {
  std::vector<std::string> names;
  taskManager::NameSink Sink() {
    return [this](const std::string& n) { names.push_back(n); };
  }
};

TEST(PoolSize, OneSlotLessThanProcessorsButAtLeastOne) {
  struct Case {
    unsigned processors;
    std::ptrdiff_t slots;
  };
  for (auto c : {Case{0, 1}, Case{1, 1}, Case{2, 1}, Case{4, 3}, Case{8, 7}}) {
    EXPECT_EQ(taskManager::PoolSizeFor(c.processors), c.slots) << c.processors;
  }
}

TEST(ImageQueue, FifoWithoutDuplicatesByIdentity) {
  auto q = NewImageQueue();
  auto a = std::make_shared<TaskImage>(1, "/a.jpg", 1);
  auto b = std::make_shared<TaskImage>(2, "/b.jpg", 1);
  auto c = std::make_shared<TaskImage>(3, "/c.jpg", 1);
  auto aTwin = std::make_shared<TaskImage>(1, "/a.jpg", 1);  // same id and path, another record

  EXPECT_EQ(q->Pop(), nullptr);
  q->Append(a);
  q->Append(b);
  q->Append(a);
  q->Append(c);
  q->Append(aTwin);
  EXPECT_EQ(q->Length(), 4);
  EXPECT_EQ(q->IndexOf(a), 0);
  EXPECT_EQ(q->IndexOf(aTwin), 3);

  q->Remove(b);
  q->Remove(b);  // absent: nothing happens
  EXPECT_EQ(q->IndexOf(b), -1);
  EXPECT_EQ(q->IndexOf(c), 1);

  EXPECT_EQ(q->Pop(), a);
  q->Append(a);  // may come back once it has left
  EXPECT_EQ(q->Pop(), c);
  EXPECT_EQ(q->Pop(), aTwin);
  EXPECT_EQ(q->Pop(), a);
  EXPECT_EQ(q->Pop(), nullptr);
  EXPECT_EQ(q->Length(), 0);
}

class ManagerTest : public ::testing::Test {
 protected:
  ScratchDir dir;
  Events events;
};

TEST_F(ManagerTest, IncludeRegistersNewImagesSortedWithConsecutiveIds) {
  auto b = dir.File("b.jpg", "bbb");
  auto a = dir.File("a.jpg", "a");
  auto c = dir.File("c.PNG", "cc");
  dir.File("notes.txt");
  auto d = dir.File("sub/d.gif", "dddd");
  taskManager m(Locked([](TaskImage&) { return Error(); }), 1);

  NameList sink;
  auto added = m.Include(sink.Sink(), {dir.path()});
  EXPECT_THAT(sink.names, ElementsAre("a.jpg", "b.jpg", "c.PNG", "d.gif"));

  ASSERT_EQ(added.size(), 4u);
  std::vector<std::string> paths;
  for (size_t i = 0; i < added.size(); ++i) {
    paths.push_back(added[i]->Path);
    EXPECT_EQ(added[i]->ID, added[0]->ID + i);
    EXPECT_EQ(m.GetImage(added[i]->ID), added[i]);
  }
  EXPECT_THAT(paths, ElementsAre(a, b, c, d));
  EXPECT_EQ(added[1]->OriginalSize, 3);
  EXPECT_EQ(m.Images(), added);

  // Everything is registered already: every name is still sent, nothing is new.
  NameList again;
  EXPECT_THAT(m.Include(again.Sink(), {dir.path(), a}), IsEmpty());
  EXPECT_THAT(again.names, ElementsAre("a.jpg", "b.jpg", "c.PNG", "d.gif", "a.jpg"));
  EXPECT_EQ(m.Images().size(), 4u);
}

// More files than one batch: registered in path order across the batches, each once.
TEST_F(ManagerTest, IncludeOfMoreThanOneBatchRegistersEveryFileOnceInPathOrder) {
  const size_t n = taskManager::kIncludeBatch + 2;
  // Found in the order z/..., then a.jpg: the walk's order is not the path order.
  for (size_t i = 0; i + 1 < n; ++i) dir.File("z/" + std::to_string(100000 + i) + ".jpg", "");
  auto first = dir.File("a.jpg");
  taskManager m(Locked([](TaskImage&) { return Error(); }), 1);

  auto added = m.Include(nullptr, {util::JoinPath(dir.path(), "z"), first, first});
  ASSERT_EQ(added.size(), n);
  EXPECT_EQ(added[0]->Path, first);
  for (size_t i = 1; i < n; ++i) {
    ASSERT_LT(added[i - 1]->Path, added[i]->Path);
    ASSERT_EQ(added[i]->ID, added[0]->ID + i);
  }
  EXPECT_EQ(m.Images(), added);
  EXPECT_EQ(m.GetImage(added.back()->ID), added.back());
  EXPECT_THAT(m.Include(nullptr, {dir.path()}), IsEmpty());
}

// A compression's temporaries (its input under a random name, a search trial) are not the user's
// images, while the run lasts or while a journal record that repair kept names them.
TEST_F(ManagerTest, IncludePassesOverTheTemporariesOfARun) {
  JournalRecord r;
  r.id = NewUUID();
  r.imagePath = dir.path() + "/a.jpg";
  r.tempInput = dir.File(r.id + ".jpg");
  r.temporaries = {dir.File(r.id + ".jpgtry.jpg")};
  auto a = dir.File("a2.jpg");
  taskManager m(Locked([](TaskImage&) { return Error(); }), 1);
  {
    auto entry = WriteJournal(r, dir.path() + "/cache/journal");
    ASSERT_TRUE(entry) << entry.error().Text();
    NameList sink;
    auto added = m.Include(sink.Sink(), {dir.path()});
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0]->Path, a);
    EXPECT_THAT(sink.names, ElementsAre("a2.jpg"));
  }
  // The run is over: a file of that name now is the user's.
  EXPECT_EQ(m.Include(nullptr, {dir.path()}).size(), 2u);
}

// One file is one image however the request spells it; two images of one file would share its
// backup name and restore each other's result over it.
TEST_F(ManagerTest, IncludeMakesOneImageOfOneFileWhateverItsSpelling) {
  const std::string photo = dir.File("d/photo.jpg", "picture");
  dir.File("d/sub/other.txt");
  const std::string real = *util::RealPath(photo);
  ASSERT_EQ(::symlink((dir.path() + "/d").c_str(), (dir.path() + "/link").c_str()), 0);
  ASSERT_EQ(::symlink("photo.jpg", (dir.path() + "/d/y-alias.jpg").c_str()), 0);
  ASSERT_EQ(::link(photo.c_str(), (dir.path() + "/d/z-hard.jpg").c_str()), 0);
  char* cwd = ::getcwd(nullptr, 0);
  ASSERT_EQ(::chdir((dir.path() + "/d/sub").c_str()), 0);
  const std::vector<std::string> spellings = {
      photo,
      dir.path() + "/d/./photo.jpg",
      dir.path() + "//d//photo.jpg",
      dir.path() + "/d/sub/../photo.jpg",
      "../photo.jpg",
      "../../d/photo.jpg",
      dir.path() + "/link/photo.jpg",
      dir.path() + "/link/",
      dir.path() + "/d/y-alias.jpg",
      dir.path() + "/d/z-hard.jpg",
  };
  {
    // All in one request.
    taskManager m(Locked([](TaskImage&) { return Error(); }), 1);
    auto added = m.Include(nullptr, spellings);
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0]->Path, real);
    EXPECT_EQ(added[0]->OriginalSize, 7);
  }
  {
    // One request each: only the first makes an image.
    taskManager m(Locked([](TaskImage&) { return Error(); }), 1);
    for (const auto& s : spellings) {
      SCOPED_TRACE(s);
      EXPECT_EQ(m.Include(nullptr, {s}).size(), s == spellings.front() ? 1u : 0u);
    }
    EXPECT_EQ(m.Images().size(), 1u);

    // A file put in the image's place (as an in-place result is) is another file: the hard link
    // now names the old picture alone and becomes an image of its own.
    ASSERT_TRUE(util::WriteFile(dir.path() + "/d/new.tmp", "result").ok());
    ASSERT_TRUE(util::RenameFile(dir.path() + "/d/new.tmp", photo).ok());
    auto added = m.Include(nullptr, {dir.path() + "/d/z-hard.jpg"});
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0]->Path, *util::RealPath(dir.path() + "/d/z-hard.jpg"));
  }
  ASSERT_EQ(::chdir(cwd), 0);
  ::free(cwd);
}

TEST_F(ManagerTest, IncludeNumbersByPathNotByDiscoveryOrder) {
  auto a = dir.File("a.jpg");
  auto b = dir.File("b.jpg");
  taskManager m(Locked([](TaskImage&) { return Error(); }), 1);

  // b is found first, and a twice; a still gets the smaller identifier and only one record.
  auto added = m.Include(nullptr, {b, a, a});
  ASSERT_EQ(added.size(), 2u);
  EXPECT_EQ(added[0]->Path, a);
  EXPECT_EQ(added[1]->Path, b);
  EXPECT_EQ(added[1]->ID, added[0]->ID + 1);

  // Forgotten and included again: a new record with a new identifier.
  m.Remove({added[0]->ID});
  EXPECT_EQ(m.GetImage(added[0]->ID), nullptr);
  auto back = m.Include(nullptr, {a});
  ASSERT_EQ(back.size(), 1u);
  EXPECT_NE(back[0], added[0]);
  EXPECT_GT(back[0]->ID, added[1]->ID);
  EXPECT_EQ(m.Images().size(), 2u);
}

TEST_F(ManagerTest, PoolOfOneRunsInQueueOrderOneAtATime) {
  std::mutex mu;
  std::vector<uint64_t> order;
  std::atomic<int> running{0}, maxRunning{0};
  taskManager m(Locked([&](TaskImage& im) {
                  int now = ++running;
                  maxRunning = std::max(maxRunning.load(), now);
                  std::this_thread::sleep_for(std::chrono::milliseconds(5));
                  {
                    std::lock_guard l(mu);
                    order.push_back(im.ID);
                  }
                  --running;
                  return Error();
                }),
                1);
  events.Install(m);
  for (const char* n : {"1.jpg", "2.jpg", "3.jpg", "4.jpg"}) dir.File(n);
  auto ids = IDs(m.Include(nullptr, {dir.path()}));
  ASSERT_EQ(ids.size(), 4u);

  m.Compress({ids[2], ids[0], ids[3], ids[1]}, Options());
  ASSERT_TRUE(events.WaitEnded(4));
  std::lock_guard l(mu);
  EXPECT_THAT(order, ElementsAre(ids[2], ids[0], ids[3], ids[1]));
  EXPECT_EQ(maxRunning.load(), 1);
}

TEST_F(ManagerTest, CompressWithoutIdsQueuesEveryImageAndKeepsOptionsOfCompressedOnes) {
  std::mutex mu;
  std::map<uint64_t, const ::CompressOptions*> seen;
  taskManager m(Locked([&](TaskImage& im) {
                  std::lock_guard l(mu);
                  seen[im.ID] = im.Option.get();
                  return Error();
                }),
                2);
  events.Install(m);
  for (const char* n : {"x.jpg", "y.png", "z.gif"}) dir.File(n);
  auto images = m.Include(nullptr, {dir.path()});
  ASSERT_EQ(images.size(), 3u);
  // y was compressed earlier: its path rules must keep naming the files of that compression.
  auto earlier = Options(util::JoinPath(dir.path(), "out"));
  {
    std::lock_guard l(images[1]->Mutex());
    images[1]->IsCompressed = true;
    images[1]->Option = earlier;
  }

  auto opts = Options();
  m.Compress({}, opts);
  ASSERT_TRUE(events.WaitEnded(3));
  std::lock_guard l(mu);
  EXPECT_EQ(seen, (std::map<uint64_t, const ::CompressOptions*>{
                      {images[0]->ID, opts.get()}, {images[1]->ID, earlier.get()}, {images[2]->ID, opts.get()}}));
}

// With a pool of one and the first image holding the slot, later requests stay in the queue where
// the test can act on them before anything else runs.
class BlockedPoolTest : public ManagerTest {
 protected:
  void SetUp() override {
    for (const char* n : {"a.jpg", "b.jpg", "c.jpg", "d.jpg"}) dir.File(n);
    m = std::make_unique<taskManager>(Locked([this](TaskImage& im) {
                                        if (im.ID == ids[0]) {
                                          started.Open();
                                          gate.Wait();
                                        }
                                        std::lock_guard l(mu);
                                        ran.emplace_back(im.ID, im.Option);
                                        return Error();
                                      }),
                                      1);
    events.Install(*m);
    ids = IDs(m->Include(nullptr, {dir.path()}));
    ASSERT_EQ(ids.size(), 4u);
    m->Compress({ids[0]}, Options());
    ASSERT_TRUE(started.Wait());
  }
  void TearDown() override { gate.Open(); }

  std::vector<std::pair<uint64_t, std::shared_ptr<const ::CompressOptions>>> Ran() {
    std::lock_guard l(mu);
    return ran;
  }

  Gate started, gate;
  std::vector<uint64_t> ids;
  std::mutex mu;
  std::vector<std::pair<uint64_t, std::shared_ptr<const ::CompressOptions>>> ran;
  std::unique_ptr<taskManager> m;
};

TEST_F(BlockedPoolTest, WaitingImageRunsOnceWithNewestOptionsAndUnknownIdsAreSkipped) {
  auto first = Options("", "webp_lossy");
  auto second = Options("", "webp_lossless");
  m->Compress({ids[1]}, first);
  m->Compress({ids[2], UINT64_MAX}, first);
  m->Compress({UINT64_MAX - 1, ids[2]}, second);
  m->Restore({UINT64_MAX});
  m->Remove({UINT64_MAX});
  gate.Open();

  ASSERT_TRUE(events.WaitEnded(3));
  m.reset();  // waits for anything still running
  auto ran = Ran();
  ASSERT_EQ(ran.size(), 3u);
  EXPECT_EQ(ran[0].first, ids[0]);
  EXPECT_EQ(ran[1].first, ids[1]);
  EXPECT_EQ(ran[1].second, first);
  EXPECT_EQ(ran[2].first, ids[2]);
  EXPECT_EQ(ran[2].second, second);
}

TEST_F(BlockedPoolTest, RestoreCancelsAWaitingImage) {
  m->Compress({ids[1], ids[2]}, Options());
  m->Restore({ids[2]});
  m->Compress({ids[3]}, Options());
  gate.Open();

  // The queue runs in order, so once the last one has ended a cancelled one would have run before.
  ASSERT_TRUE(events.WaitRunEnded(ids[3]));
  EXPECT_THAT(events.Of(ids[2]), IsEmpty());
  EXPECT_THAT(events.Of(ids[1]), ::testing::SizeIs(2));
  auto image = m->GetImage(ids[2]);
  ASSERT_NE(image, nullptr);
  EXPECT_FALSE(image->IsCompressed);
}

TEST_F(BlockedPoolTest, ListShowsSizesQueueOrderAndBusyImagesWithoutWaitingForThem) {
  m->Compress({ids[2]}, Options());
  m->Compress({ids[1]}, Options());
  {
    auto done = m->GetImage(ids[3]);
    std::lock_guard l(done->Mutex());
    done->IsCompressed = true;
    done->CompressedSize = 7;
  }

  // ids[0] is running and holds its lock until the gate opens: List must not wait for it.
  auto list = m->List();
  ASSERT_EQ(list.images.size(), 4u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(list.images[i].image->ID, ids[i]);  // path order
  EXPECT_TRUE(list.images[0].busy);
  EXPECT_FALSE(list.images[0].compressed);
  EXPECT_FALSE(list.images[1].busy);
  EXPECT_FALSE(list.images[1].compressed);
  EXPECT_TRUE(list.images[3].compressed);
  EXPECT_EQ(list.images[3].compressedSize, 7);
  EXPECT_THAT(list.waiting, ElementsAre(ids[2], ids[1]));  // queue order, not path order

  gate.Open();
  ASSERT_TRUE(events.WaitEnded(3));
  // A run counts as busy until its worker has finished, just after its last callback.
  const auto deadline = std::chrono::steady_clock::now() + testutil::kPatience;
  auto anyBusy = [&] {
    list = m->List();
    return std::any_of(list.images.begin(), list.images.end(), [](const auto& item) { return item.busy; });
  };
  while (anyBusy() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_THAT(list.waiting, IsEmpty());
  for (const auto& item : list.images) EXPECT_FALSE(item.busy) << item.image->ID;
  EXPECT_TRUE(list.images[3].compressed);
}

TEST_F(ManagerTest, CallbacksReportHowEachRunEnded) {
  auto in = dir.File("in.jpg", "original");
  auto outDir = util::JoinPath(dir.path(), "out");
  auto out = util::JoinPath(outDir, "in.jpg");
  const Error toolFailed = Error::New("tool failed|bad input");
  auto compressedTo = [&](bool writeOutput) {
    return [&, writeOutput](TaskImage& im) {
      im.IsCompressed = true;
      im.CompressedSize = 2;
      if (writeOutput) {
        EXPECT_TRUE(util::WriteFile(out, "ok").ok());
      }
      return Error();
    };
  };
  struct Case {
    const char* name;
    std::function<Error(TaskImage&)> compress;
    std::string end;  // the end callback: "ok" or "fail <error text>"
    std::string logLine;
  };
  const Case cases[] = {
      {"pipeline error", [&](TaskImage&) { return toolFailed; }, "fail tool failed|bad input",
       "[task] compress !!! " + in + " tool failed|bad input"},
      {"output measured", compressedTo(true), "ok", "[task] compress >>> " + in + " 2"},
      {"output missing", compressedTo(false), "fail COMPRESS_FILE_FAILED",
       "[task] compress !!!! " + in + " stat " + out + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    std::filesystem::remove_all(outDir, ec);
    ASSERT_TRUE(util::MkdirAll(outDir).ok());
    Events ev;
    taskManager m(Locked(c.compress), 1);
    ev.Install(m);
    auto id = std::to_string(m.Include(nullptr, {in}).at(0)->ID);

    ::testing::internal::CaptureStdout();
    m.Compress({std::stoull(id)}, Options(outDir));
    bool ended = ev.WaitEnded(1);
    std::string stdoutText = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ended);

    auto space = c.end.find(' ');
    auto end = space == std::string::npos ? c.end + " " + id : c.end.substr(0, space) + " " + id + c.end.substr(space);
    EXPECT_THAT(ev.All(), ElementsAre("start " + id, end));
    EXPECT_THAT(stdoutText, ::testing::HasSubstr("[task] compress ... " + in));
    EXPECT_THAT(stdoutText, ::testing::HasSubstr(c.logLine));
  }
}

TEST_F(ManagerTest, RemoveOfARunningImageForgetsItAtOnceAndDeletesItsFilesWhenTheRunEnds) {
  auto in = dir.File("in.jpg");
  auto backup = util::JoinPath(dir.path(), "cache/backup/in");
  auto thumb = dir.File("cache/thumbnail/in", "png");
  ASSERT_TRUE(util::MkdirAll(util::DirPath(backup)).ok());
  Gate started, gate;
  auto m = std::make_unique<taskManager>(Locked([&](TaskImage& im) {
                                           started.Open();
                                           gate.Wait();
                                           // The backup appears while the run is under way; the
                                           // removal must still see it.
                                           EXPECT_TRUE(util::WriteFile(backup, "orig").ok());
                                           im.backupPath = backup;
                                           return errorFormatNotSupported;
                                         }),
                                         1);
  events.Install(*m);
  auto image = m->Include(nullptr, {in}).at(0);
  image->setThumbnailPath(thumb);
  m->Compress({image->ID}, Options());
  ASSERT_TRUE(started.Wait());

  auto removing = std::async(std::launch::async, [&] { m->Remove({image->ID}); });
  const bool returned = removing.wait_for(testutil::kPatience) == std::future_status::ready;
  EXPECT_TRUE(returned) << "Remove waited for the run";
  EXPECT_EQ(m->GetImage(image->ID), nullptr);
  EXPECT_THAT(m->Images(), IsEmpty());
  gate.Open();
  removing.get();
  m.reset();  // waits for the run, whose worker then deletes the files

  EXPECT_FALSE(std::filesystem::exists(backup));
  EXPECT_FALSE(std::filesystem::exists(thumb));
  EXPECT_EQ(image->backupPath, "");
  EXPECT_EQ(image->thumbnailPath(), "");
  auto id = std::to_string(image->ID);
  EXPECT_THAT(events.All(), ElementsAre("start " + id, "fail " + id + " FORMAT_NOT_SUPPORTED"));
}

// Remove deletes the backup with the image, also after an in-place compression (the user has taken
// that result), except a backup pinned by a failed undo: the image file may then hold a rejected
// result, and the backup is the only copy of the original.
TEST_F(ManagerTest, RemoveKeepsOnlyABackupPinnedByAFailedUndo) {
  struct Case {
    const char* name;
    bool compressed;
    std::string outputDir;
    bool pinned;
    bool backupKept;
  };
  const Case cases[] = {
      {"compressed in place", true, "", false, false},
      {"pinned after a failed undo", false, "", true, true},
      {"left over by a failed run", false, "", false, false},
      {"compressed elsewhere", true, "/elsewhere", false, false},
  };
  taskManager m(Locked([](TaskImage&) { return Error(); }), 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = dir.File("in.jpg");
    auto backup = dir.File("cache/backup/in", "orig");
    auto thumb = dir.File("cache/thumbnail/in", "png");
    auto image = m.Include(nullptr, {in}).at(0);
    {
      std::lock_guard l(image->Mutex());
      image->IsCompressed = c.compressed;
      image->Option = Options(c.outputDir);
      image->backupPinned = c.pinned;
      image->backupPath = backup;
    }
    image->setThumbnailPath(thumb);

    m.Remove({image->ID});
    EXPECT_EQ(std::filesystem::exists(backup), c.backupKept);
    EXPECT_FALSE(std::filesystem::exists(thumb));
    EXPECT_EQ(m.GetImage(image->ID), nullptr);
  }
}

// A Restore that cannot put the original back (its backup deleted, its folder unusable) leaves the
// image compressed, and says so: a sentence naming the image, logged and handed on.
TEST_F(ManagerTest, AFailedRestoreIsLoggedAndReported) {
  const std::string savedCache = app::CacheDir;
  app::CacheDir = dir.path() + "/cache";
  struct Case {
    const char* name;
    std::function<void(TaskImage&)> spoil;
    std::string reason;
  };
  const Case cases[] = {
      {"backup deleted", [](TaskImage& im) { ASSERT_TRUE(util::RemoveFile(im.backupPath).ok()); }, "its backup "},
      // A file where the image's folder was: nothing can be written there (as root, a folder's
      // permission bits would not stop the test).
      {"folder unusable",
       [&](TaskImage&) {
         std::filesystem::rename(dir.path() + "/photos", dir.path() + "/moved");
         ASSERT_TRUE(util::WriteFile(dir.path() + "/photos", "not a folder").ok());
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir.path() + "/moved");
    std::filesystem::remove_all(dir.path() + "/photos");
    auto in = dir.File("photos/in.jpg", "original bytes");
    // What an in-place compression leaves: the original in the backup, the result at its path.
    taskManager m(Locked([](TaskImage& im) {
                    if (Error e = im.backup()) return e;
                    if (Error e = util::WriteFile(im.Path, "small")) return e;
                    im.IsCompressed = true;
                    return Error();
                  }),
                  1);
    events.Install(m);
    std::vector<std::string> failures;
    m.OnRestoreFailed = [&](const std::shared_ptr<TaskImage>&, const Error& e) { failures.push_back(e.Text()); };
    auto image = m.Include(nullptr, {in}).at(0);
    m.Compress({image->ID}, Options());
    ASSERT_TRUE(events.WaitRunEnded(image->ID));
    c.spoil(*image);

    ::testing::internal::CaptureStdout();
    m.Restore({image->ID});
    const std::string log = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_TRUE(failures[0].starts_with(image->Path + " was not restored: " + c.reason)) << failures[0];
    EXPECT_NE(log.find("[task] restore !!! " + failures[0]), std::string::npos) << log;
    std::lock_guard l(image->Mutex());
    EXPECT_TRUE(image->IsCompressed);
  }
  app::CacheDir = savedCache;
}

TEST_F(ManagerTest, PoolRunsAtMostItsSizeAtOnceAndFillsIt) {
  constexpr int kSlots = 3;
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, maxRunning = 0;
  bool filled = false;
  taskManager m(Locked([&](TaskImage&) {
                  std::unique_lock l(mu);
                  maxRunning = std::max(maxRunning, ++running);
                  if (running == kSlots) filled = true;
                  cv.notify_all();
                  // Hold the slot until the pool has been full once, so that an undersized pool shows.
                  cv.wait_for(l, testutil::kPatience, [&] { return filled; });
                  l.unlock();
                  std::this_thread::sleep_for(std::chrono::milliseconds(2));
                  l.lock();
                  --running;
                  return Error();
                }),
                kSlots);
  events.Install(m);
  for (int i = 0; i < 10; ++i) dir.File(std::to_string(i) + ".png");
  m.Include(nullptr, {dir.path()});
  m.Compress({}, Options());
  ASSERT_TRUE(events.WaitEnded(10));
  std::lock_guard l(mu);
  EXPECT_EQ(maxRunning, kSlots);
}

TEST_F(ManagerTest, IdleDispatcherTakesANewImage) {
  taskManager m(Locked([](TaskImage&) { return Error(); }), 1);
  events.Install(m);
  auto id = m.Include(nullptr, {dir.File("late.gif")}).at(0)->ID;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the dispatcher is idle by now
  m.Compress({id}, Options());
  EXPECT_TRUE(events.WaitRunEnded(id));
}

}  // namespace
}  // namespace quorv::task
