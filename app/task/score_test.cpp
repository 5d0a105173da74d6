// The target-score search on model curves (how many trials, which quality it keeps, best effort),
// and the scored runs of the pipeline with the real tools over a table of pictures.
#include "app/task/score.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include "app/task/compress_testutil.h"
#include "app/util/fileio.h"
#include "app/util/img/capped_child_testutil.h"
#include "app/util/img/fake_tool_testutil.h"
#include "app/util/img/testimages.h"

namespace quorv::task {
namespace {

// A score holds both pictures as RGB and the metric's planes of both. Wherever the memory runs
// out, the score is an error or a number: the process goes on.
TEST(ScoreFiles, TooLittleMemoryFailsTheScoreAlone) {
  if (!img::testutil::kCappedChildWorks) GTEST_SKIP() << "no capped address space under AddressSanitizer";
  testutil::TempDir dir;
  const std::string a = dir.Join("a.jpg"), b = dir.Join("b.jpg");
  auto picture = [](int shift) {
    return img::testimages::Fill(1200, 900, 3, [shift](int x, int y) {
      return img::testimages::RGB{static_cast<uint8_t>(x + shift), static_cast<uint8_t>(y), static_cast<uint8_t>(x ^ y)};
    });
  };
  img::testimages::WriteFile(a, img::testimages::JPEG(picture(0)));
  img::testimages::WriteFile(b, img::testimages::JPEG(picture(3)));
  for (uint64_t mb = 2; mb <= 96; mb += 3) {
    SCOPED_TRACE(std::to_string(mb) + " MB");
    const img::testutil::ChildEnd end = img::testutil::RunCapped(mb << 20, [&] {
      auto s = ScoreFiles(a, b);
      return s ? std::string("scored") : s.error().Text();
    });
    ASSERT_TRUE(end.returned) << "signal " << end.signal;
  }
}

// Model curves: score rising with quality, each shaped like a real encoder's somewhere.
struct Curve {
  const char* name;
  double (*score)(int q);
};
const Curve kCurves[] = {
    {"steep top", [](int q) { return 100 - 60 * std::pow((100 - q) / 80.0, 0.5); }},
    {"linear", [](int q) { return 30 + 0.65 * q; }},
    {"flat top", [](int q) { return 95 - 70 * std::pow((100 - q) / 100.0, 2.0); }},
    {"s-shaped", [](int q) { return 40 + 50 / (1 + std::exp(-(q - 60) / 8.0)); }},
};

TEST(SearchQuality, FindsTheLowestPassingQualityInFewTrials) {
  int totalRuns = 0, searches = 0;
  for (const auto& c : kCurves) {
    for (double target : {60.0, 70.0, 80.0, 85.0}) {
      if (c.score(100) < target || c.score(20) >= target) continue;
      auto r = SearchQuality(target, 20, 100, 80, [&](int q) -> Result<QualityTrial> {
        return QualityTrial{c.score(q), 1000 + 50 * q};
      });
      ASSERT_TRUE(r) << c.name;
      EXPECT_TRUE(r->met) << c.name << " " << target;
      EXPECT_GE(r->trial.score, target) << c.name << " " << target;
      EXPECT_EQ(r->trial.score, c.score(r->quality));
      // The kept result is the lowest passing quality's, within 3 % of its size, or passes by less
      // than a point.
      int lowest = 20;
      while (c.score(lowest) < target) ++lowest;
      EXPECT_TRUE(r->trial.size <= 1.03 * (1000 + 50 * lowest) || r->trial.score - target < 1.0)
          << c.name << " target " << target << " kept q" << r->quality << ", lowest passing q" << lowest;
      EXPECT_LE(r->runs, 6) << c.name << " " << target;
      std::printf("%s target %.0f: q%d in %d runs\n", c.name, target, r->quality, r->runs);
      totalRuns += r->runs;
      ++searches;
    }
  }
  ASSERT_GT(searches, 8);
  EXPECT_LE(static_cast<double>(totalRuns) / searches, 4.0);
}

// Scores of cjpeg-mod on a grainy 800x600 photo, as measured, with straight lines between them.
// The first trial fails, the prior slope overshoots to a pass far above, and the line through the
// bracket lands on a pass 3 points above: that pass came from the line, the one before it from an
// extrapolation, so there is no creeping to halve for, and the line's next step is the answer.
TEST(SearchQuality, AnExtrapolatedPassIsNoReasonToHalve) {
  const std::vector<std::pair<int, double>> measured = {
      {20, 30.0}, {80, 68.40}, {85, 73.41}, {88, 79.76}, {89, 80.36}, {90, 83.14}, {100, 95.51}};
  auto score = [&](int q) {
    for (size_t i = 1; i < measured.size(); ++i)
      if (q <= measured[i].first) {
        const auto [q0, s0] = measured[i - 1];
        const auto [q1, s1] = measured[i];
        return s0 + (s1 - s0) * (q - q0) / (q1 - q0);
      }
    return measured.back().second;
  };
  auto r = SearchQuality(80, 20, 100, 80, [&](int q) -> Result<QualityTrial> { return QualityTrial{score(q), 1000 * q}; });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->quality, 89);
  EXPECT_EQ(r->runs, 4);
}

TEST(SearchQuality, KeepsTheHighestQualityWhenTheTargetIsOutOfReach) {
  auto r = SearchQuality(99.0, 20, 100, 80, [](int q) -> Result<QualityTrial> { return QualityTrial{q * 0.9, q}; });
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->met);
  EXPECT_EQ(r->quality, 100);
  EXPECT_DOUBLE_EQ(r->trial.score, 90.0);
}

TEST(SearchQuality, StopsRaisingOnceTheFileReachesTheLimit) {
  int afterLimit = 0;
  bool reached = false;
  auto r = SearchQuality(95.0, 20, 100, 30, [&](int q) -> Result<QualityTrial> {
    if (reached) ++afterLimit;
    reached |= 100 * q >= 6000;
    return QualityTrial{q * 0.9, 100 * q};
  }, /*sizeLimit=*/6000);
  ASSERT_TRUE(r);
  EXPECT_TRUE(reached);
  EXPECT_EQ(afterLimit, 0);
  EXPECT_FALSE(r->met);
  EXPECT_GE(r->trial.size, 6000);
}

TEST(SearchQuality, LowestQualityPassingEndsAtOnce) {
  auto r = SearchQuality(10.0, 20, 100, 20, [](int q) -> Result<QualityTrial> { return QualityTrial{50.0 + q / 10.0, q}; });
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->met);
  EXPECT_EQ(r->quality, 20);
  EXPECT_EQ(r->runs, 1);
}

TEST(SearchQuality, ATrialErrorStopsTheSearch) {
  const Error boom = Error::New("exit status 1|boom");
  int calls = 0;
  auto r = SearchQuality(80.0, 20, 100, 60, [&](int q) -> Result<QualityTrial> {
    if (++calls == 2) return Fail(boom);
    return QualityTrial{q * 0.5, q};
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(boom));
  EXPECT_EQ(calls, 2);
}

// ---------------------------------------------------------------------------------------------
// Scored runs with the real tools

class ScoredRuns : public testing::Test {
 protected:
  void SetUp() override {
    tools_ = testutil::RealToolsDir();
    if (tools_.empty()) GTEST_SKIP();
    bin_.emplace(tools_);
    char tmpl[] = "/tmp/quorv-score-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override {
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  std::string put(const std::string& name, const std::string& bytes) {
    const std::string p = dir_ + "/" + name;
    EXPECT_FALSE(util::WriteFile(p, bytes));
    return p;
  }
  std::string tools_;
  std::optional<testutil::ScopedBinDir> bin_;
  std::string dir_;
};

Error noPlainRun(const std::string&, const std::string&) { return Error::New("plain run not expected"); }

TEST_F(ScoredRuns, TargetScoreIsReachedOverATableOfPictures) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string format, toFormat;
    std::vector<double> targets;
  };
  const Case cases[] = {
      {"smooth.jpg", testimg::EncodeJPEG(testimg::MakePicture(480, 360, 0, 1), 98), "jpg", "", {70, 85}},
      {"grainy.jpg", testimg::EncodeJPEG(testimg::MakePicture(480, 360, 25, 2), 95), "jpg", "", {70, 85}},
      {"blocks.jpg", testimg::EncodeJPEG(testimg::MakeBlocks(400, 300), 100), "jpg", "", {70, 85}},
      // No palette reaches these targets: the PNG keeps its pixels and scores 100. WebP stays
      // lossy at quality 100 (its colour is subsampled), so its targets are lower.
      {"grainy.png", testimg::EncodePNG(testimg::MakePicture(320, 240, 12, 3)), "png", "", {70, 85}},
      {"blocks.png", testimg::EncodePNG(testimg::MakeBlocks(320, 240)), "png", "", {70, 85}},
      {"smooth.webp.jpg", testimg::EncodeJPEG(testimg::MakePicture(400, 300, 0, 5), 97), "jpg", "webp_lossy", {70}},
      {"blocks.webp.jpg", testimg::EncodeJPEG(testimg::MakeBlocks(400, 300), 97), "jpg", "webp_lossy", {70}},
  };
  for (const auto& c : cases) {
    const std::string in = put(c.name, c.bytes);
    for (double target : c.targets) {
      const std::string out = in + ".out";
      ::CompressOptions o;
      o.set_targetscore(target);
      std::optional<double> score;
      int runs = 0;
      ASSERT_FALSE(CompressScored(c.format, c.toFormat, in, out, o, &score, noPlainRun, &runs)) << c.name;
      ASSERT_TRUE(score) << c.name;
      auto measured = ScoreFiles(in, out);
      ASSERT_TRUE(measured) << c.name << ": " << measured.error().Text();
      // The reported score is the result's, however the file was finished afterwards.
      EXPECT_NEAR(*score, *measured, 1e-9) << c.name;
      EXPECT_GE(*score, target) << c.name;
      std::printf("%s target %.0f: score %.2f in %d runs\n", c.name, target, *score, runs);
      EXPECT_NE(::access((out + ".trial").c_str(), F_OK), 0) << c.name;
      (void)util::RemoveFile(out);
    }
  }
}

TEST_F(ScoredRuns, MeasuredRunsAndTheirFixedAnswers) {
  const std::string jpg = put("a.jpg", testimg::EncodeJPEG(testimg::MakePicture(200, 150, 6), 95));
  auto plainCopy = [](const std::string& src, const std::string& dst) -> Error {
    auto b = util::ReadFile(src);
    return b ? util::WriteFile(dst, *b) : b.error();
  };
  struct Case {
    const char* name;
    double targetScore;
    uint64_t targetSize;
    std::string toFormat;
    const Error* error;       // expected fixed error, or null
    std::optional<double> score;  // expected score, when fixed
  };
  const Case cases[] = {
      {"identical result scores 100", 0, 0, "", nullptr, 100.0},
      {"lossless WebP of the same pixels scores 100", 0, 0, "webp_lossless", nullptr, 100.0},
      {"target with target size", 80, 4000, "", &errorTargetScoreWithTargetSize, std::nullopt},
      {"target above 100", 100.01, 0, "", &errorTargetScoreRange, std::nullopt},
      {"negative target", -1, 0, "", &errorTargetScoreRange, std::nullopt},
      {"NaN target", std::nan(""), 0, "", &errorTargetScoreRange, std::nullopt},
  };
  for (const auto& c : cases) {
    ::CompressOptions o;
    o.set_score(true);
    o.set_targetscore(c.targetScore);
    o.set_targetsize(c.targetSize);
    std::optional<double> score;
    const std::string out = jpg + ".out";
    Error e = CompressScored("jpg", c.toFormat, jpg, out, o, &score, plainCopy);
    if (c.error) {
      EXPECT_TRUE(e.Is(*c.error)) << c.name << ": " << e.Text();
      EXPECT_FALSE(score) << c.name;
    } else {
      EXPECT_FALSE(e) << c.name << ": " << e.Text();
      EXPECT_EQ(score, c.score) << c.name;
    }
    (void)util::RemoveFile(out);
  }
  EXPECT_EQ(errorTargetScoreWithTargetSize.Text(), "targetScore and targetSize cannot be combined");
  EXPECT_EQ(errorTargetScoreRange.Text(), "targetScore must be in (0, 100]");
}

// A lossless result is measured, not assumed to score 100: an encoder may read the picture
// otherwise than our decoder does (here the "lossless" tool hands back other pixels).
TEST_F(ScoredRuns, ALosslessResultIsMeasured) {
  const std::string jpg = put("a.jpg", testimg::EncodeJPEG(testimg::MakePicture(200, 150, 6), 95));
  const std::string other = testimg::EncodeJPEG(testimg::MakePicture(200, 150, 6, 9), 95);
  ::CompressOptions o;
  o.set_score(true);
  std::optional<double> score;
  const std::string out = jpg + ".out";
  ASSERT_FALSE(CompressScored("jpg", "webp_lossless", jpg, out, o, &score,
                              [&](const std::string&, const std::string& dst) { return util::WriteFile(dst, other); }));
  ASSERT_TRUE(score);
  EXPECT_LT(*score, 90.0);
  EXPECT_EQ(*score, *ScoreFiles(jpg, out));
}

}  // namespace
}  // namespace quorv::task
