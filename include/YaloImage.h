// YaloImage: one decoded Yalo page (or IW44 photo file) and its renderers.
#ifndef YALOIMAGE_H
#define YALOIMAGE_H

#include <functional>
#include <vector>

#include "ByteStream.h"
#include "GBitmap.h"
#include "GPixmap.h"
#include "GRect.h"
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

  // Replaces the content by the page or photo read from stream.
  void decode(ByteStream &stream);

  unsigned int memory_usage() const;
  // The chunk-by-chunk description with its columns aligned.
  GString get_long_description() const;

  GP<YaloInfo> get_info() const { return info; }
  GP<YaloAnno> get_anno() const { return anno; }
  GP<IWPixmap> get_bg44() const { return bg44; }
  GP<JB2Image> get_fgjb() const { return fgjb; }
  GP<GPixmap> get_fgpm() const { return fgpm; }
  GString get_mimetype() const { return mimetype; }
  GString get_description() const { return description; }
  int get_filesize() const { return filesize; }

  // The three kinds of well-formed page.
  bool is_legal_bilevel() const;
  bool is_legal_photo() const;
  bool is_legal_compound() const;

  // Smallest k in 1..15 for which a layer of w x h is the page of
  // page_w x page_h reduced by k (sizes rounded up); 16 when there is none.
  static int compute_red(int w, int h, int page_w, int page_h);

  // Renderers at an integer reduction of the page; rect is in the grid of the
  // page reduced by subsample. A null result means the image cannot be made.
  GP<GBitmap> get_fgjb_bitmap(const GRect &rect, int subsample, int align = 1) const;
  GP<GPixmap> get_bg_pixmap(const GRect &rect, int subsample, double gamma = 0) const;
  // Paints the foreground colours through the mask onto pm.
  bool stencil(GPixmap *pm, const GRect &rect, int subsample, double gamma = 0) const;
  GP<GPixmap> get_fg_pixmap(const GRect &rect, int subsample, double gamma = 0) const;
  GP<GPixmap> get_pixmap(const GRect &rect, int subsample, double gamma = 0) const;

  // Renderers for the part rect of the page rendered into the whole image all.
  GP<GPixmap> get_pixmap(const GRect &rect, const GRect &all, double gamma = 0) const;
  GP<GPixmap> get_bg_pixmap(const GRect &rect, const GRect &all, double gamma = 0) const;
  GP<GPixmap> get_fg_pixmap(const GRect &rect, const GRect &all, double gamma = 0) const;
  GP<GBitmap> get_bitmap(const GRect &rect, const GRect &all, int align = 1) const;
  // The bilevel image that get_bitmap(rect, all) gives when all is the page
  // at full resolution, as packed PBM rows (JB2Image::get_packed_bitmap),
  // made without a page-sized bitmap. False, leaving rows alone, for any
  // other request; get_bitmap then gives the image, or the reason there is none.
  bool get_packed_bitmap(const GRect &rect, const GRect &all, std::vector<unsigned char> &rows) const;
  // The same rows written as a raw PBM a strip at a time as they are made,
  // to the stream that open() gives once the first strip is ready. Where
  // get_packed_bitmap gives false, so does this, writing nothing.
  bool write_packed_pbm(const GRect &rect, const GRect &all,
                        const std::function<ByteStream &()> &open) const;
  // The image that get_pixmap(rect, all) gives (get_bg_pixmap(rect, all)
  // with background_only) when that is the background as decoded, whole,
  // with nothing painted on it and nothing scaled: written as a raw PPM a
  // row at a time as the rows are made, without a pixmap, to the stream that
  // open() gives once the first row is ready. False, writing nothing and not
  // calling open, for any other request.
  bool write_background_ppm(const GRect &rect, const GRect &all, bool background_only,
                            const std::function<ByteStream &()> &open) const;

  // The foreground rescaled by the last stencil that needed it (shared by
  // the whole process), or null.
  static GP<GPixmap> get_rescaled_foreground();

private:
  typedef GP<GPixmap> (YaloImage::*PixmapRenderer)(const GRect &, int, double) const;
  GP<GPixmap> do_pixmap(PixmapRenderer renderer, const GRect &rect, const GRect &all,
                        double gamma) const;
  GP<GBitmap> do_bitmap(const GRect &rect, const GRect &all, int align) const;
  // Whether get_packed_bitmap applies, with the rectangle in the page.
  bool packed_request(const GRect &rect, const GRect &all, GRect &zrect) const;
  double gamma_factor(double gamma) const;
  void decode_page(IFFByteStream &iff);
  void decode_photo(IFFByteStream &iff);
  void decode_anno(ByteStream &stream);

  GP<YaloInfo> info;
  GP<YaloAnno> anno;
  GP<IWPixmap> bg44;
  GP<JB2Image> fgjb;
  GP<GPixmap> fgpm;
  GString mimetype;
  GString description;
  int filesize = 0;
};

#endif
