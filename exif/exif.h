// EXIF decoding, as far as reading the JPEG thumbnail that IFD1 names.
//
// Decode locates the EXIF block (in a JPEG's first APP1 segment, a bare TIFF file or a raw "Exif"
// block), decodes its TIFF structure and maps the tags of IFD0, IFD1 and the EXIF, GPS and
// Interoperability sub-directories by name. JpegThumbnail then cuts the thumbnail out of the block.
//
// The field tables and the parser list are filled during static initialisation and only read
// afterwards; Decode and JpegThumbnail keep no state between calls and may run in several threads.
//
//   auto [x, err] = exif::Decode(bytes);
//   if (!err) auto thumb = x->JpegThumbnail();
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/error.h"
#include "tiff/stream.h"
#include "tiff/tiff.h"

namespace quorv::exif {

using FieldName = std::string;
using FieldTable = std::unordered_map<uint16_t, FieldName>;

// Names used on the decoding road.
inline const FieldName ExifIFDPointer = "ExifIFDPointer";
inline const FieldName GPSInfoIFDPointer = "GPSInfoIFDPointer";
inline const FieldName InteroperabilityIFDPointer = "InteroperabilityIFDPointer";
inline const FieldName ThumbJPEGInterchangeFormat = "ThumbJPEGInterchangeFormat";
inline const FieldName ThumbJPEGInterchangeFormatLength = "ThumbJPEGInterchangeFormatLength";

// Tag number to name, under the EXIF 2.x names.
extern const FieldTable exifFields;       // IFD0 and the EXIF sub-IFD (86)
extern const FieldTable gpsFields;        // GPS sub-IFD, tags 0 to 30 (31)
extern const FieldTable interopFields;    // Interoperability sub-IFD (1)
extern const FieldTable thumbnailFields;  // IFD1 (2)

// Names of the sub-IFD loading stages 0, 1 and 2, as they head the lines of a stage error.
extern const std::vector<std::string> stagePrefix;

struct Exif {
  tiff::Tiff Tiff;
  std::map<FieldName, tiff::Tag> main;
  std::string Raw;  // the TIFF block from its header on; every TIFF offset counts from its first byte

  // The tag stored under name, or TagNotPresentError.
  Result<tiff::Tag> Get(const FieldName& name) const;
  // Stores each tag of d that fields names under that name (a later tag replaces an earlier one of
  // the same name). With showMissing, tags the table lacks are kept too, named "0x" and their number
  // in four hexadecimal digits; otherwise they are dropped.
  void LoadTags(const tiff::Dir& d, const FieldTable& fields, bool showMissing);
  // The bytes of the JPEG thumbnail that IFD1 names.
  Result<std::string> JpegThumbnail() const;
};

// Follows the pointer tag ptr to its sub-IFD and loads that directory's tags with fields. An absent
// or non-integer pointer is no error.
Error loadSubDir(Exif& x, const FieldName& ptr, const FieldTable& fields);

// A step run over every decoded Exif, in registration order.
class Parser {
 public:
  virtual ~Parser();
  virtual Error Parse(Exif& x) = 0;
};

// Adds a parser at the end of the list. Only during static initialisation: the list is read
// without a lock afterwards.
void RegisterParsers(Parser* p);
const std::vector<Parser*>& parsers();

struct [[nodiscard]] DecodeResult {
  std::optional<Exif> x;  // may be set together with err when only a sub-IFD failed
  Error err;
};

// Decodes the EXIF data at the start of the stream (a JPEG, a TIFF file or a raw EXIF block).
DecodeResult Decode(tiff::Stream& r);
DecodeResult Decode(std::string_view bytes);

// The embedded JPEG thumbnail of the open file, read from its current position. Every error of
// Decode passes up unchanged, including one that came with a usable Exif. Does not close fd.
Result<std::string> GetThumbnail(int fd);

// The first APP1-style segment of a JPEG stream, found by a byte scan for 0xFF and the marker.
struct appSec {
  uint8_t marker = 0;
  std::string data;  // payload after the length field
  // The bytes after the 6-byte header "Exif", 0, 0.
  Result<std::string_view> exifReader() const;
};
Result<appSec> newAppSec(uint8_t marker, tiff::Stream& r);

// Error kinds.
Error decodeError(const Error& cause);                // "exif: decode failed (<cause>) "
Error TagNotPresentError(const FieldName& name);      // "exif: tag \"<name>\" is not present"
Error tiffErrors(const std::map<int, Error>& stages);  // one "<stage>: <error>\n" line per failed stage
bool isTiffErrors(const Error& e);

// Quotes s as a double-quoted literal with escapes ("Exif\x00\x00").
std::string quote(std::string_view s);

}  // namespace quorv::exif
