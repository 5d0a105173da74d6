/*
 * Each fixture test holds a RecordingStream as the progress stream and releases it afterwards. It
 * then fires the compression callbacks and compares the delivered messages in text form. The
 * callbacks are reached either through a manager after InstallCompressCallbacks or by calling them
 * directly. A last test checks that, with no stream held, messages are dropped rather than kept
 * for a later holder.
 */
#include "app/web/callbacks.h"

#include <gtest/gtest.h>

#include <vector>

#include "app/task/errors.h"
#include "app/web/progress.h"

namespace quorv::web {
namespace {

// A held CompressProgress stream that records what is sent on it.
class RecordingStream : public ProgressStream {
 public:
  void Deliver(const ::CompressProgressResponse& msg) override { sent.push_back(msg); }
  std::vector<::CompressProgressResponse> sent;
};

class CallbacksTest : public testing::Test {
 protected:
  void SetUp() override { HoldProgressStream(&stream_); }
  void TearDown() override { ReleaseProgressStream(); }
  RecordingStream stream_;
};

TEST_F(CallbacksTest, EachCallbackSendsItsEvent) {
  auto image = task::NewTaskImage("/x/a.jpg", 1000);
  {
    // Set under the image's lock, the same lock onCompressSuccess takes to read it.
    std::scoped_lock l(image->Mutex());
    image->CompressedSize = 321;
  }
  task::taskManager m([](task::TaskImage&) { return Error(); }, 1);
  InstallCompressCallbacks(m);
  m.OnCompressStart(image);
  m.OnCompressSuccess(image);
  m.OnCompressFailed(image, task::errorAlreadyCompressed);

  ASSERT_EQ(stream_.sent.size(), 3u);
  EXPECT_EQ(stream_.sent[0].ShortDebugString(), "id: " + std::to_string(image->ID));  // START is the zero value
  EXPECT_EQ(stream_.sent[1].ShortDebugString(),
            "id: " + std::to_string(image->ID) + " status: SUCCESS compressed_size: 321");
  EXPECT_EQ(stream_.sent[2].ShortDebugString(),
            "id: " + std::to_string(image->ID) + " status: FAILED error: \"ALREADY_COMPRESSED\"");
}

TEST_F(CallbacksTest, FailureTextsAreMadeValidUTF8) {
  auto image = task::NewTaskImage("/x/b.png", 1);
  const struct {
    std::string text;
    std::string sent;
  } cases[] = {
      {"exit status 1|bad \xff byte", "exit status 1|bad ? byte"},
      {"cut \xc3", "cut ?"},
      {"replacement \xef\xbf\xbd char", "replacement ? char"},
      {"kept: \xc3\xa9t\xc3\xa9", "kept: \xc3\xa9t\xc3\xa9"},
  };
  for (const auto& c : cases) {
    stream_.sent.clear();
    onCompressFailed(image, Error::New(c.text));
    ASSERT_EQ(stream_.sent.size(), 1u);
    EXPECT_EQ(stream_.sent[0].error(), c.sent);
    // It must be sendable: a string field that is not UTF-8 fails to serialise.
    std::string wire;
    EXPECT_TRUE(stream_.sent[0].SerializeToString(&wire));
  }
}

TEST(CallbacksNoSubscriber, EventsAreDropped) {
  // A plain TEST, not the fixture, so no stream is held here.
  ASSERT_FALSE(ProgressStreamHeld());
  auto image = task::NewTaskImage("/x/c.gif", 1);
  onCompressStart(image);
  onCompressSuccess(image);
  onCompressFailed(image, Error::New("x"));
  RecordingStream later;
  HoldProgressStream(&later);
  ReleaseProgressStream();
  EXPECT_TRUE(later.sent.empty()) << "events are not queued for a later subscriber";
}

}  // namespace
}  // namespace quorv::web
