// Tests of image discovery, file copying and the text helpers, on small trees made in a
// temporary directory.
#include "app/util/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "app/util/fileio.h"

namespace quorv::util {
namespace {

namespace fs = std::filesystem;

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quorv-files-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string P(const std::string& rel) const { return dir_ + "/" + rel; }
  void Touch(const std::string& rel, std::string_view content = "x") {
    fs::create_directories(fs::path(P(rel)).parent_path());
    ASSERT_TRUE(WriteFile(P(rel), content).ok());
  }

  std::string dir_;
};

// Collects what the walk hands over, in order.
std::vector<PathFileInfo> Collect(const std::vector<std::string>& paths) {
  std::vector<PathFileInfo> got;
  GrepImagesChan(
      [&](PathFileInfo f) {
        got.push_back(std::move(f));
        return true;
      },
      paths);
  return got;
}

std::vector<std::string> PathsOf(const std::vector<PathFileInfo>& v) {
  std::vector<std::string> out;
  for (const auto& f : v) out.push_back(f.Path);
  return out;
}

using GrepTest = TempDir;

TEST_F(GrepTest, OrderExtensionsAndLinks) {
  Touch("root/b.JPG");
  Touch("root/a.png", "12345");
  Touch("root/B.jpg");
  Touch("root/notes.txt");
  Touch("root/photo.jpeg");
  Touch("root/photo.tiff");
  Touch("root/photo.webp");
  Touch("root/photo.bmp");
  Touch("root/phone.HEIC");
  Touch("root/phone.heif");
  Touch("root/still.Avif");
  Touch("root/photo.heics");
  Touch("root/photo.avi");
  Touch("root/._x.jpg");
  Touch("root/c/z.gif");
  Touch("root/c/d/deep.PNG");
  Touch("root/c/e.Gif");
  Touch("root/dir.jpg/in.gif");  // a directory with an image name is walked, not yielded
  Touch("elsewhere/inside.jpg");
  Touch("elsewhere/a-regular-file-with-a-long-name.png", "the linked picture");
  const std::string target = "../elsewhere/a-regular-file-with-a-long-name.png";
  ASSERT_EQ(::symlink(target.c_str(), P("root/x.jpg").c_str()), 0);
  ASSERT_EQ(::symlink(P("elsewhere").c_str(), P("root/dirlink").c_str()), 0);
  // Named like images, but nothing that opens as a regular file: never yielded, as roots neither.
  ASSERT_EQ(::mkfifo(P("root/fifo.jpg").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("fifo.jpg", P("root/fifolink.jpg").c_str()), 0);
  ASSERT_EQ(::symlink("no-such-file.png", P("root/dangling.png").c_str()), 0);
  ASSERT_EQ(::symlink("c", P("root/dirlink.gif").c_str()), 0);
  Touch("second/one.gif");

  auto got = Collect({P("root"), P("missing"), P("root/fifo.jpg"), P("root/dangling.png"), P("second//./one.gif"),
                      P("./root/")});
  const std::vector<std::string> tree = {
      P("root/._x.jpg"),      P("root/B.jpg"),   P("root/a.png"),   P("root/b.JPG"),
      P("root/c/d/deep.PNG"), P("root/c/e.Gif"), P("root/c/z.gif"), P("root/dir.jpg/in.gif"),
      P("root/phone.HEIC"),   P("root/phone.heif"), P("root/photo.jpeg"), P("root/photo.webp"),
      P("root/still.Avif"),   P("root/x.jpg"),
  };
  std::vector<std::string> want = tree;
  // A missing root is skipped; a file root keeps its path exactly as given.
  want.push_back(P("second//./one.gif"));
  // Entries found under a root given in an unclean form carry cleaned paths.
  want.insert(want.end(), tree.begin(), tree.end());
  EXPECT_EQ(PathsOf(got), want);

  auto byPath = [&](const std::string& p) {
    for (const auto& f : got)
      if (f.Path == p) return f;
    ADD_FAILURE() << "not yielded: " << p;
    return PathFileInfo{};
  };
  PathFileInfo a = byPath(P("root/a.png"));
  EXPECT_EQ(a.Info.Name, "a.png");
  EXPECT_EQ(a.Info.Size, 5);
  EXPECT_FALSE(a.Info.IsDir);
  EXPECT_TRUE(S_ISREG(a.Info.Mode));
  // A link to a regular file is yielded as a link, with the size and the identity of the file it
  // opens: a picture's original size is never the length of a link.
  PathFileInfo link = byPath(P("root/x.jpg"));
  EXPECT_TRUE(S_ISLNK(link.Info.Mode));
  EXPECT_EQ(link.Info.Size, 18);
  struct stat linked;
  ASSERT_EQ(::stat(P("elsewhere/a-regular-file-with-a-long-name.png").c_str(), &linked), 0);
  EXPECT_EQ(link.Info.Dev, static_cast<uint64_t>(linked.st_dev));
  EXPECT_EQ(link.Info.Ino, static_cast<uint64_t>(linked.st_ino));
  struct stat plain;
  ASSERT_EQ(::stat(P("root/a.png").c_str(), &plain), 0);
  EXPECT_EQ(a.Info.Ino, static_cast<uint64_t>(plain.st_ino));
  for (const auto& f : got) EXPECT_EQ(f.Path.find("inside.jpg"), std::string::npos) << "descended into a link";
}

TEST_F(GrepTest, RelativeRootsGiveCleanRelativePaths) {
  Touch("top.jpg");
  Touch("sub/in.png");
  char* old = ::getcwd(nullptr, 0);
  ASSERT_EQ(::chdir(P("").c_str()), 0);
  auto got = PathsOf(Collect({".", "./sub/", "sub/../sub"}));
  ASSERT_EQ(::chdir(old), 0);
  ::free(old);
  EXPECT_EQ(got, (std::vector<std::string>{"sub/in.png", "top.jpg", "sub/in.png", "sub/in.png"}));
}

TEST_F(GrepTest, ASinkThatSaysStopEndsEveryWalk) {
  Touch("one/a.jpg");
  Touch("one/b.jpg");
  Touch("one/c.jpg");
  Touch("two/d.jpg");
  std::vector<std::string> got;
  GrepImagesChan(
      [&](PathFileInfo f) {
        got.push_back(f.Info.Name);
        return got.size() < 2;
      },
      {P("one"), P("two")});
  EXPECT_EQ(got, (std::vector<std::string>{"a.jpg", "b.jpg"}));
}

using CopyTest = TempDir;

TEST_F(CopyTest, CreatesMissingDirectoriesAndNewFilesAre0666UnderUmask) {
  Touch("src.bin", std::string("a\0b", 3));
  const mode_t old = ::umask(022);
  Error err = CopyFile(P("src.bin"), P("new/deeper/dst.bin"));
  ::umask(old);
  ASSERT_TRUE(err.ok()) << err.Text();
  EXPECT_EQ(ReadFile(P("new/deeper/dst.bin")).value(), std::string("a\0b", 3));
  struct stat st;
  ASSERT_EQ(::stat(P("new/deeper/dst.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat(P("new/deeper").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(CopyTest, NewFilesTakeTheCallersModeUnderUmask) {
  Touch("src.bin", "private");
  const mode_t old = ::umask(0);
  Error err = CopyFile(P("src.bin"), P("dst.bin"), 0600);
  ::umask(old);
  ASSERT_TRUE(err.ok()) << err.Text();
  struct stat st;
  ASSERT_EQ(::stat(P("dst.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(CopyTest, OverwritesAnExistingFileKeepingItsBits) {
  Touch("src.bin", "short");
  Touch("dst.bin", "a much longer old content");
  ASSERT_EQ(::chmod(P("dst.bin").c_str(), 0600), 0);
  ASSERT_TRUE(CopyFile(P("src.bin"), P("dst.bin")).ok());
  EXPECT_EQ(ReadFile(P("dst.bin")).value(), "short");
  struct stat st;
  ASSERT_EQ(::stat(P("dst.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(CopyTest, ErrorsCarryTheFileSystemText) {
  Error err = CopyFile(P("absent"), P("dst.bin"));
  EXPECT_EQ(err.Text(), "open " + P("absent") + ": no such file or directory");
  EXPECT_FALSE(fs::exists(P("dst.bin")));

  Touch("src.bin");
  Touch("plain");
  err = CopyFile(P("src.bin"), P("plain/sub/dst.bin"));  // a file stands where a directory must be
  EXPECT_FALSE(err.ok());

  err = CopyFile(P("src.bin"), dir_);  // the destination is a directory
  EXPECT_EQ(err.Text(), "open " + dir_ + ": is a directory");

  // A source that is no regular file is refused at once; a FIFO would hold the copy forever.
  fs::create_directories(P("adir"));
  ASSERT_EQ(::mkfifo(P("fifo.jpg").c_str(), 0644), 0);
  for (const std::string& src : {P("adir"), P("fifo.jpg")}) {
    err = CopyFile(src, P("out.bin"));
    EXPECT_EQ(err.Text(), "open " + src + ": not a regular file");
    EXPECT_FALSE(fs::exists(P("out.bin")));
    EXPECT_EQ(ReadFile(src).error().Text(), "open " + src + ": not a regular file");
  }
}

TEST(StringInSlice, ExactByteComparison) {
  EXPECT_FALSE(StringInSlice("sRGB", {}));
  EXPECT_TRUE(StringInSlice("sRGB", {"gAMA", "sRGB"}));
  EXPECT_FALSE(StringInSlice("srgb", {"gAMA", "sRGB"}));
  EXPECT_FALSE(StringInSlice("sRG", {"sRGB"}));
  EXPECT_TRUE(StringInSlice("", {""}));
}

TEST(MakeUtf8Valid, ReplacesEachUndecodableByte) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"a\xFF" "b", "a?b"},
      {"\xE2\x82", "??"},                      // truncated character
      {"\xE2\x82" "A", "??A"},                 // truncated, then a character
      {"\x80" "x", "?x"},                      // stray continuation byte
      {"\xC0\xAF", "??"},                      // overlong "/"
      {"\xE0\x80\xAF", "???"},                 // overlong, 3 bytes
      {"\xF0\x80\x80\xAF", "????"},            // overlong, 4 bytes
      {"\xED\xA0\x80", "???"},                 // encoded surrogate U+D800
      {"\xF4\x90\x80\x80", "????"},            // beyond U+10FFFF
      {"\xEF\xBF\xBD", "?"},                   // U+FFFD itself
      {"\xEF\xBF\xBC\xEF\xBF\xBF", "\xEF\xBF\xBC\xEF\xBF\xBF"},  // its neighbours stay
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\xED\x9F\xBF",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\xED\x9F\xBF"},  // é € 😀 U+10FFFF U+D7FF
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(MakeUtf8Valid(in), want) << testing::PrintToString(in);
}

}  // namespace
}  // namespace quorv::util
