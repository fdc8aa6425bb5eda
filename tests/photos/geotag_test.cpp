/*
 * These tests run write_geotag and its helpers on small generated JPEG and TIFF files, and on real
 * drone photos where those exist, then check what comes back. Pure helpers such as dms_rationals,
 * patch_xmp_packet and build_jpeg_head are compared with fixed expected values. Whole-file tests
 * write a source into a temporary directory, make a geotagged copy and read it again through
 * TiffWalk, walk_jpeg or exiftool. GeotagValues is the common input, mostly from fix_values, and
 * dji_packet supplies the camera XMP. Each copy needs an unused output path, because write_geotag
 * refuses to replace an existing file.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "core/error.h"
#include "fixtures.h"
#include "photos/geotag.h"
#include "tiff_walk.h"

namespace trv {
namespace {
namespace fs = std::filesystem;
using namespace std::string_literals;
using Bytes = std::vector<std::uint8_t>;
using Rationals = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// This declaration in the first description decides whether drone-dji attributes are written.
// dji_packet and the cases in PatchCases share the constant so that their packets carry the same
// namespace.
constexpr const char* kDjiNs = "http://www.dji.com/drone-dji/1.0/";

// A camera packet in the attribute form DJI aircraft write (shortened), with padding.
std::string dji_packet(const std::string& extra_attrs = "") {
  // The details here are relied on by the patch tests. RtkFlag is in single quotes to show that
  // the quote character is kept, GpsLatitude sits directly before GimbalYawDegree to show
  // replacement in place, and the title holds a bare ">" outside the opening tag. RtkStdLon comes
  // last and extra_attrs follows it directly, so that argument must start with white space. The
  // two blank lines before the trailer are padding that can be dropped.
  return std::string("<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
                     "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
                     " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
                     "  <rdf:Description rdf:about=\"DJI Meta Data\"\n"
                     "    xmlns:tiff=\"http://ns.adobe.com/tiff/1.0/\"\n"
                     "    xmlns:drone-dji=\"") +
         kDjiNs +
         "\"\n"
         "   tiff:Model=\"FC6310R\"\n"
         "   drone-dji:GpsLatitude=\"+51.3661299\"\n"
         "   drone-dji:GimbalYawDegree=\"+6.00\"\n"
         "   drone-dji:RtkFlag='16'\n"
         "   drone-dji:RtkStdLon=\"0.01234\"" +
         extra_attrs +
         ">\n"
         "   <dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">a > b</rdf:li></rdf:Alt></dc:title>\n"
         "  </rdf:Description>\n"
         " </rdf:RDF>\n"
         "</x:xmpmeta>\n"
         "                                                                                \n"
         "                                                                                \n"
         "<?xpacket end=\"w\"?>";
}

GeotagValues fix_values() {
  // The four sigmas differ so that a swapped field shows up: sigma_e ends in RtkStdLon as 0.00800,
  // sigma_n in RtkStdLat as 0.00900 and sigma_v in RtkStdHgt as 0.02340. alt_ortho stays unset, so
  // the EXIF altitude falls back to the ellipsoidal height.
  return {.lat = 38.889487407,
          .lon = 32.123456789,
          .alt_ell = 951.2345,
          .status = "fixed",
          .sigma_h = 0.0123,
          .sigma_v = 0.0234,
          .sigma_e = 0.008,
          .sigma_n = 0.009};
}

// exiftool prints some values as numbers and some ("+300.000") as text.
double num(const nlohmann::json& j, const std::string& key) {
  // An absent or unreadable value becomes NaN instead of an exception. NaN fails both EXPECT_NEAR
  // and EXPECT_EQ, so a tag that was not written still fails the test that asks for it.
  if (!j.contains(key)) return std::nan("");
  const auto& v = j[key];
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    try {
      // stod accepts a leading plus sign, so "+300.000" gives 300. It also stops quietly at the
      // first character that is not part of a number.
      return std::stod(v.get<std::string>());
    } catch (...) {
    }
  }
  return std::nan("");
}

// The TIFF structure of the copy's EXIF segment.
std::vector<std::uint8_t> exif_tiff_of(const fs::path& p) {
  const Bytes data = test::read_file(p);
  const auto tiff = detail::find_exif_tiff(data);
  // No EXIF segment gives an empty vector, which callers can test for before walking the block.
  if (!tiff) return {};
  // The bytes are copied out because the range found points into the local file buffer, which is
  // gone once this function returns.
  return Bytes(tiff->begin(), tiff->end());
}

// ------------------------------------------------------------------------------------------
// Numbers

TEST(Geotag, DegreesMinutesSeconds) {
  struct Case {
    const char* name;
    double v;
    Rationals expected;
  };
  // The sign is dropped here, since the hemisphere letter carries it: -12.5 gives 12 degrees 30
  // minutes. Seconds are rounded to a millionth and the fraction is reduced. For 12.3456, 0.3456 x
  // 60 = 20.736 minutes, and 0.736 x 60 = 44.16 seconds, which is 1104/25.
  const Case cases[] = {
      {"half degree south", -12.5, {{12, 1}, {30, 1}, {0, 1}}},
      {"seconds reduced", 12.3456, {{12, 1}, {20, 1}, {1104, 25}}},  // 44.16 s
      {"microsecond seconds", 38.889487407, {{38, 1}, {53, 1}, {4430933, 200000}}},  // 22.154665 s
      // 59.9999996 s rounds to 60 and is not carried into the minutes.
      {"no carry at sixty", 10.0 + 59.0 / 60.0 + 59.9999996 / 3600.0, {{10, 1}, {59, 1}, {60, 1}}},
      {"zero", 0.0, {{0, 1}, {0, 1}, {0, 1}}},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::dms_rationals(c.v), c.expected) << c.name;
}

TEST(Geotag, RtkFlagByStatus) {
  // The flags are compared as text with EXPECT_STREQ, because EXPECT_EQ on two C strings would
  // compare addresses.
  EXPECT_STREQ(dji_rtk_flag("fixed"), "50");
  EXPECT_STREQ(dji_rtk_flag("float"), "34");
  EXPECT_STREQ(dji_rtk_flag("single"), "16");
  // "none" shares its flag with "single", so the flag alone does not tell these two statuses
  // apart.
  EXPECT_STREQ(dji_rtk_flag("none"), "16");
}

// ------------------------------------------------------------------------------------------
// EXIF GPS directory

TEST(Geotag, GpsDirectoryAsTabled) {
  struct Case {
    const char* name;
    GeotagValues v;
    const char* lat_ref;
    const char* lon_ref;
    // 1 means that the height written to EXIF is below zero; the altitude fraction itself then
    // holds the magnitude.
    std::uint8_t alt_ref;
    // Both fractions keep the denominator 10000 and are not reduced, unlike the seconds of a
    // coordinate. Comparing pairs therefore checks the stored form and not just the quotient.
    std::pair<std::uint32_t, std::uint32_t> alt;
    std::pair<std::uint32_t, std::uint32_t> hpe;
  };
  // A metre value is multiplied by 10000 and rounded to a whole numerator, so 951.2345 gives
  // 9512345 and a sigma of 0.0123 gives 123. In the tie cases 1.03125 gives 10312.5 and goes down
  // to 10312, while 1.09375 gives 10937.5 and goes up to 10938. A sigma_h that is not set is
  // written as 0, and an orthometric height, when present, takes the place of the ellipsoidal one,
  // sign included.
  const Case cases[] = {
      {"north east", fix_values(), "N", "E", 0, {9512345, 10000}, {123, 10000}},
      {"south west below ellipsoid", {.lat = -12.5, .lon = -77.25, .alt_ell = -3.25, .sigma_h = 0.02}, "S", "W", 1,
       {32500, 10000}, {200, 10000}},
      {"orthometric height goes to EXIF", {.lat = 41, .lon = 29, .alt_ell = 100, .alt_ortho = 63.5}, "N", "E", 0,
       {635000, 10000}, {0, 10000}},
      {"negative orthometric height", {.lat = 1, .lon = 1, .alt_ell = 10, .alt_ortho = -2.0}, "N", "E", 1,
       {20000, 10000}, {0, 10000}},
      // 1.03125 m and 1.09375 m are exact binary numbers: x 10000 lands on .5, ties go to even.
      {"ties to even down", {.lat = 1, .lon = 1, .alt_ell = 1.03125, .sigma_h = 1.03125}, "N", "E", 0,
       {10312, 10000}, {10312, 10000}},
      {"ties to even up", {.lat = 1, .lon = 1, .alt_ell = 1.09375, .sigma_h = 1.09375}, "N", "E", 0,
       {10938, 10000}, {10938, 10000}},
      {"negative sigma pinned at zero", {.lat = 1, .lon = 1, .alt_ell = 5, .sigma_h = -1.0}, "N", "E", 0,
       {50000, 10000}, {0, 10000}},
  };
  test::TempDir dir("gps");
  test::JpegFixture fixture;  // carries camera GPS tags (incl. GPSSpeed) that must go
  test::write_file(dir / "src.jpg", test::make_jpeg(fixture));
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter gives each case its own output name, as a second write to the same path would be
    // refused.
    const fs::path out = dir / ("out" + std::to_string(++n) + ".jpg");
    ASSERT_EQ(write_geotag(dir / "src.jpg", out, c.v), "exif");
    const Bytes tiff = exif_tiff_of(out);
    test::TiffWalk walk(tiff);
    const test::TiffIfd* gps = walk.find("GPS");
    ASSERT_NE(gps, nullptr);
    // Exactly the tabled tags, ascending, with the EXIF 2.3 types and counts.
    struct Want {
      std::uint16_t tag, type;
      std::uint32_t count;
    };
    // Each row is tag, type, count. The value checks further down pick entries by their position
    // in this table, so a tag added to the writer needs a row here and shifts the positions after
    // it.
    const Want want[] = {{0, 1, 4},  {1, 2, 2},  {2, 5, 3},  {3, 2, 2},   {4, 5, 3},   {5, 1, 1},
                         {6, 5, 1},  {9, 2, 2},  {18, 2, 7}, {27, 7, 11}, {30, 3, 1}, {31, 5, 1}};
    // This has to stop the test on a mismatch, because the loop and the checks below index entries
    // up to the size of the table.
    ASSERT_EQ(gps->entries.size(), std::size(want));
    for (std::size_t i = 0; i < std::size(want); ++i) {
      EXPECT_EQ(gps->entries[i].tag, want[i].tag) << i;
      EXPECT_EQ(gps->entries[i].type, want[i].type) << i;
      EXPECT_EQ(gps->entries[i].count, want[i].count) << i;
    }
    auto bytes = [&](int i) { return walk.value_bytes(gps->entries[i]); };
    EXPECT_EQ(bytes(0), (Bytes{2, 3, 0, 0}));
    EXPECT_EQ(bytes(1), (Bytes{static_cast<std::uint8_t>(c.lat_ref[0]), 0}));
    // The expected fractions come from the same helper the DegreesMinutesSeconds test pins down,
    // so this line checks where and how they are stored and not the arithmetic.
    EXPECT_EQ(walk.rationals(gps->entries[2]), detail::dms_rationals(c.v.lat));
    EXPECT_EQ(bytes(3), (Bytes{static_cast<std::uint8_t>(c.lon_ref[0]), 0}));
    EXPECT_EQ(walk.rationals(gps->entries[4]), detail::dms_rationals(c.v.lon));
    EXPECT_EQ(bytes(5), (Bytes{c.alt_ref}));
    EXPECT_EQ(walk.rationals(gps->entries[6]), Rationals{c.alt});
    EXPECT_EQ(bytes(7), (Bytes{'A', 0}));
    EXPECT_EQ(bytes(8), (Bytes{'W', 'G', 'S', '-', '8', '4', 0}));
    // An eight-byte character code, "ASCII" filled up with zeros, comes before the three letters
    // of the text. That makes the count of 11 in the table, and there is no closing zero.
    EXPECT_EQ(bytes(9), (Bytes{'A', 'S', 'C', 'I', 'I', 0, 0, 0, 'P', 'P', 'K'}));
    // A single 16-bit value is stored inside the entry's own four-byte value field, so it is read
    // at field_pos in the byte order of the block and not through an offset.
    EXPECT_EQ(walk.u16(gps->entries[10].field_pos), 1);
    EXPECT_EQ(walk.rationals(gps->entries[11]), Rationals{c.hpe});
  }
}

// Every directory of a written block ends with its next-directory field: zero after the EXIF,
// GPS and interoperability directories and the thumbnail directory, the thumbnail directory's
// offset after the main one. No value of any directory lies in those four bytes, so they are
// real terminators and not the start of some data. This holds for the serialiser as it comes,
// so the block needs no termination repair.
void expect_terminated(const std::vector<std::uint8_t>& tiff, bool want_thumbnail) {
  test::TiffWalk walk(tiff);
  // A failed ASSERT in a helper ends only the helper. The calling test carries on with its next
  // step or photo.
  ASSERT_NE(walk.find("IFD0"), nullptr);
  ASSERT_NE(walk.find("GPS"), nullptr);
  for (const auto& ifd : walk.ifds()) {
    SCOPED_TRACE(ifd.name);
    if (ifd.name == "IFD0") {
      // Only the main directory may link onward, and it must do so exactly when a thumbnail
      // directory is expected.
      EXPECT_EQ(ifd.next != 0, want_thumbnail);
    } else {
      EXPECT_EQ(ifd.next, 0u);
    }
    for (const auto& other : walk.ifds()) {
      for (const auto& e : other.entries) {
        // A value longer than four bytes does not fit its entry, so the entry holds an offset to
        // it. The tags listed by number hold an offset although their own data is only four bytes,
        // so the size test alone would pass over them. Values stored inline are skipped, because
        // their field is not a position.
        const bool is_offset = e.data_size > 4 || e.tag == 34665 || e.tag == 34853 || e.tag == 40965 ||
                               (other.name == "IFD1" && e.tag == 513);
        if (!is_offset) continue;
        // At least one byte is assumed so that an entry with no data still occupies a position in
        // the overlap test.
        const std::size_t size = std::max<std::size_t>(e.data_size, 1);
        // Both ranges are half open. With next_pos at 100 the terminator covers 100 to 103: data
        // starting at 104 is clear of it and data starting at 103 is not. Data of four bytes at 96
        // ends just before it, while five bytes at 96 would reach into it.
        const bool overlaps = e.value < ifd.next_pos + 4 && e.value + size > ifd.next_pos;
        EXPECT_FALSE(overlaps) << other.name << " tag " << e.tag << " points into the terminator";
      }
    }
  }
  if (want_thumbnail) {
    EXPECT_NE(walk.find("IFD1"), nullptr);
  }
}

TEST(Geotag, EveryDirectoryTerminated) {
  struct Case {
    const char* name;
    bool big_endian, thumbnail;
  };
  const Case cases[] = {{"little endian with thumbnail", false, true},
                        {"big endian with thumbnail", true, true},
                        {"no thumbnail", false, false}};
  test::TempDir dir("term");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::JpegFixture f;
    f.big_endian = c.big_endian;
    f.thumbnail = c.thumbnail;
    test::write_file(dir / "src.jpg", test::make_jpeg(f));
    // The same output name is used in each round, so the last result must go first or write_geotag
    // would refuse the path.
    fs::remove(dir / "out.jpg");
    write_geotag(dir / "src.jpg", dir / "out.jpg", fix_values());
    const auto tiff = exif_tiff_of(dir / "out.jpg");
    ASSERT_FALSE(tiff.empty());
    EXPECT_EQ(test::TiffWalk(tiff).little_endian(), !c.big_endian);  // byte order kept
    expect_terminated(tiff, c.thumbnail);
    // The interoperability directory hangs below another directory, so finding it shows that
    // nested directories were carried over and their pointers were set for the new layout.
    EXPECT_NE(test::TiffWalk(tiff).find("Interop"), nullptr);
  }
  for (const auto& photo : test::shared_photos()) {
    SCOPED_TRACE(photo.filename().string());
    const fs::path out = dir / ("real_" + photo.filename().string());
    write_geotag(photo, out, fix_values());
    // Whether a real photo has a thumbnail is read from the source itself, so photos with and
    // without one can both be used. If there are no shared photos, this loop does nothing and the
    // generated cases still count.
    const bool source_thumbnail = test::TiffWalk(exif_tiff_of(photo)).find("IFD1") != nullptr;
    expect_terminated(exif_tiff_of(out), source_thumbnail);
  }
}

// Every EXIF value other than the GPS directory, and the thumbnail bytes, survive the rewrite.
TEST(Geotag, OtherDirectoriesAndThumbnailKept) {
  test::TempDir dir("keep");
  // The generated fixture comes first, so the test has something to compare even where no shared
  // photos are present.
  std::vector<fs::path> sources = {dir / "fixture.jpg"};
  test::write_file(sources[0], test::make_jpeg({}));
  for (const auto& p : test::shared_photos()) sources.push_back(p);
  for (const auto& src : sources) {
    SCOPED_TRACE(src.filename().string());
    const fs::path out = dir / ("copy_" + src.filename().string());
    write_geotag(src, out, fix_values());
    const Bytes a = exif_tiff_of(src), b = exif_tiff_of(out);
    test::TiffWalk wa(a), wb(b);
    // Compare entries by (directory, tag): type, count and value bytes, except pointers.
    for (const auto& ifd : wa.ifds()) {
      // The old GPS directory is replaced as a whole, so its entries are not expected to survive.
      if (ifd.name == "GPS") continue;
      const test::TiffIfd* other = wb.find(ifd.name);
      ASSERT_NE(other, nullptr) << ifd.name;
      for (const auto& e : ifd.entries) {
        // Offsets may change when the block is laid out again, so their numbers are not
        // comparable; what they lead to is checked through the directories and the thumbnail
        // bytes. Tag 37500 is left out too, so this test says nothing about its value.
        if (e.tag == 34665 || e.tag == 34853 || e.tag == 40965 || e.tag == 513 || e.tag == 37500) continue;
        // The lookup goes by tag and not by index, and it runs from source to copy. An entry lost
        // from the copy fails the test, while an extra entry in the copy is not looked for.
        const auto it = std::find_if(other->entries.begin(), other->entries.end(),
                                     [&](const test::TiffEntry& x) { return x.tag == e.tag; });
        ASSERT_NE(it, other->entries.end()) << ifd.name << " tag " << e.tag;
        EXPECT_EQ(it->type, e.type) << ifd.name << " tag " << e.tag;
        EXPECT_EQ(it->count, e.count) << ifd.name << " tag " << e.tag;
        EXPECT_EQ(wb.value_bytes(*it), wa.value_bytes(e)) << ifd.name << " tag " << e.tag;
      }
    }
    // The thumbnail: offset and length in IFD1, bytes equal.
    auto thumb = [](const test::TiffWalk& w, const Bytes& tiff) {
      // The result is empty when there is no thumbnail directory or when its range runs past the
      // block. A source without a thumbnail therefore matches a copy without one.
      const test::TiffIfd* ifd1 = w.find("IFD1");
      if (!ifd1) return Bytes{};
      std::uint32_t off = 0, len = 0;
      for (const auto& e : ifd1->entries) {
        if (e.tag == 513) off = e.value;
        if (e.tag == 514) len = e.value;
      }
      // The length is widened before the addition, so that with a 64-bit size_t two large 32-bit
      // values cannot wrap round to a small sum and pass the bound.
      if (off + static_cast<std::size_t>(len) > tiff.size()) return Bytes{};
      return Bytes(tiff.begin() + off, tiff.begin() + off + len);
    };
    EXPECT_EQ(thumb(wb, b), thumb(wa, a));
  }
}

TEST(Geotag, UnreadableExifGivesGpsOnlyBlock) {
  test::TempDir dir("badexif");
  Bytes jpeg = test::make_jpeg({});
  // Spoil the TIFF byte-order mark of the EXIF block.
  const auto tiff = detail::find_exif_tiff(jpeg);
  ASSERT_TRUE(tiff);
  // The range found lies inside the jpeg buffer, so the pointer difference is the position of the
  // TIFF header in the file. That allows the two bytes to be changed in place without touching any
  // segment length.
  const std::size_t at = static_cast<std::size_t>(tiff->data() - jpeg.data());
  jpeg[at] = 'X';
  jpeg[at + 1] = 'Y';
  test::write_file(dir / "src.jpg", jpeg);
  // Unreadable EXIF is not an error: the copy is still made and still reports "exif". The block is
  // then built from nothing, which is why the GPS directory is there but the camera's other
  // directories and thumbnail are not.
  ASSERT_EQ(write_geotag(dir / "src.jpg", dir / "out.jpg", fix_values()), "exif");
  const Bytes out_tiff = exif_tiff_of(dir / "out.jpg");
  test::TiffWalk walk(out_tiff);
  ASSERT_NE(walk.find("GPS"), nullptr);
  EXPECT_EQ(walk.find("Exif"), nullptr);
  EXPECT_EQ(walk.find("IFD1"), nullptr);
}

// ------------------------------------------------------------------------------------------
// XMP packet

TEST(Geotag, PlainPacketText) {
  // The whole text is compared, so attribute order, white space and decimals are all fixed.
  // Coordinates have ten decimals and a hemisphere letter in place of a sign. GPSAltitude is the
  // magnitude 3.2500 with reference 1, while EllipsoidalHeight keeps its sign as -3.2500. An
  // orthometric height that is not set still gets its attribute, with an empty value.
  const std::string expected =
      "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
      " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
      "  <rdf:Description rdf:about=\"\"\n"
      "    xmlns:exif=\"http://ns.adobe.com/exif/1.0/\"\n"
      "    xmlns:trvpp=\"http://trevana.app/ns/trevana/1.0/\"\n"
      "    exif:GPSLatitude=\"12.5000000000S\"\n"
      "    exif:GPSLongitude=\"77.2500000000W\"\n"
      "    exif:GPSAltitude=\"3.2500\"\n"
      "    exif:GPSAltitudeRef=\"1\"\n"
      "    trvpp:EllipsoidalHeight=\"-3.2500\"\n"
      "    trvpp:OrthometricHeightTG20=\"\"\n"
      "    trvpp:SolutionStatus=\"float\"\n"
      "    trvpp:HorizontalAccuracy=\"0.0200\"\n"
      "    trvpp:VerticalAccuracy=\"0.0310\"\n"
      "    trvpp:Processor=\"Trevana\"/>\n"
      " </rdf:RDF>\n"
      "</x:xmpmeta>\n"
      "<?xpacket end=\"w\"?>";
  EXPECT_EQ(detail::plain_xmp_packet(
                {.lat = -12.5, .lon = -77.25, .alt_ell = -3.25, .status = "float", .sigma_h = 0.02, .sigma_v = 0.031}),
            expected);
}

TEST(Geotag, PatchKeepsCameraPacket) {
  const std::string packet = dji_packet();
  const auto patched = detail::patch_xmp_packet(packet, fix_values());
  ASSERT_TRUE(patched);
  const std::size_t tag_start = packet.find("<rdf:Description");
  // The search text begins at the opening quote. Two quotes and the seven characters 0.01234 make
  // nine, so adding 9 lands on the ">".
  const std::size_t tag_end = packet.find("\"0.01234\">") + 9;  // the opening tag's ">"
  ASSERT_EQ(packet[tag_end], '>');
  // Everything outside the first opening tag is byte for byte the camera's.
  EXPECT_EQ(patched->substr(0, tag_start), packet.substr(0, tag_start));
  const std::string after = packet.substr(tag_end + 1);
  // This guards the subtraction in the next step, which would wrap round if the patched packet
  // were shorter than the text expected at its end.
  ASSERT_GE(patched->size(), after.size());
  // The comparison is lined up from the end, because the opening tag has grown and everything
  // after it has moved.
  EXPECT_EQ(patched->substr(patched->size() - after.size()), after);
  // Untouched attributes keep their text; existing position attributes are replaced in place,
  // keeping their quote character; new ones are appended in table order.
  EXPECT_NE(patched->find("\n   tiff:Model=\"FC6310R\"\n"), std::string::npos);
  EXPECT_NE(patched->find("\n   drone-dji:GimbalYawDegree=\"+6.00\"\n"), std::string::npos);
  // Finding GimbalYawDegree straight after the new latitude shows that the value was changed where
  // it stood, and not removed and added again at the end.
  EXPECT_NE(patched->find("\n   drone-dji:GpsLatitude=\"+38.889487407\"\n   drone-dji:GimbalYawDegree"),
            std::string::npos);
  EXPECT_NE(patched->find("drone-dji:RtkFlag='50'"), std::string::npos);
  // RtkStdLon was the last attribute of the camera's tag, so the first appended one, the exif
  // namespace, must follow it directly.
  EXPECT_NE(patched->find("drone-dji:RtkStdLon=\"0.00800\"\n   xmlns:exif="), std::string::npos);
  // GpsLatitude, RtkFlag and RtkStdLon are not in this list because the camera packet already has
  // them and they are replaced in place. The last item includes the ">" to show that the tag
  // closes right after the final attribute.
  const char* appended[] = {"xmlns:exif=\"http://ns.adobe.com/exif/1.0/\"", "xmlns:trvpp=",
                            "exif:GPSLatitude=\"38.8894874070N\"", "exif:GPSLongitude=\"32.1234567890E\"",
                            "exif:GPSAltitude=\"951.2345\"", "exif:GPSAltitudeRef=\"0\"",
                            "trvpp:EllipsoidalHeight=\"951.2345\"", "trvpp:OrthometricHeightTG20=\"\"",
                            "trvpp:SolutionStatus=\"fixed\"", "trvpp:HorizontalAccuracy=\"0.0123\"",
                            "trvpp:VerticalAccuracy=\"0.0234\"", "trvpp:Processor=\"Trevana\"",
                            "drone-dji:GpsLongitude=\"+32.123456789\"", "drone-dji:AbsoluteAltitude=\"+951.235\"",
                            "drone-dji:AltitudeType=\"RtkAlt\"", "drone-dji:GpsStatus=\"RTK\"",
                            "drone-dji:RtkStdLat=\"0.00900\"", "drone-dji:RtkStdHgt=\"0.02340\">"};
  std::size_t last = 0;
  for (const char* a : appended) {
    const std::size_t at = patched->find(std::string("\n   ") + a);
    ASSERT_NE(at, std::string::npos) << a;
    // Each match has to lie beyond the one before it, which turns a set of plain searches into a
    // check of the order.
    EXPECT_GT(at, last) << a;
    last = at;
  }
  // Every name once only.
  for (const char* name : {"drone-dji:GpsLatitude=", "drone-dji:RtkFlag=", "exif:GPSLatitude="}) {
    const std::size_t first = patched->find(name);
    EXPECT_EQ(patched->find(name, first + 1), std::string::npos) << name;
  }
}

TEST(Geotag, PatchCases) {
  struct Case {
    const char* name;
    std::string packet;
    // False means that patch_xmp_packet returns no value because there is no complete opening tag
    // to edit. The text lists are then not looked at.
    bool patched;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const std::string head = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF>";
  const std::string tail = "</rdf:RDF></x:xmpmeta>";
  // The rules behind the cases are these. Only the first description is edited, so a DJI namespace
  // declared in the second one adds nothing and its RtkFlag stays 16. The end of the tag is
  // searched for outside quotes, so "x > y" does not end it. A name inside another attribute's
  // value, as in other="exif:GPSLatitude='9'", is not an attribute. Replacing a value keeps the
  // tab before the name, the blanks around "=" and the quote character.
  const Case cases[] = {
      {"self-closing description closes again",
       head + "<rdf:Description rdf:about=\"\" xmlns:a=\"u\" />" + tail,
       true,
       {"xmlns:a=\"u\"\n   xmlns:exif=", "trvpp:Processor=\"Trevana\"/></rdf:RDF>"},
       {"drone-dji:"}},
      {"dji declared only in second description",
       head + "<rdf:Description rdf:about=\"\"></rdf:Description><rdf:Description xmlns:drone-dji=\"" + kDjiNs +
           "\" drone-dji:RtkFlag=\"16\"/>" + tail,
       true,
       {"trvpp:Processor=\"Trevana\"></rdf:Description>", "drone-dji:RtkFlag=\"16\"/>"},
       {"drone-dji:GpsLatitude", "drone-dji:RtkFlag=\"50\""}},
      {"quoted greater-than inside the tag",
       head + "<rdf:Description a:b=\"x > y\" xmlns:drone-dji=\"" + kDjiNs + "\">" + "</rdf:Description>" + tail,
       true,
       {"a:b=\"x > y\"", "drone-dji:RtkFlag=\"50\"\n", "drone-dji:RtkStdHgt=\"0.02340\"></rdf:Description>"},
       {}},
      {"value spanning lines replaced",
       head + "<rdf:Description exif:GPSLatitude=\"1\n2\n3\"\n   other=\"exif:GPSLatitude='9'\"/>" + tail,
       true,
       {"exif:GPSLatitude=\"38.8894874070N\"", "other=\"exif:GPSLatitude='9'\""},
       {"1\n2\n3"}},
      {"single white space before the name",
       head + "<rdf:Description\texif:GPSAltitude = '1.0'/>" + tail,
       true,
       {"\texif:GPSAltitude = '951.2345'"},
       {}},
      {"no description", head + tail, false, {}, {}},
      {"unterminated opening tag", head + "<rdf:Description a=\"b>", false, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = detail::patch_xmp_packet(c.packet, fix_values());
    ASSERT_EQ(out.has_value(), c.patched);
    if (!out) continue;
    for (const auto& s : c.present) EXPECT_NE(out->find(s), std::string::npos) << s << "\nin\n" << *out;
    for (const auto& s : c.absent) EXPECT_EQ(out->find(s), std::string::npos) << s << "\nin\n" << *out;
  }
}

TEST(Geotag, AttributeValuesEscaped) {
  GeotagValues v = fix_values();
  // The status is free text here, holding the characters that would break a double-quoted
  // attribute or the markup around it.
  v.status = "a&b<c>\"d";
  // One self-closing tag is enough for patching; the elements that normally surround it are not
  // required.
  const auto out = detail::patch_xmp_packet("<rdf:Description/>", v);
  ASSERT_TRUE(out);
  EXPECT_NE(out->find("trvpp:SolutionStatus=\"a&amp;b&lt;c&gt;&quot;d\""), std::string::npos);
  // The apostrophe passes through unchanged, while the other four characters are replaced.
  EXPECT_EQ(detail::xml_escape("&<>\"'"), "&amp;&lt;&gt;&quot;'");
}

TEST(Geotag, PacketSizeLimit) {
  const GeotagValues v = fix_values();
  // 65,400 bytes of camera packet, most of it padding: the patched packet is over the limit,
  // without its padding lines it fits, and the camera's content is kept.
  std::string padded = dji_packet();
  const std::string pad_line = std::string(99, ' ') + "\n";
  // Text is inserted exactly at this position, which pushes the trailer back and leaves the index
  // valid for the next insertion.
  const std::size_t trailer = padded.rfind("<?xpacket end");
  while (padded.size() + pad_line.size() <= 65400) padded.insert(trailer, pad_line);
  // The loop stops when another 100-byte line would go over 65400, so at most 99 blanks are needed
  // to reach the exact size.
  padded.insert(trailer, std::string(65400 - padded.size(), ' '));
  ASSERT_EQ(padded.size(), 65400u);
  const std::string kept = detail::choose_xmp_packet(padded, v, "padded.jpg");
  EXPECT_LE(kept.size(), XMP_PACKET_LIMIT);
  EXPECT_NE(kept.find("drone-dji:GimbalYawDegree=\"+6.00\""), std::string::npos);
  EXPECT_NE(kept.find("drone-dji:RtkFlag='50'"), std::string::npos);
  // The long padding lines must be gone, which shows that room was made by dropping them and not
  // by giving up the camera's attributes.
  EXPECT_EQ(kept.find(pad_line), std::string::npos);

  // The same size in real content: no padding to drop, so the plain packet stands in.
  std::string dense = dji_packet(" big:Data=\"" + std::string(65400, 'x') + "\"");
  // The bulk sits in an attribute value of the opening tag, which has to be kept. The camera's
  // packet is then given up as a whole and not cut short.
  EXPECT_EQ(detail::choose_xmp_packet(dense, v, "dense.jpg"), detail::plain_xmp_packet(v));
  // No packet, or nothing to patch: plain packet.
  EXPECT_EQ(detail::choose_xmp_packet(std::nullopt, v, "none.jpg"), detail::plain_xmp_packet(v));
  // A packet without a description cannot be patched, and this is handled like having no packet at
  // all.
  EXPECT_EQ(detail::choose_xmp_packet("<x:xmpmeta/>", v, "bare.jpg"), detail::plain_xmp_packet(v));
}

TEST(Geotag, Utf8Replacement) {
  struct Case {
    const char* name;
    std::string in, out;
  };
  // The bytes EF BF BD are the replacement character U+FFFD. A correct beginning that breaks off
  // is replaced once as a unit, so E2 82 before "z" gives one mark. Bytes that cannot start or
  // continue a valid sequence are replaced one by one: the overlong C0 AF gives two marks and the
  // surrogate ED A0 80 gives three.
  const Case cases[] = {
      {"valid text unchanged", "a\xC3\xA7\xE2\x82\xAC\xF0\x9F\x98\x80z", "a\xC3\xA7\xE2\x82\xAC\xF0\x9F\x98\x80z"},
      {"stray continuation byte", "a\x80z", "a\xEF\xBF\xBDz"},
      {"truncated sequence", "a\xE2\x82z", "a\xEF\xBF\xBDz"},
      {"overlong form", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"cut at the end", "ab\xF0\x9F\x98", "ab\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::utf8_with_replacement(c.in), c.out) << c.name;
}

// ------------------------------------------------------------------------------------------
// JPEG segments

Bytes segment(std::uint8_t marker, const std::string& payload) {
  // The big-endian length counts its own two bytes but not the marker. A payload of 7 bytes is
  // stored with length 9 and takes 11 bytes in the file. The payload may be 65533 bytes at most,
  // or the length no longer fits its field.
  Bytes s = {0xFF, marker, static_cast<std::uint8_t>((payload.size() + 2) >> 8),
             static_cast<std::uint8_t>((payload.size() + 2) & 0xFF)};
  s.insert(s.end(), payload.begin(), payload.end());
  return s;
}

TEST(Geotag, SegmentPlacement) {
  const std::string xmp_id(XMP_APP1_ID);
  const Bytes soi = {0xFF, 0xD8};
  // The explicit lengths here and below keep zero bytes inside the payload; without them the
  // string would end at the first zero.
  const Bytes app0 = segment(0xE0, std::string("JFIF\0\1\1", 7));
  const Bytes exif = segment(0xE1, std::string("Exif\0\0OLD", 9));
  const Bytes xmp = segment(0xE1, xmp_id + "OLDXMP");
  const Bytes xmp2 = segment(0xE1, xmp_id + "OLDXMP2");
  const Bytes other_app1 = segment(0xE1, "FOO");
  const Bytes app2 = segment(0xE2, std::string("MPF\0", 4));
  const Bytes sos = segment(0xDA, std::string("\3\1\0\2\x11", 5));
  const Bytes scan = {0x12, 0xFF, 0x00, 0xE1, 0x00, 0x02, 0xFF, 0xD9};  // entropy data looks like markers
  // The EXIF payload is passed with its identifier in front, while the XMP packet is passed as
  // bare text and gets its identifier from build_jpeg_head.
  const Bytes new_exif = {'E', 'x', 'i', 'f', 0, 0, 'N', 'E', 'W'};

  // Names of the header segments of a result.
  auto names = [&](const Bytes& data) {
    std::vector<std::string> out;
    const auto layout = detail::walk_jpeg(data);
    for (const auto& s : layout.segments) {
      // The size of a segment includes marker and length, so the payload starts 4 bytes in and
      // ends at offset plus size.
      const std::string payload(data.begin() + s.offset + 4, data.begin() + s.offset + s.size);
      // A star marks newly written content. The exact comparison has to come before the prefix
      // test, since the new payload begins with "Exif" as well and would otherwise be listed as
      // the old one.
      if (s.marker == 0xE1 && payload == "Exif\0\0NEW"s) out.push_back("EXIF*");
      else if (s.marker == 0xE1 && payload.rfind("Exif", 0) == 0) out.push_back("EXIF");
      else if (s.marker == 0xE1 && payload == xmp_id + "NEWXMP") out.push_back("XMP*");
      else if (s.marker == 0xE1 && payload.rfind(xmp_id, 0) == 0) out.push_back("XMP");
      else if (s.marker == 0xE1) out.push_back("APP1");
      else if (s.marker == 0xE0) out.push_back("APP0");
      else if (s.marker == 0xE2) out.push_back("APP2");
      else if (s.marker == 0xDA) out.push_back("SOS");
      else out.push_back("?");
    }
    return out;
  };
  auto join = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Case {
    const char* name;
    Bytes in;
    std::vector<std::string> want;
  };
  // Existing EXIF and XMP segments are replaced where they stand, and a second packet is dropped.
  // Where neither exists, the new ones go after a leading APP0, or straight after the start marker
  // if there is none. With a foreign APP1 first and no packet, the new packet goes right behind
  // that APP1, and so comes before the EXIF segment that is replaced in place.
  const Case cases[] = {
      {"JFIF without metadata", join({soi, app0, sos, scan}), {"APP0", "EXIF*", "XMP*", "SOS"}},
      {"camera layout", join({soi, exif, xmp, app2, sos, scan}), {"EXIF*", "XMP*", "APP2", "SOS"}},
      {"packet before EXIF stays in place", join({soi, xmp, exif, sos, scan}), {"XMP*", "EXIF*", "SOS"}},
      {"second packet dropped", join({soi, exif, xmp, app2, xmp2, sos, scan}), {"EXIF*", "XMP*", "APP2", "SOS"}},
      {"after the first other APP1", join({soi, other_app1, exif, sos, scan}), {"APP1", "XMP*", "EXIF*", "SOS"}},
      {"bare SOI", join({soi, sos, scan}), {"EXIF*", "XMP*", "SOS"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto layout = detail::walk_jpeg(c.in);
    const auto head = detail::build_jpeg_head(c.in, layout, new_exif, "NEWXMP");
    EXPECT_TRUE(head.xmp_error.empty());
    Bytes out = head.head;
    // build_jpeg_head returns only the rewritten beginning. The finished file is that head
    // followed by the source from index tail onward, so the scan data never has to be rebuilt.
    out.insert(out.end(), c.in.begin() + head.tail, c.in.end());
    EXPECT_EQ(names(out), c.want);
    // The scan and everything after it are copied unchanged.
    ASSERT_GE(out.size(), scan.size());
    EXPECT_TRUE(std::equal(scan.begin(), scan.end(), out.end() - scan.size()));
  }

  // A segment whose length runs past the end stops the walk; the rest is copied as it is.
  const Bytes truncated = join({soi, exif, Bytes{0xFF, 0xE2, 0x40, 0x00, 1, 2, 3}});
  // The last segment declares a length of 0x4000, or 16384 bytes, but only three payload bytes
  // follow. Its seven bytes must not be taken as a segment, nor may they be lost.
  const auto t_layout = detail::walk_jpeg(truncated);
  const auto t_head = detail::build_jpeg_head(truncated, t_layout, new_exif, "NEWXMP");
  Bytes t_out = t_head.head;
  t_out.insert(t_out.end(), truncated.begin() + t_head.tail, truncated.end());
  EXPECT_EQ(names(t_out), (std::vector<std::string>{"EXIF*", "XMP*"}));
  EXPECT_TRUE(std::equal(truncated.end() - 7, truncated.end(), t_out.end() - 7));

  // A packet too large for one segment leaves the source's packet where it was.
  const Bytes camera = join({soi, exif, xmp, sos, scan});
  // With the identifier and the length field added, this is more than the 65535 that a 16-bit
  // segment length can express.
  const std::string huge(65535, 'x');
  const auto big = detail::build_jpeg_head(camera, detail::walk_jpeg(camera), new_exif, huge);
  // The oversized packet is reported in xmp_error and not thrown, so the EXIF part of the same
  // call still takes effect.
  EXPECT_EQ(big.xmp_error, "XMP packet does not fit one APP1 segment");
  Bytes big_out = big.head;
  big_out.insert(big_out.end(), camera.begin() + big.tail, camera.end());
  EXPECT_EQ(names(big_out), (std::vector<std::string>{"EXIF*", "XMP", "SOS"}));

  // No start-of-image: not a JPEG.
  const Bytes not_jpeg = join({app0, sos});
  // walk_jpeg only reports that the data is not a JPEG; the exception comes from build_jpeg_head
  // when it is handed such a layout.
  EXPECT_FALSE(detail::walk_jpeg(not_jpeg).is_jpeg);
  EXPECT_THROW(detail::build_jpeg_head(not_jpeg, detail::walk_jpeg(not_jpeg), new_exif, "x"), Error);
}

// ------------------------------------------------------------------------------------------
// Capture time

TEST(Geotag, CaptureTime) {
  using namespace std::chrono;
  const auto at = [](int y, unsigned mo, unsigned d, int h, int mi, int s, int us) {
    // The time is built from local_days, a calendar time without a zone, so the results do not
    // depend on the time zone of the machine.
    return CaptureTime(local_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s) +
                       microseconds(us));
  };
  struct Case {
    const char* name;
    std::optional<std::string> original, subsec, date_time;
    std::optional<CaptureTime> want;
  };
  // Sub-seconds are read as the digits of a decimal fraction: "25" is 250000 microseconds and "5"
  // is 500000. Digits past the sixth are cut, so "1234567" gives 123456. The first case also sets
  // a different DateTime to show that the original date wins over it. Unreadable sub-seconds cost
  // only the fraction, while an unreadable or impossible date gives no time at all.
  const Case cases[] = {
      {"original with sub-seconds", "2024:05:01 10:20:30", "25", "2000:01:01 00:00:00", at(2024, 5, 1, 10, 20, 30, 250000)},
      {"dashes as date separators", "2024-05-01 10:20:30", std::nullopt, std::nullopt, at(2024, 5, 1, 10, 20, 30, 0)},
      {"blanks around the text", "  2024:05:01 10:20:30 ", " 5 ", std::nullopt, at(2024, 5, 1, 10, 20, 30, 500000)},
      {"sub-seconds truncated to microseconds", "2024:05:01 10:20:30", "1234567", std::nullopt,
       at(2024, 5, 1, 10, 20, 30, 123456)},
      {"unreadable sub-seconds ignored", "2024:05:01 10:20:30", "2x", std::nullopt, at(2024, 5, 1, 10, 20, 30, 0)},
      {"main directory DateTime", std::nullopt, std::nullopt, "2023:01:02 03:04:05", at(2023, 1, 2, 3, 4, 5, 0)},
      {"neither date", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"unset camera clock", "0000:00:00 00:00:00", std::nullopt, std::nullopt, std::nullopt},
      {"impossible date", "2024:02:30 10:00:00", std::nullopt, std::nullopt, std::nullopt},
      {"not a date", "hello world, no date", std::nullopt, std::nullopt, std::nullopt},
      {"too short", "2024:05:01 10:20", std::nullopt, std::nullopt, std::nullopt},
  };
  test::TempDir dir("time");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::JpegFixture f;
    // All three fields are assigned in each case, including the empty ones, so no default date of
    // the fixture can slip into a case that expects none.
    f.date_time_original = c.original;
    f.subsec = c.subsec;
    f.date_time = c.date_time;
    test::write_file(dir / "p.jpg", test::make_jpeg(f));
    EXPECT_EQ(read_capture_time(dir / "p.jpg"), c.want);
  }
  test::JpegFixture no_exif;
  no_exif.exif = false;
  test::write_file(dir / "plain.jpg", test::make_jpeg(no_exif));
  // A photo without EXIF, a file that is not a JPEG and a path that does not exist all give an
  // empty result. Unlike write_geotag, this function does not throw for them.
  EXPECT_EQ(read_capture_time(dir / "plain.jpg"), std::nullopt);
  test::write_file(dir / "text.jpg", Bytes{'n', 'o', 'p', 'e'});
  EXPECT_EQ(read_capture_time(dir / "text.jpg"), std::nullopt);
  EXPECT_EQ(read_capture_time(dir / "missing.jpg"), std::nullopt);

  const fs::path real = fs::path(TRV_SHARED_DATA_DIR) / "photos/h20t-m300-thermal/DJI_20220602143532_0191_T.JPG";
  // The real photo is optional, and the check is left out where it is not present.
  if (fs::exists(real)) {
    EXPECT_EQ(read_capture_time(real), at(2022, 6, 2, 14, 35, 32, 0));
  }
}

// ------------------------------------------------------------------------------------------
// Files

TEST(Geotag, TiffCopiedWithSidecar) {
  test::TempDir dir("tiff");
  test::write_tiff(dir / "DJI_0007.TIF");
  // The source is dated two days back, so a copy that simply received the current time would fail
  // the comparison below.
  fs::last_write_time(dir / "DJI_0007.TIF", fs::file_time_type::clock::now() - std::chrono::hours(48));
  const GeotagValues v = fix_values();
  // The output directory has not been created by the test, so write_geotag has to make it. The
  // sidecar's name is the full file name with .xmp added, and the image itself stays byte for byte
  // the same.
  EXPECT_EQ(write_geotag(dir / "DJI_0007.TIF", dir / "out/DJI_0007.TIF", v), "sidecar");
  EXPECT_EQ(test::read_file(dir / "out/DJI_0007.TIF"), test::read_file(dir / "DJI_0007.TIF"));
  EXPECT_EQ(fs::last_write_time(dir / "out/DJI_0007.TIF"), fs::last_write_time(dir / "DJI_0007.TIF"));
  EXPECT_EQ(test::read_text(dir / "out/DJI_0007.TIF.xmp"), detail::plain_xmp_packet(v));
  // A DNG (or any suffix other than JPEG's) is treated the same way.
  fs::copy_file(dir / "DJI_0007.TIF", dir / "DJI_0008.DNG");
  EXPECT_EQ(write_geotag(dir / "DJI_0008.DNG", dir / "out/DJI_0008.DNG", v), "sidecar");
  EXPECT_TRUE(fs::exists(dir / "out/DJI_0008.DNG.xmp"));
  if (test::have_exiftool()) {
    const auto j = test::exiftool(dir / "out/DJI_0007.TIF.xmp");
    EXPECT_EQ(j.value("XMP-trvpp:SolutionStatus", ""), "fixed");
    // The sidecar holds ten decimals, so rounding accounts for at most 5e-11 degrees, well inside
    // the tolerance.
    EXPECT_NEAR(num(j, "XMP-exif:GPSLatitude"), 38.889487407, 1e-9);
  }
}

TEST(Geotag, NeverOverwritesOrTouchesSource) {
  test::TempDir dir("nooverwrite");
  test::write_file(dir / "src.jpg", test::make_jpeg({}));
  fs::last_write_time(dir / "src.jpg", fs::file_time_type::clock::now() - std::chrono::hours(24));
  // Read-only bits differ from what a newly created file normally gets, so the permission check
  // further down shows that they were really copied.
  fs::permissions(dir / "src.jpg", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  const std::string before = test::sha256_file(dir / "src.jpg");
  test::write_file(dir / "taken.jpg", Bytes{'k', 'e', 'e', 'p'});
  EXPECT_THROW(write_geotag(dir / "src.jpg", dir / "taken.jpg", fix_values()), Error);
  // The exception alone would not be enough: the earlier content must still be there, which rules
  // out opening or emptying the target before the refusal.
  EXPECT_EQ(test::read_text(dir / "taken.jpg"), "keep");
  test::write_file(dir / "taken.tif", Bytes{'k', 'e', 'e', 'p'});
  EXPECT_THROW(write_geotag(dir / "src.jpg", dir / "taken.tif", fix_values()), Error);
  EXPECT_EQ(test::read_text(dir / "taken.tif"), "keep");
  // Writing onto the source itself is refused as well.
  EXPECT_THROW(write_geotag(dir / "src.jpg", dir / "src.jpg", fix_values()), Error);
  EXPECT_EQ(test::sha256_file(dir / "src.jpg"), before);
  // A good copy keeps the source's modification time and permission bits, and no temporary
  // file is left behind.
  write_geotag(dir / "src.jpg", dir / "copy.jpg", fix_values());
  EXPECT_EQ(fs::last_write_time(dir / "copy.jpg"), fs::last_write_time(dir / "src.jpg"));
  EXPECT_EQ(fs::status(dir / "copy.jpg").permissions(), fs::status(dir / "src.jpg").permissions());
  int files = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(e.path().filename().string().find(".part"), std::string::npos) << e.path();
    ++files;
  }
  // The four are src.jpg, taken.jpg, taken.tif and copy.jpg. The count also catches a leftover
  // whose name does not contain ".part".
  EXPECT_EQ(files, 4);
  EXPECT_EQ(test::sha256_file(dir / "src.jpg"), before);
}

TEST(Geotag, BadInputsRaise) {
  test::TempDir dir("bad");
  // The suffix says JPEG but the content does not, and this must end in an error and not in a
  // plain copy with a sidecar.
  test::write_file(dir / "fake.jpg", Bytes{'n', 'o', 't', ' ', 'j', 'p', 'e', 'g'});
  EXPECT_THROW(write_geotag(dir / "fake.jpg", dir / "out/fake.jpg", fix_values()), Error);
  EXPECT_FALSE(fs::exists(dir / "out/fake.jpg"));
  EXPECT_THROW(write_geotag(dir / "missing.jpg", dir / "out/missing.jpg", fix_values()), Error);
  test::write_file(dir / "ok.jpg", test::make_jpeg({}));
  GeotagValues nan = fix_values();
  // A latitude that is not a number has no degrees, minutes and seconds, so the write must fail
  // before any output appears under the final name.
  nan.lat = std::nan("");
  EXPECT_THROW(write_geotag(dir / "ok.jpg", dir / "out/ok.jpg", nan), Error);
  EXPECT_FALSE(fs::exists(dir / "out/ok.jpg"));
}

// ------------------------------------------------------------------------------------------
// exiftool as an independent reader

void expect_exiftool_geotag(const nlohmann::json& j, const GeotagValues& v, bool dji) {
  // The two blocks treat height differently. EXIF takes the orthometric height when there is one,
  // while the XMP altitude checked below stays ellipsoidal. For the case with 300 and 252.5, EXIF
  // reads 252.5 and XMP reads 300.
  const double alt = v.alt_ortho.value_or(v.alt_ell);
  // EXIF stores magnitudes, hence fabs. Seconds rounded to a millionth are off by at most 5e-7 /
  // 3600, about 1.4e-10 degrees, so a tolerance of 1e-9 is enough.
  EXPECT_NEAR(num(j, "GPS:GPSLatitude"), std::fabs(v.lat), 1e-9);
  EXPECT_EQ(j.value("GPS:GPSLatitudeRef", ""), v.lat >= 0 ? "N" : "S");
  EXPECT_NEAR(num(j, "GPS:GPSLongitude"), std::fabs(v.lon), 1e-9);
  EXPECT_EQ(j.value("GPS:GPSLongitudeRef", ""), v.lon >= 0 ? "E" : "W");
  EXPECT_NEAR(num(j, "GPS:GPSAltitude"), std::fabs(alt), 1e-4);
  EXPECT_EQ(num(j, "GPS:GPSAltitudeRef"), alt >= 0 ? 0 : 1);
  EXPECT_NEAR(num(j, "GPS:GPSHPositioningError"), v.sigma_h, 1e-4);
  EXPECT_EQ(j.value("GPS:GPSProcessingMethod", ""), "PPK");
  EXPECT_EQ(j.value("GPS:GPSMapDatum", ""), "WGS-84");
  // The fixture's own GPS directory has a speed, so its absence shows that the old directory was
  // replaced and not merged with the new one.
  EXPECT_FALSE(j.contains("GPS:GPSSpeed"));
  // exiftool reads the decimal-degree XMP coordinates back as signed numbers.
  EXPECT_NEAR(num(j, "XMP-exif:GPSLatitude"), v.lat, 1e-9);
  EXPECT_NEAR(num(j, "XMP-exif:GPSLongitude"), v.lon, 1e-9);
  EXPECT_NEAR(num(j, "XMP-exif:GPSAltitude"), std::fabs(v.alt_ell), 1e-4);
  EXPECT_NEAR(num(j, "XMP-trvpp:EllipsoidalHeight"), v.alt_ell, 1e-4);
  EXPECT_EQ(j.value("XMP-trvpp:SolutionStatus", ""), v.status);
  EXPECT_EQ(j.value("XMP-trvpp:Processor", ""), "Trevana");
  if (dji) {
    EXPECT_EQ(num(j, "XMP-drone-dji:RtkFlag"), std::stoi(dji_rtk_flag(v.status)));
    EXPECT_EQ(j.value("XMP-drone-dji:AltitudeType", ""), "RtkAlt");
    EXPECT_EQ(j.value("XMP-drone-dji:GpsStatus", ""), "RTK");
    EXPECT_NEAR(num(j, "XMP-drone-dji:RtkStdHgt"), v.sigma_v, 1e-5);
    // This tolerance is wider than for the other heights because the attribute is written with
    // three decimals: 951.2345 becomes +951.235.
    EXPECT_NEAR(num(j, "XMP-drone-dji:AbsoluteAltitude"), v.alt_ell, 1e-3);
    EXPECT_NEAR(num(j, "XMP-drone-dji:GPSLatitude"), v.lat, 1e-9);
    EXPECT_NEAR(num(j, "XMP-drone-dji:GPSLongitude"), v.lon, 1e-9);
  }
}

// exiftool prints some values as numbers and some as text: compare them as text.
std::string as_text(const nlohmann::json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

TEST(Geotag, ExiftoolReadsFixtureCopy) {
  if (!test::have_exiftool()) GTEST_SKIP() << "exiftool not installed";
  test::TempDir dir("exiftool");
  test::JpegFixture f;
  f.xmp = dji_packet();
  test::write_file(dir / "src.jpg", test::make_jpeg(f));
  // The cases cover the three statuses with a solution, and between them positive and negative
  // coordinates and heights, with and without an orthometric height.
  const GeotagValues cases[] = {
      fix_values(),
      {.lat = -12.5, .lon = -77.25, .alt_ell = -3.25, .status = "float", .sigma_h = 0.02, .sigma_v = 0.03},
      {.lat = 45, .lon = 7, .alt_ell = 300, .alt_ortho = 252.5, .status = "single", .sigma_h = 1.5, .sigma_v = 2.5},
  };
  int n = 0;
  for (const auto& v : cases) {
    SCOPED_TRACE(v.status);
    const fs::path out = dir / ("out" + std::to_string(++n) + ".jpg");
    write_geotag(dir / "src.jpg", out, v);
    const auto j = test::exiftool(out);
    expect_exiftool_geotag(j, v, true);
    // The comparison is on text, so the plus sign and both decimals of the camera's value have to
    // survive and not just the number 6.
    EXPECT_EQ(as_text(j["XMP-drone-dji:GimbalYawDegree"]), "+6.00");
    EXPECT_EQ(j.value("IFD0:Model", ""), "FC-Test");
    EXPECT_EQ(j.value("ExifIFD:DateTimeOriginal", ""), "2024:05:01 10:20:30");
    if (v.alt_ortho) {
      EXPECT_NEAR(num(j, "XMP-trvpp:OrthometricHeightTG20"), *v.alt_ortho, 1e-4);
    }
  }
  // Without a camera packet the plain packet carries the position; no DJI attributes.
  test::write_file(dir / "bare.jpg", test::make_jpeg({}));
  write_geotag(dir / "bare.jpg", dir / "bare_out.jpg", fix_values());
  const auto j = test::exiftool(dir / "bare_out.jpg");
  expect_exiftool_geotag(j, fix_values(), false);
  EXPECT_FALSE(j.contains("XMP-drone-dji:RtkFlag"));
}

// The real drone photos: camera fields (gimbal and flight angles, speeds, rangefinder) survive
// unchanged and the position attributes carry the new values.
TEST(Geotag, ExiftoolReadsRealPhotoCopies) {
  const auto photos = test::shared_photos();
  if (photos.empty()) GTEST_SKIP() << "shared photos absent";
  if (!test::have_exiftool()) GTEST_SKIP() << "exiftool not installed";
  test::TempDir dir("real");
  // Both spellings of the coordinates are listed, since the packet writes GpsLatitude while the
  // exiftool output is read as GPSLatitude.
  const std::set<std::string> replaced = {"GpsLatitude", "GPSLatitude", "GpsLongitude", "GPSLongitude",
                                          "AbsoluteAltitude", "AltitudeType", "GpsStatus", "RtkFlag",
                                          "RtkStdLon", "RtkStdLat", "RtkStdHgt"};
  for (const auto& photo : photos) {
    SCOPED_TRACE(photo.filename().string());
    const fs::path out = dir / photo.filename();
    const GeotagValues v = fix_values();
    ASSERT_EQ(write_geotag(photo, out, v), "exif");
    const auto before = test::exiftool(photo);
    const auto after = test::exiftool(out);
    // The expectation follows the source packet: DJI attributes are only written where the camera
    // declared their namespace.
    const bool dji = detail::find_xmp_packet(test::read_file(photo)).value_or("").find("xmlns:drone-dji") !=
                     std::string_view::npos;
    expect_exiftool_geotag(after, v, dji);
    int kept = 0;
    for (const auto& [key, value] : before.items()) {
      // Only groups that hold camera data are compared. Values that describe the file itself, such
      // as its name or size, naturally differ between source and copy.
      const bool camera_field = key.rfind("XMP-", 0) == 0 || key.rfind("ExifIFD:", 0) == 0 ||
                                key.rfind("IFD0:", 0) == 0 || key.rfind("MPImage", 0) == 0 ||
                                key.rfind("MPF0:", 0) == 0 || key.rfind("InteropIFD:", 0) == 0 ||
                                key.rfind("DJI:", 0) == 0 || key.rfind("IFD1:Thumbnail", 0) == 0;
      if (!camera_field) continue;
      const std::string name = key.substr(key.find(':') + 1);
      if (key.rfind("XMP-drone-dji:", 0) == 0 && replaced.count(name)) continue;
      if (key.rfind("XMP-exif:GPS", 0) == 0) continue;
      // MPImageStart is reported as a file position; the index itself stores it relative to
      // the MPF segment, which moves with the segments before it. The preview bytes are
      // compared below.
      if (name == "MPImageStart" || name == "ThumbnailOffset") continue;
      ASSERT_TRUE(after.contains(key)) << key;
      EXPECT_EQ(as_text(after[key]), as_text(value)) << key;
      ++kept;
    }
    // Without this lower bound the test could pass with hardly anything compared, for example if
    // the group names stopped matching the prefixes above.
    EXPECT_GT(kept, 20);
    // The preview image after the main one is still found where the MPF index says.
    if (before.contains("MPImage2:PreviewImage")) {
      const std::string preview_before = test::exiftool_binary(photo, "MPImage2:PreviewImage");
      // The size check rules out a match between two empty or nearly empty outputs.
      EXPECT_GT(preview_before.size(), 1000u);
      EXPECT_EQ(test::exiftool_binary(out, "MPImage2:PreviewImage"), preview_before);
    }
  }
}

}  // namespace
}  // namespace trv
