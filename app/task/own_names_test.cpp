// Tests of WithOwnNames: failure texts of a run name the image, never its temporary files.
#include "app/task/own_names.h"

#include <gtest/gtest.h>

#include <string>

#include "app/task/errors.h"

namespace quorv::task {
namespace {

// The id every temporary name in both records is built from. The case "the id without a name
// stays" shows that a bare id, with no file name after it, is left as it is.
const std::string id = "80e4c5a0-b458-4c3e-9a1f-0123456789ab";

// In place under a folder of its own, with a dimension trial beside the input and a WebP search
// file beside the output, as doCompress records them.
JournalRecord inPlace() {
  // Here the output path equals the image path. A rename text naming tempOutput and then the image
  // therefore comes out as the same path twice.
  return {.id = id,
          .imagePath = "/photos/cat.gif",
          .tempInput = "/photos/" + id + ".gif",
          .outputPath = "/photos/cat.gif",
          .tempOutput = "/photos/" + id + ".gif.out",
          .temporaries = {"/photos/" + id + ".giftry.jpg"}};
}

// The input's bare name "<id>.png" is a prefix of the output's "<id>.png.out". If the shorter name
// were replaced first, "open /out/<id>.png.out" would become "/out/a.png.out" instead of the
// expected "/out/a.png.webp".
JournalRecord intoFolder() {
  return {.id = id,
          .imagePath = "/photos/a.png",
          .tempInput = "/photos/" + id + ".png",
          .outputPath = "/out/a.png.webp",
          .tempOutput = "/out/" + id + ".png.out",
          .temporaries = {"/photos/" + id + ".pngtry.jpg", "/out/" + id + ".search.png"}};
}

// The cases cover full paths, bare names, repeats, temporaries listed in the record, and an
// intermediate under the output folder such as "<tempOutput>.in.png", which is not listed.
TEST(WithOwnNames, ReplacesEveryTemporaryName) {
  struct Case {
    const char* what;
    JournalRecord record;
    std::string text;
    std::string want;
  };
  // Only a file-system text about the result or its intermediates turns into "the tool wrote no
  // result". A rename of the input keeps the file system's words, and so does a tool's "exit
  // status" text; both only get their names replaced.
  const Case cases[] = {
      {"gifsicle names the input", inPlace(), "exit status 1|gifsicle:/photos/" + id + ".gif:#7: read error\n",
       "exit status 1|gifsicle:/photos/cat.gif:#7: read error\n"},
      {"input and output in one text", inPlace(),
       "rename /photos/" + id + ".gif.out /photos/cat.gif: no space left",
       "rename /photos/cat.gif /photos/cat.gif: no space left"},
      {"the output's name wins over the input's, its prefix", intoFolder(),
       "open /out/" + id + ".png.out: permission denied", "open /out/a.png.webp: permission denied"},
      {"a trial beside the input", intoFolder(), "exit status 1|cjpeg: can't open /photos/" + id + ".pngtry.jpg",
       "exit status 1|cjpeg: can't open /photos/a.png"},
      {"the search file in the output folder", intoFolder(),
       "exit status 255|Could not read /out/" + id + ".search.png", "exit status 255|Could not read /out/a.png.webp"},
      {"a bare file name", inPlace(), "exit status 1|" + id + ".gif: not a GIF",
       "exit status 1|cat.gif: not a GIF"},
      {"every occurrence", inPlace(), "/photos/" + id + ".gif, /photos/" + id + ".gif",
       "/photos/cat.gif, /photos/cat.gif"},
      {"the id without a name stays", inPlace(), "run " + id + " failed", "run " + id + " failed"},
      // A temporary that is not there is not the user's file, which is.
      {"no result to read", inPlace(), "open /photos/" + id + ".gif.out: no such file or directory",
       "the tool wrote no result for /photos/cat.gif"},
      {"no result to move", intoFolder(),
       "rename /out/" + id + ".png.out /out/a.png.webp: no such file or directory",
       "the tool wrote no result for /out/a.png.webp"},
      {"no intermediate of the result", intoFolder(), "open /out/" + id + ".png.out.in.png: no such file or directory",
       "the tool wrote no result for /out/a.png.webp"},
      {"an input that cannot go back keeps the file system's text", inPlace(),
       "rename /photos/" + id + ".gif /photos/cat.gif: no such file or directory",
       "rename /photos/cat.gif /photos/cat.gif: no such file or directory"},
      {"a tool's own words about a missing file stay its own", inPlace(),
       "exit status 1|gifsicle: /photos/" + id + ".gif.out: no such file or directory",
       "exit status 1|gifsicle: /photos/cat.gif: no such file or directory"},
  };
  for (const auto& c : cases) {
    // Only Text() is compared here, so these cases say nothing about identity.
    EXPECT_EQ(WithOwnNames(Error::New(c.text), c.record).Text(), c.want) << c.what;
  }
}

// Is(e) tests identity. Success, fixed errors, and fresh Error::New values whose text holds the id
// but no temporary name must all come back as the same value.
TEST(WithOwnNames, ErrorsWithoutTemporaryNamesKeepTheirIdentity) {
  const JournalRecord r = inPlace();
  for (const Error& e : {errorFormatNotSupported, ErrorCompressLarger, errorAlreadyCompressed,
                         Error::New("exit status 99|"), Error::New("run " + id + " failed")}) {
    EXPECT_TRUE(WithOwnNames(e, r).Is(e)) << e.Text();
  }
  // A default-constructed Error is success and must stay success.
  EXPECT_TRUE(WithOwnNames(Error(), r).ok());
}

}  // namespace
}  // namespace quorv::task
