// The Images method over gRPC-Web: what a client that comes later learns of the images that
// earlier calls included and queued.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "app/task/manager.h"
#include "app/web/grpcweb_frame.h"
#include "app/web/serving_front_testutil.h"

namespace quorv::web {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

class ImagesHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "quorv-images-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string File(const std::string& name, size_t size) {
    const fs::path p = dir_ / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << std::string(size, 'x');
    return p.string();
  }
  ::ImagesResponse Images() {
    ::ImagesResponse res;
    httplib::Client cli("127.0.0.1", front_.Port());
    auto r = cli.Post("/Service/Images", web::grpcweb::EncodeFrame(0, ""), "application/grpc-web");
    EXPECT_TRUE(r);
    if (!r) return res;
    auto frames = web::grpcweb::ParseFrames(r->body);
    EXPECT_TRUE(frames && frames->size() == 2) << r->body;
    if (frames && frames->size() == 2) {
      EXPECT_EQ(frames->back().payload, "grpc-status: 0\r\n");
      EXPECT_TRUE(res.ParseFromString(frames->front().payload));
    }
    return res;
  }

  fs::path dir_;
  ServingFront front_;
};

TEST_F(ImagesHandlerTest, ListsIncludedImagesInPathOrderWithTheirSizes) {
  const auto b = File("b.png", 5), a = File("a.jpg", 3), c = File("sub/c.gif", 8);
  File("notes.txt", 4);
  // The process-wide manager may hold images of other tests of this binary: look at ours only.
  const auto added = task::Manager().Include(nullptr, {dir_.string()});
  ASSERT_EQ(added.size(), 3u);

  struct Seen {
    std::string path;
    int64_t original, compressed;
    bool operator==(const Seen&) const = default;
  };
  std::vector<Seen> ours;
  const auto res = Images();
  for (const auto& info : res.images()) {
    if (info.path().starts_with(dir_.string())) {
      ours.push_back({info.path(), info.original_size(), info.compressed_size()});
      EXPECT_EQ(task::Manager().GetImage(info.id())->Path, info.path());
    }
  }
  EXPECT_THAT(ours, ElementsAre(Seen{a, 3, 0}, Seen{b, 5, 0}, Seen{c, 8, 0}));
  EXPECT_THAT(res.busy(), ::testing::IsEmpty());

  // Removed images are gone from the list.
  task::Manager().Remove({added[0]->ID, added[1]->ID, added[2]->ID});
  const auto after = Images();
  for (const auto& info : after.images()) EXPECT_FALSE(info.path().starts_with(dir_.string())) << info.path();
}

}  // namespace
}  // namespace quorv::web
