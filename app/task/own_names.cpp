// Puts the image's own paths in place of a run's temporary names in a failure text.
#include "app/task/own_names.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/util/path.h"

namespace quorv::task {

namespace {

using Names = std::vector<std::pair<std::string, std::string>>;  // temporary name -> own name

void add(Names& names, const std::string& temp, const std::string& own) {
  if (temp.empty() || own.empty()) return;
  names.emplace_back(temp, own);
  // Some tools print only the file's name; most print the path they were given.
  names.emplace_back(util::BasePath(temp), util::BasePath(own));
}

constexpr std::string_view kMissing = ": no such file or directory";

// A file-system error about a result that is not there ("open <result>: no such file or
// directory") would, with the own names put in, say that the user's file does not exist, while
// it is there. What it means is said instead: the tool wrote no result. (An input that cannot go
// back keeps the file system's text: its folder was moved, say, and the image is not at its path.)
Error missingResult(std::string_view text, const JournalRecord& r) {
  if (!text.ends_with(kMissing) || text.find('|') != std::string_view::npos) return {};
  // The result and every intermediate named after it.
  if (r.tempOutput.empty() || text.find(r.tempOutput) == std::string_view::npos) return {};
  return Error::New(fmt::format("the tool wrote no result for {}", r.outputPath));
}

}  // namespace

Error WithOwnNames(const Error& e, const JournalRecord& record) {
  if (!e || record.id.empty()) return e;
  const std::string& text = e.Text();
  // Every temporary name starts with the run's id: most failures name none, and stay as they are.
  if (text.find(record.id) == std::string::npos) return e;
  if (Error said = missingResult(text, record)) return said;

  Names names;
  add(names, record.tempInput, record.imagePath);
  add(names, record.tempOutput, record.outputPath);
  const std::string inputDir = util::DirPath(record.tempInput);
  for (const auto& t : record.temporaries) {
    // A trial sits beside the input; an intermediate of the output goes where the result goes.
    add(names, t, util::DirPath(t) == inputDir ? record.imagePath : record.outputPath);
  }
  // The input's temporary name is a prefix of the names derived from it ("….png" of "….png.out",
  // "….pngtry.jpg"): the longest match wins at each place.
  std::stable_sort(names.begin(), names.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });

  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    bool replaced = false;
    for (const auto& [temp, own] : names) {
      if (text.compare(i, temp.size(), temp) == 0) {
        out += own;
        i += temp.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += text[i++];
  }
  return out == text ? e : Error::New(std::move(out));
}

}  // namespace quorv::task
