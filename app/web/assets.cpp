// The asset store and its file-system view. The placeholder picture's bytes are compiled in from
// app/web/assets/no-thumbnail.png (see CMakeLists.txt, which generates the byte array).
#include "app/web/assets.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "app/util/fileio.h"
#include "app/util/path.h"

namespace quorv::web {

// Generated at build time from app/web/assets/no-thumbnail.png.
extern const unsigned char kNoThumbnailPNG[];
extern const size_t kNoThumbnailPNGSize;

// Fails with ErrAssetEOF once the position is at or past the end, which a Seek past the end also
// causes. Otherwise it copies the smaller of n and the bytes left: 10 bytes held, position 8 and n
// 4 give 2 bytes and leave the position at 10.
Result<size_t> AssetFile::Read(char* buf, size_t n) {
  // rec_.data is filled only by AssetStore::decoded, which Open runs before it makes this view.
  const std::string& d = rec_.data;
  if (pos_ >= static_cast<int64_t>(d.size())) return Fail(ErrAssetEOF);
  const size_t k = std::min(n, d.size() - static_cast<size_t>(pos_));
  std::memcpy(buf, d.data() + pos_, k);
  pos_ += static_cast<int64_t>(k);
  return k;
}

Result<int64_t> AssetFile::Seek(int64_t offset, int whence) {
  int64_t base = 0;
  switch (whence) {
    case SEEK_SET:
      break;
    case SEEK_CUR:
      base = pos_;
      break;
    case SEEK_END:
      base = static_cast<int64_t>(rec_.data.size());
      break;
    default:
      return Fail(Error::New("bytes.Reader.Seek: invalid whence"));
  }
  // No upper bound is checked: a position past the end is kept, and the next Read reports EOF.
  const int64_t at = base + offset;
  if (at < 0) return Fail(Error::New("bytes.Reader.Seek: negative position"));
  pos_ = at;
  return at;
}

Result<std::vector<util::FileInfo>> AssetFile::Readdir(int count) const {
  if (!rec_.isDir) return Fail(Error::New(fmt::format(" escFile.Readdir: '{}' is not directory", rec_.name)));
  if (listing_ == nullptr) {
    return Fail(Error::New(fmt::format(
        " escFile.Readdir: '{}' is directory, but we have no info about content of this dir, local={}", rec_.name,
        rec_.local)));
  }
  // An empty listing with count 0 or below is not EOF: it falls through and returns an empty list.
  // With 3 entries, count 2 gives 2 and count 5 gives 3.
  if (listing_->empty() && count > 0) return Fail(ErrAssetEOF);
  size_t limit = listing_->size();
  if (count > 0 && static_cast<size_t>(count) < limit) limit = static_cast<size_t>(count);
  std::vector<util::FileInfo> out;
  out.reserve(limit);
  for (size_t i = 0; i < limit; ++i) out.push_back((*listing_)[i]->Info());
  return out;
}

AssetStore::AssetStore(const std::vector<Entry>& entries, const std::map<std::string, std::vector<std::string>>& dirs) {
  for (const Entry& e : entries) {
    auto f = std::make_unique<_escFile>();
    f->name = e.name;
    f->local = e.local;
    f->size = static_cast<int64_t>(e.content.size());
    f->modtime = e.modtime;
    f->stored = e.content;
    f->isDir = e.isDir;
    // Keys are stored cleaned, so any name that cleans to the same key finds the record. Two
    // entries that clean alike leave only the later one.
    data_[util::CleanPath(e.key)] = std::move(f);
  }
  for (const auto& [local, keys] : dirs) {
    // operator[] makes the list even when no key matches, so a directory named in dirs reads as an
    // empty listing rather than one with no info. Keys with no record are skipped.
    auto& list = dirs_[local];
    for (const std::string& k : keys) {
      // Records sit behind unique_ptr in a node-based map, so these pointers keep pointing at the
      // same records while the store lives.
      if (auto it = data_.find(util::CleanPath(k)); it != data_.end()) list.push_back(it->second.get());
    }
  }
}

_escFile* AssetStore::find(std::string_view name) {
  auto it = data_.find(util::CleanPath(name));
  return it == data_.end() ? nullptr : it->second.get();
}

const std::string& AssetStore::decoded(_escFile& f) {
  // Concurrent first uses decode once; later calls only read the kept bytes.
  std::call_once(f.once, [&f] { f.data.assign(f.stored); });
  return f.data;
}

Result<std::string> AssetStore::FSByte(bool local, std::string_view name) {
  _escFile* f = find(name);
  if (f == nullptr) return Fail(ErrAssetNotExist);
  // With local, the disk file is read and its error, if any, is passed on; the built-in bytes are
  // not touched.
  if (local) return util::ReadFile(f->local);
  return decoded(*f);
}

Result<std::unique_ptr<AssetFile>> AssetStore::Open(std::string_view name) {
  _escFile* f = find(name);
  if (f == nullptr) return Fail(ErrAssetNotExist);
  decoded(*f);
  // Listings are keyed by the record's local path, not by its name. File records get none, and
  // their Readdir reports 'not directory' first.
  auto it = dirs_.find(f->local);
  return std::make_unique<AssetFile>(*f, f->isDir && it != dirs_.end() ? &it->second : nullptr);
}

namespace {

// The placeholder's modification time as recorded in the table: 2019-05-09 05:46:00 UTC.
constexpr int64_t kNoThumbnailModTime = 1557380760;

AssetStore* buildStore() {
  // A view over the compiled-in array rather than a copy; it stays valid for the whole process, as
  // Entry::content requires.
  const std::string_view png(reinterpret_cast<const char*>(kNoThumbnailPNG), kNoThumbnailPNGSize);
  return new AssetStore(
      {
          {"/no-thumbnail.png", "no-thumbnail.png", "app/web/assets/no-thumbnail.png", kNoThumbnailModTime, png, false},
          {"/", "/", "app/web/assets", 0, {}, true},
      },
      {{"app/web/assets", {"/no-thumbnail.png"}}});
}

}  // namespace

AssetStore& Assets() {
  // Leaked on purpose: request threads may still read it while the process exits.
  static AssetStore* const store = buildStore();
  return *store;
}

void InitAssets() { (void)Assets(); }

Result<std::string> FSByte(bool local, std::string_view name) { return Assets().FSByte(local, name); }

}  // namespace quorv::web
