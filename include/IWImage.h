// IW44 images: the gray or colour image built from IW44 chunks. Its stages
// live in units of their own: coefficient maps and their reconstruction
// (IWMap), the lifting (IWLifting), the slice decoder (IWCodec, with the
// arithmetic it shares with our encoder in IWRefinement), colour conversion
// (IWColour) and the threaded row relay (IWRowRelay).
#ifndef IWIMAGE_H
#define IWIMAGE_H

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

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
  // When the chunk makes the image show at the reduction view gives for it
  // (shows_at), the slices at its end whose coefficients no rendering at
  // that reduction reads are left undecoded, with the rest of the chunk's
  // bytes and the decoder's state, until a rendering that reads them asks
  // for them: every rendering still gives what the whole chunk would.
  void decode_chunk(ByteStream &stream,
                    const std::function<double(const IWPixmap &)> &view = nullptr);
  // Drops the decoding state; the coefficients stay, and so does what a
  // rendering needs to decode a chunk's tail left for later.
  void close_codec();

  int get_serial() const { return next_serial; }
  int get_width() const;
  int get_height() const;

  // The whole image; null before the first chunk.
  GP<GPixmap> get_pixmap();
  // Whether slices left for later are still undecoded.
  bool has_tail() const { return bool(tail); }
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
  // The maps, every slice decoded.
  const IWMap *get_ymap() const { return full_map(ymap); }
  const IWMap *get_cbmap() const { return full_map(cbmap); }
  const IWMap *get_crmap() const { return full_map(crmap); }

private:
  int chroma_delay = 10;
  int chroma_half = 0;
  std::unique_ptr<IWMap> ymap, cbmap, crmap;
  std::unique_ptr<IWCodec> ycodec, cbcodec, crcodec;
  int slices_decoded = 0;
  int next_serial = 0;

  // The slices at the end of a chunk left for a rendering that reads them:
  // the chunk's bytes, the arithmetic decoder standing after the slices
  // decoded and the slice decoders, which it owns until they are done.
  struct Tail {
    std::vector<unsigned char> bytes;
    std::unique_ptr<ByteStream> stream;
    std::unique_ptr<ZPCodec> zp;
    std::unique_ptr<IWCodec> y, cb, cr;
    int next = 0, end = 0;
    // Renderings reading fewer buckets of a block than this need no slice of it.
    int buckets_read = 64;
    // Whether the codecs go back to the image once done (no close_codec since).
    bool reopen = true;
    bool failed = false;
  };
  mutable std::unique_ptr<Tail> tail;
  mutable std::mutex tail_mutex;

  // Decodes the tail when a rendering reads buckets it has not decoded
  // (buckets, of each block's 64).
  void need_buckets(int buckets) const;
  void finish_tail() const;
  const IWMap *full_map(const std::unique_ptr<IWMap> &map) const {
    need_buckets(64);
    return map.get();
  }

  void convert(GPixmap &pm) const;
  void walk_rows(bool halved, bool rgb, bool threaded,
                 const std::function<unsigned char *(int)> &place) const;
};

#endif
