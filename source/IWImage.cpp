#include "IWImage.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "GException.h"
#include "IWColour.h"
#include "IWRowRelay.h"

static const char unit_file[] = "..\\source\\IWImage.cpp";

IWPixmap::IWPixmap() {}

IWPixmap::~IWPixmap() { close_codec(); }

void IWPixmap::close_codec() {
  if (tail)
    tail->reopen = false;
  ycodec.reset();
  cbcodec.reset();
  crcodec.reset();
  slices_decoded = 0;
  next_serial = 0;
}

// The same for that many slices.
static bool slices_show_at(int slices, double reduction) {
  return reduction > 1 && slices >= 100.0 - 7.0 * std::log2(reduction);
}

bool IWPixmap::shows_at(double reduction) const {
  if (!ymap || !(reduction > 1))
    return false;
  // Measured on photographs: a view from the slices up to S differs from
  // the view of ten full passes (100 slices, where our finest default file
  // ends) by about 40 dB PSNR, the edge of a visible change, when S is
  // 7 slices short per halving of the size. Later slices refine what a
  // smaller view averages away.
  return slices_show_at(slices_decoded, reduction);
}

namespace {
// A slice decoder's schedule walked ahead of it: which band each coming
// slice decodes, without the data.
struct ScheduleAhead : IWSliceSchedule {
  explicit ScheduleAhead(const IWSliceSchedule &s) : IWSliceSchedule(s) {}
  // The band of the next slice, or -1 once the thresholds have run out;
  // more says whether the decoder has slices after it.
  int step(bool &more) {
    if (pass_number < 0) {
      more = false;
      return -1;
    }
    const int band = current_band;
    finish_slice();
    more = pass_number >= 0;
    return band;
  }
};

// How many buckets of each block a rendering reduced by the largest power
// of two up to reduction reads: those of the block raster it expands.
int buckets_read_at(double reduction) {
  if (reduction >= 8)
    return 1;
  if (reduction >= 4)
    return 4;
  if (reduction >= 2)
    return 16;
  return 64;
}

// Whether a slice of that band sets coefficients a rendering reading that
// many buckets of each block uses.
bool band_read(int band, int buckets) { return band >= 0 && iw_band_ranges[band][0] < buckets; }
}  // namespace

// Decodes slices n, n + 1, ... up to end, the chroma planes' from the delay
// on, while any plane has slices left.
static void decode_slices(ZPCodec &zp, IWCodec &y, IWCodec *cb, IWCodec *cr, int chroma_delay,
                          int &n, int end) {
  for (int more = 1; more && n < end; n++) {
    more = y.decode_slice(zp);
    if (cb && cr && chroma_delay <= n) {
      more |= cb->decode_slice(zp);
      more |= cr->decode_slice(zp);
    }
  }
}

void IWPixmap::need_buckets(int buckets) const {
  if (!tail)
    return;
  std::lock_guard<std::mutex> lock(tail_mutex);
  if (tail && buckets > tail->buckets_read)
    finish_tail();
}

void IWPixmap::finish_tail() const {
  Tail &t = *tail;
  // A slice cut short by a failure cannot be resumed: later renderings fail too.
  if (t.failed)
    throw std::bad_alloc();
  t.failed = true;
  decode_slices(*t.zp, *t.y, t.cb.get(), t.cr.get(), chroma_delay, t.next, t.end);
  std::unique_ptr<Tail> done = std::move(tail);
  IWPixmap &self = const_cast<IWPixmap &>(*this);
  if (done->reopen) {
    self.ycodec = std::move(done->y);
    self.cbcodec = std::move(done->cb);
    self.crcodec = std::move(done->cr);
  }
}

int IWPixmap::get_width() const { return ymap ? ymap->get_width() : 0; }

int IWPixmap::get_height() const { return ymap ? ymap->get_height() : 0; }

unsigned int IWPixmap::memory_usage() const {
  unsigned long long total = 22;
  if (tail)
    total += tail->bytes.size();
  if (ymap)
    total += ymap->memory_usage();
  if (cbmap)
    total += cbmap->memory_usage();
  if (crmap)
    total += crmap->memory_usage();
  return total > 0xFFFFFFFFull ? 0xFFFFFFFFu : unsigned(total);
}

void IWPixmap::decode_chunk(ByteStream &stream, const std::function<double(const IWPixmap &)> &view) {
  // The chunks follow one another's slices.
  if (tail) {
    std::lock_guard<std::mutex> lock(tail_mutex);
    finish_tail();
  }
  if (!ycodec) {
    next_serial = 0;
    slices_decoded = 0;
  }
  unsigned char primary[2];
  if (stream.read_fully(primary, 2) < 2)
    G_THROW_AT("(IWPixmap::decode_chunk) Cannot read primary header", unit_file, 2670);
  if (primary[0] != next_serial)
    G_THROW_AT("(IWPixmap::decode_chunk) Chunk does not bear expected serial number", unit_file,
               2672);
  const int target = slices_decoded + primary[1];

  if (next_serial == 0) {
    unsigned char secondary[2];
    if (stream.read_fully(secondary, 2) < 2)
      G_THROW_AT("(IWPixmap::decode_chunk) Cannot read secondary header", unit_file, 2679);
    const int major = secondary[0];
    const int minor = secondary[1];
    if ((major & 0x7F) != 1)
      G_THROW_AT("(IWPixmap::decode_chunk) File has been compressed with an incompatible IWCodec",
                 unit_file, 2681);
    if (minor > 2)
      G_THROW_AT("(IWPixmap::decode_chunk) File has been compressed with a more recent IWCodec",
                 unit_file, 2683);
    unsigned char tertiary[5];
    const size_t tsize = minor >= 2 ? 5 : 4;
    if (stream.read_fully(tertiary, tsize) < tsize)
      G_THROW_AT("(IWPixmap::decode_chunk) Cannot read tertiary header", unit_file, 2690);
    const int width = (tertiary[0] << 8) | tertiary[1];
    const int height = (tertiary[2] << 8) | tertiary[3];
    chroma_delay = 0;
    chroma_half = 0;
    if (minor >= 2) {
      chroma_delay = tertiary[4] & 0x7F;
      chroma_half = (tertiary[4] & 0x80) ? 0 : 1;
    }
    if (major & 0x80)
      chroma_delay = -1;
    // A first chunk after close_codec (or after a failed first chunk) starts
    // the image afresh.
    ycodec.reset();
    cbcodec.reset();
    crcodec.reset();
    cbmap.reset();
    crmap.reset();
    ymap.reset(new IWMap(width, height));
    ycodec.reset(new IWCodec(*ymap));
    if (chroma_delay >= 0) {
      cbmap.reset(new IWMap(width, height, ymap.get()));
      crmap.reset(new IWMap(width, height, ymap.get()));
      cbcodec.reset(new IWCodec(*cbmap));
      crcodec.reset(new IWCodec(*crmap));
    }
  }

  // Where the slices stop (the thresholds may run out first), and the last
  // slice the view's renderings read.
  const int start = slices_decoded;
  int end = start, keep = start;
  const double view_reduction = view ? view(*this) : 0;
  const int buckets = buckets_read_at(view_reduction);
  if (buckets < 64 && slices_show_at(target, view_reduction)) {
    ScheduleAhead y(*ycodec);
    std::unique_ptr<ScheduleAhead> cb, cr;
    if (cbcodec && crcodec) {
      cb.reset(new ScheduleAhead(*cbcodec));
      cr.reset(new ScheduleAhead(*crcodec));
    }
    bool more = true;
    while (end < target && more) {
      bool m = false;
      bool read = band_read(y.step(m), buckets);
      more = m;
      if (cb && chroma_delay <= end) {
        read = band_read(cb->step(m), buckets) || read;
        more = more || m;
        read = band_read(cr->step(m), buckets) || read;
        more = more || m;
      }
      end += 1;
      if (read)
        keep = end;
    }
  }
  if (keep < end && slices_show_at(end, view_reduction)) {
    // The rest of the chunk is kept for the tail; the slices up to keep
    // are decoded from that copy now.
    std::unique_ptr<Tail> t(new Tail());
    unsigned char buffer[4096];
    size_t n;
    while ((n = stream.read_fully(buffer, sizeof(buffer))) > 0)
      t->bytes.insert(t->bytes.end(), buffer, buffer + n);
    t->stream.reset(new StaticByteStream(t->bytes.data(), int(t->bytes.size())));
    t->zp.reset(new ZPCodec(*t->stream));
    decode_slices(*t->zp, *ycodec, cbcodec.get(), crcodec.get(), chroma_delay, slices_decoded, keep);
    t->next = keep;
    t->end = end;
    t->buckets_read = buckets;
    t->y = std::move(ycodec);
    t->cb = std::move(cbcodec);
    t->cr = std::move(crcodec);
    slices_decoded = end;
    next_serial += 1;
    std::lock_guard<std::mutex> lock(tail_mutex);
    tail = std::move(t);
    return;
  }

  ZPCodec zp(stream);
  decode_slices(zp, *ycodec, cbcodec.get(), crcodec.get(), chroma_delay, slices_decoded, target);
  next_serial += 1;
}

// In place: bytes 0, 1, 2 of each pixel hold Y, Cb, Cr as signed samples and
// become blue, green, red; a gray image's byte 0 becomes its gray value.
void IWPixmap::convert(GPixmap &pm) const {
  const int h = int(pm.rows());
  const int w = int(pm.columns());
  const bool colour = cbmap && crmap && chroma_delay >= 0;
  // A colour row is gathered by channel and converted beside itself.
  std::vector<signed char> planes(colour ? 3 * size_t(w) : 0);
  std::vector<unsigned char> line(colour ? 3 * size_t(w) : 0);
  for (int y = 0; y < h; y++) {
    GPixel *p = pm[y];
    if (colour) {
      signed char *ys = planes.data(), *cbs = ys + w, *crs = cbs + w;
      for (int x = 0; x < w; x++) {
        ys[x] = (signed char)p[x].b;
        cbs[x] = (signed char)p[x].g;
        crs[x] = (signed char)p[x].r;
      }
      iw_colour_row(ys, cbs, crs, w, false, line.data());
      std::memcpy(p, line.data(), line.size());
    } else {
      for (int x = 0; x < w; x++, p++)
        p->b = p->g = p->r = iw_gray_value((signed char)p->b);
    }
  }
}

static void convert_colour_rows(const int16_t *cr, int row_length, GPixmap &pm) {
  const int h = int(pm.rows());
  const int w = int(pm.columns());
  // Each row holds its Y samples, then its Cb samples: the pixels are made
  // beside it first.
  std::vector<unsigned char> line(3 * size_t(w > 0 ? w : 0));
  for (int j = 0; j < h; j++) {
    signed char *row = reinterpret_cast<signed char *>(pm[j]);
    iw_colour_row(row, row + w, cr + ptrdiff_t(j) * row_length, w, false, line.data());
    std::memcpy(row, line.data(), line.size());
  }
}

GP<GPixmap> IWPixmap::get_pixmap() {
  if (!ymap)
    return GP<GPixmap>();
  need_buckets(64);
  GP<GPixmap> pm = new GPixmap(ymap->get_height(), ymap->get_width());
  if (pm->rows() > 0 && pm->columns() > 0) {
    signed char *base = reinterpret_cast<signed char *>((*pm)[0]);
    const int row_step = 3 * int(pm->rowsize());
    ymap->image(base, row_step, 3, 0);
    if (cbmap && crmap && chroma_delay >= 0) {
      cbmap->image(base + 1, row_step, 3, chroma_half);
      crmap->image(base + 2, row_step, 3, chroma_half);
    }
    convert(*pm);
  }
  return pm;
}

void IWPixmap::render_rows(bool rgb, bool threaded,
                           const std::function<unsigned char *(int)> &place) const {
  walk_rows(false, rgb, threaded, place);
}

void IWPixmap::render_half_rows(bool rgb, bool threaded,
                                const std::function<unsigned char *(int)> &place) const {
  walk_rows(true, rgb, threaded, place);
}

void IWPixmap::walk_rows(bool halved, bool rgb, bool threaded,
                         const std::function<unsigned char *(int)> &place) const {
  if (!ymap)
    return;
  need_buckets(halved ? 16 : 64);
  int w = ymap->get_width(), h = ymap->get_height();
  if (halved) {
    w = (w + 1) / 2;
    h = (h + 1) / 2;
  }
  if (w <= 0 || h <= 0)
    return;
  // The planes are walked side by side, so that each row is converted while
  // its samples are still in the cache. Threaded, the chroma planes are
  // walked on threads of their own, started first, and this one walks the
  // luminance as well as converting and placing the rows, which keeps it
  // about as busy as they are; a gray image's plane gets a thread too.
  if (!(cbmap && crmap && chroma_delay >= 0)) {
    IWRowRelay yrows(*ymap, 0, threaded, halved);
    for (int y = h - 1; y >= 0; y--) {
      const int16_t *ys = yrows.next();
      iw_gray_row(ys, w, place(y));
    }
    return;
  }
  IWRowRelay cbrows(*cbmap, chroma_half, threaded, halved),
      crrows(*crmap, chroma_half, threaded, halved);
  IWRowRelay yrows(*ymap, 0, false, halved);
  for (int y = h - 1; y >= 0; y--) {
    const int16_t *ys = yrows.next();
    const int16_t *cbs = cbrows.next();
    const int16_t *crs = crrows.next();
    iw_colour_row(ys, cbs, crs, w, rgb, place(y));
  }
}

GP<GPixmap> IWPixmap::get_pixmap(int subsample, const GRect &rect, bool threaded) {
  if (!ymap)
    return GP<GPixmap>();
  // The factor and the rectangle are checked before anything is allocated.
  ymap->check_image(subsample, rect);
  need_buckets(buckets_read_at(subsample));
  GP<GPixmap> pm = new GPixmap(rect.height() > 0 ? rect.height() : 0,
                               rect.width() > 0 ? rect.width() : 0);
  signed char *base = pm->rows() ? reinterpret_cast<signed char *>((*pm)[0]) : nullptr;
  const int row_step = 3 * int(pm->rowsize());
  const int w = rect.width(), h = rect.height();
  // The planes share one buffer; the last one is converted to colour as it
  // is rounded, in the same pass.
  IWMap::Work work;
  const bool colour = cbmap && crmap && chroma_delay >= 0;
  if (subsample == 1 && rect.xmin == 0 && rect.ymin == 0 && w == ymap->get_width() &&
      h == ymap->get_height()) {
    // The whole image at full resolution, a row at a time.
    render_rows(false, threaded,
                [&](int y) { return reinterpret_cast<unsigned char *>((*pm)[y]); });
    return pm;
  }
  if (subsample == 2 && rect.xmin == 0 && rect.ymin == 0 && w == (ymap->get_width() + 1) / 2 &&
      h == (ymap->get_height() + 1) / 2) {
    // The whole image reduced by 2, a row at a time in the same way: each
    // row is made straight into the pixmap, and no plane is held whole.
    render_half_rows(false, threaded,
                     [&](int y) { return reinterpret_cast<unsigned char *>((*pm)[y]); });
    return pm;
  }
  int L;
  const int16_t *samples = ymap->reconstruct(subsample, rect, 0, work, L);
  if (colour) {
    // Each row keeps its Y samples, then its Cb samples, contiguous until
    // the Cr plane is there.
    iw_round_rows(samples, L, w, h, base, row_step, 1);
    samples = cbmap->reconstruct(subsample, rect, chroma_half, work, L);
    iw_round_rows(samples, L, w, h, base + w, row_step, 1);
    samples = crmap->reconstruct(subsample, rect, chroma_half, work, L);
    convert_colour_rows(samples, L, *pm);
  } else {
    iw_round_rows(samples, L, w, h, base, row_step, 3);
    convert(*pm);
  }
  return pm;
}
