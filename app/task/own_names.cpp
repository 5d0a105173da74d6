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

// True when `text` names `path` itself (not a longer name that starts with it): the path is followed
// by a space, a colon or the end.
bool namesPath(std::string_view text, std::string_view path, bool orLonger = false) {
  if (path.empty()) return false;
  for (size_t at = text.find(path); at != std::string_view::npos; at = text.find(path, at + 1)) {
    const size_t end = at + path.size();
    if (orLonger || end == text.size() || text[end] == ' ' || text[end] == ':') return true;
  }
  return false;
}

// A file-system error about a temporary that is not there ("open <result>: no such file or
// directory") would, with the own names put in, say that the user's file does not exist, while
// it is there. What it means is said instead: the tool wrote no result, or the input went away.
Error missingTemporary(std::string_view text, const JournalRecord& r) {
  if (!text.ends_with(kMissing) || text.find('|') != std::string_view::npos) return {};
  // The result and every intermediate named after it.
  if (namesPath(text, r.tempOutput, true)) {
    return Error::New(fmt::format("the tool wrote no result for {}", r.outputPath));
  }
  if (namesPath(text, r.tempInput)) {
    return Error::New(fmt::format("{} was moved or deleted while it was being compressed", r.imagePath));
  }
  return {};
}

}  // namespace

Error WithOwnNames(const Error& e, const JournalRecord& record) {
  if (!e || record.id.empty()) return e;
  const std::string& text = e.Text();
  // Every temporary name starts with the run's id: most failures name none, and stay as they are.
  if (text.find(record.id) == std::string::npos) return e;
  if (Error said = missingTemporary(text, record)) return said;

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
