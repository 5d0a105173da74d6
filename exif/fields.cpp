// The EXIF field tables: tag number to name for each kind of directory, under the EXIF 2.x names.
#include "exif/exif.h"

namespace quorv::exif {

// The TIFF attributes EXIF uses in IFD0 (without the strip layout tags StripOffsets, RowsPerStrip and
// StripByteCounts, which only uncompressed primary images carry), the three sub-IFD pointers, and the
// attributes of the EXIF sub-IFD.
const FieldTable exifFields = {
    // image data structure
    {0x0100, "ImageWidth"},
    {0x0101, "ImageLength"},
    {0x0102, "BitsPerSample"},
    {0x0103, "Compression"},
    {0x0106, "PhotometricInterpretation"},
    {0x0112, "Orientation"},
    {0x0115, "SamplesPerPixel"},
    {0x011C, "PlanarConfiguration"},
    {0x0212, "YCbCrSubSampling"},
    {0x0213, "YCbCrPositioning"},
    {0x011A, "XResolution"},
    {0x011B, "YResolution"},
    {0x0128, "ResolutionUnit"},
    // recording offset
    {0x0201, "JPEGInterchangeFormat"},
    {0x0202, "JPEGInterchangeFormatLength"},
    // image data characteristics
    {0x012D, "TransferFunction"},
    {0x013E, "WhitePoint"},
    {0x013F, "PrimaryChromaticities"},
    {0x0211, "YCbCrCoefficients"},
    {0x0214, "ReferenceBlackWhite"},
    // other
    {0x0132, "DateTime"},
    {0x010E, "ImageDescription"},
    {0x010F, "Make"},
    {0x0110, "Model"},
    {0x0131, "Software"},
    {0x013B, "Artist"},
    {0x8298, "Copyright"},
    // pointers
    {0x8769, "ExifIFDPointer"},
    {0x8825, "GPSInfoIFDPointer"},
    {0xA005, "InteroperabilityIFDPointer"},
    // version
    {0x9000, "ExifVersion"},
    {0xA000, "FlashpixVersion"},
    // colour space
    {0xA001, "ColorSpace"},
    // image configuration
    {0x9101, "ComponentsConfiguration"},
    {0x9102, "CompressedBitsPerPixel"},
    {0xA002, "PixelXDimension"},
    {0xA003, "PixelYDimension"},
    // user information
    {0x927C, "MakerNote"},
    {0x9286, "UserComment"},
    // related file
    {0xA004, "RelatedSoundFile"},
    // date and time
    {0x9003, "DateTimeOriginal"},
    {0x9004, "DateTimeDigitized"},
    {0x9290, "SubSecTime"},
    {0x9291, "SubSecTimeOriginal"},
    {0x9292, "SubSecTimeDigitized"},
    // picture-taking conditions
    {0x829A, "ExposureTime"},
    {0x829D, "FNumber"},
    {0x8822, "ExposureProgram"},
    {0x8824, "SpectralSensitivity"},
    {0x8827, "ISOSpeedRatings"},
    {0x8828, "OECF"},
    {0x9201, "ShutterSpeedValue"},
    {0x9202, "ApertureValue"},
    {0x9203, "BrightnessValue"},
    {0x9204, "ExposureBiasValue"},
    {0x9205, "MaxApertureValue"},
    {0x9206, "SubjectDistance"},
    {0x9207, "MeteringMode"},
    {0x9208, "LightSource"},
    {0x9209, "Flash"},
    {0x920A, "FocalLength"},
    {0x9214, "SubjectArea"},
    {0xA20B, "FlashEnergy"},
    {0xA20C, "SpatialFrequencyResponse"},
    {0xA20E, "FocalPlaneXResolution"},
    {0xA20F, "FocalPlaneYResolution"},
    {0xA210, "FocalPlaneResolutionUnit"},
    {0xA214, "SubjectLocation"},
    {0xA215, "ExposureIndex"},
    {0xA217, "SensingMethod"},
    {0xA300, "FileSource"},
    {0xA301, "SceneType"},
    {0xA302, "CFAPattern"},
    {0xA401, "CustomRendered"},
    {0xA402, "ExposureMode"},
    {0xA403, "WhiteBalance"},
    {0xA404, "DigitalZoomRatio"},
    {0xA405, "FocalLengthIn35mmFilm"},
    {0xA406, "SceneCaptureType"},
    {0xA407, "GainControl"},
    {0xA408, "Contrast"},
    {0xA409, "Saturation"},
    {0xA40A, "Sharpness"},
    {0xA40B, "DeviceSettingDescription"},
    {0xA40C, "SubjectDistanceRange"},
    // other
    {0xA420, "ImageUniqueID"},
};

// Its keys run from 0 to 30 with none missing. A GPS tag absent here is dropped by LoadTags, since
// Parse never passes showMissing. That rule holds for every table in this file.
const FieldTable gpsFields = {
    {0, "GPSVersionID"},
    {1, "GPSLatitudeRef"},
    {2, "GPSLatitude"},
    {3, "GPSLongitudeRef"},
    {4, "GPSLongitude"},
    {5, "GPSAltitudeRef"},
    {6, "GPSAltitude"},
    {7, "GPSTimeStamp"},
    {8, "GPSSatelites"},
    {9, "GPSStatus"},
    {10, "GPSMeasureMode"},
    {11, "GPSDOP"},
    {12, "GPSSpeedRef"},
    {13, "GPSSpeed"},
    {14, "GPSTrackRef"},
    {15, "GPSTrack"},
    {16, "GPSImgDirectionRef"},
    {17, "GPSImgDirection"},
    {18, "GPSMapDatum"},
    {19, "GPSDestLatitudeRef"},
    {20, "GPSDestLatitude"},
    {21, "GPSDestLongitudeRef"},
    {22, "GPSDestLongitude"},
    {23, "GPSDestBearingRef"},
    {24, "GPSDestBearing"},
    {25, "GPSDestDistanceRef"},
    {26, "GPSDestDistance"},
    {27, "GPSProcessingMethod"},
    {28, "GPSAreaInformation"},
    {29, "GPSDateStamp"},
    {30, "GPSDifferential"},
};

// Tag 0x0001 here shares its number with GPSLatitudeRef in gpsFields, so each directory must be
// loaded with its own table. The one name is what the decoding tests read back.
const FieldTable interopFields = {
    {0x0001, "InteroperabilityIndex"},
};

// These are the same numbers as JPEGInterchangeFormat and its length in exifFields. The Thumb
// names keep IFD1's entries from replacing IFD0's in the one map Parse fills, and JpegThumbnail
// looks up only these two names.
const FieldTable thumbnailFields = {
    {0x0201, "ThumbJPEGInterchangeFormat"},
    {0x0202, "ThumbJPEGInterchangeFormatLength"},
};

// The index is the key Parse uses for a failed stage (0 EXIF, 1 GPS, 2 Interoperability), so this
// order must match it. tiffErrors puts these texts at the head of lines and isTiffErrors
// recognises a stage error by them followed by ": ", so changing a text changes both.
const std::vector<std::string> stagePrefix = {
    "loading EXIF sub-IFD",
    "loading GPS sub-IFD",
    "loading Interoperability sub-IFD",
};

}  // namespace quorv::exif
