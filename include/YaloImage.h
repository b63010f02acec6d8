// YaloImage: one decoded Yalo page (or IW44 photo file) and its renderers.
#ifndef YALOIMAGE_H
#define YALOIMAGE_H

#include <cstdint>
#include <functional>
#include <mutex>

#include "ByteStream.h"
#include "GBitmap.h"
#include "GPixmap.h"
#include "GRect.h"
#include "GScaler.h"
#include "GSmartPointer.h"
#include "GString.h"
#include "IWImage.h"
#include "JB2Image.h"

class IFFByteStream;

// The page record of the INFO chunk.
class YaloInfo : public GPEnabled {
public:
  YaloInfo() {}
  // Reads the data of one INFO chunk; absent trailing fields keep their defaults.
  void decode(ByteStream &stream);

  int width = 0;
  int height = 0;
  int version = 20;
  int dpi = 300;
  double gamma = 2.2;
  unsigned char flags = 0;
};

// The raw annotation text of the page.
class YaloAnno : public GPEnabled {
public:
  GString text;
};

class YaloImage : public GPEnabled {
public:
  YaloImage() {}
  ~YaloImage() override;
  YaloImage(const YaloImage &) = delete;
  YaloImage &operator=(const YaloImage &) = delete;

  // Replaces the content by the page or photo read from stream. For a view
  // of at most view_width x view_height pixels (a thumbnail, a screen
  // view: the page fitted into that box), the background or photo is
  // decoded only from the chunks that show at that size
  // (IWPixmap::shows_at): a photo's walk stops after them, a page's once
  // its mask and foreground colours are read too, its later background
  // chunks skipped. Without a box (0 x 0) every chunk is decoded.
  void decode(ByteStream &stream, int view_width = 0, int view_height = 0);
  // The reduction of full resolution at which the page fits the box, at
  // least 1; 1 without a box or before the page's size is known.
  double view_reduction(int view_width, int view_height) const;

  unsigned int memory_usage() const;
  // The chunk-by-chunk description with its columns aligned.
  GString get_long_description() const;

  GP<YaloInfo> get_info() const { return info; }
  GP<YaloAnno> get_anno() const { return anno; }
  GP<IWPixmap> get_bg44() const { return bg44; }
  GP<JB2Image> get_fgjb() const { return fgjb; }
  // The foreground colours, reconstructed from fg44 when first asked for;
  // an empty pixmap for a layer larger than its page, which can never be
  // drawn; null without a foreground layer.
  GP<GPixmap> get_fgpm() const;
  GP<IWPixmap> get_fg44() const { return fg44; }
  // The size of the foreground colours, known without reconstructing them.
  int get_fg_columns() const { return fg44 && fg_drawable ? fg44->get_width() : 0; }
  int get_fg_rows() const { return fg44 && fg_drawable ? fg44->get_height() : 0; }
  GString get_mimetype() const { return mimetype; }
  GString get_description() const { return description; }
  int get_filesize() const { return filesize; }
  // The chunks of the form that were decoded.
  int get_chunk_count() const { return chunks; }
  // Whether a view left chunks of the background or photo undecoded (or
  // unread).
  bool is_view_cut() const { return view_cut; }

  // The three kinds of well-formed page.
  bool is_legal_bilevel() const;
  bool is_legal_photo() const;
  bool is_legal_compound() const;

  // Smallest k in 1..15 for which a layer of w x h is the page of
  // page_w x page_h reduced by k (sizes rounded up); 16 when there is none.
  static int compute_red(int w, int h, int page_w, int page_h) {
    for (int red = 1; red < 16; red++)
      if (w == (page_w + red - 1) / red && h == (page_h + red - 1) / red)
        return red;
    return 16;
  }
  // Layers are drawn only at reductions 1 to 12: the layer's reduction, or
  // 0 when the layer cannot be drawn on the page.
  static int usable_reduction(int w, int h, int page_w, int page_h) {
    const int red = compute_red(w, h, page_w, page_h);
    return red <= 12 ? red : 0;
  }
  // The first factor 1..15 that reduces W x H to w x h, up to rounding; 0
  // if none: a request of that size is rendered at that reduction, unscaled.
  static int exact_reduction(int64_t W, int64_t H, int64_t w, int64_t h) {
    for (int64_t red = 1; red < 16; red++)
      if (W - red < red * w && red * w < W + red && H - red < red * h && red * h < H + red)
        return int(red);
    return 0;
  }
  // Images are made with 16-bit sizes.
  static const int max_image_side = 65535;

  // Renderers at an integer reduction of the page; rect is in the grid of the
  // page reduced by subsample. A null result means the image cannot be made.
  GP<GBitmap> get_fgjb_bitmap(const GRect &rect, int subsample, int align = 1) const;
  GP<GPixmap> get_bg_pixmap(const GRect &rect, int subsample, double gamma = 0) const;
  // How get_bg_pixmap(rect, subsample) reads the background: the part
  // `source` of it reduced by `subsample` (1, 2, 4 or 8), used as it is,
  // reduced by 4/3 or scaled. NONE when the background cannot be drawn.
  struct BackgroundPlan {
    enum Way { NONE, DIRECT, FOUR_THIRDS, SCALED } way = NONE;
    int subsample = 1;
    GRect source;
  };
  BackgroundPlan plan_background(const GRect &rect, int subsample) const;
  // The image get_bg_pixmap(rect, subsample) makes, without colour
  // correction, from pixels: the background over plan.source.
  GP<GPixmap> make_background(const BackgroundPlan &plan, const GRect &rect, int subsample,
                              const GP<GPixmap> &pixels) const;
  // Whether stencil() paints anything on a pixmap it is given.
  bool can_stencil() const;
  // Paints the foreground colours through the mask onto pm.
  bool stencil(GPixmap *pm, const GRect &rect, int subsample, double gamma = 0) const;
  GP<GPixmap> get_fg_pixmap(const GRect &rect, int subsample, double gamma = 0) const;
  GP<GPixmap> get_pixmap(const GRect &rect, int subsample, double gamma = 0) const;

  // Renderers for the part rect of the page rendered into the whole image all.
  GP<GPixmap> get_pixmap(const GRect &rect, const GRect &all, double gamma = 0) const;
  GP<GPixmap> get_bg_pixmap(const GRect &rect, const GRect &all, double gamma = 0) const;
  GP<GPixmap> get_fg_pixmap(const GRect &rect, const GRect &all, double gamma = 0) const;
  GP<GBitmap> get_bitmap(const GRect &rect, const GRect &all, int align = 1) const;
  // The foreground rescaled by the last stencil that needed it (shared by
  // the whole process), or null.
  static GP<GPixmap> get_rescaled_foreground();
  // Whether get_bg_pixmap(rect, all) scales the whole background reduced by
  // 2, once or twice, each scaling taking its input from the top down: then
  // stream_background makes its image a row at a time without a pixmap,
  // row(y) saying where the 3 * rect.width() bytes of row y (from the top)
  // go, in red, green, blue order; threaded as render_half_rows is.
  bool can_stream_background(const GRect &rect, const GRect &all) const;
  void stream_background(const GRect &rect, const GRect &all, bool threaded,
                         const std::function<unsigned char *(int)> &row) const;

private:
  struct Frame;
  // How stream_background goes: the background reduced by 2 is scaled to
  // the part rect of the page reduced by s, which is the output (zrect) or,
  // resampled, scaled to it.
  struct StreamedBackground {
    int s = 0;
    GRect rect, zrect;
    bool resampled = false;
  };
  bool plan_streamed(const GRect &rect, const GRect &all, StreamedBackground &plan) const;
  // The reduction a rendering to a size no reduction gives is made at, and
  // the scaler from there to the output.
  static int resampling(const Frame &f, GPixmapScaler &scaler);
  typedef GP<GPixmap> (YaloImage::*PixmapRenderer)(const GRect &, int, double) const;
  GP<GPixmap> do_pixmap(PixmapRenderer renderer, const GRect &rect, const GRect &all,
                        double gamma) const;
  GP<GBitmap> do_bitmap(const GRect &rect, const GRect &all, int align) const;
  double gamma_factor(double gamma) const;
  void background_scaler(int p, int s, GPixmapScaler &scaler) const;
  void decode_page(IFFByteStream &iff, int view_width, int view_height);
  void decode_photo(IFFByteStream &iff, int view_width, int view_height);
  void decode_anno(ByteStream &stream);

  GP<YaloInfo> info;
  GP<YaloAnno> anno;
  GP<IWPixmap> bg44;
  GP<JB2Image> fgjb;
  GP<IWPixmap> fg44;
  bool fg_drawable = false;
  mutable GP<GPixmap> fgpm;
  mutable std::mutex fg_mutex;
  GString mimetype;
  GString description;
  int filesize = 0;
  int chunks = 0;
  bool view_cut = false;
};

#endif
