#include "YaloRender.h"

#include <cstdint>
#include <cstring>

#include "BlockWriter.h"
#include "GBitmap.h"
#include "GException.h"
#include "GOS.h"
#include "GPixmap.h"

// The errors of a request keep the place the converter has always reported
// them from, since scripts match on the whole message.
static const char driver_file[] = "..\\source\\yalotopnm.cpp";
static const char unit_file[] = "..\\source\\YaloImage.cpp";
static const char render_file[] = "..\\source\\YaloRender.cpp";

// Below this many pixels, starting and meeting threads takes about as long
// as the work they would share.
static const size_t least_threaded_pixels = size_t(1) << 20;

// ---- Rasters and sinks

size_t YaloRaster::row_bytes() const {
  const size_t w = size_t(width > 0 ? width : 0);
  switch (kind) {
  case BILEVEL: return (w + 7) / 8;
  case GRAY: return w;
  default: return 3 * w;
  }
}

bool YaloRender::use_threads(int threads, size_t pixels) {
  return threads > 1 && pixels >= least_threaded_pixels;
}

PnmSink::PnmSink(std::function<ByteStream &()> open, int threads)
    : open(std::move(open)), threads(threads) {}

PnmSink::~PnmSink() {}

void PnmSink::start(const YaloRaster &r) {
  raster = r;
  row_bytes = raster.row_bytes();
  const size_t rows = size_t(raster.height > 0 ? raster.height : 0);
  const bool threaded =
      YaloRender::use_threads(threads, size_t(raster.width > 0 ? raster.width : 0) * rows);
  size_t block_rows = ByteStream::output_block_rows(row_bytes, rows);
  // Threaded, a block is written while the next is filled: two of half the
  // size hold no more than one would.
  if (threaded && block_rows > 1)
    block_rows /= 2;
  block_bytes = block_rows * row_bytes;
  // Allocated before the stream is opened, so that running out of memory
  // leaves no output.
  writer.reset(new BlockWriter(block_bytes, threaded));
  used = 0;
}

void PnmSink::open_output() {
  out = &open();
  char head[64];
  int n;
  if (raster.kind == YaloRaster::BILEVEL)
    n = std::snprintf(head, sizeof(head), "P4\n%d %d\n", raster.width, raster.height);
  else if (raster.kind == YaloRaster::GRAY)
    n = std::snprintf(head, sizeof(head), "P5\n%d %d\n%d\n", raster.width, raster.height,
                    raster.grays - 1);
  else
    n = std::snprintf(head, sizeof(head), "P6\n%d %d\n255\n", raster.width, raster.height);
  out->write_fully(head, size_t(n));
  writer->start(*out);
}

unsigned char *PnmSink::row(int) {
  if (!out)
    open_output();
  if (used + row_bytes > block_bytes) {
    writer->put(used);
    used = 0;
  }
  unsigned char *place = writer->block() + used;
  used += row_bytes;
  return place;
}

void PnmSink::finish() {
  if (!out)
    open_output();  // an image of no rows is still a header
  if (used)
    writer->put(used);
  used = 0;
  writer->finish();
  out->flush();
}

void BufferSink::start(const YaloRaster &raster) {
  if (!fits(size, stride, raster.row_bytes(), size_t(raster.height > 0 ? raster.height : 0)))
    G_THROW_AT("The output buffer is too small for the image", render_file, 96);
}

// ---- The output rectangle

GRect YaloRender::whole_output(const YaloImage &page, const YaloRequest &req) {
  GRect all;
  if (!page.is_legal_compound() && !page.is_legal_photo() && !page.is_legal_bilevel() &&
      !page.get_info())
    G_THROW_AT("Cannot find INFO chunk. Aborting.", driver_file, 152);
  GP<YaloInfo> info = page.get_info();
  const int page_w = info ? info->width : 0;
  const int page_h = info ? info->height : 0;
  const int dpi = info ? info->dpi : 300;
  const bool default_scale = !req.size_given && req.scale < 0 && req.reduction < 0;
  double scale = req.scale;
  if (default_scale)
    scale = 100.0;
  if (req.reduction > 0)
    scale = double(dpi) / req.reduction;
  all = req.size_given ? GRect(0, 0, req.width, req.height) : GRect();
  if (scale > 0) {
    const double w = double(page_w) * scale / dpi;
    const double h = double(page_h) * scale / dpi;
    // Everything below works with int sizes; refuse what they cannot hold.
    if (!(w < 2147483648.0) || !(h < 2147483648.0))
      G_THROW_AT("Requested output size is too large", driver_file, 180);
    const int iw = int(w), ih = int(h);
    all = GRect(0, 0, iw < 1 ? 1 : iw, ih < 1 ? 1 : ih);
  }
  return all;
}

void YaloRender::output_rect(const YaloImage &page, const YaloRequest &req, GRect &all,
                             GRect &segment) {
  all = whole_output(page, req);
  const bool default_scale = !req.size_given && req.scale < 0 && req.reduction < 0;
  segment = req.segment_given ? req.segment : all;
  // Unasked for, an image that large is not made: the user can still ask
  // for it explicitly.
  if (default_scale && double(segment.width()) * segment.height() > req.max_default_pixels)
    G_THROW_AT("Output at the default scale is too large (choose -scale, -size or -N)",
               driver_file, 181);
  if (req.max_pixels > 0 && double(segment.width()) * segment.height() > req.max_pixels)
    g_throw_format(render_file, 140, "The requested image is larger than allowed (%.0f pixels)",
                   req.max_pixels);
}

// ---- Roads

static bool inside(const GRect &r, const GRect &all) {
  const int64_t x0 = r.xmin, y0 = r.ymin, x1 = int64_t(r.xmax) - 1, y1 = int64_t(r.ymax) - 1;
  return x0 >= all.xmin && x0 < all.xmax && y0 >= all.ymin && y0 < all.ymax &&
         x1 >= all.xmin && x1 < all.xmax && y1 >= all.ymin && y1 < all.ymax;
}

bool YaloRender::packed_mask(const YaloImage &page, const GRect &rect, const GRect &all,
                             GRect &zrect) {
  if (!inside(rect, all))
    G_THROW_AT("(YaloImage::get_pixmap) Illegal target rectangles", unit_file, 616);
  GP<YaloInfo> info = page.get_info();
  const int W = info ? info->width : 0, H = info ? info->height : 0;
  if (YaloImage::exact_reduction(W, H, all.width(), all.height()) != 1)
    return false;
  const int w = rect.width(), h = rect.height();
  if (w < 1 || h < 1 || w > YaloImage::max_image_side || h > YaloImage::max_image_side)
    return false;
  GP<JB2Image> fgjb = page.get_fgjb();
  if (!info || !info->width || !info->height || !fgjb || fgjb->get_width() != info->width ||
      fgjb->get_height() != info->height)
    return false;
  zrect = rect;
  zrect.translate(-all.xmin, -all.ymin);
  return true;
}

bool YaloRender::plain_background(const YaloImage &page, const GRect &rect, const GRect &all,
                                  bool background_only) {
  GP<YaloInfo> info = page.get_info();
  GP<IWPixmap> bg44 = page.get_bg44();
  if (!inside(rect, all) || !info || info->width <= 0 || info->height <= 0 || !bg44)
    return false;
  if (!background_only && page.get_fgjb())
    return false;
  const int bgw = bg44->get_width(), bgh = bg44->get_height();
  const int red = YaloImage::usable_reduction(bgw, bgh, info->width, info->height);
  if (!red || YaloImage::exact_reduction(info->width, info->height, all.width(),
                                         all.height()) != red)
    return false;
  GRect zrect = rect;
  zrect.translate(-all.xmin, -all.ymin);
  return zrect.xmin == 0 && zrect.ymin == 0 && zrect.width() == bgw && zrect.height() == bgh;
}

size_t YaloRender::default_memory_limit(const YaloImage &page, const GRect &segment) {
  const double mib = 1048576;
  double output = 3.0 * (segment.width() > 0 ? segment.width() : 0) *
                  (segment.height() > 0 ? segment.height() : 0);
  if (output > 256 * mib)
    output = 256 * mib;
  return size_t(64 * mib + 4 * output + 16.0 * page.get_filesize());
}

static thread_local YaloRender::Road road_taken = YaloRender::PIXMAP;

YaloRender::Road YaloRender::last_road() { return road_taken; }

static void put_pixmap(const GPixmap &pm, YaloSink &sink) {
  YaloRaster raster;
  raster.kind = YaloRaster::RGB;
  raster.width = int(pm.columns());
  raster.height = int(pm.rows());
  sink.start(raster);
  for (int y = 0; y < raster.height; y++)
    pm.rgb_row(raster.height - 1 - y, sink.row(y));
  sink.finish();
}

static void put_bitmap(const GBitmap &bm, YaloSink &sink) {
  YaloRaster raster;
  raster.kind = bm.get_grays() == 2 ? YaloRaster::BILEVEL : YaloRaster::GRAY;
  raster.width = int(bm.columns());
  raster.height = int(bm.rows());
  raster.grays = int(bm.get_grays());
  sink.start(raster);
  for (int y = 0; y < raster.height; y++) {
    if (raster.kind == YaloRaster::BILEVEL)
      bm.pbm_row(raster.height - 1 - y, sink.row(y));
    else
      bm.pgm_row(raster.height - 1 - y, sink.row(y));
  }
  sink.finish();
}

// The mask at full resolution, strip by strip in packed rows.
static void stream_mask(const YaloImage &page, const GRect &zrect, YaloSink &sink) {
  YaloRaster raster;
  raster.kind = YaloRaster::BILEVEL;
  raster.width = zrect.width();
  raster.height = zrect.height();
  raster.grays = 2;
  sink.start(raster);
  const size_t row_bytes = raster.row_bytes();
  int y = 0;
  page.get_fgjb()->get_packed_rows(zrect, [&](const unsigned char *rows, int count) {
    for (int i = 0; i < count; i++, y++)
      std::memcpy(sink.row(y), rows + size_t(i) * row_bytes, row_bytes);
  });
  sink.finish();
}

// The background as decoded, a row at a time as it is reconstructed.
static void stream_background(const YaloImage &page, bool threaded, YaloSink &sink) {
  GP<IWPixmap> bg44 = page.get_bg44();
  YaloRaster raster;
  raster.kind = YaloRaster::RGB;
  raster.width = bg44->get_width();
  raster.height = bg44->get_height();
  sink.start(raster);
  const int top = raster.height - 1;
  bg44->render_rows(true, threaded, [&](int y) { return sink.row(top - y); });
  sink.finish();
}

// A page at an exact reduction whose background is read whole at its
// stored resolution, made a band of output rows at a time: the background's
// rows come from the reconstruction of the whole plane as it walks down the
// page, and each band is made from them by the renderers' own rules, so the
// image is the one rendered whole, without a pixmap of the whole output or
// of the whole background.
struct BandPlan {
  int s = 0;
  GRect zrect;
  bool paint = false;
};

static bool plan_bands(const YaloImage &page, const GRect &rect, const GRect &all, int mode,
                       BandPlan &bands) {
  GP<YaloInfo> info = page.get_info();
  GP<IWPixmap> bg44 = page.get_bg44();
  if (!info || !bg44 || (mode != YaloRequest::PAGE && mode != YaloRequest::BACKGROUND))
    return false;
  bands.s = YaloImage::exact_reduction(info->width, info->height, all.width(), all.height());
  if (!bands.s || rect.xmin < all.xmin || rect.ymin < all.ymin || rect.xmax > all.xmax ||
      rect.ymax > all.ymax || rect.isempty())
    return false;
  bands.zrect = rect;
  bands.zrect.translate(-all.xmin, -all.ymin);
  const YaloImage::BackgroundPlan plan = page.plan_background(bands.zrect, bands.s);
  if (plan.way == YaloImage::BackgroundPlan::NONE || plan.subsample != 1 ||
      plan.source.xmin != 0 || plan.source.ymin != 0 ||
      plan.source.xmax != bg44->get_width() || plan.source.ymax != bg44->get_height())
    return false;
  // A page whose mask cannot be painted renders nothing here; the mask road
  // decides.
  bands.paint = mode == YaloRequest::PAGE && page.can_stencil();
  return !(mode == YaloRequest::PAGE && !bands.paint && page.get_fgjb());
}

static void stream_bands(const YaloImage &page, const BandPlan &bands, int threads,
                         YaloSink &sink) {
  GP<IWPixmap> bg44 = page.get_bg44();
  const int bgw = bg44->get_width(), bgh = bg44->get_height();
  // The threads walk the background's planes, however large the output
  // made from them.
  const bool threaded = YaloRender::use_threads(threads, size_t(bgw) * size_t(bgh));
  const GRect &z = bands.zrect;
  // Output bands from the top down, each with the rows of background it reads.
  const int band_rows = 64;
  struct Band {
    GRect rect;
    YaloImage::BackgroundPlan plan;
  };
  std::vector<Band> list;
  int ring_rows = 1;
  for (int top = z.ymax; top > z.ymin; top -= band_rows) {
    const int bottom = top - band_rows > z.ymin ? top - band_rows : z.ymin;
    Band b;
    b.rect = GRect(z.xmin, bottom, z.width(), top - bottom);
    b.plan = page.plan_background(b.rect, bands.s);
    if (b.plan.source.height() > ring_rows)
      ring_rows = b.plan.source.height();
    list.push_back(b);
  }
  // The last ring_rows rows of background, row y at (y % ring_rows).
  GOS::Buffer ring(size_t(ring_rows) * size_t(bgw) * sizeof(GPixel));
  GPixel *const rows = reinterpret_cast<GPixel *>(ring.data());
  auto ring_row = [&](int y) { return rows + size_t(y % ring_rows) * size_t(bgw); };

  YaloRaster raster;
  raster.kind = YaloRaster::RGB;
  raster.width = z.width();
  raster.height = z.height();
  sink.start(raster);
  size_t next = 0;
  int out_y = 0;
  // Makes every band whose background rows are all there: rows from
  // `lowest` up to the top.
  auto make_bands = [&](int lowest) {
    while (next < list.size() && list[next].plan.source.ymin >= lowest) {
      const Band &b = list[next++];
      const GRect &src = b.plan.source;
      GP<GPixmap> cut = new GPixmap(src.height(), src.width());
      for (int y = src.ymin; y < src.ymax; y++)
        std::memcpy((*cut)[y - src.ymin], ring_row(y) + src.xmin,
                    size_t(src.width()) * sizeof(GPixel));
      GP<GPixmap> pm = page.make_background(b.plan, b.rect, bands.s, cut);
      if (bands.paint)
        page.stencil(pm, b.rect, bands.s, 0.0);
      for (int y = int(pm->rows()) - 1; y >= 0; y--)
        pm->rgb_row(y, sink.row(out_y++));
    }
  };
  bg44->render_rows(false, threaded, [&](int y) {
    if (y + 1 < bgh)
      make_bands(y + 1);
    return reinterpret_cast<unsigned char *>(ring_row(y));
  });
  make_bands(0);
  sink.finish();
}

// The background, or a page of nothing else, scaled from the background
// reduced by 2 as its rows are reconstructed (YaloImage::stream_background),
// each output row made straight into the sink.
static void stream_scaled(const YaloImage &page, const GRect &rect, const GRect &all, int threads,
                          YaloSink &sink) {
  GP<IWPixmap> bg44 = page.get_bg44();
  const size_t half = size_t((bg44->get_width() + 1) / 2) * size_t((bg44->get_height() + 1) / 2);
  YaloRaster raster;
  raster.kind = YaloRaster::RGB;
  raster.width = rect.width();
  raster.height = rect.height();
  sink.start(raster);
  page.stream_background(rect, all, YaloRender::use_threads(threads, half),
                         [&](int y) { return sink.row(y); });
  sink.finish();
}

bool YaloRender::render(const YaloImage &page, const YaloRequest &req, YaloSink &sink,
                        const std::function<void()> &rendered) {
  auto made = [&]() {
    if (rendered)
      rendered();
  };
  GRect all, rect;
  output_rect(page, req, all, rect);
  GOS::MemoryLimit limit(req.max_memory ? req.max_memory : default_memory_limit(page, rect));
  const int mode = req.mode;
  const size_t pixels = size_t(rect.width() > 0 ? rect.width() : 0) *
                        size_t(rect.height() > 0 ? rect.height() : 0);
  if (req.streaming && (mode == YaloRequest::PAGE || mode == YaloRequest::BACKGROUND) &&
      plain_background(page, rect, all, mode == YaloRequest::BACKGROUND)) {
    road_taken = STREAMED_BACKGROUND;
    stream_background(page, use_threads(req.threads, pixels), sink);
    made();
    return true;
  }
  BandPlan bands;
  if (req.streaming && plan_bands(page, rect, all, mode, bands)) {
    road_taken = STREAMED_BANDS;
    stream_bands(page, bands, req.threads, sink);
    made();
    return true;
  }
  if (req.streaming &&
      (mode == YaloRequest::BACKGROUND || (mode == YaloRequest::PAGE && !page.get_fgjb())) &&
      page.can_stream_background(rect, all)) {
    road_taken = STREAMED_SCALED;
    stream_scaled(page, rect, all, req.threads, sink);
    made();
    return true;
  }
  GP<GPixmap> pm;
  bool mask = mode == YaloRequest::MASK;
  if (mode == YaloRequest::BACKGROUND)
    pm = page.get_bg_pixmap(rect, all, 0.0);
  else if (mode == YaloRequest::FOREGROUND)
    pm = page.get_fg_pixmap(rect, all, 0.0);
  else if (!mask)
    mask = !(pm = page.get_pixmap(rect, all, 0.0));
  if (pm) {
    road_taken = PIXMAP;
    made();
    put_pixmap(*pm, sink);
    return true;
  }
  if (mask) {
    GRect zrect;
    if (req.streaming && packed_mask(page, rect, all, zrect)) {
      road_taken = STREAMED_MASK;
      stream_mask(page, zrect, sink);
      made();
      return true;
    }
    if (GP<GBitmap> bm = page.get_bitmap(rect, all, 1)) {
      road_taken = BITMAP;
      made();
      put_bitmap(*bm, sink);
      return true;
    }
  }
  made();
  return false;
}
