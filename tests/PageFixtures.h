// Test pages made with our own encoders: masks, backgrounds, foregrounds,
// INFO records and the IFF files that hold them, plus the expected images
// worked out from the source layers.
#ifndef PAGEFIXTURES_H
#define PAGEFIXTURES_H

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ByteStream.h"
#include "GBitmap.h"
#include "GPixmap.h"
#include "GRect.h"
#include "IFFWriter.h"
#include "IWEncoder.h"
#include "IWImage.h"
#include "JB2Encoder.h"

typedef std::vector<unsigned char> Bytes;

// A page of "text": rows of small glyphs from a little alphabet (so that the
// encoder finds copies), a rule and a frame.
inline GP<GBitmap> text_mask(int w, int h, unsigned seed = 1) {
  GP<GBitmap> bm = new GBitmap(h, w);
  std::mt19937 rng(seed);
  std::vector<std::vector<unsigned char>> glyphs;
  for (int g = 0; g < 6; g++) {
    std::vector<unsigned char> bits(7 * 9);
    for (auto &b : bits)
      b = (unsigned char)(rng() % 3 == 0);
    for (int y = 0; y < 9; y++)
      bits[size_t(y * 7 + 3)] = 1;  // a stem keeps each glyph in one piece
    glyphs.push_back(bits);
  }
  for (int line = 4; line + 12 < h; line += 14)
    for (int x = 3; x + 9 < w; x += 9) {
      const auto &g = glyphs[rng() % glyphs.size()];
      for (int y = 0; y < 9; y++)
        for (int c = 0; c < 7; c++)
          (*bm)[line + y][x + c] = g[size_t(y * 7 + c)];
    }
  for (int x = 0; x < w; x++)
    (*bm)[h / 2][x] = 1;
  for (int y = 0; y < h; y++)
    (*bm)[y][0] = (*bm)[y][w - 1] = 1;
  return bm;
}

// A smooth colour picture with a few sharp features.
inline GP<GPixmap> picture(int w, int h, unsigned seed = 2) {
  GP<GPixmap> pm = new GPixmap(h, w);
  std::mt19937 rng(seed);
  int cx = int(rng() % unsigned(w)), cy = int(rng() % unsigned(h));
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      int d = ((x - cx) * (x - cx) + (y - cy) * (y - cy)) % 256;
      (*pm)[y][x] = GPixel{(unsigned char)(x * 255 / (w > 1 ? w - 1 : 1)),
                           (unsigned char)(y * 255 / (h > 1 ? h - 1 : 1)), (unsigned char)d};
    }
  return pm;
}

inline GP<GPixmap> uniform(int w, int h, GPixel p) { return new GPixmap(h, w, &p); }

// INFO data: size, version minor/major, dpi, gamma byte, flags.
inline Bytes info_data(int w, int h, int dpi = 300, int version = 20, int gamma = 22) {
  return Bytes{(unsigned char)(w >> 8),       (unsigned char)w,
               (unsigned char)(h >> 8),       (unsigned char)h,
               (unsigned char)(version & 255), (unsigned char)(version >> 8),
               (unsigned char)(dpi & 255),    (unsigned char)(dpi >> 8),
               (unsigned char)gamma,          0};
}

inline std::vector<Bytes> iw_chunks(const GPixmap &pm, std::vector<int> slices, bool gray = false) {
  IWEncodeOptions o;
  o.slices = slices;
  o.gray = gray;
  return iw_encode(pm, o);
}

// The IW44 image that a sequence of chunks decodes to.
inline GP<IWPixmap> iw_decode(const std::vector<Bytes> &chunks) {
  GP<IWPixmap> iw = new IWPixmap();
  for (const auto &c : chunks) {
    StaticByteStream s(c.data(), int(c.size()));
    iw->decode_chunk(s);
  }
  iw->close_codec();
  return iw;
}

// The layers of a page; absent layers are left out of the file.
struct PageLayers {
  int width = 0, height = 0, dpi = 300;
  GP<GBitmap> mask;
  std::vector<Bytes> bg;  // BG44 chunks
  Bytes fg;               // one FG44 chunk
};

inline Bytes page_file(const PageLayers &p) {
  IFFWriter w;
  w.open_chunk("FORM:YALO");
  w.put_chunk("INFO", info_data(p.width, p.height, p.dpi));
  if (p.mask)
    w.put_chunk("Sjbz", jb2_encode_page(*p.mask));
  if (!p.fg.empty())
    w.put_chunk("FG44", p.fg);
  for (const auto &c : p.bg)
    w.put_chunk("BG44", c);
  w.close_chunk();
  return w.bytes();
}

inline Bytes photo_file(const std::vector<Bytes> &chunks, bool gray) {
  IFFWriter w;
  w.open_chunk(gray ? "FORM:BM44" : "FORM:PM44");
  for (const auto &c : chunks)
    w.put_chunk(gray ? "BM44" : "PM44", c);
  w.close_chunk();
  return w.bytes();
}

// The mask reduced by s over rect (reduced coordinates): black pixels per cell.
inline GP<GBitmap> reduce_mask(const GBitmap &mask, const GRect &rect, int s) {
  GP<GBitmap> out = new GBitmap(rect.height(), rect.width());
  out->set_grays(s * s + 1);
  for (int y = 0; y < rect.height(); y++)
    for (int x = 0; x < rect.width(); x++) {
      int n = 0;
      for (int j = 0; j < s; j++)
        for (int i = 0; i < s; i++) {
          int px = (rect.xmin + x) * s + i, py = (rect.ymin + y) * s + j;
          if (px < int(mask.columns()) && py < int(mask.rows()) && mask[py][px])
            n++;
        }
      (*out)[y][x] = (unsigned char)n;
    }
  return out;
}

// The background with one ink colour painted through a mask of counts (grays
// levels), by the compositing rule: full cells take the ink, partial cells
// move towards it by count / (grays - 1).
inline GP<GPixmap> paint_ink(const GPixmap &background, const GBitmap &mask, GPixel ink) {
  GP<GPixmap> out = new GPixmap(background);
  const unsigned maxgray = mask.get_grays() - 1;
  for (int y = 0; y < int(out->rows()); y++)
    for (int x = 0; x < int(out->columns()); x++) {
      unsigned v = mask[y][x];
      GPixel &p = (*out)[y][x];
      if (v == 0)
        continue;
      if (v >= maxgray) {
        p = ink;
        continue;
      }
      int alpha = int(v * 65536u / maxgray);
      auto mix = [&](unsigned char b, unsigned char c) {
        return (unsigned char)(b - ((int(b) - int(c)) * alpha >> 16));
      };
      p = GPixel{mix(p.b, ink.b), mix(p.g, ink.g), mix(p.r, ink.r)};
    }
  return out;
}

inline GP<GPixmap> crop(const GPixmap &pm, const GRect &r) {
  GP<GPixmap> out = new GPixmap(r.height(), r.width());
  for (int y = 0; y < r.height(); y++)
    std::memcpy((*out)[y], pm[r.ymin + y] + r.xmin, 3 * size_t(r.width()));
  return out;
}

inline bool same_pixels(const GPixmap &a, const GPixmap &b) {
  if (a.rows() != b.rows() || a.columns() != b.columns())
    return false;
  for (int y = 0; y < int(a.rows()); y++)
    if (std::memcmp(a[y], b[y], 3 * size_t(a.columns())) != 0)
      return false;
  return true;
}

// Largest difference of one channel between two pixmaps of one size (256 if
// the sizes differ).
inline int max_difference(const GPixmap &a, const GPixmap &b) {
  if (a.rows() != b.rows() || a.columns() != b.columns())
    return 256;
  int m = 0;
  for (int y = 0; y < int(a.rows()); y++)
    for (int x = 0; x < int(a.columns()); x++) {
      const GPixel &p = a[y][x], &q = b[y][x];
      for (int d : {p.b - q.b, p.g - q.g, p.r - q.r})
        m = d > m ? d : (-d > m ? -d : m);
    }
  return m;
}

inline bool same_pixels(const GBitmap &a, const GBitmap &b) {
  if (a.rows() != b.rows() || a.columns() != b.columns() || a.get_grays() != b.get_grays())
    return false;
  for (int y = 0; y < int(a.rows()); y++)
    if (std::memcmp(a[y], b[y], size_t(a.columns())) != 0)
      return false;
  return true;
}

// PNM files as the converter writes them, built from images here.
inline std::string ppm(const GPixmap &pm) {
  std::string s = "P6\n" + std::to_string(pm.columns()) + " " + std::to_string(pm.rows()) + "\n255\n";
  for (int y = int(pm.rows()) - 1; y >= 0; y--)
    for (int x = 0; x < int(pm.columns()); x++) {
      const GPixel &p = pm[y][x];
      s += char(p.r);
      s += char(p.g);
      s += char(p.b);
    }
  return s;
}

inline std::string pbm(const GBitmap &bm) {
  std::string s = "P4\n" + std::to_string(bm.columns()) + " " + std::to_string(bm.rows()) + "\n";
  for (int y = int(bm.rows()) - 1; y >= 0; y--)
    for (int x = 0; x < int(bm.columns()); x += 8) {
      int byte = 0;
      for (int i = 0; i < 8; i++)
        if (x + i < int(bm.columns()) && bm[y][x + i])
          byte |= 0x80 >> i;
      s += char(byte);
    }
  return s;
}

inline std::string pgm(const GBitmap &bm) {
  const int max = int(bm.get_grays()) - 1;
  std::string s = "P5\n" + std::to_string(bm.columns()) + " " + std::to_string(bm.rows()) + "\n" +
                  std::to_string(max) + "\n";
  for (int y = int(bm.rows()) - 1; y >= 0; y--)
    for (int x = 0; x < int(bm.columns()); x++)
      s += char(max - bm[y][x]);
  return s;
}

#endif
