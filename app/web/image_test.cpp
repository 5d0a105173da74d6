// The image route's answers over the whole front, with task images of the process-wide manager.
// Compressed states are set on the records directly; the pipeline itself is tested elsewhere.
#include "app/web/image.h"
#include "app/web/serving_front_testutil.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "app/settings.h"
#include "app/task/manager.h"
#include "app/util/img/decode.h"
#include "app/util/img/format.h"
#include "app/util/img/icc.h"
#include "app/util/img/orientation.h"
#include "app/util/img/testimages.h"
#include "app/util/img/testprofiles.h"
#include "tiff/testing_builder.h"
#include "app/web/assets.h"
#include "app/web/server.h"

namespace quorv::web {
namespace {

namespace fs = std::filesystem;
namespace ti = img::testimages;
using namespace std::chrono_literals;

class ImageRouteTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new fs::path(fs::temp_directory_path() / ("image_route_test_" + std::to_string(getpid())));
    fs::create_directories(*root_ / "cache");
    app::CacheDir = (*root_ / "cache").string();
    front_ = new ServingFront();
    ASSERT_TRUE(front_->Bound());
  }
  static void TearDownTestSuite() {
    delete front_;
    fs::remove_all(*root_);
    delete root_;
  }

  // Writes the files (name -> bytes) into a fresh folder, includes it, and returns the new images
  // by file name.
  std::map<std::string, std::shared_ptr<task::TaskImage>> Include(const std::map<std::string, std::string>& files) {
    const fs::path dir = *root_ / ("in" + std::to_string(++folders_));
    fs::create_directories(dir);
    for (const auto& [name, bytes] : files) ti::WriteFile((dir / name).string(), bytes);
    std::map<std::string, std::shared_ptr<task::TaskImage>> out;
    for (const auto& im : task::Manager().Include(nullptr, {dir.string()})) out[fs::path(im->Path).filename()] = im;
    return out;
  }

  // GETs the path; `log` receives what the process wrote to standard output meanwhile.
  httplib::Result Get(const std::string& path, std::string* log = nullptr) {
    httplib::Client cli("127.0.0.1", front_->Port());
    testing::internal::CaptureStdout();
    auto r = cli.Get(path.c_str());
    std::string out = testing::internal::GetCapturedStdout();
    if (log) *log = out;
    return r;
  }

  static std::string URL(const std::shared_ptr<task::TaskImage>& im, const std::string& type) {
    return "/image/" + std::to_string(im->ID) + "/" + type;
  }

  static fs::path* root_;
  static ServingFront* front_;
  static int folders_;
};
fs::path* ImageRouteTest::root_ = nullptr;
ServingFront* ImageRouteTest::front_ = nullptr;
int ImageRouteTest::folders_ = 0;

const std::string kJPEG = ti::JPEG(ti::Solid(40, 30, {200, 20, 20}));
const std::string kPNG = ti::PNG(ti::Solid(40, 30, {20, 200, 20}));

TEST_F(ImageRouteTest, IdentifiersThatDoNotParseAreNotFoundWithoutLookup) {
  for (const char* path : {"/image/abc/thumbnail", "/image/-1/original", "/image/+1/original", "/image/1.0/original",
                           "/image/%201/original", "/image/18446744073709551616/original", "/image/0x1/original"}) {
    std::string log;
    auto r = Get(path, &log);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 404) << path;
    EXPECT_EQ(r->body, "") << path;
    EXPECT_NE(log.find("error=image not found"), std::string::npos) << log;
    EXPECT_EQ(log.find("image: "), std::string::npos) << log;
  }
}

TEST_F(ImageRouteTest, UnknownIdentifiersAreLoggedThenNotFound) {
  const struct {
    const char* path;
    const char* logged;
  } cases[] = {
      {"/image/0/original", "image: original 0"},
      {"/image/18446744073709551615/compressed", "image: compressed 18446744073709551615"},
      {"/image/000000000000000000000000018446744073709551615/x", "image: x 18446744073709551615"},
      // The image is looked up before the kind is examined.
      {"/image/99999999/Thumbnail", "image: Thumbnail 99999999"},
  };
  for (const auto& c : cases) {
    std::string log;
    auto r = Get(c.path, &log);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, 404) << c.path;
    EXPECT_EQ(r->body, "") << c.path;
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    EXPECT_NE(log.find("error=image not found"), std::string::npos) << log;
  }
}

TEST_F(ImageRouteTest, KindsOfAnImageThatIsNotCompressed) {
  auto images = Include({{"a.jpg", kJPEG}});
  auto a = images.at("a.jpg");
  const struct {
    std::string type;
    int status;
    std::string error;
  } cases[] = {
      {"original", 200, ""},
      {"compressed", 404, "error=image not compressed"},
      {"Thumbnail", 404, "error=unknown image type"},
      {"thumbnails", 404, "error=unknown image type"},
  };
  for (const auto& c : cases) {
    std::string log;
    auto r = Get(URL(a, c.type), &log);
    ASSERT_TRUE(r) << c.type;
    EXPECT_EQ(r->status, c.status) << c.type;
    if (c.status == 200) {
      EXPECT_EQ(r->body, kJPEG);
      EXPECT_EQ(r->get_header_value("Content-Type"), "image/jpeg");
    } else {
      EXPECT_EQ(r->body, "") << c.type;
      EXPECT_NE(log.find(c.error), std::string::npos) << log;
    }
  }
  // Only GET is routed.
  httplib::Client cli("127.0.0.1", front_->Port());
  auto head = cli.Head(URL(a, "original").c_str());
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 404);
}

// A file that is no picture is not served, whatever its name or the link that leads to it: another
// program (or user) could have named a secret "steal.jpg" and included it.
TEST_F(ImageRouteTest, OnlyPicturesAreServed) {
  const fs::path secrets = *root_ / "secrets";
  fs::create_directories(secrets);
  const std::string secret = "root:$y$j9T$secret-hash:19000:0:99999:7:::\n";
  ti::WriteFile((secrets / "shadow").string(), secret);
  const fs::path dir = *root_ / "links";
  fs::create_directories(dir);
  fs::create_symlink(secrets / "shadow", dir / "steal.jpg");
  if (::access("/etc/shadow", R_OK) == 0) fs::create_symlink("/etc/shadow", dir / "shadow.png");
  ti::WriteFile((dir / "text.gif").string(), "GIF is what this says, but it is text");
  ti::WriteFile((dir / "bitmap.jpg").string(), "BM" + secret);  // a signature the back-end does not take
  ti::WriteFile((dir / "real.png").string(), kPNG);
  std::map<std::string, std::shared_ptr<task::TaskImage>> images;
  for (const auto& im : task::Manager().Include(nullptr, {dir.string()})) images[fs::path(im->Path).filename()] = im;
  // A link to a file stands for the file it names.
  ASSERT_TRUE(images.contains("steal.jpg") || images.contains("shadow"));
  for (const auto& [name, im] : images) {
    SCOPED_TRACE(name);
    std::string log;
    auto r = Get(URL(im, "original"), &log);
    ASSERT_TRUE(r);
    if (name == "real.png") {
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, kPNG);
      continue;
    }
    EXPECT_EQ(r->status, 404);
    EXPECT_TRUE(r->body.empty()) << r->body.size() << " bytes of it served";  // not printed: secrets
    EXPECT_NE(log.find("error=not an image"), std::string::npos) << log;
  }
}

// Every answer of the route tells the browser that only the back-end's own pages may show it.
TEST_F(ImageRouteTest, AnswersAreForTheSameOriginOnly) {
  auto images = Include({{"h.png", kPNG}, {"gone.jpg", kJPEG}});
  fs::remove(images.at("gone.jpg")->Path);
  for (const std::string& url : {URL(images.at("h.png"), "original"), URL(images.at("h.png"), "thumbnail"),
                                 URL(images.at("h.png"), "compressed"), URL(images.at("gone.jpg"), "thumbnail"),
                                 URL(images.at("gone.jpg"), "original"), std::string("/image/999999/original"),
                                 URL(images.at("h.png"), "original") + "?render=png"}) {
    auto r = Get(url);
    ASSERT_TRUE(r) << url;
    EXPECT_EQ(r->get_header_value("Cross-Origin-Resource-Policy"), "same-origin") << url << " " << r->status;
  }
}

TEST_F(ImageRouteTest, CompressedIntoAnOutputFolderThenRestored) {
  auto a = Include({{"b.jpg", kJPEG}}).at("b.jpg");
  const fs::path out = *root_ / "out";
  fs::create_directories(out);
  const std::string result = std::string("RIFF\x10\0\0\0WEBPVP8 converted", 25);
  ti::WriteFile((out / "b.jpg.webp").string(), result);
  {
    std::scoped_lock l(a->Mutex());
    auto o = std::make_shared<::CompressOptions>();
    o->set_output_dir(out.string());
    o->set_format("webp_lossy");
    a->Option = o;
    a->IsCompressed = true;
    a->CompressedSize = static_cast<int64_t>(result.size());
  }
  auto original = Get(URL(a, "original"));
  ASSERT_TRUE(original);
  EXPECT_EQ(original->body, kJPEG) << "the image's own path, not a backup";
  auto compressed = Get(URL(a, "compressed"));
  ASSERT_TRUE(compressed);
  EXPECT_EQ(compressed->status, 200);
  EXPECT_EQ(compressed->body, result);
  EXPECT_EQ(compressed->get_header_value("Content-Type"), "image/webp");

  task::Manager().Restore({a->ID});
  auto after = Get(URL(a, "compressed"));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 404);
  EXPECT_FALSE(fs::exists(out / "b.jpg.webp"));
}

TEST_F(ImageRouteTest, CompressedInPlaceServesTheBackupAsOriginal) {
  auto a = Include({{"c.png", kPNG}}).at("c.png");
  const std::string backup = (*root_ / "cache" / "c-backup").string();
  ti::WriteFile(backup, kPNG);
  const std::string result = ti::PNG(ti::Solid(4, 3, {1, 2, 3}));
  ti::WriteFile(a->Path, result);
  {
    std::scoped_lock l(a->Mutex());
    a->Option = std::make_shared<::CompressOptions>();
    a->backupPath = backup;
    a->IsCompressed = true;
    a->CompressedSize = static_cast<int64_t>(result.size());
  }
  auto original = Get(URL(a, "original"));
  ASSERT_TRUE(original);
  EXPECT_EQ(original->body, kPNG);
  // The backup's name has no extension: its type comes from its bytes.
  EXPECT_EQ(original->get_header_value("Content-Type"), "image/png");
  auto compressed = Get(URL(a, "compressed"));
  ASSERT_TRUE(compressed);
  EXPECT_EQ(compressed->body, result);
}

TEST_F(ImageRouteTest, OriginalWaitsForARunningCompression) {
  auto a = Include({{"d.jpg", kJPEG}}).at("d.jpg");
  std::future<httplib::Result> request;
  {
    std::scoped_lock compressing(a->Mutex());
    request = std::async(std::launch::async, [&] {
      httplib::Client cli("127.0.0.1", front_->Port());
      return cli.Get(URL(a, "original").c_str());
    });
    EXPECT_EQ(request.wait_for(300ms), std::future_status::timeout) << "answered while the image was locked";
  }
  auto r = request.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(ImageRouteTest, Thumbnails) {
  auto images = Include({{"e.png", kPNG}, {"f.jpg", kJPEG}, {"g.jpg", kJPEG}});

  // Made once, stored, and served as a PNG whose file name has no extension.
  auto made = Get(URL(images.at("e.png"), "thumbnail"));
  ASSERT_TRUE(made);
  EXPECT_EQ(made->status, 200);
  EXPECT_EQ(made->get_header_value("Content-Type"), "image/png");
  EXPECT_TRUE(made->body.starts_with("\x89PNG"));
  const std::string stored = images.at("e.png")->thumbnailPath();
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(made->body, ti::ReadFile(stored));

  // A cached thumbnail removed from disk is a missing file, not a placeholder.
  fs::remove(stored);
  auto removed = Get(URL(images.at("e.png"), "thumbnail"));
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->status, 404);
  EXPECT_EQ(removed->body, "404 page not found");

  // No thumbnail can be made of a deleted file: the placeholder, with a warning.
  auto f = images.at("f.jpg");
  fs::remove(f->Path);
  std::string log;
  auto placeholder = Get(URL(f, "thumbnail"), &log);
  ASSERT_TRUE(placeholder);
  EXPECT_EQ(placeholder->status, 200);
  EXPECT_EQ(placeholder->get_header_value("Content-Type"), "image/png");
  EXPECT_EQ(placeholder->body, FSByte(false, "/no-thumbnail.png").value());
  EXPECT_NE(log.find("WARN"), std::string::npos) << log;
  EXPECT_NE(log.find("thumbnail \"" + f->Path + "\" "), std::string::npos) << log;
  EXPECT_TRUE(f->thumbnailPath().empty());

  // A thumbnail already made is served while a compression holds the image.
  auto g = images.at("g.jpg");
  ASSERT_TRUE(g->ThumbnailImagePath().has_value());
  std::scoped_lock compressing(g->Mutex());
  auto during = std::async(std::launch::async, [&] {
    httplib::Client cli("127.0.0.1", front_->Port());
    return cli.Get(URL(g, "thumbnail").c_str());
  });
  ASSERT_EQ(during.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(during.get()->status, 200);
}

// A name with a line break, or with bytes that are not UTF-8, keeps the placeholder's warning on
// one line and is shown as it is.
TEST_F(ImageRouteTest, ThumbnailWarningsQuoteTheName) {
  const struct {
    std::string name, shown;
  } cases[] = {
      {"a\nINFO forged.jpg", R"(a\x0aINFO forged.jpg)"},
      {"caf\xe9.jpg", R"(caf\xe9.jpg)"},
      {"\xef\xbf\xbd.jpg", "\xef\xbf\xbd.jpg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    auto im = Include({{c.name, kJPEG}}).at(c.name);
    fs::remove(im->Path);
    std::string log;
    auto r = Get(URL(im, "thumbnail"), &log);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    const std::string dir = fs::path(im->Path).parent_path().string();
    const size_t at = log.find("thumbnail \"" + dir + "/" + c.shown + "\" ");
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find("\nINFO forged"), std::string::npos) << log;
  }
}

// Backups have no extension: an original in one of the newer formats, compressed in place, is
// named by its bytes. The files are made by the encoders themselves.
TEST_F(ImageRouteTest, BackupsOfNewerFormatsGetTheirContentTypeFromTheirBytes) {
  const std::string png = ti::PNG(ti::Solid(32, 24, {30, 140, 220}));
  const fs::path src = *root_ / "newer-src.png";
  ti::WriteFile(src.string(), png);
  const struct {
    const char* name;
    std::string command;  // %s: input, %o: output
    const char* type;
  } cases[] = {
      {"avif", "avifenc -s 10 '%s' '%o'", "image/avif"},
      {"heic", "heif-enc '%s' -o '%o'", "image/heic"},
      {"jxl", "cjxl -d 0 '%s' '%o'", "image/jxl"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string made = (*root_ / (std::string("made.") + c.name)).string();
    std::string cmd = c.command;
    cmd.replace(cmd.find("%s"), 2, src.string());
    cmd.replace(cmd.find("%o"), 2, made);
    ASSERT_EQ(std::system((cmd + " >/dev/null 2>&1").c_str()), 0) << cmd;
    const std::string bytes = ti::ReadFile(made);
    auto im = Include({{"n.png", png}}).at("n.png");
    const std::string backup = (*root_ / "cache" / (std::string("backup-") + c.name)).string();
    ti::WriteFile(backup, bytes);
    {
      std::scoped_lock l(im->Mutex());
      im->Option = std::make_shared<::CompressOptions>();
      im->backupPath = backup;
      im->IsCompressed = true;
      im->CompressedSize = static_cast<int64_t>(png.size());
    }
    auto r = Get(URL(im, "original"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), c.type);
    EXPECT_TRUE(r->body == bytes);
  }
}

// A HEIC original with a Display P3 profile, rendered: decoded by the common decoders, in sRGB.
// Skipped while the decoders do not read HEIC.
TEST_F(ImageRouteTest, HeicRenderingIsInSRGB) {
  const img::Image src = ti::Solid(32, 24, {200, 60, 90});
  const fs::path png = *root_ / "p3-src.png";
  ti::WriteFile(png.string(), ti::PNG(src, {.iccProfile = img::testprofiles::DisplayP3()}));
  const fs::path heic = *root_ / "p3.heic";
  const std::string cmd = "heif-enc -L -p chroma=444 --matrix_coefficients=0 '" + png.string() + "' -o '" +
                          heic.string() + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  auto format = img::DetectFileFormat(heic.string());
  if (!format || *format != "heic") GTEST_SKIP() << "the decoders do not read HEIC";

  // The folder walk may not find .heic files: the HEIC is the backup of an image compressed in
  // place, as it is once a HEIC is converted.
  auto im = Include({{"q.png", ti::PNG(src)}}).at("q.png");
  {
    std::scoped_lock l(im->Mutex());
    im->Option = std::make_shared<::CompressOptions>();
    im->backupPath = heic.string();
    im->IsCompressed = true;
    im->CompressedSize = 1;
  }
  auto r = Get(URL(im, "original") + "?render=png");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  auto got = img::DecodeBytes(r->body);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->width, 32);
  ASSERT_EQ(got->height, 24);
  img::Image want = src;
  ASSERT_TRUE(img::ConvertToSRGB(want, img::testprofiles::DisplayP3()));
  int worst = 0;
  for (size_t i = 0; i < got->pix.size(); ++i) worst = std::max(worst, std::abs(got->pix[i] - want.pix[i]));
  EXPECT_LE(worst, 3) << "the profile converted to sRGB";
}

// A JPEG whose EXIF says it is shown turned 90° clockwise.
std::string TurnedJPEG(const img::Image& im) {
  namespace tb = tiff::testing;
  tb::Builder b(tiff::ByteOrder::BigEndian);
  b.AddIFD({b.Short(0x0112, {6})});
  const std::string plain = ti::JPEG(im, 95);
  return plain.substr(0, 2) + tb::Segment(0xE1, tb::ExifPayload(b.bytes())) + plain.substr(2);
}

TEST_F(ImageRouteTest, RenderingsAsPNG) {
  const img::Image pic = ti::Fill(48, 32, 3, [](int x, int y) {
    return ti::RGB{static_cast<uint8_t>(x * 5), static_cast<uint8_t>(y * 7), static_cast<uint8_t>(100)};
  });
  const std::string jpeg = TurnedJPEG(pic);
  // In place into JPEG XL: the backup is the JPEG, the image's own path holds cjxl's file. The
  // route decides by the bytes, whatever the name says.
  auto a = Include({{"h.jpg", jpeg}, {"junk.png", "not a picture at all"}, {"bomb.png", ti::PNGHeaderOnly(60000, 60000)}});
  auto h = a.at("h.jpg");
  const std::string backup = (*root_ / "cache" / "h-backup").string();
  ti::WriteFile(backup, jpeg);
  const std::string cmd = "cjxl '" + backup + "' '" + h->Path + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  const std::string jxl = ti::ReadFile(h->Path);
  {
    std::scoped_lock l(h->Mutex());
    h->Option = std::make_shared<::CompressOptions>();
    h->backupPath = backup;
    h->IsCompressed = true;
    h->CompressedSize = static_cast<int64_t>(jxl.size());
  }

  // Without the query both files go out as they are.
  auto plain = Get(URL(h, "compressed"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->body, jxl);

  auto stored = img::DecodeBytes(ti::JPEG(pic, 95));
  ASSERT_TRUE(stored);
  const img::Image shown = img::Orient(*stored, 6);
  for (const char* type : {"original", "compressed"}) {
    SCOPED_TRACE(type);
    auto r = Get(URL(h, type) + "?render=png&v=1");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "image/png");
    EXPECT_FALSE(r->get_header_value("Last-Modified").empty());
    auto png = img::DecodeBytes(r->body);
    ASSERT_TRUE(png) << png.error().Text();
    // Upright: the EXIF orientation of the JPEG, the codestream's orientation of the JPEG XL.
    ASSERT_EQ(png->width, 32);
    ASSERT_EQ(png->height, 48);
    int worst = 0;
    for (size_t i = 0; i < png->pix.size(); ++i) worst = std::max(worst, std::abs(png->pix[i] - shown.pix[i]));
    EXPECT_LE(worst, 4);

    // A browser's copy that is still current.
    httplib::Client cli("127.0.0.1", front_->Port());
    auto again = cli.Get((URL(h, type) + "?render=png").c_str(), {{"If-Modified-Since", r->get_header_value("Last-Modified")}});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 304);
  }

  // What cannot be rendered is answered as the route's other failures are, with the reason logged.
  const struct {
    std::string url;
    int status;
    std::string body, logged;
  } failures[] = {
      {URL(h, "compressed") + "?render=gif", 404, "", "error=unknown rendering"},
      {URL(a.at("junk.png"), "original") + "?render=png", 404, "", "error=cannot render"},
      {URL(a.at("bomb.png"), "original") + "?render=png", 404, "", "are more than the"},
      {URL(a.at("junk.png"), "compressed") + "?render=png", 404, "", "error=image not compressed"},
  };
  for (const auto& f : failures) {
    std::string log;
    auto r = Get(f.url, &log);
    ASSERT_TRUE(r) << f.url;
    EXPECT_EQ(r->status, f.status) << f.url;
    EXPECT_EQ(r->body, f.body) << f.url;
    EXPECT_NE(log.find(f.logged), std::string::npos) << f.url << "\n" << log;
  }
  fs::remove(a.at("junk.png")->Path);
  auto gone = Get(URL(a.at("junk.png"), "original") + "?render=png");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 404);
  EXPECT_EQ(gone->body, "404 page not found");
}

}  // namespace
}  // namespace quorv::web
