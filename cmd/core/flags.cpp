// Go-style command-line flag parser.
#include "cmd/core/flags.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace quorv::flag {
namespace {

constexpr const char* kErrParse = "parse error";
constexpr const char* kErrRange = "value out of range";

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// Underscores may only separate digits (a base prefix counts as a digit).
bool UnderscoresOK(std::string_view s) {
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) i = 1;
  bool hex = false;
  if (s.size() - i >= 2 && s[i] == '0') {
    const char p = static_cast<char>(s[i + 1] | 0x20);
    if (p == 'b' || p == 'o' || p == 'x') {
      hex = p == 'x';
      i += 2;
      saw = '0';
    }
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    const char lc = static_cast<char>(c | 0x20);
    if ((c >= '0' && c <= '9') || (hex && lc >= 'a' && lc <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace

std::string ParseInt(std::string_view s, int64_t* out) {
  const std::string_view orig = s;
  if (s.empty()) return kErrParse;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (!s.empty() && s[0] == '0') {
    if (s.size() >= 2 && (s[1] | 0x20) == 'x') {
      base = 16, s.remove_prefix(2);
    } else if (s.size() >= 2 && (s[1] | 0x20) == 'o') {
      base = 8, s.remove_prefix(2);
    } else if (s.size() >= 2 && (s[1] | 0x20) == 'b') {
      base = 2, s.remove_prefix(2);
    } else {
      base = 8, s.remove_prefix(1);
      if (s.empty()) {  // "0" itself
        *out = 0;
        return "";
      }
    }
  }
  if (s.empty()) return kErrParse;
  bool underscores = false;
  uint64_t n = 0;
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    const int d = DigitValue(c);
    if (d >= base) return kErrParse;
    if (n > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return kErrRange;
    n = n * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  if (underscores && !UnderscoresOK(orig)) return kErrParse;
  *out = neg ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
  return "";
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
      continue;
    }
    // A well-formed multi-byte UTF-8 sequence stays as it is; any other byte is escaped.
    size_t len = c >= 0xf0 && c < 0xf5 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
    if (c >= 0xf5) len = 0;
    bool ok = len > 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
    if (ok) {
      out += s.substr(i, len);
      i += len - 1;
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  out += '"';
  return out;
}

void FlagSet::IntVar(int64_t* p, std::string name, int64_t def, std::string usage) {
  *p = def;
  flags_.push_back(Flag{std::move(name), Kind::kInt, std::move(usage), std::to_string(def), p, nullptr});
}

void FlagSet::StringVar(std::string* p, std::string name, std::string def, std::string usage) {
  *p = def;
  flags_.push_back(Flag{std::move(name), Kind::kString, std::move(usage), std::move(def), nullptr, p});
}

FlagSet::Flag* FlagSet::Find(const std::string& name) {
  for (auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::string FlagSet::Usage() const {
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out = fmt::format("Usage of {}:\n", program_);
  for (const Flag* f : sorted) {
    std::string entry = fmt::format("  -{} {}", f->name, f->kind == Kind::kInt ? "int" : "string");
    entry += "\n    \t";
    std::string usage = f->usage;
    for (size_t k = 0; (k = usage.find('\n', k)) != std::string::npos; k += 6) usage.replace(k, 1, "\n    \t");
    entry += usage;
    if (f->kind == Kind::kInt && f->defValue != "0") entry += fmt::format(" (default {})", f->defValue);
    if (f->kind == Kind::kString && !f->defValue.empty()) entry += fmt::format(" (default {})", Quote(f->defValue));
    out += entry + "\n";
  }
  return out;
}

std::string FlagSet::ParseOne(const std::vector<std::string>& args, size_t& i, bool& stop, bool& help) {
  const std::string& s = args[i];
  if (s.size() < 2 || s[0] != '-') {
    stop = true;
    return "";
  }
  size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {  // "--" ends the flags and is consumed
      ++i;
      stop = true;
      return "";
    }
  }
  std::string name = s.substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') return "bad flag syntax: " + s;
  ++i;
  bool hasValue = false;
  std::string value;
  if (const size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    hasValue = true;
    name.resize(eq);
  }
  Flag* f = Find(name);
  if (f == nullptr) {
    if (name == "help" || name == "h") {
      help = true;
      return "";
    }
    return "flag provided but not defined: -" + name;
  }
  // Every flag here takes a value, which may be the next argument whatever it looks like.
  if (!hasValue && i < args.size()) {
    value = args[i++];
    hasValue = true;
  }
  if (!hasValue) return "flag needs an argument: -" + name;
  if (f->kind == Kind::kString) {
    *f->strp = value;
    return "";
  }
  int64_t n = 0;
  if (std::string why = ParseInt(value, &n); !why.empty()) {
    return fmt::format("invalid value {} for flag -{}: {}", Quote(value), name, why);
  }
  *f->intp = n;
  return "";
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  while (i < args.size()) {
    bool stop = false;
    bool help = false;
    std::string err = ParseOne(args, i, stop, help);
    if (help) return {Status::kHelp, Usage()};
    if (!err.empty()) return {Status::kError, err + "\n" + Usage()};
    if (stop) break;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

}  // namespace quorv::flag
