/*
 * Maps a system letter and band digit to a carrier frequency through nested switches, and derives
 * the wavelength from it. The functions keep no state, and a combination without an entry yields
 * 0.0 in both.
 */
#include "core/constants.h"

namespace trv {

double carrier_frequency(char system, char band, int glo_channel) {
  switch (system) {
    case 'G':
    case 'J':
    case 'S':
      switch (band) {
        case '1': return 1575.42e6;
        case '2': return 1227.60e6;
        case '5': return 1176.45e6;
        default: return 0.0;
      }
    case 'I':
      switch (band) {
        case '5': return 1176.45e6;
        case '9': return 2492.028e6;
        case '1': return 1575.42e6;
        default: return 0.0;
      }
    case 'E':
      switch (band) {
        case '1': return 1575.42e6;
        case '5': return 1176.45e6;
        case '7': return 1207.14e6;
        case '8': return 1191.795e6;
        case '6': return 1278.75e6;
        default: return 0.0;
      }
    case 'C':
      // Band 1 is B1I (1561.098 MHz) like band 2, not the B1C carrier.
      switch (band) {
        case '1':
        case '2': return 1561.098e6;
        case '7': return 1207.14e6;
        case '6': return 1268.52e6;
        case '5': return 1176.45e6;
        default: return 0.0;
      }
    case 'R':
      switch (band) {
        // Bands 1 and 2 shift with the channel: k = -7 gives 1598.0625 MHz here and 1242.9375 MHz
        // in band 2. Band 3 ignores it.
        case '1': return 1602.0e6 + glo_channel * 562.5e3;
        case '2': return 1246.0e6 + glo_channel * 437.5e3;
        case '3': return 1202.025e6;
        default: return 0.0;
      }
    default: return 0.0;
  }
}

double wavelength(char system, char band, int glo_channel) {
  const double f = carrier_frequency(system, band, glo_channel);
  // The test keeps an unknown signal from giving an infinite wavelength. GPS band 1 gives about
  // 0.1903 m.
  return f > 0.0 ? CLIGHT / f : 0.0;
}

}  // namespace trv
