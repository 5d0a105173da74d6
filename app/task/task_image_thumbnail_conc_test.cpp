// Concurrency of stored thumbnails: a made thumbnail is handed out while the image's lock is
// held by a compression; a first request waits for that lock, and holds up no request of another
// image meanwhile; simultaneous first requests, for one image and for many, all succeed and make
// it once.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>
#include <vector>

#include "app/settings.h"
#include "app/task/task_image.h"
#include "app/util/img/testimages.h"

namespace quorv::task {
namespace {

namespace fs = std::filesystem;
namespace ti = img::testimages;
using namespace std::chrono_literals;

class TaskThumbnailConcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("task_thumbnail_conc_test_" + std::to_string(getpid()));
    fs::create_directories(dir_);
    app::CacheDir = (dir_ / "cache").string();
  }
  void TearDown() override {
    app::CacheDir.clear();
    fs::remove_all(dir_);
  }

  std::shared_ptr<TaskImage> NewImage(const std::string& name) {
    std::string p = (dir_ / name).string();
    ti::WriteFile(p, ti::PNG(ti::Solid(200, 150, {9, 99, 199})));
    return NewTaskImage(p, 1);
  }

  fs::path dir_;
};

TEST_F(TaskThumbnailConcTest, MadeThumbnailDoesNotWaitForTheImageLock) {
  auto im = NewImage("a.png");
  auto first = im->ThumbnailImagePath();
  ASSERT_TRUE(first.has_value()) << first.error().Text();

  std::scoped_lock compressing(im->Mutex());
  auto again = std::async(std::launch::async, [&] { return im->ThumbnailImagePath(); });
  // Generous bound: the call takes microseconds; only a wait for the held lock would reach it.
  ASSERT_EQ(again.wait_for(30s), std::future_status::ready) << "waited for the image lock";
  EXPECT_EQ(again.get().value_or(""), *first);
}

TEST_F(TaskThumbnailConcTest, FirstRequestWaitsForARunningCompression) {
  auto im = NewImage("b.png");
  std::promise<void> started;
  std::future<Result<std::string>> request;
  {
    std::unique_lock compressing(im->Mutex());
    request = std::async(std::launch::async, [&] {
      started.set_value();
      return im->ThumbnailImagePath();
    });
    started.get_future().wait();
    std::this_thread::sleep_for(50ms);
    // Nothing can have been made while the lock is held.
    EXPECT_TRUE(im->thumbnailPath().empty());
  }
  auto got = request.get();
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(im->thumbnailPath(), *got);
}

// Waits until the thread sleeps in the kernel (state S in /proc), as one waiting for a lock does.
bool WaitAsleep(pid_t tid) {
  const std::string stat = "/proc/self/task/" + std::to_string(tid) + "/stat";
  for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
    std::ifstream in(stat);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // "tid (name) S ...": the name may hold spaces and brackets, the state follows the last ")".
    const size_t close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S') return true;
    std::this_thread::yield();
  }
  return false;
}

TEST_F(TaskThumbnailConcTest, FirstRequestOfABusyImageHoldsUpNoOtherImage) {
  auto busy = NewImage("busy.png");
  auto other = NewImage("other.png");
  std::unique_lock compressing(busy->Mutex());
  std::promise<pid_t> tid;
  auto waiting = std::async(std::launch::async, [&] {
    tid.set_value(::gettid());
    return busy->ThumbnailImagePath();
  });
  ASSERT_TRUE(WaitAsleep(tid.get_future().get()));

  auto got = std::async(std::launch::async, [&] { return other->ThumbnailImagePath(); });
  // Generous bound: making it takes milliseconds; only a wait for the busy image would reach it.
  const bool answered = got.wait_for(30s) == std::future_status::ready;
  compressing.unlock();
  EXPECT_TRUE(answered) << "the thumbnail of another image waited for the busy one";
  auto made = got.get();
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  auto after = waiting.get();
  ASSERT_TRUE(after.has_value()) << after.error().Text();
  EXPECT_NE(*after, *made);
}

TEST_F(TaskThumbnailConcTest, SimultaneousFirstRequestsAllSucceed) {
  std::vector<std::shared_ptr<TaskImage>> images;
  for (int i = 0; i < 4; ++i) images.push_back(NewImage("i" + std::to_string(i) + ".png"));
  constexpr int kPerImage = 3;
  std::vector<std::future<Result<std::string>>> results;
  for (auto& im : images) {
    for (int k = 0; k < kPerImage; ++k) {
      results.push_back(std::async(std::launch::async, [im] { return im->ThumbnailImagePath(); }));
    }
  }
  for (size_t i = 0; i < results.size(); ++i) {
    auto r = results[i].get();
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(*r, images[i / kPerImage]->thumbnailPath());
    EXPECT_TRUE(fs::exists(*r));
  }
}

// Requests that queued behind the first one take its thumbnail; none writes the file again (that
// would rewrite it under an answer still being sent). Writes are counted with inotify.
TEST_F(TaskThumbnailConcTest, QueuedFirstRequestsDoNotMakeItAgain) {
  auto im = NewImage("once.png");
  const fs::path thumbDir = fs::path(app::CacheDir) / "thumbnail";
  fs::create_directories(thumbDir);
  const int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(in, 0);
  // Opens are watched too: identical events in a row would be merged into one.
  ASSERT_GE(::inotify_add_watch(in, thumbDir.c_str(), IN_OPEN | IN_CLOSE_WRITE), 0);

  std::vector<std::future<Result<std::string>>> results;
  {
    // Held like a running compression: every request gets past the quick check and queues.
    std::scoped_lock compressing(im->Mutex());
    for (int k = 0; k < 4; ++k) results.push_back(std::async(std::launch::async, [im] { return im->ThumbnailImagePath(); }));
    std::this_thread::sleep_for(100ms);
  }
  for (auto& r : results) {
    auto got = r.get();
    ASSERT_TRUE(got.has_value()) << got.error().Text();
  }
  int writes = 0;
  alignas(inotify_event) char buf[4096];
  for (ssize_t n; (n = ::read(in, buf, sizeof buf)) > 0;) {
    for (char* p = buf; p < buf + n; p += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(p)->len) {
      if (reinterpret_cast<inotify_event*>(p)->mask & IN_CLOSE_WRITE) ++writes;
    }
  }
  ::close(in);
  EXPECT_EQ(writes, 1);
}

}  // namespace
}  // namespace quorv::task
