// The estimate of one run's memory, from the picture's header and the options.
#include <gtest/gtest.h>

#include "app/task/admission.h"
#include "app/task/manager_testutil.h"
#include "app/util/img/fake_tool_testutil.h"
#include "app/util/img/testimages.h"

namespace quorv::task {
namespace {

::CompressOptions to(const std::string& format, bool score = false) {
  ::CompressOptions o;
  o.set_format(format);
  o.set_score(score);
  return o;
}

TEST(EstimateRunMemory, GrowsWithThePictureItsFormatAndItsScoreAndCoversAProgressiveDecode) {
  testutil::ScratchDir dir;
  const std::string small = dir.File("small.png", img::testimages::PNGHeaderOnly(1000, 750));
  const std::string big = dir.File("big.png", img::testimages::PNGHeaderOnly(4000, 3000));
  const std::string text = dir.File("notes.png", "not a picture");
  const int64_t pixels = int64_t{4000} * 3000;

  const int64_t plain = EstimateRunMemory(big, nullptr);
  EXPECT_GT(plain, EstimateRunMemory(small, nullptr) + 10 * (pixels - 1000 * 750));
  EXPECT_LT(EstimateRunMemory(text, nullptr), plain / 4);
  const ::CompressOptions avif = to("avif"), jxl = to("jxl"), scored = to("", true);
  // Measured on 12-MP pictures: avifenc needs about 29 bytes a pixel, cjxl 49, a score 14 more.
  EXPECT_GE(EstimateRunMemory(big, &avif), plain + 20 * pixels);
  EXPECT_GE(EstimateRunMemory(big, &jxl), EstimateRunMemory(big, &avif) + 18 * pixels);
  EXPECT_GE(EstimateRunMemory(big, &scored), plain + 13 * pixels);

  // The same picture as a baseline and as a progressive JPEG: the latter's decode holds all of its
  // coefficients (2 bytes each, 1.5 a pixel in 4:2:0).
  const std::string baseline = dir.File("b.jpg"), progressive = dir.File("p.jpg");
  for (const auto& [path, flag] : {std::pair{baseline, ""}, std::pair{progressive, "-interlace JPEG"}}) {
    const auto s = quorv::testutil::RunShell("convert -size 2000x1500 plasma:fractal -sampling-factor 2x2 " +
                                             std::string(flag) + " -quality 80 " + path);
    ASSERT_EQ(s.status, 0) << s.out;
  }
  EXPECT_GE(EstimateRunMemory(progressive, nullptr), EstimateRunMemory(baseline, nullptr) + 3 * 2000 * 1500);
}

}  // namespace
}  // namespace quorv::task
