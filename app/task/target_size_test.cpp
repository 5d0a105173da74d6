// Tests of the target-size search with fake strategies, encoders and trials: which operation runs
// when, what reaches the output file, the quality sequence of the bisection, and the dimension
// search's steps, limits and error suffixes. The last group checks the EXIF-preserving resize with
// the real JPEG resizer and segment model.
#include "app/task/target_size.h"

#include <gtest/gtest.h>
#include <jpeglib.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/task/compress_testutil.h"
#include "app/util/img/fake_tool_testutil.h"
#include "app/task/errors.h"
#include "app/util/fileio.h"

namespace quorv::task {
namespace {

using testimg::ReadAll;
using quorv::testutil::TempDir;

// ---------------------------------------------------------------------------------------------
// CompressTargetSize with a fake strategy

struct FakeStrategy : ICompress {
  CompressResult normal;
  CompressResult search;
  mutable std::vector<std::string> calls;
  mutable std::vector<std::string> args;

  CompressResult findBestQuality(const std::string& in, int64_t target, int64_t tolerant, float min,
                                 float max) const override {
    calls.push_back("findBestQuality");
    args.push_back(fmt::format("{} {} {} {} {}", in, target, tolerant, min, max));
    return search;
  }
  CompressResult findBestSize(const std::string& in, const std::string& out, int64_t target,
                              int64_t tolerant) const override {
    calls.push_back("findBestSize");
    args.push_back(fmt::format("{} {} {} {}", in, out, target, tolerant));
    return search;
  }
  CompressResult tryNormalCompress(const std::string& in, const std::string& out,
                                   const CompressOption* option) const override {
    calls.push_back("tryNormalCompress");
    return normal;
  }
};

TEST(CompressTargetSize, ZeroTargetRunsNothing) {
  FakeStrategy s;
  auto r = CompressTargetSize("/in", "/out", 0, 0.1, nullptr, s);
  EXPECT_TRUE(r.err.Is(errorTargetSizeRequired));
  EXPECT_TRUE(s.calls.empty());
}

TEST(CompressTargetSize, NormalResultWithinToleranceIsKeptWithoutSearch) {
  // Target 1000, tolerance 0.1: anything up to 1100 bytes is accepted, however small.
  for (size_t size : {1u, 500u, 1100u}) {
    TempDir dir;
    FakeStrategy s;
    s.normal = {std::string(size, 'n'), false, {}};
    auto r = CompressTargetSize(dir.Join("in"), dir.Join("out"), 1000, 0.1, nullptr, s);
    EXPECT_FALSE(r.err) << size;
    EXPECT_EQ(s.calls, std::vector<std::string>{"tryNormalCompress"}) << size;
    EXPECT_EQ(ReadAll(dir.Join("out")), std::string(size, 'n')) << size;
  }
}

TEST(CompressTargetSize, WrittenNormalResultIsMeasuredFromTheFile) {
  TempDir dir;
  ASSERT_FALSE(util::WriteFile(dir.Join("out"), std::string(1200, 'f')));
  FakeStrategy s;
  s.normal = {"stdout of the tool", true, {}};  // short bytes, but the file is too large
  s.search = {"", true, {}};
  auto r = CompressTargetSize(dir.Join("in"), dir.Join("out"), 1000, 0.1, nullptr, s);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(s.calls, (std::vector<std::string>{"tryNormalCompress", "findBestSize"}));
  EXPECT_EQ(ReadAll(dir.Join("out")), std::string(1200, 'f'));  // fileWritten: nothing rewritten
}

TEST(CompressTargetSize, TooLargeChoosesTheSearchByTargetDimensions) {
  struct Case {
    const char* name;
    std::optional<CompressOption> option;
    const char* want;
    const char* wantArgs;  // with "{dir}" for the directory
  };
  const std::vector<Case> cases = {
      {"no option", std::nullopt, "findBestSize", "{dir}/in {dir}/out 1000 100"},
      {"width only", CompressOption{.targetWidth = 10, .minQuality = 20, .maxQuality = 100}, "findBestSize",
       "{dir}/in {dir}/out 1000 100"},
      {"both dimensions", CompressOption{.targetWidth = 10, .targetHeight = 5, .minQuality = 20, .maxQuality = 100},
       "findBestQuality", "{dir}/out 1000 100 20 100"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    FakeStrategy s;
    s.normal = {std::string(1101, 'n'), false, {}};
    s.search = {"searched", false, {}};
    auto r = CompressTargetSize(dir.Join("in"), dir.Join("out"), 1000, 0.1, c.option ? &*c.option : nullptr, s);
    EXPECT_FALSE(r.err) << c.name;
    ASSERT_EQ(s.calls.size(), 2u) << c.name;
    EXPECT_EQ(s.calls[1], c.want) << c.name;
    std::string want = c.wantArgs;
    for (size_t p; (p = want.find("{dir}")) != std::string::npos;) want.replace(p, 5, dir.path());
    EXPECT_EQ(s.args[0], want) << c.name;
    EXPECT_EQ(ReadAll(dir.Join("out")), "searched") << c.name;
  }
}

TEST(CompressTargetSize, SearchErrorDeletesTheOutput) {
  TempDir dir;
  ASSERT_FALSE(util::WriteFile(dir.Join("out"), std::string(5000, 'f')));
  FakeStrategy s;
  s.normal = {"", true, {}};
  s.search = {"kept", false, errorNoQualityFound};
  CompressOption opt{.targetWidth = 10, .targetHeight = 10};
  auto r = CompressTargetSize(dir.Join("in"), dir.Join("out"), 1000, 0.1, &opt, s);
  EXPECT_TRUE(r.err.Is(errorNoQualityFound));
  EXPECT_FALSE(util::FileSize(dir.Join("out")));
}

TEST(CompressTargetSize, NormalErrorLeavesTheOutputAlone) {
  TempDir dir;
  ASSERT_FALSE(util::WriteFile(dir.Join("out"), "partial"));
  FakeStrategy s;
  const Error toolErr = Error::New("exit status 1|broken");
  s.normal = {"bytes", true, toolErr};
  auto r = CompressTargetSize(dir.Join("in"), dir.Join("out"), 1000, 0.1, nullptr, s);
  EXPECT_TRUE(r.err.Is(toolErr));
  EXPECT_EQ(r.out, "bytes");
  EXPECT_EQ(s.calls.size(), 1u);
  EXPECT_EQ(ReadAll(dir.Join("out")), "partial");
}

// ---------------------------------------------------------------------------------------------
// Quality bisection with a fake encoder

// An encoder whose output length is given per quality (default: a fixed length).
struct FakeEncoder {
  std::map<int, size_t> sizes{};
  size_t otherwise = 0;
  std::map<int, Error> errors{};
  std::vector<int> qualities{};

  img::ToolResult operator()(const std::string&, int q) {
    qualities.push_back(q);
    if (auto e = errors.find(q); e != errors.end()) return {"", e->second};
    auto it = sizes.find(q);
    return {std::string(it == sizes.end() ? otherwise : it->second, static_cast<char>('a' + q % 26)), {}};
  }
};

TEST(FindBestQuality, QualitySequences) {
  // Target 1000, tolerance 50: 950..1050 is a hit.
  struct Case {
    const char* name;
    FakeEncoder enc;
    std::vector<int> want;
    std::string wantErr;
    int wantOutQuality;  // -1: empty result
  };
  std::vector<Case> cases = {
      {"always too large", {.otherwise = 2000}, {60, 40, 30, 25, 22}, "TARGET_SIZE_BINARY_SEARCH_NOT_FOUND,2000", -1},
      {"always too small", {.otherwise = 10}, {60, 80, 90, 95, 97}, "", 97},
      {"hit on the way down", {.sizes = {{40, 1000}}, .otherwise = 2000}, {60, 40}, "", 40},
      {"both ways", {.sizes = {{60, 500}, {80, 1500}, {70, 1200}, {65, 800}, {67, 800}}}, {60, 80, 70, 65, 67}, "", 67},
  };
  for (auto& c : cases) {
    auto r = findBestQuality("/x.jpg", 1000, 50, 20, 100, std::ref(c.enc));
    EXPECT_EQ(c.enc.qualities, c.want) << c.name;
    EXPECT_EQ(r.err.Text(), c.wantErr) << c.name;
    EXPECT_FALSE(r.fileWritten) << c.name;
    if (c.wantOutQuality < 0) {
      EXPECT_TRUE(r.out.empty()) << c.name;
    } else {
      ASSERT_FALSE(r.out.empty()) << c.name;
      EXPECT_EQ(r.out[0], static_cast<char>('a' + c.wantOutQuality % 26)) << c.name;
    }
  }
}

TEST(FindBestQuality, EncoderErrorsCarryTheLastTooLargeSize) {
  const Error toolErr = Error::New("exit status 1|bad");
  FakeEncoder first{.errors = {{60, toolErr}}};
  auto r = findBestQuality("/x.jpg", 1000, 50, 20, 100, std::ref(first));
  EXPECT_TRUE(r.err.Is(toolErr));  // nothing too large yet: no suffix

  FakeEncoder later{.sizes = {{60, 3000}}, .errors = {{40, toolErr}}};
  r = findBestQuality("/x.jpg", 1000, 50, 20, 100, std::ref(later));
  EXPECT_EQ(r.err.Text(), "exit status 1|bad,3000");
}

TEST(FindBestQuality, DebugLinePrintsFloatsInShortestForm) {
  FakeEncoder enc{.otherwise = 2000};
  testing::internal::CaptureStdout();
  (void)findBestQuality("/x.jpg", 1000, 52, 20, 100, std::ref(enc));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("n: 2000 targetSize: 1000 tolerantSize: 52 mid,min,max: 60 20 100\n"), std::string::npos) << out;
  EXPECT_NE(out.find("mid,min,max: 22.5 20 25\n"), std::string::npos) << out;
}

// ---------------------------------------------------------------------------------------------
// Dimension search with fake trials

// Trials whose size comes from a function of the width; each call is recorded.
struct FakeTrials {
  std::function<int64_t(int w, int h)> sizeOf;
  std::map<int, Error> errorAtCall{};  // call index (0 = first trial) -> error
  std::vector<std::pair<int, int>> calls{};

  TrialResult operator()(int w, int h) {
    const int i = static_cast<int>(calls.size());
    calls.emplace_back(w, h);
    if (auto e = errorAtCall.find(i); e != errorAtCall.end()) return {"failed", 0, e->second};
    const int64_t n = sizeOf(w, h);
    return {fmt::format("{}x{}", w, h), n, {}};
  }
};

DimensionsFunc dims(int w, int h) {
  return [w, h](const std::string&) -> Result<std::pair<int, int>> { return std::pair{w, h}; };
}

// Sizes that follow the JPEG predictor's own model exactly: size = 100000 * a * scale^(1/b).
int64_t modelSize(int w) {
  const double scale = w / 1000.0;
  return static_cast<int64_t>(100000 * 1.01190624 * std::pow(scale, 1 / 0.6900098946038866));
}

TEST(PredictSearch, ModelSizesHitTheTargetQuickly) {
  FakeTrials t{.sizeOf = [](int w, int) { return modelSize(w); }};
  auto r = targetSizePredictSearch("/x", 40000, 2105, std::ref(t), &CompressJPEGTargetSize::predictScale,
                                   dims(1000, 750));
  EXPECT_FALSE(r.err) << r.err.Text();
  ASSERT_GE(t.calls.size(), 2u);
  EXPECT_LE(t.calls.size(), 3u);
  EXPECT_EQ(t.calls[0], (std::pair{990, 742}));  // 99 % in single precision, truncated
  EXPECT_LE(std::llabs(modelSize(t.calls.back().first) - 40000), 2105);
  EXPECT_EQ(r.out, fmt::format("{}x{}", t.calls.back().first, t.calls.back().second));
}

TEST(PredictSearch, StopsOnTheStepLimit) {
  struct Case {
    const char* name;
    std::function<int64_t(int, int)> sizeOf;
    const char* wantOut;  // "none": the not-found error; "small": the last too-small trial
  };
  const std::vector<Case> cases = {
      // Every trial too large: the range closes in on 0 and nothing meets the target (the 99 %
      // trial, too large as well, is no result).
      {"always too large", [](int, int) -> int64_t { return 1'000'000; }, "none"},
      // Too small below 300 px, too large above: ends between them on the last small one.
      {"step between small and large", [](int w, int) -> int64_t { return w < 300 ? 100 : 1'000'000; }, "small"},
  };
  for (const auto& c : cases) {
    FakeTrials t{.sizeOf = c.sizeOf};
    auto r = targetSizePredictSearch("/x", 1000, 50, std::ref(t), &CompressPNGTargetSize::predictScale,
                                     dims(1000, 500));
    EXPECT_LE(t.calls.size(), static_cast<size_t>(maxPredictTrials)) << c.name;
    if (std::string(c.wantOut) == "none") {
      EXPECT_EQ(r.err.Text(), "TARGET_SIZE_PREDICT_SEARCH_NOT_FOUND,1000000") << c.name;
      EXPECT_EQ(r.out, "") << c.name;
    } else {
      EXPECT_FALSE(r.err) << c.name << ": " << r.err.Text();
      int lastSmall = -1;
      for (size_t i = 1; i < t.calls.size(); ++i)
        if (t.calls[i].first < 300) lastSmall = static_cast<int>(i);
      ASSERT_GE(lastSmall, 1) << c.name;
      EXPECT_EQ(r.out, fmt::format("{}x{}", t.calls[lastSmall].first, t.calls[lastSmall].second)) << c.name;
    }
  }
}

TEST(PredictSearch, ErrorsAndTheirSizeSuffix) {
  const Error toolErr = Error::New("exit status 2|gifsicle: bad");
  {
    FakeTrials t{.sizeOf = [](int, int) -> int64_t { return 5000; }, .errorAtCall = {{0, toolErr}}};
    auto r = targetSizePredictSearch("/x", 1000, 50, std::ref(t), &CompressGifTargetSize::predictScale,
                                     dims(100, 100));
    EXPECT_TRUE(r.err.Is(toolErr));  // the first trial's error passes through as it is
    EXPECT_EQ(r.out, "failed");
  }
  {
    FakeTrials t{.sizeOf = [](int, int) -> int64_t { return 5000; }, .errorAtCall = {{2, toolErr}}};
    auto r = targetSizePredictSearch("/x", 1000, 50, std::ref(t), &CompressGifTargetSize::predictScale,
                                     dims(1000, 1000));
    EXPECT_EQ(r.err.Text(), "exit status 2|gifsicle: bad,5000");
  }
  {
    const Error decodeErr = Error::New("png: invalid format");
    FakeTrials t{.sizeOf = [](int, int) -> int64_t { return 5000; }};
    auto r = targetSizePredictSearch(
        "/x", 1000, 50, std::ref(t), &CompressGifTargetSize::predictScale,
        [&](const std::string&) -> Result<std::pair<int, int>> { return Fail(decodeErr); });
    EXPECT_TRUE(r.err.Is(decodeErr));
    EXPECT_TRUE(t.calls.empty());
  }
  {
    // Empty first result and nothing better: the not-found error with the size reached.
    FakeTrials t{.sizeOf = [](int, int) -> int64_t { return 1'000'000; }};
    ChangeSizeFunc emptyFirst = [&](int w, int h) {
      TrialResult r = t(w, h);
      if (t.calls.size() == 1) r.out.clear();
      return r;
    };
    auto r = targetSizePredictSearch("/x", 1000, 50, emptyFirst, &CompressGifTargetSize::predictScale,
                                     dims(1000, 1000));
    EXPECT_EQ(r.err.Text(), "TARGET_SIZE_PREDICT_SEARCH_NOT_FOUND,1000000");
  }
}

// Sizes that do not fall with the scale must neither run the search forever nor send it outside
// the picture: every trial stays strictly between 0 and the input's own size.
TEST(PredictSearch, NonMonotoneSizesStayInRangeAndEnd) {
  struct Case {
    const char* name;
    std::function<int64_t(int, int)> sizeOf;
    int wantTrials = 0;  // 0: any number up to the limit
    bool found = true;   // false: every trial is too large, the search ends without a result
  };
  const std::vector<Case> cases = {
      // The 99 % trial comes out far below the target (the normal attempt was too large): the
      // prediction is above 1, which would ask for a picture larger than the input.
      {"first trial small", [](int w, int) -> int64_t { return w == 990 ? 100 : 1'000'000; }},
      // The first trial measures 0 bytes: sizePercent is infinite.
      {"first trial zero", [](int w, int) -> int64_t { return w == 990 ? 0 : 1'000'000; }},
      // Barely too large everywhere: the prediction stays close to 1 and the range shrinks by a
      // few per cent per trial.
      {"barely too large", [](int, int) -> int64_t { return 1051; }, maxPredictTrials, false},
      // Sizes jump up and down with the width.
      {"zigzag", [](int w, int) -> int64_t { return (w / 7) % 2 ? 3000 : 10; }},
  };
  for (const auto& c : cases) {
    FakeTrials t{.sizeOf = c.sizeOf};
    testing::internal::CaptureStdout();
    auto r = targetSizePredictSearch("/x", 1000, 50, std::ref(t), &CompressJPEGTargetSize::predictScale,
                                     dims(1000, 600));
    const std::string printed = testing::internal::GetCapturedStdout();
    if (c.found) {
      EXPECT_FALSE(r.err) << c.name << ": " << r.err.Text();
      EXPECT_FALSE(r.out.empty()) << c.name;
    } else {
      EXPECT_EQ(r.err.Text(), "TARGET_SIZE_PREDICT_SEARCH_NOT_FOUND,1051") << c.name;
    }
    EXPECT_LE(t.calls.size(), static_cast<size_t>(maxPredictTrials)) << c.name;
    if (c.wantTrials) {
      EXPECT_EQ(t.calls.size(), static_cast<size_t>(c.wantTrials)) << c.name;
    }
    for (auto [w, h] : t.calls) {
      EXPECT_GT(w, 0) << c.name;
      EXPECT_LT(w, 1000) << c.name;
      EXPECT_LT(h, 600) << c.name;
    }
    EXPECT_EQ(printed.find("nan"), std::string::npos) << c.name;
    EXPECT_EQ(printed.find("inf"), std::string::npos) << c.name;
  }
}

// The normal attempt was too large but the 99 % trial already came in under the target: the
// prediction points above the range, and the next trial goes just below its top, not to the middle.
TEST(PredictSearch, PredictionAboveTheRangeTriesJustBelowTheTop) {
  FakeTrials t{.sizeOf = [](int w, int) -> int64_t { return w - 10; }};
  auto r = targetSizePredictSearch("/x", 1000, 50, std::ref(t), &CompressJPEGTargetSize::predictScale,
                                   dims(1000, 500));
  EXPECT_FALSE(r.err);
  ASSERT_EQ(t.calls.size(), 2u);
  EXPECT_EQ(t.calls[1], (std::pair{995, 497}));
  EXPECT_EQ(r.out, "995x497");
}

TEST(PredictSearch, DebugLines) {
  FakeTrials t{.sizeOf = [](int w, int) -> int64_t { return w == 990 ? 4000 : 1000; }};
  testing::internal::CaptureStdout();
  (void)targetSizePredictSearch("/x", 1000, 52, std::ref(t), &CompressJPEGTargetSize::predictScale,
                                dims(1000, 500));
  const std::string out = testing::internal::GetCapturedStdout();
  // (1000 / 4000 / a) ^ b of the JPEG predictor.
  const double ps = std::pow(0.25 / 1.01190624, 0.6900098946038866);
  EXPECT_NE(out.find(fmt::format("percentValue min:0.000000 max:1000.000000 ps:{:f} mid:{:f} initMax:1000.000000\n",
                                 ps, ps * 1000)),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(fmt::format("n: 4000 targetSize: 1000 tolerantSize: 52 mid,min,max: {} 0 1000 rs: 1000\n",
                                 ps * 1000)),
            std::string::npos)
      << out;
}

TEST(Predictors, AreInversesOfTheSizeModel) {
  struct Case {
    double (*predict)(double);
    double a, b;
  };
  for (auto c : {Case{&CompressJPEGTargetSize::predictScale, 1.01190624, 0.6900098946038866},
                 Case{&CompressPNGTargetSize::predictScale, 1.01152825, 0.5963734376201227},
                 Case{&CompressGifTargetSize::predictScale, 1.01232135, 0.6466144457391677}}) {
    for (double scale : {0.1, 0.5, 0.9}) {
      const double size = c.a * std::pow(scale, 1 / c.b);
      EXPECT_NEAR(c.predict(size), scale, 1e-12);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Strategies with fake tools

// Tools that record what ran and write or return what the test says.
struct FakeTools {
  std::vector<std::string> log;
  std::function<size_t(int w)> pngSizeOf = [](int w) { return static_cast<size_t>(w) * 10; };
  Error resizeErr, compressErr, cjpegErr;
  SearchTools tools;

  FakeTools() {
    tools.doCjpeg = [this](const std::string& in, int q) -> img::ToolResult {
      log.push_back(fmt::format("cjpeg {} {} exists={}", in, q, util::FileSize(in).has_value()));
      return {std::string(100, 'j'), cjpegErr};
    };
    tools.compressPng = [this](const std::string& in, const std::string& out) -> img::ToolResult {
      log.push_back(fmt::format("compressPng {} {}", in, out));
      return {"advpng report", compressErr};
    };
    tools.doGifsicle = [this](const std::string& in, const img::GifOption* opt) -> img::ToolResult {
      log.push_back(opt ? fmt::format("gifsicle {} {} {}x{}", in, opt->OutputPath, opt->Width, opt->Height)
                        : fmt::format("gifsicle {}", in));
      return {"GIF89a...", compressErr};
    };
    tools.getDimensions = [](const std::string&) -> Result<std::pair<int, int>> { return std::pair{1000, 1000}; };
    tools.resizePNG = [this](const std::string& in, const std::string& out, int w, int h) -> Error {
      log.push_back(fmt::format("resizePNG {} {} {}x{}", in, out, w, h));
      if (resizeErr) return resizeErr;
      return util::WriteFile(out, fmt::format("{:<{}}", w, pngSizeOf(w)));
    };
    tools.resizeJPEG = [this](const std::string& in, const std::string& out, int w, int h) -> Result<std::string> {
      log.push_back(fmt::format("resizeJPEG {}x{}", w, h));
      if (resizeErr) return Fail(resizeErr);
      return testimg::EncodeJPEG(testimg::MakePicture(w, h, 0), 90);
    };
  }
};

TEST(Strategies, TwoStepNormalCompressStopsAtTheFirstError) {
  TempDir dir;
  ASSERT_FALSE(util::WriteFile(dir.Join("in.jpg"), testimg::EncodeJPEG(testimg::MakePicture(32, 32, 0), 90)));
  CompressOption opt{.targetWidth = 16, .targetHeight = 8, .initQuality = 67};
  {
    FakeTools f;
    f.resizeErr = Error::New("resize failed");
    auto r = CompressPNGTargetSize(f.tools).tryNormalCompress(dir.Join("in.jpg"), dir.Join("out"), &opt);
    EXPECT_TRUE(r.err.Is(f.resizeErr));
    EXPECT_TRUE(r.fileWritten);
    EXPECT_EQ(f.log.size(), 1u);
  }
  {
    FakeTools f;
    f.resizeErr = Error::New("Epeg encode error");
    auto r = CompressJPEGTargetSize(f.tools).tryNormalCompress(dir.Join("in.jpg"), dir.Join("out"), &opt);
    EXPECT_TRUE(r.err.Is(f.resizeErr));
    EXPECT_EQ(f.log, std::vector<std::string>{"resizeJPEG 16x8"});
  }
  {
    FakeTools f;
    auto r = CompressJPEGTargetSize(f.tools).tryNormalCompress(dir.Join("in.jpg"), dir.Join("out"), &opt);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(f.log, (std::vector<std::string>{"resizeJPEG 16x8", "cjpeg " + (dir.Join("out")) + " 67 exists=true"}));
  }
  {
    FakeTools f;
    auto gif = CompressGifTargetSize(f.tools);
    EXPECT_TRUE(gif.tryNormalCompress(dir.Join("in"), dir.Join("out"), &opt).fileWritten);
    EXPECT_FALSE(gif.tryNormalCompress(dir.Join("in"), dir.Join("out"), nullptr).fileWritten);
    EXPECT_EQ(f.log, (std::vector<std::string>{"gifsicle " + (dir.Join("in")) + " " + (dir.Join("out")) + " 16x8",
                                               "gifsicle " + (dir.Join("in"))}));
  }
}

// The JPEG trial encodes a resized file beside the output and deletes it, also when encoding fails
// or when writing the resized file fails.
TEST(Strategies, JpegTrialLeavesNoTrialFile) {
  TempDir dir;
  const std::string in = dir.Join("u.jpg"), out = dir.Join("o.jpg");
  ASSERT_FALSE(util::WriteFile(in, testimg::EncodeJPEG(testimg::MakePicture(64, 48, 0), 90)));
  for (bool encodeFails : {false, true}) {
    FakeTools f;
    if (encodeFails) f.cjpegErr = Error::New("exit status 1|cjpeg: bad");
    auto r = CompressJPEGTargetSize(f.tools).changeSize(in, out, 32, 24);
    EXPECT_EQ(r.err.ok(), !encodeFails);
    EXPECT_EQ(r.size, 100);
    EXPECT_EQ(f.log.back(), "cjpeg " + out + "try.jpg 67 exists=true");
    EXPECT_EQ(testimg::ListDir(dir.path()), std::vector<std::string>{"u.jpg"});
  }
  {
    // Writing the resized trial fails half way (the trial name leads to a full device): the
    // trial file must not stay behind either.
    ASSERT_EQ(::symlink("/dev/full", (out + "try.jpg").c_str()), 0);
    FakeTools f;
    auto r = CompressJPEGTargetSize(f.tools).changeSize(in, out, 32, 24);
    EXPECT_TRUE(r.err);
    EXPECT_EQ(r.size, 0);
    EXPECT_EQ(f.log, std::vector<std::string>{"resizeJPEG 32x24"});
    EXPECT_EQ(testimg::ListDir(dir.path()), std::vector<std::string>{"u.jpg"});
  }
}

TEST(Strategies, PngTrialDeletesItsOutputOnError) {
  TempDir dir;
  FakeTools f;
  f.compressErr = Error::New("exit status 1|pngquant: error");
  auto r = CompressPNGTargetSize(f.tools).changeSize(dir.Join("in"), dir.Join("out"), 50, 50);
  EXPECT_TRUE(r.err.Is(f.compressErr));
  EXPECT_EQ(r.size, 0);
  EXPECT_FALSE(util::FileSize(dir.Join("out")));
}

// A PNG search that kept a too-small trial and then tried a too-large one must leave the kept
// trial in the output file, not the last one it wrote (which would be far above the target).
TEST(Strategies, PngSearchLeavesTheKeptTrialInTheFile) {
  TempDir dir;
  FakeTools f;
  // Trial sizes: the width in bytes up to 600 px, then a jump far above the target. The normal
  // attempt writes 50000 bytes, so the search runs.
  f.pngSizeOf = [](int w) -> size_t { return w > 600 ? 20000 : static_cast<size_t>(w); };
  f.tools.compressPng = [&](const std::string& in, const std::string& out) -> img::ToolResult {
    if (in != out) return {"", util::WriteFile(out, std::string(50000, 'n'))};
    return {"advpng report", {}};
  };
  auto r = CompressTargetSize(dir.Join("in"), dir.Join("out"), 1000, 0.05, nullptr, CompressPNGTargetSize(f.tools));
  ASSERT_FALSE(r.err) << r.err.Text();

  std::vector<int> widths;
  for (const auto& l : f.log) {
    int w, h;
    if (std::sscanf(l.c_str(), ("resizePNG " + (dir.Join("in")) + " " + (dir.Join("out")) + " %dx%d").c_str(), &w, &h) == 2)
      widths.push_back(w);
  }
  ASSERT_GE(widths.size(), 3u);
  ASSERT_GT(widths.back(), 600) << "the fake must end on a too-large trial to show the fault";
  int kept = -1;
  for (int w : widths)
    if (w <= 600) kept = w;
  ASSERT_GT(kept, 0);
  EXPECT_EQ(ReadAll(dir.Join("out")), fmt::format("{:<{}}", kept, kept));
}

// ---------------------------------------------------------------------------------------------
// jpgResizePreserveExif with the real resizer and segment model

struct JpegInfo {
  int width = 0, height = 0;
  std::vector<std::string> app1;  // payloads of the APP1 segments, in order
};

JpegInfo readJpeg(const std::string& bytes) {
  JpegInfo info;
  jpeg_decompress_struct d;
  jpeg_error_mgr jerr;
  d.err = jpeg_std_error(&jerr);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  jpeg_save_markers(&d, JPEG_APP0 + 1, 0xffff);
  if (jpeg_read_header(&d, TRUE) == JPEG_HEADER_OK) {
    info.width = static_cast<int>(d.image_width);
    info.height = static_cast<int>(d.image_height);
    for (auto* m = d.marker_list; m; m = m->next)
      if (m->marker == JPEG_APP0 + 1) info.app1.emplace_back(reinterpret_cast<char*>(m->data), m->data_length);
  }
  jpeg_destroy_decompress(&d);
  return info;
}

TEST(JpgResizePreserveExif, CarriesTheExifSegmentOver) {
  TempDir dir;
  const auto picture = testimg::MakePicture(200, 100, 10);
  for (bool withExif : {true, false}) {
    const std::string in = dir.Join((withExif ? "exif.jpg" : "plain.jpg"));
    ASSERT_FALSE(util::WriteFile(in, testimg::EncodeJPEG(picture, 90, withExif ? testimg::SampleExif() : "")));
    auto r = jpgResizePreserveExif(in, dir.Join("out.jpg"), 100, 50);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(ReadAll(dir.Join("out.jpg")), *r);
    const JpegInfo info = readJpeg(*r);
    EXPECT_EQ(info.width, 100);
    EXPECT_EQ(info.height, 50);
    if (withExif) {
      ASSERT_FALSE(info.app1.empty());
      EXPECT_EQ(info.app1[0], testimg::SampleExif());
    } else {
      EXPECT_TRUE(info.app1.empty());
    }
  }
  auto missing = jpgResizePreserveExif(dir.Join("missing.jpg"), "", 10, 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "open " + (dir.Join("missing.jpg")) + ": no such file or directory");
}

}  // namespace
}  // namespace quorv::task
