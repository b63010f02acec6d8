// pnmtoyalo's inputs beyond PNM: PAM written by hand, PNG, TIFF and JPEG
// written here with their libraries. Each image must make the same file as
// the same pixels given as PNM; and the program's own conventions (help,
// version, a wrong option named).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#ifdef YALO_HAVE_PNG
#include <png.h>
#include <zlib.h>
#endif
#ifdef YALO_HAVE_TIFF
#include <tiffio.h>
#endif
#ifdef YALO_HAVE_JPEG
#include <jpeglib.h>
#endif

#include "ProcessRunner.h"

namespace {

using Bytes = std::vector<unsigned char>;

// An image as samples, rows top first: `channels` samples of 0..maxval a
// pixel. Bilevel images have one sample, 1 for black, as PBM has.
struct Samples {
  // The defaults describe an 8-bit gray image. Samples of one pixel lie next to each other in `v`,
  // so its size has to be w * h * channels; nothing here checks that.
  int w = 0, h = 0, channels = 1, maxval = 255;
  bool bilevel = false;
  std::vector<int> v;
  // With w 37 and 3 channels, at(2, 1, 1) is v[(37 + 2) * 3 + 1] = v[118]. The cast to size_t
  // comes before the multiplication, so the index isn't computed in int. There is no range check.
  int &at(int x, int y, int c = 0) { return v[(size_t(y) * w + x) * channels + c]; }
};

// Gives the same smooth picture on every call, which lets a test build its input and its reference
// separately. Each channel has its own wavelength and phase, so channels read in the wrong order
// would give different pixels.
Samples gradient(int w, int h, int channels, int maxval) {
  Samples s{w, h, channels, maxval, false, std::vector<int>(size_t(w) * h * channels)};
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++)
      for (int c = 0; c < channels; c++) {
        // The wave keeps t between 0.15 and 0.85, and the slope adds less than 0.1 at the right
        // edge. The clamp on the next line therefore matters only for images taller than about one
        // and a half times their width, where the slope pulls t below 0.
        double t = 0.5 + 0.35 * std::sin(x / (4.0 + c) + c) * std::cos(y / 5.0) + 0.1 * (x - y) / w;
        s.at(x, y, c) = int(std::lround(std::fmin(1, std::fmax(0, t)) * maxval));
      }
  return s;
}

// Draws a text-like pattern that repeats every 9 columns and 13 rows: a stem two pixels wide and
// ten rows high, and a bar six pixels long on row 4. The last term adds a slanted line of single
// dots, so the cells aren't all alike.
Samples strokes(int w, int h) {
  Samples s{w, h, 1, 1, true, std::vector<int>(size_t(w) * h)};
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++)
      s.at(x, y) = (x % 9 < 2 && y % 13 < 10) || (y % 13 == 4 && x % 9 < 6) || (x + 2 * y) % 23 == 0;
  return s;
}

// Raw PBM, PGM or PPM of the samples (two bytes a sample above maxval 255).
std::string pnm(const Samples &s) {
  // Whatever is neither bilevel nor single-channel is labelled P6, so samples with alpha must not
  // come here: a reader would take their values in threes.
  std::string out = std::string(s.bilevel ? "P4" : s.channels == 1 ? "P5" : "P6") + "\n" +
                    std::to_string(s.w) + " " + std::to_string(s.h) + "\n";
  // A PBM header ends after the size; a maxval line would be read as pixel data.
  if (!s.bilevel)
    out += std::to_string(s.maxval) + "\n";
  for (int y = 0; y < s.h; y++) {
    // Each row starts on a new byte. A row of 45 pixels takes 6 bytes, and the last 3 bits of the
    // sixth stay 0.
    if (s.bilevel) {
      for (int x = 0; x < s.w; x += 8) {
        int byte = 0;
        // The leftmost pixel goes to bit 7. The second condition stops at the row's end, so the
        // last byte never takes pixels from the next row.
        for (int b = 0; b < 8 && x + b < s.w; b++)
          byte |= s.v[size_t(y) * s.w + x + b] << (7 - b);
        out += char(byte);
      }
      continue;
    }
    // k runs over the samples of row y alone. Above maxval 255 the high byte goes first, the order
    // PNM prescribes whatever the machine's own is.
    for (size_t k = size_t(y) * s.w * s.channels; k < size_t(y + 1) * s.w * s.channels; k++) {
      if (s.maxval > 255)
        out += char(s.v[k] >> 8);
      out += char(s.v[k] & 255);
    }
  }
  return out;
}

// Copies by iterator, so zero bytes inside the image data are kept.
Bytes bytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

// A row of samples packed as PNG and TIFF store them: bits from the high end
// of each byte, 16-bit samples big-endian (or in the machine's order).
[[maybe_unused]] Bytes pack_row(const Samples &s, int y, int depth, bool big_endian = true) {
  // Takes depths 1, 2, 4, 8 and 16. The samples must already fit the depth, as nothing is scaled
  // or masked here. With none of the three image libraries built in, nothing calls this function,
  // hence the attribute.
  Bytes row;
  const size_t n = size_t(s.w) * s.channels;
  const int *p = s.v.data() + size_t(y) * n;
  if (depth == 16) {
    for (size_t k = 0; k < n; k++) {
      uint16_t v = uint16_t(p[k]);
      if (big_endian) {
        row.push_back(uint8_t(v >> 8));
        row.push_back(uint8_t(v));
      } else {
        // Grows the row by two bytes, then copies the sample over them as it lies in memory, which
        // is the machine's own order.
        row.resize(row.size() + 2);
        std::memcpy(row.data() + row.size() - 2, &v, 2);
      }
    }
    return row;
  }
  // Rounds up to whole bytes: 45 samples of 1 bit need (45 + 7) / 8 = 6. The zero fill matters
  // because the samples are then ORed in.
  row.assign((n * size_t(depth) + 7) / 8, 0);
  // For depth 2 and k = 5, the sample starts at bit 10: byte 1, offset 2, so it is shifted left by
  // 8 - 2 - 2 = 4. For depth 8 the shift is always 0. A sample too large for its depth would spill
  // into its left neighbour.
  for (size_t k = 0; k < n; k++)
    row[k * depth / 8] |= uint8_t(p[k] << (8 - depth - int(k * depth % 8)));
  return row;
}

// Each test gets its own fixture object, and with it its own `dir`. The program is run with that
// directory, so the helpers can hand it bare file names, and they read its output back from the
// same place.
class ImageInput : public ::testing::Test {
protected:
  ScratchDir dir;

  std::string path(const std::string &name) const { return dir.file(name); }
  ProcessResult pnmtoyalo(const std::vector<std::string> &args) { return run_process(PNMTOYALO_BIN, args, dir.path); }

  // Makes a file of `name` with the options; ADD_FAILUREs unless it works.
  Bytes encode(const std::string &name, const std::vector<std::string> &options = {}) {
    // Options come first, then the input, then the output name. Every call writes the same
    // out.yalo, so a caller that needs two results keeps the returned bytes.
    std::vector<std::string> args = options;
    args.push_back(name);
    args.push_back("out.yalo");
    // Without this, a run that fails would leave the previous call's file in place, and it would
    // be read back as this call's result.
    std::remove(path("out.yalo").c_str());
    ProcessResult r = pnmtoyalo(args);
    // EXPECT rather than ASSERT, because googletest's ASSERT macros return without a value and
    // can't be used in a function that returns Bytes.
    EXPECT_EQ(r.status, 0) << name << ": " << r.err;
    return bytes(dir.read("out.yalo"));
  }

  // The file made from `name` equals the one made from the same pixels as PNM.
  void expect_same_as_pnm(const std::string &name, const std::string &pnm_text,
                          const std::vector<std::string> &options = {}) {
    // Both runs get the same options, so the input format is the only thing that differs between
    // the two files compared.
    dir.write("ref.pnm", bytes(pnm_text));
    Bytes ref = encode("ref.pnm", options);
    // Two failed runs would both give empty bytes and compare equal, so an empty reference ends
    // the check here. ASSERT leaves only this helper; the calling test goes on.
    ASSERT_FALSE(ref.empty());
    EXPECT_EQ(encode(name, options), ref) << name;
  }

  // Fails with status 1, no output, and the message.
  void expect_failure(const std::string &name, const std::string &message) {
    // Clears what an earlier encode left, since the last check below demands that nothing can be
    // read from out.yalo.
    std::remove(path("out.yalo").c_str());
    ProcessResult r = pnmtoyalo({name, "out.yalo"});
    EXPECT_EQ(r.status, 1);
    // The message is matched anywhere in the error output, so callers may give just its
    // distinctive part.
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Exception while executing PNMTOYALO"), std::string::npos) << r.err;
    EXPECT_EQ(dir.read("out.yalo"), "");
  }
};

// Samples with alpha laid on white, worked out by hand: (v a + 255 (255 - a))
// / 255, rounded. Gray, then alpha, then what the pixel must become.
const int alpha_cases[][3] = {{0, 0, 255}, {0, 255, 0}, {100, 128, 177}, {200, 51, 244}, {30, 255, 30}};

// One row with a pixel for each entry of alpha_cases; the width 5 has to follow the length of that
// table. For {100, 128, 177}: (100 * 128 + 255 * 127) / 255 = 45185 / 255 = 177.2, so 177 is
// expected.
Samples with_alpha(int colours) {
  Samples s{5, 1, colours + 1, 255, false, {}};
  for (auto &c : alpha_cases) {
    // All colours of a pixel get the same value, so one table serves both gray and RGB.
    for (int k = 0; k < colours; k++)
      s.v.push_back(c[0]);
    s.v.push_back(c[1]);
  }
  return s;
}

// The opaque counterpart of with_alpha: same size and order of pixels, one channel fewer, and the
// table's third column as the value.
Samples laid_on_white(int colours) {
  Samples s{5, 1, colours, 255, false, {}};
  for (auto &c : alpha_cases)
    for (int k = 0; k < colours; k++)
      s.v.push_back(c[2]);
  return s;
}

// ---- PAM

std::string pam(const Samples &s, const std::string &tupltype, int depth) {
  // The `#` line also makes the reader deal with a comment inside the header. `depth` is written
  // as given and isn't compared with s.channels, so the caller has to keep the two in step.
  std::string out = "P7\n# made by the test\nWIDTH " + std::to_string(s.w) + "\nHEIGHT " + std::to_string(s.h) +
                    "\nDEPTH " + std::to_string(depth) + "\nMAXVAL " + std::to_string(s.maxval) + "\n";
  // An empty type leaves the line out altogether, which is how the untyped case is made.
  if (!tupltype.empty())
    out += "TUPLTYPE " + tupltype + "\n";
  out += "ENDHDR\n";
  // PAM spends a whole byte even on a bilevel sample, unlike the packed bits of raw PBM, so there
  // is no bit packing here.
  for (int v : s.v) {
    if (s.maxval > 255)
      out += char(v >> 8);
    out += char(v & 255);
  }
  return out;
}

TEST_F(ImageInput, PamImagesMakeTheFilesOfTheirPnmForms) {
  Samples page = strokes(45, 30);
  // PAM's black is 0, PBM's 1.
  Samples bw = page;
  for (int &v : bw.v)
    v = 1 - v;
  // Copied for its size and its maxval of 1; the samples are then replaced by pairs of value and
  // alpha. Alpha 1 equals maxval and so means opaque, and the page must come out unchanged.
  Samples bw_alpha = bw;
  bw_alpha.channels = 2;
  bw_alpha.v.clear();
  for (int v : bw.v) {
    bw_alpha.v.push_back(v);
    bw_alpha.v.push_back(1);
  }
  Samples gray = gradient(37, 23, 1, 255), rgb16 = gradient(37, 23, 3, 65535), rgb = gradient(37, 23, 3, 255);
  Samples rgba = rgb;
  rgba.channels = 4;
  rgba.v.clear();
  // Walks pixel by pixel, three samples at a time, and appends alpha 255 to each.
  for (size_t k = 0; k < rgb.v.size(); k += 3)
    rgba.v.insert(rgba.v.end(), {rgb.v[k], rgb.v[k + 1], rgb.v[k + 2], 255});
  struct Case {
    const char *name;
    std::string pam, pnm;
  } cases[] = {
      {"BLACKANDWHITE", pam(bw, "BLACKANDWHITE", 1), pnm(page)},
      {"opaque BLACKANDWHITE_ALPHA", pam(bw_alpha, "BLACKANDWHITE_ALPHA", 2), pnm(page)},
      {"GRAYSCALE", pam(gray, "GRAYSCALE", 1), pnm(gray)},
      {"RGB of 16 bits", pam(rgb16, "RGB", 3), pnm(rgb16)},
      {"opaque RGB_ALPHA", pam(rgba, "RGB_ALPHA", 4), pnm(rgb)},
      {"no tuple type, depth 3", pam(rgb, "", 3), pnm(rgb)},
      {"GRAYSCALE_ALPHA on white", pam(with_alpha(1), "GRAYSCALE_ALPHA", 2), pnm(laid_on_white(1))},
      {"RGB_ALPHA on white", pam(with_alpha(3), "RGB_ALPHA", 4), pnm(laid_on_white(3))},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    dir.write("in.pam", bytes(c.pam));
    expect_same_as_pnm("in.pam", c.pnm, {"-slices", "200"});
  }
  // A transparent black pixel is white.
  dir.write("in.pam", bytes("P7\nWIDTH 2\nHEIGHT 1\nDEPTH 2\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE_ALPHA\nENDHDR\n" +
                            std::string("\0\0\0\1", 4)));
  // The data are two pairs, 0 0 and 0 1: black but fully transparent, then black and opaque. The
  // plain PBM says the same as white, black. The length 4 is given because the literal starts with
  // a zero byte, where it would otherwise end.
  expect_same_as_pnm("in.pam", "P1\n2 1\n0 1\n");
}

TEST_F(ImageInput, BadPamImagesFailCleanly) {
  // Left without ENDHDR so that a case can add a tuple type before closing it. Its 2x2 image of
  // depth 1 needs exactly four bytes: "1234" fills it, "123" is one short.
  const std::string head = "P7\nWIDTH 2\nHEIGHT 2\nDEPTH 1\nMAXVAL 255\n";
  // Each entry breaks one rule and gives the part of the message that names it. In "sample above
  // maxval" the bytes are 16 and 200 against a limit of 100; in the alpha case the gray sample 1
  // is legal and the alpha 2 is not.
  struct Case {
    const char *name;
    std::string data, message;
  } cases[] = {
      {"no ENDHDR", head, "Truncated PNM header"},
      {"missing depth", "P7\nWIDTH 2\nHEIGHT 2\nMAXVAL 255\nENDHDR\n1234", "Incomplete PAM header"},
      {"unknown field", "P7\nWIDE 2\n", "Corrupted PAM header (unknown field 'WIDE')"},
      {"unknown tuple type", head + "TUPLTYPE CMYK\nENDHDR\n1234", "Unsupported PAM tuple type (CMYK)"},
      {"depth against type", head + "TUPLTYPE RGB\nENDHDR\n1234", "PAM depth 1 does not fit tuple type RGB"},
      {"depth 5 untyped", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 5\nMAXVAL 255\nENDHDR\n12345", "Unsupported PAM depth 5"},
      {"bilevel maxval", head + "TUPLTYPE BLACKANDWHITE\nENDHDR\n1234", "BLACKANDWHITE PAM image must have"},
      {"truncated", head + "ENDHDR\n123", "Truncated image data"},
      {"too wide", "P7\nWIDTH 65536\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nENDHDR\n", "Image is too large"},
      {"zero height", "P7\nWIDTH 1\nHEIGHT 0\nDEPTH 1\nMAXVAL 255\nENDHDR\n", "Image size is zero"},
      {"maxval 65536", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 65536\nENDHDR\n12", "Illegal maximum value"},
      {"sample above maxval", "P7\nWIDTH 2\nHEIGHT 1\nDEPTH 1\nMAXVAL 100\nENDHDR\n\x10\xc8",
       "Sample value exceeds the maximum value"},
      {"alpha above maxval", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 2\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE_ALPHA\nENDHDR\n\x01\x02",
       "Sample value exceeds the maximum value"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    dir.write("bad.pam", bytes(c.data));
    expect_failure("bad.pam", c.message);
  }
}

// ---- PNG

#ifdef YALO_HAVE_PNG
struct PngOptions {
  // `depth` counts bits a sample, or a palette index. The two pointers are borrowed: the vectors
  // must live until write_png returns, and null leaves the chunk out.
  int colour_type, depth;
  bool interlaced = false;
  const std::vector<png_color> *palette = nullptr;
  const std::vector<png_byte> *transparency = nullptr;
};

void write_png(const std::string &file, const Samples &s, const PngOptions &o) {
  FILE *f = std::fopen(file.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, f);
  png_set_IHDR(png, info, png_uint_32(s.w), png_uint_32(s.h), o.depth, o.colour_type,
               o.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // Palette and transparency have to be set before png_write_info, which writes the chunks that
  // stand ahead of the image data.
  if (o.palette)
    png_set_PLTE(png, info, o.palette->data(), int(o.palette->size()));
  if (o.transparency)
    png_set_tRNS(png, info, o.transparency->data(), int(o.transparency->size()), nullptr);
  png_write_info(png, info);
  // `rows` owns the packed bytes and `pointers` only refers to them, so both must last until
  // png_write_image is done. That call takes the whole image at once because Adam7 goes over it in
  // several passes.
  std::vector<Bytes> rows;
  std::vector<png_bytep> pointers;
  for (int y = 0; y < s.h; y++)
    rows.push_back(pack_row(s, y, o.depth));
  for (auto &r : rows)
    pointers.push_back(r.data());
  png_write_image(png, pointers.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(f);
}
#endif

TEST_F(ImageInput, PngImagesMakeTheFilesOfTheirPnmForms) {
#ifndef YALO_HAVE_PNG
  GTEST_SKIP() << "built without libpng";
#else
  // In a gray PNG 0 is black, while the PBM style of strokes() has 1 for black, so the samples are
  // flipped for the PNG and `page` stays the reference.
  Samples page = strokes(45, 30), white_is_one = page;
  for (int &v : white_is_one.v)
    v = 1 - v;
  Samples gray = gradient(37, 23, 1, 255), rgb = gradient(37, 23, 3, 255), rgb16 = gradient(37, 23, 3, 65535);
  Samples gray2 = gradient(37, 23, 1, 3);
  // A palette of four colours, and the image it indexes.
  std::vector<png_color> palette = {{10, 20, 30}, {200, 100, 0}, {0, 250, 120}, {255, 255, 255}};
  // With maxval 3 the gradient yields the values 0 to 3, which serve as palette indexes.
  // `expanded` holds the colours they stand for, as the 8-bit RGB image the program should see.
  Samples indexed = gradient(37, 23, 1, 3), expanded{37, 23, 3, 255, false, {}};
  for (int i : indexed.v)
    expanded.v.insert(expanded.v.end(), {palette[size_t(i)].red, palette[size_t(i)].green, palette[size_t(i)].blue});
  struct Case {
    const char *name;
    Samples samples;
    PngOptions png;
    std::string pnm;
  } cases[] = {
      {"1-bit gray", white_is_one, {PNG_COLOR_TYPE_GRAY, 1}, pnm(page)},
      {"2-bit gray", gray2, {PNG_COLOR_TYPE_GRAY, 2}, pnm(gray2)},
      {"8-bit gray", gray, {PNG_COLOR_TYPE_GRAY, 8}, pnm(gray)},
      {"RGB", rgb, {PNG_COLOR_TYPE_RGB, 8}, pnm(rgb)},
      {"interlaced RGB", rgb, {PNG_COLOR_TYPE_RGB, 8, true}, pnm(rgb)},
      {"16-bit RGB", rgb16, {PNG_COLOR_TYPE_RGB, 16}, pnm(rgb16)},
      {"palette", indexed, {PNG_COLOR_TYPE_PALETTE, 2, false, &palette}, pnm(expanded)},
      {"gray and alpha", with_alpha(1), {PNG_COLOR_TYPE_GRAY_ALPHA, 8}, pnm(laid_on_white(1))},
      {"RGBA", with_alpha(3), {PNG_COLOR_TYPE_RGB_ALPHA, 8}, pnm(laid_on_white(3))},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    write_png(path("in.png"), c.samples, c.png);
    expect_same_as_pnm("in.png", c.pnm, {"-slices", "200"});
  }
  // A transparent palette entry: the first colour shows as white.
  const std::vector<png_byte> first_clear = {0};
  // The transparency list has one entry for a palette of four; PNG treats the entries left out as
  // opaque, so only index 0 changes.
  write_png(path("in.png"), indexed, {PNG_COLOR_TYPE_PALETTE, 2, false, &palette, &first_clear});
  // Pixel k of the indexed image has its three samples at 3k to 3k + 2 in `expanded`. Full
  // transparency on white hides the palette colour entirely, hence 255 in each.
  for (size_t k = 0; k < indexed.v.size(); k++)
    if (indexed.v[k] == 0)
      for (int c = 0; c < 3; c++)
        expanded.v[3 * k + size_t(c)] = 255;
  expect_same_as_pnm("in.png", pnm(expanded));

  // A 1-bit PNG serves as a mask.
  write_png(path("mask.png"), white_is_one, {PNG_COLOR_TYPE_GRAY, 1});
  // The mask has the same 45x30 size as the page it is laid on, and the PBM holds the same pixels
  // as the PNG.
  dir.write("mask.pbm", bytes(pnm(page)));
  dir.write("page.ppm", bytes(pnm(gradient(45, 30, 3, 255))));
  // encode reports a failing run itself, so two empty results can't slip through this comparison.
  EXPECT_EQ(encode("page.ppm", {"-mask", "mask.png"}), encode("page.ppm", {"-mask", "mask.pbm"}));
#endif
}

TEST_F(ImageInput, BadPngImagesFailCleanly) {
#ifndef YALO_HAVE_PNG
  GTEST_SKIP() << "built without libpng";
#else
  // The intact file from which the damaged ones below are cut or patched.
  write_png(path("good.png"), gradient(64, 64, 3, 255), {PNG_COLOR_TYPE_RGB, 8});
  const std::string good = dir.read("good.png");
  // IHDR: width at 16, height at 20, then its CRC at 29.
  auto header = [&](uint32_t w, uint32_t h) {
    std::string f = good;
    // PNG stores these numbers with the high byte first: 65536 becomes 0, 1, 0, 0.
    for (int k = 0; k < 4; k++) {
      f[size_t(16 + k)] = char(w >> (24 - 8 * k));
      f[size_t(20 + k)] = char(h >> (24 - 8 * k));
    }
    // The CRC covers the chunk's type and data, 4 + 13 = 17 bytes from offset 12, but not its
    // length. Without a fresh one the file would be refused for its checksum and the size checks
    // would never be reached.
    uint32_t crc = uint32_t(crc32(0, reinterpret_cast<const Bytef *>(f.data() + 12), 17));
    for (int k = 0; k < 4; k++)
      f[size_t(29 + k)] = char(crc >> (24 - 8 * k));
    return f;
  };
  std::string bad_crc = good;
  // The signature and IHDR take 8 + 25 = 33 bytes, so byte 40 belongs to the chunk after IHDR, at
  // the end of its type. XOR with a nonzero value is sure to change it.
  bad_crc[40] = char(bad_crc[40] ^ 0x55);
  // Cutting 12 bytes removes exactly the IEND chunk: length, type and CRC, with no data. Where the
  // wording may come from libpng, only the reader's prefix is asked for.
  struct Case {
    const char *name;
    std::string data, message;
  } cases[] = {
      {"truncated", good.substr(0, good.size() / 2), "(PNGReader) Truncated PNG data"},
      {"signature only", good.substr(0, 8), "(PNGReader) Truncated PNG data"},
      {"no IEND", good.substr(0, good.size() - 12), "(PNGReader) Truncated PNG data"},
      {"too wide", header(65536, 64), "(PNGReader) Image is too large (65536x64)"},
      // Far more pixels than the compressed data can hold.
      {"size beyond the data", header(60000, 60000), "(PNGReader) Truncated image data"},
      {"damaged data", bad_crc, "(PNGReader)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    dir.write("bad.png", bytes(c.data));
    expect_failure("bad.png", c.message);
  }
#endif
}

// ---- TIFF

#ifdef YALO_HAVE_TIFF
struct TiffOptions {
  // The cases fill these fields by position, so a new one belongs at the end. `depth` is bits a
  // sample.
  uint16_t photometric, depth, compression = COMPRESSION_NONE;
  uint32_t rows_per_strip = 0;  // 0: the whole image in one strip
  uint16_t extra = 0;           // an extra sample's kind, when there is one
  uint32_t tile = 0;            // tiles of this size instead of strips
  // All reds, then all greens, then all blues, 16 bits each; borrowed from the caller.
  const std::vector<uint16_t> *palette = nullptr;
};

void write_tiff(const std::string &file, const Samples &s, const TiffOptions &o) {
  TIFF *tif = TIFFOpen(file.c_str(), "w");
  ASSERT_NE(tif, nullptr);
  // The tags come before any pixel data, since libtiff works out the sizes of scanlines, strips
  // and tiles from them.
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(s.w));
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(s.h));
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, o.depth);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, uint16_t(s.channels));
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, o.photometric);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, o.compression);
  // s.channels already counts the extra sample, so this tag only says what the last of them is.
  if (o.extra) {
    uint16_t kinds[1] = {o.extra};
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, kinds);
  }
  if (o.palette) {
    // Entries for each colour; the three pointers mark where red, green and blue begin. libtiff
    // reads 2^depth values from each, so n must be that many.
    const size_t n = o.palette->size() / 3;
    TIFFSetField(tif, TIFFTAG_COLORMAP, o.palette->data(), o.palette->data() + n, o.palette->data() + 2 * n);
  }
  if (o.tile) {
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, o.tile);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, o.tile);
    // Bytes in a pixel. Tiles are filled by copying whole pixels, so this path is only for depths
    // where a pixel fills whole bytes, as in 8-bit RGB with 3.
    const size_t pixel = size_t(s.channels) * o.depth / 8;
    // TIFFTileSize depends on the tile tags just set, so the buffer can't be made earlier.
    Bytes tile(TIFFTileSize(tif));
    for (uint32_t ty = 0; ty < uint32_t(s.h); ty += o.tile)
      for (uint32_t tx = 0; tx < uint32_t(s.w); tx += o.tile) {
        // Tiles at the right and bottom edges are written in full size though the image covers
        // only part of them. For a width of 37 and tiles of 16, the last column of tiles holds 5
        // pixels a row; the fill keeps an earlier tile's pixels out of the rest.
        std::fill(tile.begin(), tile.end(), 0);
        for (uint32_t y = ty; y < std::min(ty + o.tile, uint32_t(s.h)); y++) {
          Bytes row = pack_row(s, int(y), o.depth, false);
          // Pixel (34, 17) lies in the tile at (32, 16), in row 1 and column 2, so in RGB it goes
          // to byte (1 * 16 + 2) * 3 = 54.
          for (uint32_t x = tx; x < std::min(tx + o.tile, uint32_t(s.w)); x++)
            std::memcpy(tile.data() + ((y - ty) * o.tile + (x - tx)) * pixel, row.data() + x * pixel, pixel);
        }
        ASSERT_GE(TIFFWriteTile(tif, tile.data(), tx, ty, 0, 0), 0);
      }
  } else {
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, o.rows_per_strip ? o.rows_per_strip : uint32_t(s.h));
    for (int y = 0; y < s.h; y++) {
      // libtiff takes 16-bit samples in the machine's order and does any swapping itself, hence
      // `false`.
      Bytes row = pack_row(s, y, o.depth, false);
      ASSERT_EQ(TIFFWriteScanline(tif, row.data(), uint32_t(y), 0), 1);
    }
  }
  // Closing also writes the directory, without which the file can't be read.
  TIFFClose(tif);
}
#endif

TEST_F(ImageInput, TiffImagesMakeTheFilesOfTheirPnmForms) {
#ifndef YALO_HAVE_TIFF
  GTEST_SKIP() << "built without libtiff";
#else
  // 203 isn't a multiple of 8, so rows end inside a byte, and 145 rows in strips of 16 leave a
  // tenth strip of a single row.
  Samples page = strokes(203, 145), black_is_zero = page;
  for (int &v : black_is_zero.v)
    v = 1 - v;
  Samples gray = gradient(37, 23, 1, 255), gray4 = gradient(37, 23, 1, 15), rgb = gradient(37, 23, 3, 255);
  Samples gray16 = gradient(37, 23, 1, 65535), rgb16 = gradient(37, 23, 3, 65535);
  // A 16-bit palette of two colours.
  std::vector<uint16_t> palette = {0, 65535, 5140, 0, 32896, 65535};
  // The strokes act as indexes here, not as black and white: 0 becomes (0, 5140, 32896) and 1
  // becomes (65535, 0, 65535). The reference has maxval 65535 to keep the palette's full values.
  Samples indexed = strokes(37, 23), expanded{37, 23, 3, 65535, false, {}};
  for (int i : indexed.v)
    expanded.v.insert(expanded.v.end(), {palette[size_t(i)], palette[size_t(2 + i)], palette[size_t(4 + i)]});
  struct Case {
    const char *name;
    Samples samples;
    TiffOptions tiff;
    std::string pnm;
  } cases[] = {
      {"bilevel, G4, strips of 16 rows", page, {PHOTOMETRIC_MINISWHITE, 1, COMPRESSION_CCITTFAX4, 16}, pnm(page)},
      {"bilevel, G3, one strip", page, {PHOTOMETRIC_MINISWHITE, 1, COMPRESSION_CCITTFAX3}, pnm(page)},
      {"bilevel, black is zero, PackBits", black_is_zero, {PHOTOMETRIC_MINISBLACK, 1, COMPRESSION_PACKBITS, 7},
       pnm(page)},
      {"4-bit gray", gray4, {PHOTOMETRIC_MINISBLACK, 4}, pnm(gray4)},
      {"8-bit gray, LZW", gray, {PHOTOMETRIC_MINISBLACK, 8, COMPRESSION_LZW, 5}, pnm(gray)},
      {"16-bit gray", gray16, {PHOTOMETRIC_MINISBLACK, 16}, pnm(gray16)},
      {"RGB, deflate", rgb, {PHOTOMETRIC_RGB, 8, COMPRESSION_ADOBE_DEFLATE, 4}, pnm(rgb)},
      {"16-bit RGB", rgb16, {PHOTOMETRIC_RGB, 16}, pnm(rgb16)},
      {"tiled RGB", rgb, {PHOTOMETRIC_RGB, 8, COMPRESSION_NONE, 0, 0, 16}, pnm(rgb)},
      {"palette", indexed, {PHOTOMETRIC_PALETTE, 1, COMPRESSION_NONE, 0, 0, 0, &palette}, pnm(expanded)},
      {"gray and alpha", with_alpha(1), {PHOTOMETRIC_MINISBLACK, 8, COMPRESSION_NONE, 0, EXTRASAMPLE_UNASSALPHA},
       pnm(laid_on_white(1))},
      {"RGBA", with_alpha(3), {PHOTOMETRIC_RGB, 8, COMPRESSION_NONE, 0, EXTRASAMPLE_UNASSALPHA},
       pnm(laid_on_white(3))},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    write_tiff(path("in.tif"), c.samples, c.tiff);
    expect_same_as_pnm("in.tif", c.pnm, {"-slices", "200"});
  }
#endif
}

TEST_F(ImageInput, BadTiffImagesFailCleanly) {
#ifndef YALO_HAVE_TIFF
  GTEST_SKIP() << "built without libtiff";
#else
  Samples page = strokes(203, 145);
  write_tiff(path("g4.tif"), page, {PHOTOMETRIC_MINISWHITE, 1, COMPRESSION_CCITTFAX4, 16});
  const std::string g4 = dir.read("g4.tif");
  write_tiff(path("wide.tif"), gradient(8, 8, 1, 255), {PHOTOMETRIC_MINISBLACK, 8});
  std::string wide = dir.read("wide.tif");
  // The directory follows the data in libtiff's files: its first entry is
  // the width, a 16-bit SHORT or a LONG; make it 70000.
  const size_t ifd = size_t(uint8_t(wide[4])) | size_t(uint8_t(wide[5])) << 8;
  // Two bytes of entry count come first, so the first entry's tag is at ifd + 2. The check stops
  // the test if the file isn't little-endian or starts with another tag, as the patches below
  // would then hit the wrong bytes.
  ASSERT_EQ(uint8_t(wide[ifd + 2]), 0);  // tag 256, little-endian
  ASSERT_EQ(uint8_t(wide[ifd + 3]), 1);
  // 70000 doesn't fit a SHORT, so the type at offset 2 of the entry changes with the value.
  wide[ifd + 4] = 4;  // LONG
  wide[ifd + 5] = 0;
  const uint32_t w = 70000;
  // The value sits at offset 8 of the entry, so at ifd + 10, low byte first: 70000 is 0x11170,
  // written as 70 11 01 00 in hex.
  for (int k = 0; k < 4; k++)
    wide[ifd + 10 + size_t(k)] = char(w >> (8 * k));
  struct Case {
    const char *name;
    std::string data, message;
  } cases[] = {
      {"header only", g4.substr(0, 8), "(TIFFReader) Cannot read the TIFF image"},
      // libtiff's files keep the strips first: cut into them, the
      // directory is gone too.
      {"truncated", g4.substr(0, g4.size() / 2), "(TIFFReader)"},
      {"too wide", wide, "(TIFFReader) Image is too large (70000x8)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    dir.write("bad.tif", bytes(c.data));
    expect_failure("bad.tif", c.message);
  }
#endif
}

// ---- JPEG: lossy, so compared with its own decoded pixels

#ifdef YALO_HAVE_JPEG
void write_jpeg(const std::string &file, const Samples &s, J_COLOR_SPACE space) {
  FILE *f = std::fopen(file.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  jpeg_compress_struct cinfo;
  jpeg_error_mgr errors;
  cinfo.err = jpeg_std_error(&errors);
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, f);
  cinfo.image_width = JDIMENSION(s.w);
  cinfo.image_height = JDIMENSION(s.h);
  cinfo.input_components = s.channels;
  // Has to be set before jpeg_set_defaults, which chooses the file's own colour space from it.
  cinfo.in_color_space = space;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 80, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  for (int y = 0; y < s.h; y++) {
    // JPEG samples are 8 bits here, so `s` must have values of 0 to 255.
    Bytes row = pack_row(s, y, 8);
    JSAMPROW p = row.data();
    jpeg_write_scanlines(&cinfo, &p, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::fclose(f);
}

// Gives the pixels that libjpeg makes of the file with its default settings; the program has to
// arrive at the same ones. A file that can't be opened gives an image of size zero.
Samples decode_jpeg(const std::string &file) {
  FILE *f = std::fopen(file.c_str(), "rb");
  Samples s;
  if (!f)
    return s;
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr errors;
  cinfo.err = jpeg_std_error(&errors);
  jpeg_create_decompress(&cinfo);
  jpeg_stdio_src(&cinfo, f);
  jpeg_read_header(&cinfo, TRUE);
  jpeg_start_decompress(&cinfo);
  // The output size and components are settled by jpeg_start_decompress, so they are read only
  // after it. maxval keeps its default of 255, which suits 8-bit output.
  s.w = int(cinfo.output_width);
  s.h = int(cinfo.output_height);
  s.channels = cinfo.output_components;
  Bytes row(size_t(s.w) * s.channels);
  // jpeg_read_scanlines advances output_scanline itself, and that is what ends the loop.
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW p = row.data();
    jpeg_read_scanlines(&cinfo, &p, 1);
    s.v.insert(s.v.end(), row.begin(), row.end());
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  std::fclose(f);
  return s;
}
#endif

TEST_F(ImageInput, JpegImagesMakeTheFilesOfTheirDecodedPixels) {
#ifndef YALO_HAVE_JPEG
  GTEST_SKIP() << "built without libjpeg";
#else
  for (int channels : {1, 3}) {
    SCOPED_TRACE(channels);
    write_jpeg(path("in.jpg"), gradient(61, 37, channels, 255), channels == 1 ? JCS_GRAYSCALE : JCS_RGB);
    Samples decoded = decode_jpeg(path("in.jpg"));
    // Makes sure the file really is gray or colour as meant, and that pnm() gets one of the two
    // channel counts it can label.
    ASSERT_EQ(decoded.channels, channels);
    expect_same_as_pnm("in.jpg", pnm(decoded));
  }
  write_jpeg(path("good.jpg"), gradient(61, 37, 3, 255), JCS_RGB);
  const std::string good = dir.read("good.jpg");
  write_jpeg(path("cmyk.jpg"), gradient(16, 16, 4, 255), JCS_CMYK);
  // libjpeg by itself only warns when data ends early and fills in the rest, so the truncated case
  // checks that the program treats this as an error. Three bytes are enough to recognise a JPEG
  // but hold no image.
  struct Case {
    const char *name;
    std::string data, message;
  } cases[] = {
      {"CMYK", dir.read("cmyk.jpg"), "(JPEGReader) CMYK JPEG images are not supported"},
      {"truncated", good.substr(0, good.size() / 2), "(JPEGReader) Premature end of JPEG file"},
      {"markers only", good.substr(0, 3), "(JPEGReader)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    dir.write("bad.jpg", bytes(c.data));
    expect_failure("bad.jpg", c.message);
  }
#endif
}

// A build without a library still knows the format, and says what it lacks.
TEST_F(ImageInput, MissingLibrariesAreNamed) {
  // `built` marks formats this build can read; they have no message to check and are skipped
  // below.
  struct Case {
    const char *magic, *message;
    bool built;
  } cases[] = {
#ifdef YALO_HAVE_PNG
      {"\x89PNG\r\n\x1a\n", "", true},
#else
      {"\x89PNG\r\n\x1a\n", "This pnmtoyalo was built without PNG support (libpng)", false},
#endif
#ifdef YALO_HAVE_TIFF
      {"MM\0*", "", true},
#else
      {"MM\0*", "This pnmtoyalo was built without TIFF support (libtiff)", false},
#endif
#ifdef YALO_HAVE_JPEG
      {"\xff\xd8\xff", "", true},
#else
      {"\xff\xd8\xff", "This pnmtoyalo was built without JPEG support (libjpeg)", false},
#endif
  };
  bool any = false;
  for (const Case &c : cases) {
    if (c.built)
      continue;
    any = true;
    // The TIFF mark contains a zero byte, where strlen would stop after 2, so its length of 4 is
    // given outright. The text after the mark is no image: the program must refuse on the mark
    // alone.
    dir.write("in.img", bytes(std::string(c.magic, c.magic[0] == 'M' ? 4 : std::strlen(c.magic)) + "rest"));
    expect_failure("in.img", c.message);
  }
  // Tells a run in which nothing was checked from one that passed.
  if (!any)
    GTEST_SKIP() << "built with every library";
}

// ---- The program's conventions

TEST_F(ImageInput, HelpAndVersionGoToStandardOutput) {
  for (const char *opt : {"-h", "--help"}) {
    SCOPED_TRACE(opt);
    ProcessResult r = pnmtoyalo({opt});
    EXPECT_EQ(r.status, 0);
    // rfind with position 0 can match only at the start, so this means "begins with".
    EXPECT_EQ(r.out.rfind("PNMTOYALO -- ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("Usage: pnmtoyalo [options]"), std::string::npos);
    EXPECT_NE(r.out.find("--version"), std::string::npos);
    EXPECT_EQ(r.err, "");
  }
  ProcessResult r = pnmtoyalo({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string("pnmtoyalo ") + YALO_PROJECT_VERSION + "\n");
  EXPECT_EQ(r.err, "");
  // Help that cannot be written is a failure.
  r = run_process(PNMTOYALO_BIN, {"-h"}, dir.path, "", [] {
    // On Linux every write to /dev/full fails for lack of space. Put in place of descriptor 1, it
    // makes the help text fail, even if that only shows when buffered output is flushed.
    int fd = open("/dev/full", O_WRONLY);
    dup2(fd, 1);
  });
  EXPECT_EQ(r.status, 1);
}

TEST_F(ImageInput, UsageErrorsNameWhatWasWrong) {
  dir.write("page.pbm", bytes(pnm(strokes(8, 8))));
  // The second case puts a valid option with its value first, so the message must name the later
  // one and not "300". In the third, the first two names alone would make a proper command.
  struct Case {
    std::vector<std::string> args;
    const char *message;
  } cases[] = {
      {{"-x", "page.pbm"}, "Unknown option '-x'\n"},
      {{"-dpi", "300", "--helps", "page.pbm"}, "Unknown option '--helps'\n"},
      {{"page.pbm", "a.yalo", "b.yalo"}, "Too many file names (from 'b.yalo' on)\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message);
    ProcessResult r = pnmtoyalo(c.args);
    EXPECT_EQ(r.status, 1);
    // The specific message has to come first, ahead of the usage text.
    EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r.err;
    EXPECT_NE(r.err.find("Usage: pnmtoyalo"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    // No output may appear, even where the arguments before the wrong one already named a.yalo as
    // the target.
    EXPECT_EQ(dir.read("a.yalo"), "");
  }
}

TEST_F(ImageInput, VerboseTellsTheWorkBeforeItStarts) {
  dir.write("photo.ppm", bytes(pnm(gradient(40, 30, 3, 255))));
  ProcessResult r = pnmtoyalo({"-v", "photo.ppm", "out.yalo"});
  ASSERT_EQ(r.status, 0) << r.err;
  const size_t start = r.err.find("Encoding a colour photo of 40x30 pixels...\n");
  // Position 0 means that nothing is printed ahead of the announcement.
  EXPECT_EQ(start, 0u) << r.err;
  EXPECT_GT(r.err.find("Made a colour photo of 40x30 pixels from a PPM image"), start) << r.err;
  // Without -v a successful run has to leave standard error empty.
  EXPECT_EQ(pnmtoyalo({"photo.ppm", "quiet.yalo"}).err, "");
}

}  // namespace
