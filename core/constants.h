// Physical and GNSS constants shared by the geodesy and positioning code.
#pragma once

#include <array>
#include <string_view>

namespace trv {

inline constexpr double CLIGHT = 299792458.0;  // speed of light (m/s)

inline constexpr double WGS84_A = 6378137.0;                       // semi-major axis (m)
inline constexpr double WGS84_F = 1.0 / 298.257223563;             // flattening
inline constexpr double WGS84_B = WGS84_A * (1.0 - WGS84_F);       // semi-minor axis (m)
inline constexpr double WGS84_E2 = WGS84_F * (2.0 - WGS84_F);      // first eccentricity squared
inline constexpr double WGS84_EP2 = WGS84_E2 / (1.0 - WGS84_E2);   // second eccentricity squared

inline constexpr double GRS80_A = 6378137.0;                       // m
inline constexpr double GRS80_F = 1.0 / 298.257222101;
inline constexpr double GRS80_E2 = GRS80_F * (2.0 - GRS80_F);

inline constexpr double GM_GPS = 3.986005e14;     // m^3/s^2, also QZSS, SBAS, IRNSS, relativistic term
inline constexpr double GM_GAL = 3.986004418e14;
inline constexpr double GM_BDS = 3.986004418e14;
inline constexpr double GM_GLO = 3.9860044e14;

inline constexpr double OMEGA_E_GPS = 7.2921151467e-5;  // rad/s (GPS, Galileo, QZSS, IRNSS)
inline constexpr double OMEGA_E_GLO = 7.292115e-5;
inline constexpr double OMEGA_E_BDS = 7.292115e-5;

inline constexpr double J2_GLO = 1.0826257e-3;
inline constexpr double RE_GLO = 6378136.0;  // m

inline constexpr double BDT_GPST_OFFSET = 14.0;          // s
inline constexpr double GPS_SECONDS_PER_WEEK = 604800.0;  // s

inline constexpr double PI = 3.14159265358979323846;
inline constexpr double DEG2RAD = PI / 180.0;
inline constexpr double RAD2DEG = 180.0 / PI;

// System letters.
inline constexpr char SYS_GPS = 'G';
inline constexpr char SYS_GLO = 'R';
inline constexpr char SYS_GAL = 'E';
inline constexpr char SYS_BDS = 'C';
inline constexpr char SYS_QZS = 'J';
inline constexpr char SYS_SBS = 'S';
inline constexpr char SYS_IRN = 'I';
inline constexpr std::array<char, 7> ALL_SYSTEMS = {'G', 'R', 'E', 'C', 'J', 'S', 'I'};

// Carrier frequency (Hz) for a system letter and RINEX band digit; glo_channel is the
// GLONASS frequency channel number k (-7..+6). 0 for any unknown combination.
double carrier_frequency(char system, char band, int glo_channel = 0);

// CLIGHT / carrier_frequency, or 0 when the frequency is 0 (m).
double wavelength(char system, char band, int glo_channel = 0);

}  // namespace trv
