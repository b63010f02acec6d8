// Image scalers: box reduction by powers of two, then bilinear interpolation
// in sixteenths of a pixel, for any rectangle of the output.
#ifndef GSCALER_H
#define GSCALER_H

#include <cstdint>
#include <functional>

#include "GBitmap.h"
#include "GPixmap.h"
#include "GRect.h"

class GScaler {
public:
  GScaler() {}
  virtual ~GScaler() {}
  GScaler(const GScaler &) = delete;
  GScaler &operator=(const GScaler &) = delete;

  void set_input_size(int w, int h);
  void set_output_size(int w, int h);
  // The output is numer/denom times the input; (0, 0) means output size over
  // input size, which is also what an unset ratio becomes on first use.
  void set_horz_ratio(int numer, int denom);
  void set_vert_ratio(int numer, int denom);
  // The part of the input that scale() needs for the desired output.
  GRect get_input_rect(const GRect &desired);

  int get_x_shift() const { return x_shift; }
  int get_y_shift() const { return y_shift; }
  int get_red_width() const { return red_width; }
  int get_red_height() const { return red_height; }
  // Source position of output column x (row y) in sixteenths of a reduced
  // pixel; the ratio must have been set.
  int get_col_coord(int x) const { return horz.coord(x); }
  int get_row_coord(int y) const { return vert.coord(y); }

protected:
  // One direction of the coordinate rule. Entry x is
  // min(beg + (out/2 + x*len) / out, limit), the closed form of the
  // incremental walk: any entry comes straight from its index, so rendering
  // a small part of a huge output needs no table as long as the output.
  struct Coords {
    bool made = false;
    int64_t beg = 0, len = 0, out = 1, limit = 0;
    int coord(int64_t x) const {
      int64_t y = beg + (out / 2 + x * len) / out;
      return int(y < limit ? y : limit);
    }
    void make(int inmax, int outmax, int in, int out);
  };

  void make_rectangles(const GRect &desired, GRect &red, GRect &inp);
  // Fills interp_delta on the first use in the process.
  static void prepare_interp();
  // interp_delta[f][d + 255] = (8 + f * d) >> 4.
  static int16_t interp_delta[16][511];

  int in_width = 0, in_height = 0;
  int x_shift = 0, y_shift = 0;
  int red_width = 0, red_height = 0;
  int out_width = 0, out_height = 0;
  Coords vert, horz;
};

class GBitmapScaler : public GScaler {
public:
  GBitmapScaler() {}
  // The output gets 256 gray levels.
  void scale(const GRect &provided_input, const GBitmap &input, const GRect &desired_output,
             GBitmap &output);
};

class GPixmapScaler : public GScaler {
public:
  GPixmapScaler() {}
  GPixmapScaler(int inw, int inh, int outw, int outh) {
    set_input_size(inw, inh);
    set_output_size(outw, outh);
  }
  void scale(const GRect &provided_input, const GPixmap &input, const GRect &desired_output,
             GPixmap &output);
  // The same without the whole input at once, when it takes no box
  // reduction: walk(place) makes the rows of provided_input from the top
  // down, place(y) saying where its row y (counted from its bottom) goes, and
  // the output rows are made as their input rows come.
  using RowWalk = std::function<void(const std::function<GPixel *(int)> &place)>;
  bool scales_rows_from_top();
  void scale_from_top(const GRect &provided_input, const RowWalk &walk,
                      const GRect &desired_output, GPixmap &output);
  // The same with each output row made where out(y) says (y counted from
  // the bottom of desired_output, asked from its top row down, each row
  // whole before the next is asked for): another scaler's walk, or the
  // rows of a sink, take them without a pixmap between.
  void scale_from_top(const GRect &provided_input, const RowWalk &walk,
                      const GRect &desired_output, const std::function<GPixel *(int)> &out);
};

#endif
