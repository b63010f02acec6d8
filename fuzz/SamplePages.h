// Small sound files made with our encoders: the seeds of the fuzz corpora and
// the starting points of the hostile-input test. Between them they hold every
// JB2 record type, every IW44 header variant, photos, bilevel and compound
// pages with their layers at several reductions, and the odd chunks a page
// may carry.
#ifndef SAMPLEPAGES_H
#define SAMPLEPAGES_H

#include <cstdint>
#include <string>
#include <vector>

#include "GBitmap.h"
#include "GPixmap.h"
#include "GSmartPointer.h"
#include "IFFWriter.h"
#include "IWEncoder.h"
#include "JB2Encoder.h"

namespace samples {

typedef std::vector<unsigned char> Bytes;

// ---- Pictures

// Text-like ink: rows of small glyphs, some repeated exactly (library copies),
// some with one pixel changed (refinements), a rule and a large blot.
inline GP<GBitmap> text_mask(int w, int h) {
  GP<GBitmap> bm = new GBitmap(h, w, 0);
  GBitmap &m = *bm;
  auto put = [&](int x, int y) {
    if (x >= 0 && x < w && y >= 0 && y < h)
      m[y][x] = 1;
  };
  static const char *glyphs[3][7] = {
      {"..#..", ".#.#.", "#...#", "#####", "#...#", "#...#", "#...#"},
      {"####.", "#...#", "####.", "#...#", "#...#", "#...#", "####."},
      {".###.", "#...#", "#....", "#....", "#....", "#...#", ".###."}};
  int n = 0;
  for (int y = h - 12; y >= 8; y -= 11) {
    for (int x = 4; x + 6 < w; x += 7, n++) {
      const char **g = glyphs[(n / 2) % 3];
      for (int r = 0; r < 7; r++)
        for (int c = 0; c < 5; c++)
          if (g[r][c] == '#')
            put(x + c, y + 6 - r);
      if (n % 5 == 4)
        put(x + 4, y + 6); // near match: refined from the library shape
    }
  }
  for (int x = 2; x < w - 2; x++)
    put(x, 3);
  for (int y = 0; y < h / 5; y++)
    for (int x = 0; x < w / 6; x++)
      if ((x - w / 12) * (x - w / 12) + (y - h / 10) * (y - h / 10) < (w / 14) * (w / 14) + 4)
        put(w / 2 + x, h / 3 + y);
  return bm;
}

// A smooth colour picture with a few sharp edges.
inline GP<GPixmap> colour_image(int w, int h, int seed = 0) {
  GP<GPixmap> pm = new GPixmap(h, w);
  for (int y = 0; y < h; y++) {
    GPixel *row = (*pm)[y];
    for (int x = 0; x < w; x++) {
      row[x].r = (unsigned char)(x * 255 / (w > 1 ? w - 1 : 1));
      row[x].g = (unsigned char)(y * 255 / (h > 1 ? h - 1 : 1));
      row[x].b = (unsigned char)(((x + y + seed) * 7) & 0xff);
      if (((x / 9) + (y / 7) + seed) % 4 == 0)
        row[x].g = (unsigned char)(255 - row[x].g);
    }
  }
  return pm;
}

// ---- Chunk data

inline Bytes jb2_page(int w, int h) { return jb2_encode_page(*text_mask(w, h)); }

// A JB2 stream with every record type: start, comment, new shapes of the
// three kinds, refinements of the three kinds, a library copy, non-shape
// data, shapes placed on the same line and on new lines, a second start
// record, and the given end (END_RECORD or STOP_RECORD).
inline Bytes jb2_all_records(int w, int h, int end_type = JB2RecordWriter::END_RECORD) {
  JB2RecordWriter jb;
  jb.start(w, h);
  jb.comment(std::string("made for the fuzzer\0tail", 24));
  GP<GBitmap> a = new GBitmap(9, 7, 0), b = new GBitmap(5, 12, 0), c = new GBitmap(20, 3, 0);
  for (int y = 0; y < 9; y++)
    for (int x = 0; x < 7; x++)
      (*a)[y][x] = (x == 3 || y == 4 || x == y) ? 1 : 0;
  for (int y = 0; y < 5; y++)
    for (int x = 0; x < 12; x++)
      (*b)[y][x] = ((x + y) % 3 == 0) ? 1 : 0;
  for (int y = 0; y < 20; y++)
    (*c)[y][1] = 1;
  GP<GBitmap> a2 = new GBitmap(*a, 0), b2 = new GBitmap(6, 12, 0);
  (*a2)[0][0] = 1;
  (*a2)[8][6] = 1;
  for (int y = 0; y < 5; y++)
    for (int x = 0; x < 12; x++)
      (*b2)[y][x] = (*b)[y][x];
  (*b2)[5][11] = 1;
  int la = jb.new_shape(JB2RecordWriter::NEW_SHAPE, *a, 10, h - 20, true);
  int lb = jb.new_shape(JB2RecordWriter::NEW_SHAPE_LIBRARY, *b);
  jb.new_shape(JB2RecordWriter::NEW_SHAPE_PAGE, *c, 25, h - 25, false);
  jb.library_copy(la, 40, h - 21, false);
  jb.library_copy(lb, 8, h - 40, true);
  jb.refined_shape(JB2RecordWriter::REFINED_SHAPE, la, *a2, 60, h - 19, false);
  int lr = jb.refined_shape(JB2RecordWriter::REFINED_SHAPE_LIBRARY, lb, *b2);
  jb.refined_shape(JB2RecordWriter::REFINED_SHAPE_PAGE, la, *a2, 12, h - 55, true);
  jb.library_copy(lr, 30, h - 56, false);
  jb.non_shape_data(*b, w / 2, h / 2);
  // Shapes hanging over the page edges: positions wrap in the blits.
  jb.new_shape(JB2RecordWriter::NEW_SHAPE_PAGE, *a, -3, 2, true);
  jb.library_copy(la, w - 4, -2, true);
  jb.start(w, h);
  jb.library_copy(lb, 3, h - 10, true);
  jb.end(end_type);
  return jb.finish();
}

// The image of a layer reduced by red from a page of w x h.
inline int reduced(int n, int red) { return (n + red - 1) / red; }

inline IWEncodeOptions iw_options(std::vector<int> slices, int minor = 2, int delay = 0,
                                  bool half = true, bool gray = false) {
  IWEncodeOptions o;
  o.slices = std::move(slices);
  o.minor = minor;
  o.chroma_delay = delay;
  o.chroma_half = half;
  o.gray = gray;
  return o;
}

// A named set of IW44 chunk sequences: every header variant.
struct IWSample {
  std::string name;
  std::vector<Bytes> chunks;
};

inline std::vector<IWSample> iw_samples() {
  std::vector<IWSample> out;
  GP<GPixmap> pic = colour_image(45, 37);
  out.push_back({"colour-minor2-half", iw_encode(*pic, iw_options({40, 20, 10}))});
  out.push_back(
      {"colour-minor2-full-delay10", iw_encode(*pic, iw_options({30, 30}, 2, 10, false))});
  out.push_back({"colour-minor1", iw_encode(*pic, iw_options({60}, 1))});
  out.push_back({"colour-minor0", iw_encode(*pic, iw_options({25, 25}, 0))});
  out.push_back({"gray", iw_encode(*pic, iw_options({50, 50}, 2, 0, true, true))});
  out.push_back({"colour-lossless", iw_encode(*colour_image(20, 9, 3), iw_options({200}))});
  out.push_back({"zero-slices", iw_encode(*colour_image(8, 8), iw_options({0, 30}))});
  out.push_back({"one-pixel", iw_encode(*colour_image(1, 1), iw_options({80}))});
  out.push_back({"tall-thin", iw_encode(*colour_image(3, 70, 1), iw_options({70}, 2, 5))});
  return out;
}

// ---- Files

inline Bytes info_chunk(int w, int h, int dpi, int minor = 20, int major = 0, int gamma = 22) {
  return Bytes{(unsigned char)(w >> 8), (unsigned char)w,
               (unsigned char)(h >> 8), (unsigned char)h,
               (unsigned char)minor,    (unsigned char)major,
               (unsigned char)dpi,      (unsigned char)(dpi >> 8),
               (unsigned char)gamma,    0};
}

inline Bytes bilevel_page(int w, int h, int dpi, bool magic = false) {
  IFFWriter iff(magic);
  iff.open_chunk("FORM:YALO");
  iff.put_chunk("INFO", info_chunk(w, h, dpi));
  iff.put_chunk("Sjbz", jb2_page(w, h));
  iff.close_chunk();
  return iff.bytes();
}

struct CompoundOptions {
  int bg_red = 3;
  int fg_red = 12;
  std::vector<int> bg_slices = {40, 20, 10};
  bool gray = false;
  bool extras = false;      // annotation, unknown, nested, obsolete and indirection chunks
  bool all_records = false; // the mask holds every JB2 record type
};

inline Bytes compound_page(int w, int h, int dpi, const CompoundOptions &o = CompoundOptions()) {
  IFFWriter iff;
  iff.open_chunk("FORM:YALO");
  iff.put_chunk("INFO", info_chunk(w, h, dpi));
  if (o.extras) {
    iff.put_chunk("ANTa", Bytes{'(', 'm', 'o', 'd', 'e', ' ', 'c', 'o', 'l', 'o', 'r', ')'});
    iff.put_chunk("BGjp", Bytes{1, 2, 3});
    iff.put_chunk("INCL", Bytes{'x'});
    iff.put_chunk("NDIR", Bytes{0, 0});
    iff.put_chunk("Zzzz", Bytes{9, 9, 9, 9, 9});
    iff.open_chunk("FORM:NEST");
    iff.put_chunk("INFO", info_chunk(1, 1, 100));
    iff.close_chunk();
  }
  iff.put_chunk("Sjbz", o.all_records ? jb2_all_records(w, h) : jb2_page(w, h));
  GP<GPixmap> fg = colour_image(reduced(w, o.fg_red), reduced(h, o.fg_red), 5);
  iff.put_chunk("FG44", iw_encode(*fg, iw_options({100}, 2, 0, true, o.gray))[0]);
  GP<GPixmap> bg = colour_image(reduced(w, o.bg_red), reduced(h, o.bg_red));
  for (const Bytes &c : iw_encode(*bg, iw_options(o.bg_slices, 2, 0, true, o.gray)))
    iff.put_chunk("BG44", c);
  if (o.extras)
    iff.put_chunk("ANTa", Bytes{'(', 'z', 'o', 'o', 'm', ')', 0, 'x'});
  iff.close_chunk();
  return iff.bytes();
}

inline Bytes photo(const std::vector<Bytes> &chunks, bool gray) {
  IFFWriter iff;
  iff.open_chunk(gray ? "FORM:BM44" : "FORM:PM44");
  for (const Bytes &c : chunks)
    iff.put_chunk(gray ? "BM44" : "PM44", c);
  iff.close_chunk();
  return iff.bytes();
}

// IW44 chunks in the framing the IW44 fuzz target reads: a two-byte
// big-endian length before each chunk.
inline Bytes framed(const std::vector<Bytes> &chunks) {
  Bytes out;
  for (const Bytes &c : chunks) {
    out.push_back((unsigned char)(c.size() >> 8));
    out.push_back((unsigned char)c.size());
    out.insert(out.end(), c.begin(), c.end());
  }
  return out;
}

struct NamedFile {
  std::string name;
  Bytes bytes;
};

// The page and photo files, each small enough for thousands of mutations.
inline std::vector<NamedFile> page_samples() {
  std::vector<NamedFile> out;
  out.push_back({"bilevel-100dpi", bilevel_page(120, 90, 100)});
  out.push_back({"bilevel-300dpi-magic", bilevel_page(150, 96, 300, true)});
  CompoundOptions o;
  out.push_back({"compound-bg3-fg12", compound_page(150, 120, 300, o)});
  o.bg_red = 4; // the 4/3 path at the default scale
  o.fg_red = 6;
  o.extras = true;
  out.push_back({"compound-bg4-fg6-extras", compound_page(144, 100, 400, o)});
  o = CompoundOptions();
  o.bg_red = 1;
  o.fg_red = 2;
  o.bg_slices = {30, 1, 1, 1};
  o.all_records = true;
  out.push_back({"compound-bg1-fg2-records", compound_page(96, 80, 150, o)});
  o = CompoundOptions();
  o.bg_red = 5; // needs the scaler
  o.fg_red = 5;
  o.gray = true;
  out.push_back({"compound-gray-bg5", compound_page(110, 75, 250, o)});
  GP<GPixmap> pic = colour_image(60, 44);
  out.push_back({"photo-colour", photo(iw_encode(*pic, iw_options({40, 20})), false)});
  out.push_back({"photo-gray", photo(iw_encode(*pic, iw_options({50}, 1, 0, true, true)), true)});
  {
    IFFWriter iff;
    iff.open_chunk("FORM:YALO");
    iff.put_chunk("INFO", info_chunk(64, 48, 100));
    iff.put_chunk("Sjbz", jb2_all_records(64, 48, JB2RecordWriter::STOP_RECORD));
    iff.close_chunk();
    out.push_back({"bilevel-records-stop", iff.bytes()});
  }
  return out;
}

} // namespace samples

#endif
