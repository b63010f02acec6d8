/*
 * Decodes a chunked image file into layers (page information, annotation, wavelet background, JB2
 * mask, foreground colours) and renders rectangles of it. Decoding first clears the old state,
 * then reads a page or a photo, and may stop early once a view's box needs no more detail.
 * Rendering at a whole-number reduction makes the background and stencils the foreground through
 * the mask; rendering to another size picks such a reduction and scales its result. The
 * foreground's pixels are made on first use, and its last rescaled copy is shared by all images.
 */
#include "YaloImage.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "GException.h"
#include "GOS.h"
#include "GScaler.h"
#include "IFFByteStream.h"

static const char unit_file[] = "..\\source\\YaloImage.cpp";

// ---- YaloInfo

void YaloInfo::decode(ByteStream &stream) {
  // These values stand for the fields a short chunk lacks; only the first five bytes are required.
  width = 0;
  height = 0;
  version = 20;
  dpi = 300;
  gamma = 2.2;
  flags = 0;
  unsigned char b[10];
  size_t n = stream.read_fully(b, sizeof(b));
  if (n < 5)
    G_THROW_AT("Yalo Decoder: Corrupted file (truncated INFO chunk)", unit_file, 52);
  // Width and height have their high byte first, version and dpi their low byte first. Bytes 9 and
  // 246 give a width of 2550, while bytes 44 and 1 give 300 dpi.
  width = b[0] * 256 + b[1];
  height = b[2] * 256 + b[3];
  version = b[4];
  // A high byte of 0xff marks the field as not given, so the one-byte version, or the default dpi
  // below, stays.
  if (n >= 6 && b[5] != 0xff)
    version = b[5] * 256 + b[4];
  if (n >= 8 && b[7] != 0xff)
    dpi = b[7] * 256 + b[6];
  if (n >= 9)
    gamma = b[8] / 10.0;
  if (n >= 10)
    flags = b[9];
  if (width == 0 || height == 0)
    G_THROW_AT("Yalo Decoder: Corrupted file (image size is zero)", unit_file, 70);
  if (version >= 22)
    G_THROW_AT("Yalo Decoder: Cannot decode Yalo files with version >= 22", unit_file, 73);
  // Gamma is stored in tenths, so bytes 4 to 49 are accepted and others fall back to 2.2. A dpi
  // out of range is replaced too, instead of refusing the file.
  if (!(gamma > 0.3 && gamma < 5.0))
    gamma = 2.2;
  if (dpi < 25 || dpi > 6000)
    dpi = 300;
}

// ---- Decoding

YaloImage::~YaloImage() {}

void YaloImage::decode_anno(ByteStream &stream) {
  // A later annotation chunk adds to the text of the earlier ones, so the object is made only once
  // per decoding.
  if (!anno)
    anno = new YaloAnno();
  // Collected in one growing buffer: repeated concatenation would copy the
  // whole text again for every piece.
  std::string text(anno->text.c_str());
  char buffer[512];
  size_t n;
  while ((n = stream.read_fully(buffer, sizeof(buffer))) > 0)
    text += GString(buffer, int(n)).c_str();
  anno->text = GString(text.c_str());
}

// How far an image of width x height is reduced to fit a view's box; 1 when
// it fits whole or there is no box.
static double fit_reduction(int width, int height, int view_width, int view_height) {
  if (view_width <= 0 || view_height <= 0 || width <= 0 || height <= 0)
    return 1;
  // The tighter direction decides: a page of 2550 x 3300 in a box of 850 x 1000 gives max(3.0,
  // 3.3) = 3.3. An image smaller than the box is not enlarged, hence the floor of 1.
  const double r = std::max(double(width) / view_width, double(height) / view_height);
  return r > 1 ? r : 1;
}

void YaloImage::decode_page(IFFByteStream &iff, int view_width, int view_height) {
  GString chkid;
  int length;
  // The background shows all it will at the view's size.
  bool bg_shown = false;
  std::string lines;  // one buffer for all lines: a file may hold many tiny chunks
  while ((length = iff.get_chunk(chkid)) != 0) {
    // The branches below use info without testing it, for instance to divide by its width, so
    // nothing may come before INFO.
    if (!info && chkid != "INFO")
      G_THROW_AT("YaloDecoder:: Corrupted file (Does not start with INFO chunk)", unit_file, 743);
    const double kb = length / 1024.0;
    const char *id = chkid.c_str();
    GString line;
    if (chkid == "INFO") {
      if (info)
        G_THROW_AT("Yalo Decoder: Corrupted file (Duplicate INFO chunk)", unit_file, 749);
      info = new YaloInfo();
      info->decode(iff);
      line.format(" %0.1f Kb\t'%s'\tPage information.\n", kb, id);
    } else if (chkid == "ANTa") {
      decode_anno(iff);
      line.format(" %0.1f Kb\t'%s'\tPage annotation.\n", kb, id);
    } else if (chkid == "BG44" && bg_shown) {
      // view_cut records that something in the file was passed over, so the layers may lack detail
      // for a larger rendering.
      view_cut = true;
      line.format(" %0.1f Kb\t'%s'\tIW44 background (not decoded for the view).\n", kb, id);
    } else if (chkid == "BG44") {
      // The background's own reduction counts: a layer stored at a third
      // of the page is reduced a third as much as the page.
      const double view = view_reduction(view_width, view_height);
      // With a page 2550 wide, a layer 850 wide and a view reduction of 6, the layer's own
      // reduction is 6 * 850 / 2550 = 2. Without a reduction it gives 0. It is passed as a
      // function because the layer's width becomes known only from its first chunk.
      const auto layer_view = [&](const IWPixmap &layer) {
        return view > 1 ? view * layer.get_width() / info->width : 0.0;
      };
      if (!bg44) {
        // bg44 is set only after the first chunk has decoded, so an exception in it leaves no
        // half-made background behind.
        GP<IWPixmap> bg = new IWPixmap();
        bg->decode_chunk(iff, layer_view);
        bg44 = bg;
        line.format(" %0.1f Kb\t'%s'\tIW44 background (%dx%d)\n", kb, id, bg44->get_width(),
                    bg44->get_height());
      } else {
        bg44->decode_chunk(iff, layer_view);
        line.format(" %0.1f Kb\t'%s'\tIW44 background (part %d).\n", kb, id,
                    bg44->get_serial());
      }
      // Asked again after each part, so that the parts still to come are skipped as soon as the
      // view gains nothing from them. At full size every part is decoded.
      if (view > 1)
        bg_shown = bg44->shows_at(layer_view(*bg44));
    } else if (chkid == "Sjbz") {
      if (fgjb)
        G_THROW_AT("Yalo Decoder: Corrupted data (Duplicate FGxx chunk)", unit_file, 795);
      GP<JB2Image> jb2 = new JB2Image();
      jb2->decode(iff);
      fgjb = jb2;
      line.format(" %0.1f Kb\t'%s'\tJB2 foreground mask (%dx%d)\n", kb, id, fgjb->get_width(),
                  fgjb->get_height());
    } else if (chkid == "FG44") {
      if (fg44)
        G_THROW_AT("Yalo Decoder: Corrupted data (Duplicate foreground layer)", unit_file, 808);
      // Kept as coefficients: its pixels are made when a rendering needs
      // them, under that rendering's limits. A layer larger than its page
      // matches no reduction and is never drawn.
      GP<IWPixmap> fg = new IWPixmap();
      fg->decode_chunk(iff);
      // A second FG44 chunk is an error, so the codec can go at once; the background's has to live
      // until the loop ends, as its parts continue one another.
      fg->close_codec();
      fg_drawable = fg->get_width() <= info->width && fg->get_height() <= info->height;
      fg44 = fg;
      line.format(" %0.1f Kb\t'%s'\tIW44 foreground colors (%dx%d)\n", kb, id, fg->get_width(),
                  fg->get_height());
    } else if (chkid == "BGjp") {
      if (bg44)
        G_THROW_AT("Yalo Decoder: Corrupted data (Duplicate background layer)", unit_file, 821);
      line.format(" %0.1f Kb\t'%s'\tObsolete JPEG background (Ignored).\n", kb, id);
    } else if (chkid == "FGjp") {
      if (fg44)
        G_THROW_AT("Yalo Decoder: Corrupted data (Duplicate foreground layer)", unit_file, 828);
      line.format(" %0.1f Kb\t'%s'\tObsolete JPEG foreground colors (Ignored).\n", kb, id);
    } else if (chkid == "INCL") {
      line.format(" %0.1f Kb\t'%s'\tIndirection chunk (Unsupported).\n", kb, id);
    } else if (chkid == "NDIR") {
      line.format(" %0.1f Kb\t'%s'\tNavigation chunk (Unsupported).\n", kb, id);
    } else {
      line.format(" %0.1f Kb\t'%s'\tUnknown chunk (Ignored).\n", kb, id);
    }
    lines += line.c_str();
    iff.close_chunk();
    chunks++;
    // What else a rendering draws is here: nothing further would show.
    if (bg_shown && fgjb && fg44) {
      // An earlier skipped background part has already set view_cut, and that must not be lost
      // when little is left to read.
      view_cut = view_cut || iff.remaining() >= 8;  // room for one more chunk
      break;
    }
  }
  // After an early stop this is the position reached, not the size of the file, and the
  // compression ratio below is worked out from it.
  filesize = iff.tell();
  if (bg44)
    bg44->close_codec();
  if (!info)
    G_THROW_AT("Yalo Decoder: Corrupted data (Missing INFO chunk)", unit_file, 871);
  GString head, tail;
  // The ratio compares with three bytes a pixel: 2550 x 3300 is 25245000 bytes, which against
  // 50490 read gives 500. Starting the product with 3.0 keeps it in floating point, where it
  // cannot overflow an int.
  head.format("YALO Image (%dx%d) version %d:\n\n", info->width, info->height, info->version);
  tail.format("\nCompression ratio: %0.f (%0.1f Kb)\n",
              3.0 * info->width * info->height / filesize, filesize / 1024.0);
  description = head + GString(lines.c_str()) + tail;
}

void YaloImage::decode_photo(IFFByteStream &iff, int view_width, int view_height) {
  GP<IWPixmap> photo;
  GString chkid;
  int length;
  std::string lines;
  // The photo is the page: its reduction is the view's (asked before the
  // page's size is known from it).
  const auto photo_view = [&](const IWPixmap &p) {
    return fit_reduction(p.get_width(), p.get_height(), view_width, view_height);
  };
  while ((length = iff.get_chunk(chkid)) != 0) {
    const double kb = length / 1024.0;
    const char *id = chkid.c_str();
    GString line;
    if (chkid == "PM44" || chkid == "BM44") {
      // The first image chunk stands in for the INFO chunk a photo does not have: the page takes
      // the photo's size, and the photo itself becomes the background layer. The renderers then
      // need no separate case for photos.
      if (!photo) {
        photo = new IWPixmap();
        photo->decode_chunk(iff, photo_view);
        info = new YaloInfo();
        info->width = photo->get_width();
        info->height = photo->get_height();
        info->dpi = 100;
        bg44 = photo;
      } else {
        photo->decode_chunk(iff, photo_view);
      }
      line.format(" %0.1f Kb\t'%s'\tIW44 wavelet data (part %d)\n", kb, id, photo->get_serial());
      if (photo->shows_at(view_reduction(view_width, view_height))) {
        // The break skips the end of the loop, so this chunk's line, closing and count are done
        // here.
        lines += line.c_str();
        iff.close_chunk();
        chunks++;
        view_cut = iff.remaining() >= 8;  // room for one more chunk
        break;
      }
    } else if (chkid == "ANTa") {
      decode_anno(iff);
      line.format(" %0.1f Kb\t'%s'\tPage annotation.\n", kb, id);
    } else {
      line.format(" %0.1f Kb\t'%s'\tUnknown chunk (Ignored).\n", kb, id);
    }
    lines += line.c_str();
    iff.close_chunk();
    chunks++;
  }
  filesize = iff.tell();
  if (photo)
    photo->close_codec();
  // info is made together with the photo, so a null here means that no image chunk was found.
  if (!info)
    G_THROW_AT("Yalo Decoder: Corrupted data (Missing IW44 data chunks)", unit_file, 949);
  GString head, tail;
  head.format("IW44 Image (%dx%d) :\n\n", info->width, info->height);
  tail.format("\nCompression ratio: %0.f (%0.1f Kb)\n",
              3.0 * info->width * info->height / filesize, filesize / 1024.0);
  description = head + GString(lines.c_str()) + tail;
}

double YaloImage::view_reduction(int view_width, int view_height) const {
  // Before info exists there is no page to fit, and the answer is 1, as without a box.
  return info ? fit_reduction(info->width, info->height, view_width, view_height) : 1;
}

void YaloImage::decode(ByteStream &stream, int view_width, int view_height) {
  // Every result of an earlier decoding goes first, including fgpm: get_fgpm makes pixels only
  // while it is null and would otherwise go on returning the old foreground. If decoding throws,
  // the members keep what had been read up to then.
  info = nullptr;
  anno = nullptr;
  bg44 = nullptr;
  fg44 = nullptr;
  fg_drawable = false;
  fgpm = nullptr;
  fgjb = nullptr;
  mimetype = GString();
  description = GString();
  filesize = 0;
  chunks = 0;
  view_cut = false;
  IFFByteStream iff(stream);
  GString chkid;
  if (!iff.get_chunk(chkid))
    G_THROW_AT("EOF", unit_file, 728);
  if (chkid == "FORM:YALO") {
    mimetype = "image/yalo";
    decode_page(iff, view_width, view_height);
  } else if (chkid == "FORM:PM44" || chkid == "FORM:BM44") {
    mimetype = "image/iw44";
    decode_photo(iff, view_width, view_height);
  } else {
    G_THROW_AT("Yalo decoder: a YALO or IW44 image was expected", unit_file, 956);
  }
}

// The foreground is counted from its dimensions at three bytes a pixel, so asking for the figure
// does not cause its pixels to be made.
unsigned int YaloImage::memory_usage() const {
  unsigned int usage = info ? 73 : 40;
  if (anno)
    usage += unsigned(anno->text.length()) + 13;
  if (bg44)
    usage += bg44->memory_usage();
  // The figure of the foreground's pixmap, made or not.
  if (fg44)
    usage += 22u + 3u * unsigned(get_fg_rows()) * unsigned(get_fg_columns());
  if (fgjb)
    usage += fgjb->memory_usage();
  return usage + unsigned(description.length());
}

GString YaloImage::get_long_description() const {
  // One pass per column: the text before the first tab of every line is
  // padded to the widest such text plus two blanks, and the tab removed.
  std::string text(description.c_str(), size_t(description.length()));
  // Each pass removes the first tab of every line that has one, so there are as many passes as
  // tabs in the line with the most. With "1.0 Kb" and "12.0 Kb" before the tab, widest is 7 and
  // the texts get 3 and 2 blanks, both ending at column 9.
  for (;;) {
    size_t widest = 0;
    int tabbed = 0;
    for (size_t pos = 0; pos < text.size();) {
      size_t eol = text.find('\n', pos);
      eol = eol == std::string::npos ? text.size() : eol;
      size_t tab = text.find('\t', pos);
      // When no tab is left, find gives npos, which is not below eol; a tab belonging to a later
      // line fails the test in the same way.
      if (tab < eol) {
        tabbed++;
        if (tab - pos > widest)
          widest = tab - pos;
      }
      pos = eol + 1;
    }
    if (!tabbed)
      break;
    std::string next;
    // Enough for every tabbed line being padded in full, so the appends below do not reallocate.
    next.reserve(text.size() + size_t(tabbed) * (widest + 2));
    for (size_t pos = 0; pos < text.size();) {
      size_t eol = text.find('\n', pos);
      size_t end = eol == std::string::npos ? text.size() : eol + 1;
      size_t tab = text.find('\t', pos);
      if (tab < end) {
        next.append(text, pos, tab - pos);
        next.append(widest + 2 - (tab - pos), ' ');
        next.append(text, tab + 1, end - tab - 1);
      } else {
        next.append(text, pos, end - pos);
      }
      pos = end;
    }
    text.swap(next);
  }
  // The text is made of GString pieces, so it holds no NUL byte.
  return GString(text.c_str(), int(text.size()));
}

// ---- Legality

bool YaloImage::is_legal_bilevel() const {
  if (!info || info->width <= 0 || info->height <= 0)
    return false;
  // A bilevel page is a mask of exactly the page's size with no colour layer at all.
  return fgjb && fgjb->get_width() == info->width && fgjb->get_height() == info->height &&
         !bg44 && !fg44;
}

bool YaloImage::is_legal_photo() const {
  if (!info || info->width <= 0 || info->height <= 0)
    return false;
  // A photo must have the page's full size, without any reduction, and nothing over it.
  return bg44 && bg44->get_width() == info->width && bg44->get_height() == info->height &&
         !fgjb && !fg44;
}

bool YaloImage::is_legal_compound() const {
  if (!info || info->width <= 0 || info->height <= 0)
    return false;
  const int w = info->width, h = info->height;
  if (!fgjb || fgjb->get_width() != w || fgjb->get_height() != h)
    return false;
  if (!bg44)
    return false;
  // The mask has to match the page exactly, while the two colour layers may each be stored at
  // their own reduction. usable_reduction gives 0 for a size that fits none.
  return fg44 && usable_reduction(bg44->get_width(), bg44->get_height(), w, h) &&
         usable_reduction(get_fg_columns(), get_fg_rows(), w, h);
}

// ---- Rendering at an integer reduction

double YaloImage::gamma_factor(double gamma) const {
  // A request of zero or less means no correction. Otherwise the factor is the wanted gamma over
  // the page's, so 2.2 for a page of 1.1 gives 2, held between 0.1 and 10.
  double c = gamma <= 0 ? 1.0 : gamma / info->gamma;
  return c < 0.1 ? 0.1 : (c > 10.0 ? 10.0 : c);
}

GP<GBitmap> YaloImage::get_fgjb_bitmap(const GRect &rect, int subsample, int align) const {
  // A mask of another size than the page would land in the wrong place, so it counts as absent and
  // callers get null.
  if (info && info->width && info->height && fgjb && fgjb->get_width() == info->width &&
      fgjb->get_height() == info->height)
    return fgjb->get_bitmap(rect, subsample, align, 0);
  return GP<GBitmap>();
}

// Rounds down for negative a as well, with b positive: floor_div(-1, 3) is -1 where plain division
// gives 0. Blocks left of or below the origin are then numbered like the others.
static inline int floor_div(int a, int b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// Decides how the background is made at reduction s and which part of it that takes, without
// touching pixels. The cheapest way is tried first, and a plan left as constructed means that
// there is no background to draw.
YaloImage::BackgroundPlan YaloImage::plan_background(const GRect &rect, int s) const {
  BackgroundPlan plan;
  if (!info || info->width <= 0 || info->height <= 0)
    return plan;
  if (!bg44 || !bg44->get_width() || !bg44->get_height())
    return plan;
  const int w = info->width, h = info->height;
  const int bgw = bg44->get_width(), bgh = bg44->get_height();
  const int red = usable_reduction(bgw, bgh, w, h);
  if (!red)
    return plan;
  // red is how much smaller the background is stored than the page. Stored at a third and wanted
  // at a sixth, it has k = 2, and the wavelet layer can deliver that size itself.
  for (int k : {1, 2, 4, 8})
    if (s == k * red) {
      plan.way = BackgroundPlan::DIRECT;
      plan.subsample = k;
      plan.source = rect;
      return plan;
    }
  if (3 * s == 4 * red) {
    // Three quarters of the stored resolution: each 4x4 block of the
    // background gives a 3x3 block of the result.
    const int a = floor_div(rect.xmin, 3), b = floor_div(rect.ymin, 3);
    plan.way = BackgroundPlan::FOUR_THIRDS;
    plan.source.xmin = 4 * a;
    plan.source.ymin = 4 * b;
    plan.source.xmax = 4 * floor_div(rect.xmax + 2, 3);
    plan.source.ymax = 4 * floor_div(rect.ymax + 2, 3);
    if (plan.source.xmax > bgw)
      plan.source.xmax = bgw;
    if (plan.source.ymax > bgh)
      plan.source.ymax = bgh;
    return plan;
  }
  plan.way = BackgroundPlan::SCALED;
  // Takes the strongest reduction that does not go past the target, leaving little to the scaler.
  // With red 3 and s 7, 16, 8 and 4 overshoot and 2 gives 6, so the scaler only has to go from 6
  // to 7.
  for (int q = 16; q > 1; q >>= 1)
    if (red * q <= s) {
      plan.subsample = q;
      break;
    }
  GPixmapScaler scaler;
  background_scaler(plan.subsample, s, scaler);
  plan.source = scaler.get_input_rect(rect);
  return plan;
}

// Sets up the step from the background reduced by p to the page reduced by s. The callers must
// have a plan from plan_background first, since the reduction is taken here without being checked.
void YaloImage::background_scaler(int p, int s, GPixmapScaler &scaler) const {
  const int w = info->width, h = info->height;
  const int bgw = bg44->get_width(), bgh = bg44->get_height();
  const int red = compute_red(bgw, bgh, w, h);
  scaler.set_input_size((bgw + p - 1) / p, (bgh + p - 1) / p);
  scaler.set_output_size((w + s - 1) / s, (h + s - 1) / s);
  // Sizes are rounded up, so their quotient is not quite the true ratio. A background 850 wide
  // with p 2 is 425, a page 2550 wide with s 7 is 365, and the exact ratio of 6 to 7 has to be
  // given separately.
  scaler.set_horz_ratio(red * p, s);
  scaler.set_vert_ratio(red * p, s);
}

// pixels must be the background at plan.subsample, covering exactly plan.source. A direct plan
// hands back that same pixmap, not a copy.
GP<GPixmap> YaloImage::make_background(const BackgroundPlan &plan, const GRect &rect, int s,
                                       const GP<GPixmap> &pixels) const {
  switch (plan.way) {
  case BackgroundPlan::DIRECT:
    return pixels;
  case BackgroundPlan::FOUR_THIRDS: {
    GRect part = rect;
    // Each four source columns make three output columns, so the rectangle is moved to the origin
    // of the first block: with source.xmin 8, columns 7 up to 10 become 1 up to 4.
    part.translate(-3 * (plan.source.xmin / 4), -3 * (plan.source.ymin / 4));
    GP<GPixmap> pm = new GPixmap();
    pm->downsample43(pixels, &part);
    return pm;
  }
  case BackgroundPlan::SCALED: {
    GPixmapScaler scaler;
    background_scaler(plan.subsample, s, scaler);
    GP<GPixmap> pm = new GPixmap();
    scaler.scale(plan.source, *pixels, rect, *pm);
    return pm;
  }
  default:
    return GP<GPixmap>();
  }
}

GP<GPixmap> YaloImage::get_bg_pixmap(const GRect &rect, int s, double gamma) const {
  const BackgroundPlan plan = plan_background(rect, s);
  if (plan.way == BackgroundPlan::NONE)
    return GP<GPixmap>();
  const double c = gamma_factor(gamma);
  GP<GPixmap> pm;
  const int bgw = bg44->get_width(), bgh = bg44->get_height();
  GPixmapScaler scaler;
  if (plan.way == BackgroundPlan::SCALED && plan.subsample == 2)
    background_scaler(2, s, scaler);
  // Rows can be streamed only from the top and only for the entire halved background, so all four
  // edges are compared. The scaler is set up only for such plans, and the order of the tests keeps
  // it from being asked otherwise.
  if (plan.way == BackgroundPlan::SCALED && plan.subsample == 2 && scaler.scales_rows_from_top() &&
      plan.source.xmin == 0 && plan.source.ymin == 0 && plan.source.xmax == (bgw + 1) / 2 &&
      plan.source.ymax == (bgh + 1) / 2) {
    // The background reduced by 2, whole: scaled as its rows are made,
    // without a pixmap of it.
    pm = new GPixmap();
    scaler.scale_from_top(
        plan.source, [&](const std::function<GPixel *(int)> &place) {
          bg44->render_half_rows(false, false,
                                 [&](int y) { return reinterpret_cast<unsigned char *>(place(y)); });
        },
        rect, *pm);
  } else {
    pm = make_background(plan, rect, s, bg44->get_pixmap(plan.subsample, plan.source));
  }
  // Corrected last, on the finished pixels, in place; a factor of 1 would change nothing and is
  // skipped.
  if (pm && c != 1.0)
    pm->color_correct(c);
  return pm;
}

namespace {
// The foreground rescaled for the last stencil that needed it. It holds the
// foreground it was made from, so that the identity it is keyed on cannot be
// reused by another pixmap while the entry lives.
struct ForegroundCache {
  // The page is kept only to be compared, and the entry does not keep it alive.
  const YaloImage *page = nullptr;
  GP<GPixmap> source;
  GP<GPixmap> rescaled;
};
// One entry for the whole process, made at the first call. Rendering two pages in turn makes each
// replace the other's.
ForegroundCache &fgpm_cache() {
  static ForegroundCache cache;
  return cache;
}
}  // namespace

GP<GPixmap> YaloImage::get_fgpm() const {
  // The lock keeps two renderings from making the pixels at the same time. A layer that cannot be
  // drawn gets an empty pixmap, which is not null, so it is not looked at again.
  std::lock_guard<std::mutex> lock(fg_mutex);
  if (!fgpm && fg44)
    fgpm = fg_drawable ? fg44->get_pixmap(1, GRect(0, 0, fg44->get_width(), fg44->get_height()))
                       : GP<GPixmap>(new GPixmap());
  return fgpm;
}

// Gives what the last rescaling stencil left, for whichever page that was, and null before the
// first one. A stencil that needs no rescaling leaves it unchanged.
GP<GPixmap> YaloImage::get_rescaled_foreground() { return fgpm_cache().rescaled; }

// Answers from the sizes alone whether the layers allow stencil to draw, without making the mask
// or the foreground's pixels.
bool YaloImage::can_stencil() const {
  return info && info->width > 0 && info->height > 0 && fgjb && fg44 &&
         fgjb->get_width() == info->width && fgjb->get_height() == info->height &&
         usable_reduction(get_fg_columns(), get_fg_rows(), info->width, info->height);
}

// Paints the foreground colours over pm where the mask is set. Every refusal comes before the
// first drawing, so false means that pm is as it was.
bool YaloImage::stencil(GPixmap *pm, const GRect &rect, int s, double gamma) const {
  if (!info || info->width <= 0 || info->height <= 0)
    return false;
  const double c = gamma_factor(gamma);
  if (!fgjb || !fg44)
    return false;
  GP<GBitmap> bm = get_fgjb_bitmap(rect, s, 1);
  if (!bm || !pm)
    return false;
  const int w = info->width, h = info->height;
  const int cols = get_fg_columns(), rows = get_fg_rows();
  const int red = usable_reduction(cols, rows, w, h);
  if (!red)
    return false;
  const GP<GPixmap> fgpm = get_fgpm();
  // A foreground coarser than the request is enlarged by pixel replication
  // (supersampling k) when the factors divide; otherwise it is resampled.
  const int k = red > s ? red / s : 1;
  // With red 12 and s 4, k is 3 and wanted 12, so pixels are simply repeated. With s 5, k is 2 and
  // wanted 10, and the foreground is first rescaled by 12 to 10.
  const int wanted = s * k;
  if (red == wanted) {
    pm->stencil(bm, fgpm, k, &rect, c);
    return true;
  }
  const int ncols = (cols * red + wanted - 1) / wanted;
  const int nrows = (rows * red + wanted - 1) / wanted;
  ForegroundCache &cache = fgpm_cache();
  GP<GPixmap> rescaled;
  // The result depends on the foreground and on the ratio, and the ratio shows in the size, so
  // both are compared. A hit saves rescaling the whole foreground for each rectangle of a page
  // rendered in pieces.
  if (cache.page == this && cache.source.get() == fgpm.get() && cache.rescaled &&
      int(cache.rescaled->columns()) == ncols && int(cache.rescaled->rows()) == nrows) {
    rescaled = cache.rescaled;
  } else {
    GPixmapScaler scaler(cols, rows, ncols, nrows);
    scaler.set_horz_ratio(red, wanted);
    scaler.set_vert_ratio(red, wanted);
    rescaled = new GPixmap();
    scaler.scale(GRect(0, 0, cols, rows), *fgpm, GRect(0, 0, ncols, nrows), *rescaled);
  }
  pm->stencil(bm, rescaled, k, &rect, c);
  // Stored only after scaling and drawing have succeeded, so an exception leaves the former entry
  // intact.
  cache.page = this;
  cache.source = fgpm;
  cache.rescaled = rescaled;
  return true;
}

GP<GPixmap> YaloImage::get_fg_pixmap(const GRect &rect, int s, double gamma) const {
  if (!info || !info->width || !info->height)
    return GP<GPixmap>();
  const GPixel white = {255, 255, 255};
  // The foreground alone is drawn on white; without a usable mask and colours the result is null,
  // not a white page.
  GP<GPixmap> pm = new GPixmap(rect.height(), rect.width(), &white);
  if (stencil(pm, rect, s, gamma))
    return pm;
  return GP<GPixmap>();
}

GP<GPixmap> YaloImage::get_pixmap(const GRect &rect, int s, double gamma) const {
  GP<GPixmap> pm = get_bg_pixmap(rect, s, gamma);
  if (stencil(pm, rect, s, gamma))
    return pm;
  // A mask that could not be drawn makes the whole rendering fail, so a page is not shown without
  // its text. Without a mask the background is the result, and that may itself be null.
  if (fgjb)
    return GP<GPixmap>();
  return pm;
}

// ---- Rendering to any size

static bool inside(const GRect &r, const GRect &all) {
  // xmax and ymax lie one past the last pixel. The subtraction is done in 64 bits, where it cannot
  // overflow.
  const int64_t x0 = r.xmin, y0 = r.ymin, x1 = int64_t(r.xmax) - 1, y1 = int64_t(r.ymax) - 1;
  return x0 >= all.xmin && x0 < all.xmax && y0 >= all.ymin && y0 < all.ymax &&
         x1 >= all.xmin && x1 < all.xmax && y1 >= all.ymin && y1 < all.ymax;
}

// The opening of every renderer to any size: rect must lie in all, and is
// taken into the grid of the output, whose exact reduction of the page (0
// when none) is red.
struct YaloImage::Frame {
  GRect zrect;
  int W, H, w, h, red;
  Frame(const YaloImage &page, const GRect &rect, const GRect &all, int line) {
    if (!inside(rect, all))
      G_THROW_AT("(YaloImage::get_pixmap) Illegal target rectangles", unit_file, line);
    W = page.info ? page.info->width : 0;
    H = page.info ? page.info->height : 0;
    w = all.width();
    h = all.height();
    zrect = rect;
    zrect.translate(-all.xmin, -all.ymin);
    red = exact_reduction(W, H, w, h);
  }
};

// Whether reduction e still leaves more pixels than the output, or leaves
// less than a third of them in either direction.
static bool fits_reduction(int64_t e, int64_t W, int64_t H, int64_t w, int64_t h) {
  // The products are 64-bit because e times an output size can exceed an int. Comparing e * w with
  // W avoids the rounding that a division would bring.
  return (e * w < W && e * h < H) || 3 * e * w < W || 3 * e * h < H;
}

int YaloImage::resampling(const Frame &f, GPixmapScaler &scaler) {
  const int W = f.W, H = f.H, w = f.w, h = f.h;
  // Tried from the strongest down. For 2550 x 3300 to 700 x 906, 12, 6 and 4 would leave too few
  // pixels; 3 leaves 850 x 1100, since 3 * 700 < 2550 and 3 * 906 < 3300. The entry 1 is taken
  // without a test, so the search always ends with a value. Inside the loop f is the entry and
  // hides the frame.
  static const int table[] = {12, 6, 4, 3, 2, 1};
  int e = 1;
  for (int f : table)
    if (f == 1 || fits_reduction(f, W, H, w, h)) {
      e = f;
      break;
    }
  // Checked before the products are passed on as the scaler's ratios, and before any pixmap is
  // made.
  if (f.zrect.width() > max_image_side || f.zrect.height() > max_image_side ||
      int64_t(e) * w > INT32_MAX || int64_t(e) * h > INT32_MAX)
    G_THROW_AT("(YaloImage::get_pixmap) Requested image exceeds the limits of a pixmap", unit_file, 659);
  scaler.set_input_size((W + e - 1) / e, (H + e - 1) / e);
  scaler.set_output_size(w, h);
  scaler.set_horz_ratio(e * w, W);
  scaler.set_vert_ratio(e * h, H);
  return e;
}

GP<GPixmap> YaloImage::do_pixmap(PixmapRenderer renderer, const GRect &rect, const GRect &all,
                                 double gamma) const {
  const Frame f(*this, rect, all, 657);
  const GRect &zrect = f.zrect;
  // At an exact reduction the renderer gives the final pixels, with no scaling step after it.
  if (f.red)
    return (this->*renderer)(zrect, f.red, gamma);
  GPixmapScaler scaler;
  const int e = resampling(f, scaler);
  // The scaler needs its sizes and ratios first, which resampling has set; only then can it tell
  // which part of the reduced page zrect depends on.
  GRect xrect = scaler.get_input_rect(zrect);
  GP<GPixmap> src = (this->*renderer)(xrect, e, gamma);
  if (!src)
    return GP<GPixmap>();
  GP<GPixmap> pm = new GPixmap();
  scaler.scale(xrect, *src, zrect, *pm);
  return pm;
}

bool YaloImage::can_stream_background(const GRect &rect, const GRect &all) const {
  StreamedBackground plan;
  return plan_streamed(rect, all, plan);
}

// Fills plan with the output rectangle, the reduction s and the rectangle wanted at that
// reduction. It is only meant for use when true is returned, as a refusal can come with some
// fields set. A rect outside all throws here and does not return false.
bool YaloImage::plan_streamed(const GRect &rect, const GRect &all, StreamedBackground &plan) const {
  if (!info || !bg44)
    return false;
  const Frame f(*this, rect, all, 657);
  plan.zrect = f.zrect;
  plan.s = f.red;
  plan.rect = f.zrect;
  plan.resampled = !f.red;
  if (plan.resampled) {
    GPixmapScaler scaler;
    // A size that cannot be made fails on the pixmap's road, as it always has.
    try {
      plan.s = resampling(f, scaler);
    } catch (const GException &) {
      return false;
    }
    // In a resampled rendering two scalers run one into the other, so this one and the
    // background's, tested further down, must both go from the top.
    if (!scaler.scales_rows_from_top())
      return false;
    plan.rect = scaler.get_input_rect(f.zrect);
  }
  // get_bg_pixmap's road for the background reduced by 2, whole.
  const BackgroundPlan bp = plan_background(plan.rect, plan.s);
  if (bp.way != BackgroundPlan::SCALED || bp.subsample != 2)
    return false;
  const int bgw = bg44->get_width(), bgh = bg44->get_height();
  GPixmapScaler scaler;
  background_scaler(2, plan.s, scaler);
  return scaler.scales_rows_from_top() && bp.source.xmin == 0 && bp.source.ymin == 0 &&
         bp.source.xmax == (bgw + 1) / 2 && bp.source.ymax == (bgh + 1) / 2;
}

// Writes the background straight into rows supplied by the caller, without a pixmap of it. It
// needs a rendering that can_stream_background accepts, and applies no gamma correction.
void YaloImage::stream_background(const GRect &rect, const GRect &all, bool threaded,
                                  const std::function<unsigned char *(int)> &row) const {
  StreamedBackground plan;
  if (!plan_streamed(rect, all, plan))
    G_THROW_AT("The background cannot be streamed for this rendering", unit_file, __LINE__);
  const int bgw = bg44->get_width(), bgh = bg44->get_height();
  const GRect half(0, 0, (bgw + 1) / 2, (bgh + 1) / 2);
  GPixmapScaler first;
  background_scaler(2, plan.s, first);
  // Red, green and blue all the way: the scalers treat the three bytes of a
  // pixel alike, so the bytes are those of the pixmaps' blue-green-red.
  const auto half_rows = [&](const std::function<GPixel *(int)> &place) {
    bg44->render_half_rows(true, threaded,
                           [&](int y) { return reinterpret_cast<unsigned char *>(place(y)); });
  };
  // The caller's rows count downwards from the top and the scaler's upwards: in an output of 100
  // rows, the scaler's row 99 goes to row(0).
  const int top = plan.zrect.height() - 1;
  const auto out = [&](int y) { return reinterpret_cast<GPixel *>(row(top - y)); };
  if (!plan.resampled) {
    first.scale_from_top(half, half_rows, plan.rect, out);
    return;
  }
  // The first scaler's rows are the second one's input as they come.
  const Frame f(*this, rect, all, 657);
  GPixmapScaler second;
  resampling(f, second);
  // The second scaler asks for its input, and the place it offers for each row is where the first
  // one writes its output. The halved background thus passes through both without being held whole
  // here.
  second.scale_from_top(
      plan.rect,
      [&](const std::function<GPixel *(int)> &place) {
        first.scale_from_top(half, half_rows, plan.rect, place);
      },
      plan.zrect, out);
}

GP<GBitmap> YaloImage::do_bitmap(const GRect &rect, const GRect &all, int align) const {
  const Frame f(*this, rect, all, 616);
  const int W = f.W, H = f.H, w = f.w, h = f.h;
  const GRect &zrect = f.zrect;
  if (f.red)
    return get_fgjb_bitmap(zrect, f.red, align);

  int n = 1;
  // Unlike for pixmaps, each reduction from 15 down to 2 is a candidate, and n stays 1 if none
  // fits.
  for (int f = 15; f > 1; f--)
    if (fits_reduction(f, W, H, w, h)) {
      n = f;
      break;
    }
  const int64_t rw = zrect.width();
  // The border fills a row up to a multiple of align, which must be a power of two for the mask to
  // work: 701 columns with align 8 round up to 704, a border of 3.
  const int64_t border = ((rw + align - 1) & ~int64_t(align - 1)) - rw;
  if (rw + border > max_image_side || zrect.height() > max_image_side ||
      int64_t(n) * w > INT32_MAX || int64_t(n) * h > INT32_MAX)
    G_THROW_AT("(YaloImage::get_bitmap) Requested image exceeds the limits of a bitmap", unit_file, 618);
  GBitmapScaler scaler;
  scaler.set_input_size((W + n - 1) / n, (H + n - 1) / n);
  scaler.set_output_size(w, h);
  scaler.set_horz_ratio(n * w, W);
  scaler.set_vert_ratio(n * h, H);
  GRect xrect = scaler.get_input_rect(zrect);
  // Align is 1 because this bitmap is only the scaler's input; the caller's alignment applies to
  // the result.
  GP<GBitmap> src = get_fgjb_bitmap(xrect, n, 1);
  if (!src)
    return GP<GBitmap>();
  GP<GBitmap> bm = new GBitmap(zrect.height(), zrect.width(), int(border));
  scaler.scale(xrect, *src, zrect, *bm);
  return bm;
}

GP<GPixmap> YaloImage::get_pixmap(const GRect &rect, const GRect &all, double gamma) const {
  // The cast picks the overload that takes a whole-number reduction, so do_pixmap calls that one
  // and does not come back here.
  return do_pixmap(static_cast<PixmapRenderer>(&YaloImage::get_pixmap), rect, all, gamma);
}

GP<GPixmap> YaloImage::get_bg_pixmap(const GRect &rect, const GRect &all, double gamma) const {
  return do_pixmap(static_cast<PixmapRenderer>(&YaloImage::get_bg_pixmap), rect, all, gamma);
}

GP<GPixmap> YaloImage::get_fg_pixmap(const GRect &rect, const GRect &all, double gamma) const {
  return do_pixmap(static_cast<PixmapRenderer>(&YaloImage::get_fg_pixmap), rect, all, gamma);
}

GP<GBitmap> YaloImage::get_bitmap(const GRect &rect, const GRect &all, int align) const {
  return do_bitmap(rect, all, align);
}
