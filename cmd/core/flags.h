// A command-line flag parser with the conventional Go-style semantics: "-name value",
// "-name=value", one or two leading dashes; parsing stops at the first argument that is not a flag
// ("-" alone counts as one) or after a lone "--". An undefined flag or a value that does not parse
// is an error reported with the usage listing; "-h" and "-help" ask for the listing.
//
// A FlagSet is filled by the Var calls, then parsed once. Not thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quorv::flag {

class FlagSet {
 public:
  // `program` names the program in the usage listing's first line.
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Declares a flag; `*p` receives the default now and the parsed value later, and must outlive
  // the FlagSet's Parse.
  void IntVar(int64_t* p, std::string name, int64_t def, std::string usage);
  void StringVar(std::string* p, std::string name, std::string def, std::string usage);

  enum class Status { kOk, kHelp, kError };
  struct Outcome {
    Status status = Status::kOk;
    // For kHelp: the usage listing; for kError: the error line and the usage listing. Meant for
    // standard error.
    std::string output;
  };
  Outcome Parse(const std::vector<std::string>& args);

  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }

  // "Usage of <program>:" and one entry per flag in name order: its name, value kind, help text
  // and its default when that is not the zero value.
  std::string Usage() const;

 private:
  enum class Kind { kInt, kString };
  struct Flag {
    std::string name;
    Kind kind;
    std::string usage;
    std::string defValue;  // text form of the default
    int64_t* intp = nullptr;
    std::string* strp = nullptr;
  };
  Flag* Find(const std::string& name);
  // Parses one flag at args[i]; advances i. Empty string: fine; otherwise the error.
  std::string ParseOne(const std::vector<std::string>& args, size_t& i, bool& stop, bool& help);

  std::string program_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
};

// A string quoted with double quotes and Go-style escapes, as in error messages.
std::string Quote(std::string_view s);

// Parses an integer in the forms of Go's strconv.ParseInt with base 0: optional sign, decimal,
// "0x" hexadecimal, "0o"/"0" octal, "0b" binary, underscores between digits after a prefix.
// Returns "" and sets *out, or the reason ("parse error", "value out of range").
std::string ParseInt(std::string_view s, int64_t* out);

}  // namespace quorv::flag
