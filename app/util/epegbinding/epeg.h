// The eight epeg operations the binding calls, as a small layer of our own on libjpeg-turbo
// (epeg itself is not packaged for Debian). A handle is opened on a JPEG file, told the output
// size, quality and destination, then encoded once: the file is decoded at the smallest DCT scale
// (N/8) that still covers the requested size, resampled to exactly that size and re-encoded.
//
// A handle belongs to one thread at a time; different handles are independent.
#pragma once

namespace quorv::epegbinding {

struct Epeg_Image;

// Opens the file and reads its JPEG header. nullptr when the file cannot be opened or is not a
// JPEG. The handle must be released with epeg_close.
Epeg_Image* epeg_file_open(const char* file);

// The image's own width and height in pixels.
void epeg_size_get(Epeg_Image* im, int* w, int* h);

// The output size. Each side is clamped to 1..the image's own side. Default: the image's size.
void epeg_decode_size_set(Epeg_Image* im, int w, int h);

// JPEG quality of the output (1..100). Default: 75.
void epeg_quality_set(Epeg_Image* im, int quality);

// Encode into memory: on success epeg_encode stores a malloc'ed buffer in *data (the caller
// frees it with free()) and its length in *size. Both pointers must stay valid until epeg_encode.
void epeg_memory_output_set(Epeg_Image* im, unsigned char** data, int* size);

// Encode into a file, created or truncated with permission bits 0666 under the umask.
void epeg_file_output_set(Epeg_Image* im, const char* file);

// Decodes, resamples and encodes to the chosen output. 0 on success, non-zero on failure (no
// output chosen, corrupt or truncated data, a write failure).
int epeg_encode(Epeg_Image* im);

// Releases the handle and closes its file. nullptr is allowed.
void epeg_close(Epeg_Image* im);

}  // namespace quorv::epegbinding
