// While an image compresses (its run holds the image's lock for the whole tool run), no call of the
// manager may wait for it under the manager lock: a second Compress returns at once, and Images,
// Include, List and GetImage answer while a Restore or a Remove of that image waits for the run.
// Compress, Restore and Remove still take effect in the order they came. A fake compression holds
// each run until the test opens its gate.
#include <gtest/gtest.h>

#include <future>
#include <string>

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

// Runs `f` on a thread of its own while the fake run holds its image; whether it ended within the
// patience is the answer. When it did not, the run is let go, so that a failing test ends.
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

TEST(ManagerNoWait, RestoreWaitsForTheRunAlone) {
  Fixture f;
  f.m->Compress({f.A()}, f.first);
  ASSERT_TRUE(f.firstRunStarted.Wait());
  f.m->Compress({f.A()}, f.second);  // queued again behind the run

  auto restore = std::async(std::launch::async, [&] { f.m->Restore({f.A()}); });
  EXPECT_TRUE(AnswersWhileTheRunHolds(f.release, [&] { return f.m->Images(); }));
  EXPECT_TRUE(AnswersWhileTheRunHolds(f.release, [&] { return f.m->List(); }));
  EXPECT_TRUE(AnswersWhileTheRunHolds(f.release, [&] { return f.m->Include(nullptr, {f.dir.path()}); }));
  EXPECT_TRUE(AnswersWhileTheRunHolds(f.release, [&] { return f.m->GetImage(f.A()); }));

  // The Restore itself waits for the run: it undoes what the run did.
  EXPECT_EQ(restore.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  f.release.Open();
  ASSERT_EQ(restore.wait_for(kPatience), std::future_status::ready);
}

TEST(ManagerNoWait, RemoveForgetsAtOnceAndWaitsForTheRunAlone) {
  Fixture f;
  f.m->Compress({f.A()}, f.first);
  ASSERT_TRUE(f.firstRunStarted.Wait());
  const std::string pathA = f.images[0]->Path;

  auto remove = std::async(std::launch::async, [&] { f.m->Remove({f.A()}); });
  // Forgotten at once: the listing no longer has it, and an Include meanwhile does not make a second
  // image of a file that the run still works on.
  std::vector<std::shared_ptr<TaskImage>> listed, added;
  EXPECT_TRUE(AnswersWhileTheRunHolds(f.release, [&] {
    for (;;) {
      listed = f.m->Images();
      if (listed.size() == 1) return;
      std::this_thread::yield();
    }
  }));
  EXPECT_TRUE(AnswersWhileTheRunHolds(f.release, [&] { added = f.m->Include(nullptr, {f.dir.path()}); }));
  EXPECT_TRUE(added.empty());
  EXPECT_EQ(remove.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  f.release.Open();
  ASSERT_EQ(remove.wait_for(kPatience), std::future_status::ready);
  // The run's end is still reported (after it let go of the image, so perhaps after Remove returned).
  ASSERT_TRUE(f.events.WaitRunEnded(f.A()));
  EXPECT_EQ(f.events.Of(f.A()), (std::vector<std::string>{"start " + std::to_string(f.A()),
                                                         "fail " + std::to_string(f.A()) + " tool failed"}));
  // Once the run has ended, the file may be included again, as a new image.
  added = f.m->Include(nullptr, {f.dir.path()});
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0]->Path, pathA);
}

}  // namespace
}  // namespace quorv::task
