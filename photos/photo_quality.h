// Photo quality screening: damaged files (empty, unreadable, undecodable, no capture time) and
// blur, decided relative to the whole series.
//
// Blur is the variance of the Laplacian of a grayscale copy shrunk to fit 1280 x 1280 pixels.
// JPEGs are decoded at reduced size by the decoder itself (DCT scaling), never expanded to the
// full frame; TIFF and DNG (whose first directory is usually a preview) are read in bands of
// rows, so a 100-megapixel frame is never held at once.
//
// A photo is blurred when its score is below max(blur floor, series median x 0.25): a sharp
// survey of a field of wheat scores lower than one of a town, so only the series can say what
// "sharp" is here. Blurred photos are still geotagged (into the culled folder); the other
// reasons keep a photo from being tagged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "photos/geotag.h"

namespace trv {

// Reason codes of photos that are not tagged normally.
inline constexpr const char* PHOTO_ZERO_BYTE = "photo_zero_byte";       // file of size 0
inline constexpr const char* PHOTO_UNREADABLE = "photo_unreadable";     // file status unreadable
inline constexpr const char* PHOTO_CORRUPT = "photo_corrupt";           // image cannot be decoded
inline constexpr const char* PHOTO_NO_EXIF_TIME = "photo_no_exif_time"; // no capture time
inline constexpr const char* PHOTO_BLURRED = "photo_blurred";           // blurred relative to the series
inline constexpr const char* PHOTO_BAD = "photo_bad";                   // unusable, no reason given

inline constexpr int QUALITY_DECODE_LIMIT = 1280;        // pixels on the longer side of the scored copy
inline constexpr double BLUR_FLOOR = 25.0;               // absolute floor of the blur threshold
inline constexpr double BLUR_RELATIVE_FRACTION = 0.25;   // of the series median

struct PhotoQuality {
  std::filesystem::path path;
  bool ok = true;                          // false when any reason was found
  std::vector<std::string> reasons;        // in the order found
  std::optional<double> blur_score;        // Laplacian variance; higher is sharper
  std::optional<CaptureTime> capture_time;
};

// An 8-bit grayscale image held as floats (0..255), row-major.
struct GrayImage {
  int width = 0;              // pixels
  int height = 0;             // pixels
  std::vector<float> pixels;  // width * height values

  float at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + x]; }
};

// Population variance of L = up + down + left + right - 4 * centre over the interior pixels
// (not the first or last row or column). 0.0 for an image without interior pixels.
double laplacian_variance(const GrayImage& gray);

// The grayscale copy that is scored: decoded (JPEG at the smallest DCT scale that keeps both
// sides at least `max_dim` where the image allows), shrunk by area averaging to fit within
// `max_dim` x `max_dim` (never enlarged), rounded to 8 bits. Absent when the file cannot be
// read, is neither JPEG nor TIFF, or does not decode cleanly.
std::optional<GrayImage> decode_gray(const std::filesystem::path& path, int max_dim = QUALITY_DECODE_LIMIT);

// The checks of one photo, stopping at the first failure: size (zero byte / unreadable),
// decode (corrupt), blur score, capture time (the score stays when the time is missing).
PhotoQuality analyse_photo(const std::filesystem::path& path, int max_dim = QUALITY_DECODE_LIMIT);

// `progress(done, total)` after each photo, in photo order; a false answer stops further calls
// (the screening itself completes).
using ScreenProgress = std::function<bool(int done, int total)>;

// Screens a series on the I/O pool and applies the series blur rule. Results are in the order
// of `paths`.
std::vector<PhotoQuality> screen_photos(const std::vector<std::filesystem::path>& paths,
                                        double blur_floor = BLUR_FLOOR,
                                        double relative_fraction = BLUR_RELATIVE_FRACTION,
                                        const ScreenProgress& progress = {});

// Blur scores of a series on a GPU compute backend, aligned with `paths` (absent for an image
// that does not decode); absent as a whole when no backend can be loaded. This build ships
// none, so it always answers absent and screening takes the CPU path.
std::optional<std::vector<std::optional<double>>> blur_scores_accelerated(
    const std::vector<std::filesystem::path>& paths, int max_dim = QUALITY_DECODE_LIMIT, int batch_size = 0,
    const ScreenProgress& progress = {});

namespace detail {

// The JPEG path of decode_gray on bytes already read.
std::optional<GrayImage> decode_gray_jpeg(std::span<const std::uint8_t> bytes, int max_dim = QUALITY_DECODE_LIMIT);

// The JPEG decoder's reduction 1 / denom (1, 2, 4 or 8) for a `w` x `h` photo: the largest
// that keeps both sides at least `max_dim`, or at their own size where that is smaller.
int jpeg_scale_denom(int w, int h, int max_dim);

// Size of the copy that fits `w` x `h` within `max_dim` x `max_dim`, aspect kept, never larger.
std::pair<int, int> fit_within(int w, int h, int max_dim);

// Shrinks 8-bit gray rows (`src_w` x `src_h`, stride `stride` bytes) to `dst_w` x `dst_h` by
// area averaging, rounded to whole grey levels.
GrayImage shrink_area(const std::uint8_t* src, int src_w, int src_h, std::size_t stride, int dst_w, int dst_h);

// The series rule on finished results: every result whose score is below
// max(blur_floor, median score x relative_fraction) becomes not ok with `photo_blurred`
// appended. Results without a score take no part.
void apply_series_rule(std::vector<PhotoQuality>& results, double blur_floor, double relative_fraction);

}  // namespace detail
}  // namespace trv
