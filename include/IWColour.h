// The last stage of IW44 output: the rounding of 16-bit samples to 8 bits
// and the conversion of Y, Cb, Cr to colour. The scalar rules here define
// the result; the row forms in IWColour.cpp run them eight or sixteen pixels
// at a time and must give the same bytes.
#ifndef IWCOLOUR_H
#define IWCOLOUR_H

#include <cstdint>

// A reconstructed sample (64 per unit) rounded to a signed 8-bit sample.
inline int iw_round_sample(int v) {
  v = (v + 32) >> 6;
  return v < -128 ? -128 : v > 127 ? 127 : v;
}

inline unsigned char iw_clamp_byte(int v) { return (unsigned char)(v < 0 ? 0 : v > 255 ? 255 : v); }

struct IWRgb {
  unsigned char r, g, b;
};

// The colour of rounded samples y, cb, cr (each -128..127).
inline IWRgb iw_ycbcr_to_rgb(int y, int cb, int cr) {
  const int Y = y + 128, t = cr + (cr >> 1), q = cb >> 2;
  return {iw_clamp_byte(Y + t), iw_clamp_byte(Y - q - (t >> 1)), iw_clamp_byte(Y - q + 2 * cb)};
}

// The gray value of a gray image's rounded sample, which holds 127 minus it.
inline unsigned char iw_gray_value(int y) { return (unsigned char)(127 - y); }

// Rows of w pixels, 3 bytes each: red, green, blue if rgb, else blue, green,
// red as in a GPixel. The samples are 16-bit ones, or 8-bit ones already
// rounded; out must not overlap them.
void iw_colour_row(const int16_t *ys, const int16_t *cbs, const int16_t *crs, int w, bool rgb,
                   unsigned char *out);
void iw_colour_row(const signed char *ys, const signed char *cbs, const int16_t *crs, int w,
                   bool rgb, unsigned char *out);
void iw_colour_row(const signed char *ys, const signed char *cbs, const signed char *crs, int w,
                   bool rgb, unsigned char *out);
// A gray image's row, the gray value in all three bytes.
void iw_gray_row(const int16_t *ys, int w, unsigned char *out);
// w samples rounded to 8 bits.
void iw_round_row(const int16_t *samples, int w, signed char *out);
// The same for h rows of w samples, row y at src + y * L: sample (x, y)
// goes to out[y * row_step + x * sample_step].
void iw_round_rows(const int16_t *src, int L, int w, int h, signed char *out, int row_step,
                   int sample_step);

// Each vector form of iw_colour_row alone, for tests: it converts the first
// pixels of the row and returns how many; 0 where it is not built or the
// processor lacks its vectors.
int iw_colour_row_sse2(const int16_t *ys, const int16_t *cbs, const int16_t *crs, int w, bool rgb,
                       unsigned char *out);
int iw_colour_row_sse2(const signed char *ys, const signed char *cbs, const int16_t *crs, int w,
                       bool rgb, unsigned char *out);
int iw_colour_row_sse2(const signed char *ys, const signed char *cbs, const signed char *crs,
                       int w, bool rgb, unsigned char *out);
int iw_colour_row_avx2(const int16_t *ys, const int16_t *cbs, const int16_t *crs, int w, bool rgb,
                       unsigned char *out);

#endif
