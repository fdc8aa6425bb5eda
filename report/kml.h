// The KML coverage file: the area covered by the processed photos, the flight routes and the
// camera positions, for any KML viewer.
//
// The covered area is an approximation, built one of two ways:
// - footprint path, when every flight with events has footprints: the union of the photos'
//   ground outlines (the ones the orthomosaic preview is drawn from) or, where a photo has none,
//   of circles covering its footprint whatever the heading, rasterised, traced and simplified
//   (the estimated orthomosaic extent);
// - position path otherwise: the solved photo positions grouped into separate clusters, each
//   wrapped by a concave hull that bridges gaps tied to the photo spacing.
// Geometry is done in one local east-north plane at the mean solved position (report/coverage.h).
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "i18n/translator.h"
#include "ppk/events.h"
#include "report/inputs.h"

namespace trv {

// One flight as the KML file shows it.
struct KmlFlight {
  std::string name;                   // flight name
  std::string color;                  // "#rrggbb"; empty: "#0d9488"
  std::vector<EventSolution> events;  // positioned exposures, all statuses
};

inline constexpr const char* KML_FILE_SUFFIX = "_kapsama.kml";
inline constexpr const char* KML_ICON_HREF = "https://maps.google.com/mapfiles/kml/shapes/placemark_circle.png";

// Writes "<project>_kapsama.kml" into `output_dir` (created when missing) under a name that
// does not exist yet, and returns its path. The project name is trimmed ("Survey" when empty)
// and characters that cannot be part of a file name become "_". Without a translator the texts
// are Turkish. Throws on a file that cannot be written.
std::filesystem::path build_kml(std::span<const KmlFlight> flights, const std::filesystem::path& output_dir,
                                std::string_view project_name, const Translator* translator = nullptr,
                                const std::optional<FootprintMap>& footprints = std::nullopt);

// The KML document as text (what build_kml writes); `file_name` is the project name as used in
// the file name.
std::string kml_document(std::span<const KmlFlight> flights, std::string_view file_name, const Translator& tr,
                         const std::optional<FootprintMap>& footprints = std::nullopt);

// "#rrggbb" -> KML "aabbggrr" in lower case; anything but six hex digits after "#" is grey.
std::string _kml_color_from_hex(std::string_view hex, std::string_view alpha = "ff");

}  // namespace trv
