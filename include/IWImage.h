// IW44 images: the gray or colour image built from IW44 chunks. Its stages
// live in units of their own: coefficient maps and their reconstruction
// (IWMap), the lifting (IWLifting), the slice decoder (IWCodec, with the
// arithmetic it shares with our encoder in IWRefinement), colour conversion
// (IWColour) and the threaded row relay (IWRowRelay).
#ifndef IWIMAGE_H
#define IWIMAGE_H

#include <functional>
#include <memory>

#include "ByteStream.h"
#include "GPixmap.h"
#include "GRect.h"
#include "GSmartPointer.h"
#include "IWCodec.h"
#include "IWMap.h"

// A gray or colour IW44 image decoded progressively from IW44 chunks.
class IWPixmap : public GPEnabled {
public:
  IWPixmap();
  ~IWPixmap() override;

  // One chunk: a stream standing at the chunk's data and ending with it.
  void decode_chunk(ByteStream &stream);
  // Drops the decoding state; the coefficients stay.
  void close_codec();

  int get_serial() const { return next_serial; }
  int get_width() const;
  int get_height() const;

  // The whole image; null before the first chunk.
  GP<GPixmap> get_pixmap();
  // The part rect of the image reduced by subsample; null before the first
  // chunk. The whole image at full resolution is made a row at a time, with
  // render_rows, threaded as asked.
  GP<GPixmap> get_pixmap(int subsample, const GRect &rect, bool threaded = false);
  // The whole image at full resolution without a pixmap, a row at a time
  // from the top row down: place(y) says where the 3 * width bytes of row y
  // go, and they are made there (red, green, blue if rgb, else in GPixel
  // order). Everything the walk needs is allocated before the first call.
  // Threaded, the chroma planes, or a gray image's one plane, are
  // reconstructed on threads of their own; place() is always called on this
  // one.
  void render_rows(bool rgb, bool threaded, const std::function<unsigned char *(int)> &place) const;
  // The same for the whole image reduced by 2: (width + 1) / 2 by
  // (height + 1) / 2 pixels, those of get_pixmap(2, that rectangle).
  void render_half_rows(bool rgb, bool threaded,
                        const std::function<unsigned char *(int)> &place) const;

  unsigned int memory_usage() const;

  bool is_gray() const { return ymap && chroma_delay < 0; }
  int get_chroma_delay() const { return chroma_delay; }
  int get_chroma_half() const { return chroma_half; }
  int get_slices_decoded() const { return slices_decoded; }
  // Whether the slices decoded so far show, at one reduction-th of the
  // image's size, all that the later slices would change visibly. Always
  // false at reductions up to 1; meaningful only before close_codec.
  bool shows_at(double reduction) const;
  const IWMap *get_ymap() const { return ymap.get(); }
  const IWMap *get_cbmap() const { return cbmap.get(); }
  const IWMap *get_crmap() const { return crmap.get(); }

private:
  int chroma_delay = 10;
  int chroma_half = 0;
  std::unique_ptr<IWMap> ymap, cbmap, crmap;
  std::unique_ptr<IWCodec> ycodec, cbcodec, crcodec;
  int slices_decoded = 0;
  int next_serial = 0;

  void convert(GPixmap &pm) const;
  void walk_rows(bool halved, bool rgb, bool threaded,
                 const std::function<unsigned char *(int)> &place) const;
};

#endif
