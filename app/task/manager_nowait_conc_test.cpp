// While an image compresses (its run holds the image's lock for the whole tool run), no call of the
// manager waits for it: a second Compress, a Restore and a Remove of that image return at once, the
// last two doing their work when the run ends, and every other call answers meanwhile. Compress,
// Restore and Remove still take effect in the order they came. Nor does any call wait for a long
// Include walk. A fake compression holds each run until the test opens its gate.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <set>
#include <string>

#include "app/settings.h"
#include "app/task/errors.h"
#include "app/task/manager.h"
#include "app/task/manager_testutil.h"

namespace quorv::task {
namespace {

using testutil::Events;
using testutil::Gate;
using testutil::IDs;
using testutil::kPatience;
using testutil::Locked;
using testutil::ScratchDir;

// Runs `f` on a thread of its own while something holds on until `release` opens (a fake run, a
// walk); whether it ended within the patience is the answer. When it did not, the hold is let go,
// so that a failing test ends.
template <class F>
bool AnswersWhileTheRunHolds(Gate& release, F f) {
  auto done = std::async(std::launch::async, std::move(f));
  if (done.wait_for(kPatience) == std::future_status::ready) return true;
  release.Open();
  return false;
}

struct Fixture {
  ScratchDir dir;
  Events events;
  Gate firstRunStarted, release;
  std::mutex mu;
  std::vector<const ::CompressOptions*> optionsSeen;  // by each run, in order
  std::unique_ptr<taskManager> m;
  std::vector<std::shared_ptr<TaskImage>> images;
  std::shared_ptr<const ::CompressOptions> first = std::make_shared<::CompressOptions>();
  std::shared_ptr<const ::CompressOptions> second = std::make_shared<::CompressOptions>();

  Fixture() {
    dir.File("in/a.jpg");
    dir.File("in/b.jpg");
    m = std::make_unique<taskManager>(Locked([this](TaskImage& im) -> Error {
                                        {
                                          std::lock_guard l(mu);
                                          optionsSeen.push_back(im.Option.get());
                                        }
                                        firstRunStarted.Open();
                                        release.Wait();
                                        return Error::New("tool failed");
                                      }),
                                      2);
    events.Install(*m);
    images = m->Include(nullptr, {util::JoinPath(dir.path(), "in")});
  }
  ~Fixture() {
    release.Open();
    m.reset();
  }
  uint64_t A() const { return images.at(0)->ID; }
};

TEST(ManagerNoWait, CompressAgainWhileTheImageCompresses) {
  Fixture f;
  ASSERT_EQ(f.images.size(), 2u);
  f.m->Compress({f.A()}, f.first);
  ASSERT_TRUE(f.firstRunStarted.Wait());

  EXPECT_TRUE(AnswersWhileTheRunHolds(f.release, [&] { f.m->Compress({}, f.second); }));
  EXPECT_TRUE(AnswersWhileTheRunHolds(f.release, [&] { return f.m->Images(); }));
  EXPECT_TRUE(AnswersWhileTheRunHolds(f.release, [&] { return f.m->GetImage(f.A()); }));

  // The first run ends in failure; its image runs again with the newer options, as it would have
  // had Compress waited for it.
  f.release.Open();
  ASSERT_TRUE(f.events.WaitEnded(3));
  std::lock_guard l(f.mu);
  ASSERT_EQ(f.optionsSeen.size(), 3u);
  EXPECT_EQ(f.optionsSeen[0], f.first.get());
  EXPECT_EQ(f.optionsSeen[1], f.second.get());
  EXPECT_EQ(f.optionsSeen[2], f.second.get());
}

// Compressions in place, as the pipeline's: the original into the backup, a smaller result at the
// path. Runs of a.jpg and b.jpg hold until the test opens the gate; c.jpg's ends at once.
struct InPlace {
  ScratchDir dir;
  Events events;
  Gate release;
  std::mutex mu;
  std::condition_variable cv;
  std::multiset<uint64_t> started;
  std::unique_ptr<taskManager> m;
  std::shared_ptr<TaskImage> a, b, c;
  std::shared_ptr<const ::CompressOptions> options = std::make_shared<::CompressOptions>();

  InPlace() {
    app::CacheDir = util::JoinPath(dir.path(), "cache");
    for (const char* n : {"a", "b", "c"}) dir.File(std::string("in/") + n + ".jpg", std::string("original ") + n);
    m = std::make_unique<taskManager>(Locked([this](TaskImage& im) -> Error {
                                        if (im.IsCompressed) return errorAlreadyCompressed;
                                        if (Error e = im.backup()) return e;
                                        if (Error e = util::WriteFile(im.Path, "small")) return e;
                                        im.IsCompressed = true;
                                        im.CompressedSize = 5;
                                        {
                                          std::lock_guard l(mu);
                                          started.insert(im.ID);
                                          cv.notify_all();
                                        }
                                        if (!im.Path.ends_with("c.jpg")) release.Wait();
                                        return Error();
                                      }),
                                      3);
    events.Install(*m);
    auto images = m->Include(nullptr, {util::JoinPath(dir.path(), "in")});
    EXPECT_EQ(images.size(), 3u);
    a = images.at(0), b = images.at(1), c = images.at(2);
  }
  ~InPlace() {
    release.Open();
    m.reset();
    app::CacheDir.clear();
  }
  // Waits until the image's run has started `times` times.
  bool WaitStarted(uint64_t id, size_t times = 1) {
    std::unique_lock l(mu);
    return cv.wait_for(l, testutil::kPatience, [&] { return started.count(id) >= times; });
  }
  std::string Content(const std::shared_ptr<TaskImage>& im) { return util::ReadFile(im->Path).value_or("<none>"); }
  size_t Backups() {
    std::error_code ec;
    auto it = std::filesystem::directory_iterator(util::JoinPath(app::CacheDir, "backup"), ec);
    return ec ? 0 : std::distance(it, std::filesystem::directory_iterator());
  }
};

TEST(ManagerNoWait, RestoreAndRemoveOfRunningImagesReturnAtOnceAndActWhenTheRunsEnd) {
  InPlace f;
  std::string aAtItsEnd, bAtItsEnd;  // the files when their ends are reported
  f.m->OnCompressFailed = [&, reported = f.m->OnCompressFailed](const std::shared_ptr<TaskImage>& im, const Error& e) {
    if (im == f.a) aAtItsEnd = f.Content(f.a);
    if (im == f.b) bAtItsEnd = f.Content(f.b);
    reported(im, e);
  };
  f.m->Compress({f.a->ID, f.b->ID}, f.options);
  ASSERT_TRUE(f.WaitStarted(f.a->ID));
  ASSERT_TRUE(f.WaitStarted(f.b->ID));

  EXPECT_TRUE(AnswersWhileTheRunHolds(f.release, [&] { f.m->Restore({f.a->ID}); }));
  EXPECT_TRUE(AnswersWhileTheRunHolds(f.release, [&] { f.m->Remove({f.b->ID}); }));
  // Another image is compressed meanwhile, start to end.
  EXPECT_TRUE(AnswersWhileTheRunHolds(f.release, [&] { f.m->Compress({f.c->ID}, f.options); }));
  EXPECT_TRUE(f.events.WaitRunEnded(f.c->ID));
  EXPECT_EQ(f.m->Images(), (std::vector<std::shared_ptr<TaskImage>>{f.a, f.c}));
  // Nothing is undone under a run that goes on.
  EXPECT_EQ(f.Content(f.a), "small");
  EXPECT_EQ(f.Content(f.b), "small");

  f.release.Open();
  f.m.reset();  // waits for the workers, which do what was asked once their runs have ended
  // Both results were undone before their ends were reported, and the reports say so: a client
  // that saw the images start must not be told of results that are no longer there.
  const std::string a = std::to_string(f.a->ID), b = std::to_string(f.b->ID);
  EXPECT_EQ(f.events.Of(f.a->ID), (std::vector<std::string>{"start " + a, "fail " + a + " " + ErrorRestoredDuringRun.Text()}));
  EXPECT_EQ(f.events.Of(f.b->ID), (std::vector<std::string>{"start " + b, "fail " + b + " " + ErrorRemovedDuringRun.Text()}));
  EXPECT_EQ(aAtItsEnd, "original a");
  EXPECT_EQ(bAtItsEnd, "original b");
  for (const auto& im : {f.a, f.b}) {
    EXPECT_FALSE(im->IsCompressed);
    EXPECT_EQ(im->backupPath, "");
  }
  EXPECT_EQ(f.Content(f.a), "original a");
  EXPECT_EQ(f.Content(f.b), "original b");
  EXPECT_EQ(f.Content(f.c), "small");
  EXPECT_EQ(f.Backups(), 1u);  // c's
}

// What comes after a Restore of a running image applies after the restore: queued again, the image
// runs once more, on the original (not failing as compressed already).
TEST(ManagerNoWait, CompressAfterARestoreOfARunningImageRunsOnTheRestoredOriginal) {
  InPlace f;
  f.m->Compress({f.a->ID}, f.options);
  ASSERT_TRUE(f.WaitStarted(f.a->ID));
  EXPECT_TRUE(AnswersWhileTheRunHolds(f.release, [&] { f.m->Restore({f.a->ID}); }));
  EXPECT_TRUE(AnswersWhileTheRunHolds(f.release, [&] { f.m->Compress({f.a->ID}, f.options); }));
  f.release.Open();
  ASSERT_TRUE(f.WaitStarted(f.a->ID, 2));
  f.m.reset();
  const std::string id = std::to_string(f.a->ID);
  EXPECT_EQ(f.events.Of(f.a->ID), (std::vector<std::string>{"start " + id, "fail " + id + " " + ErrorRestoredDuringRun.Text(),
                                                           "start " + id, "ok " + id}));
  EXPECT_TRUE(f.a->IsCompressed);
  EXPECT_EQ(f.Backups(), 1u);
  EXPECT_EQ(util::ReadFile(f.a->backupPath).value_or(""), "original a");
}

// Include walks without the manager lock: while the walk is held (here by its name sink, as a slow
// disk would hold it), the other calls answer, and the walk's files are registered once it ends.
TEST(ManagerNoWait, CallsAnswerDuringAnIncludeWalk) {
  Fixture f;
  const std::string more = util::JoinPath(f.dir.path(), "more");
  f.dir.File("more/x.jpg");
  Gate walking, goOn;
  auto include = std::async(std::launch::async, [&] {
    return f.m->Include(
        [&](const std::string&) {
          walking.Open();
          goOn.Wait();
        },
        {more});
  });
  ASSERT_TRUE(walking.Wait());
  EXPECT_TRUE(AnswersWhileTheRunHolds(goOn, [&] { return f.m->Images(); }));
  EXPECT_TRUE(AnswersWhileTheRunHolds(goOn, [&] { return f.m->GetImage(f.A()); }));
  EXPECT_TRUE(AnswersWhileTheRunHolds(goOn, [&] { f.m->Compress({f.A()}, f.first); }));
  goOn.Open();
  auto added = include.get();
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0]->Path, util::JoinPath(more, "x.jpg"));
  EXPECT_EQ(f.m->GetImage(added[0]->ID), added[0]);
}

}  // namespace
}  // namespace quorv::task
