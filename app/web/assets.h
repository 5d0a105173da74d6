// The asset store: a small read-only table of files built into the program (the placeholder picture
// that the image route answers when no thumbnail can be made), keyed by cleaned absolute name, and a
// file-system view over it for serving assets as files.
//
// Thread safety: a store is immutable after construction except for each record's decoded bytes,
// which are made once under the record's own once-guard; every operation may be called from any
// thread. The process-wide store is built by InitAssets() during start-up.
//
//   auto png = web::FSByte(false, "/no-thumbnail.png");
//   if (!png) ...;  // png.error() is ErrAssetNotExist for a name the store does not hold
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/error.h"
#include "app/util/files.h"

namespace quorv::web {

// A name that the store does not hold.
inline const Error ErrAssetNotExist = Error::New("file does not exist");
// End of an asset's bytes, or of a directory listing.
inline const Error ErrAssetEOF = Error::New("EOF");

// One record of the store.
struct _escFile {
  std::string name;        // last path element; "/" for the root directory
  std::string local;       // where the asset lives in the source tree (relative to the repository)
  int64_t size = 0;        // bytes of the decoded content
  int64_t modtime = 0;     // seconds since 1970-01-01 00:00:00 UTC
  std::string_view stored;  // the content as built into the program (the raw bytes)
  bool isDir = false;

  // The decoded content, made on first use under `once` and kept.
  std::string data;
  std::once_flag once;

  util::FileInfo Info() const { return util::FileInfo{name, size, 0, modtime, isDir}; }
};

// A readable, seekable view of one opened asset; directories also list their entries.
// Not thread-safe: one view per user. The store must outlive it.
class AssetFile {
 public:
  AssetFile(const _escFile& rec, const std::vector<const _escFile*>* listing) : rec_(rec), listing_(listing) {}

  // Up to n bytes from the current position; 0 bytes and ErrAssetEOF at the end.
  Result<size_t> Read(char* buf, size_t n);
  // whence: SEEK_SET, SEEK_CUR or SEEK_END. The new position, which may lie past the end.
  Result<int64_t> Seek(int64_t offset, int whence);
  util::FileInfo Stat() const { return rec_.Info(); }
  // The entries of a directory record: all of them when count < 1, else at most count from the
  // start; an empty listing with count >= 1 gives ErrAssetEOF.
  Result<std::vector<util::FileInfo>> Readdir(int count) const;
  Error Close() { return {}; }

 private:
  const _escFile& rec_;
  const std::vector<const _escFile*>* listing_;  // nullptr: no listing known for rec_.local
  int64_t pos_ = 0;
};

class AssetStore {
 public:
  struct Entry {
    std::string key;  // absolute asset name, e.g. "/no-thumbnail.png"
    std::string name;
    std::string local;
    int64_t modtime = 0;
    std::string_view content;  // must stay valid as long as the store; empty for a directory
    bool isDir = false;
  };
  // `dirs` maps a directory's local path to the keys of the records it lists.
  AssetStore(const std::vector<Entry>& entries, const std::map<std::string, std::vector<std::string>>& dirs);
  AssetStore(const AssetStore&) = delete;
  AssetStore& operator=(const AssetStore&) = delete;

  // The bytes of the named asset. The name is cleaned lexically first. With `local` the file at the
  // record's local path is read from disk instead of the built-in content.
  Result<std::string> FSByte(bool local, std::string_view name);

  // Opens a view of the named asset (decoding it on first use).
  Result<std::unique_ptr<AssetFile>> Open(std::string_view name);

 private:
  _escFile* find(std::string_view name);
  static const std::string& decoded(_escFile& f);

  std::map<std::string, std::unique_ptr<_escFile>> data_;
  std::map<std::string, std::vector<const _escFile*>> dirs_;
};

// Builds the process-wide store: "/no-thumbnail.png" and its directory "/". Idempotent.
void InitAssets();
// The process-wide store (built on first use when InitAssets has not run yet).
AssetStore& Assets();
// FSByte of the process-wide store.
Result<std::string> FSByte(bool local, std::string_view name);

}  // namespace quorv::web
