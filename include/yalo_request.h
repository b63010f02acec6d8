// The converter's request as the C interface states it: for the programs
// and the fuzz harness, which think in YaloRequest and render through the
// library.
#ifndef YALO_REQUEST_H
#define YALO_REQUEST_H

#include "YaloRender.h"
#include "yalo/yalo.h"

// The converter's render modes in the order of yalo_mode.
static const int yalo_request_modes[] = {YaloRequest::PAGE, YaloRequest::MASK,
                                         YaloRequest::FOREGROUND, YaloRequest::BACKGROUND};

// The same request through the C interface. A scale below 0 (or not a
// number) beside a reduction or a size is what the converter's precedence
// makes of it: the reduction, then the size, then the scale decide.
inline yalo_request yalo_request_of(const YaloRequest &req) {
  yalo_request r;
  yalo_request_init(&r);
  for (int m = 0; m < 4; m++)
    if (yalo_request_modes[m] == req.mode)
      r.mode = yalo_mode(m);
  if (req.reduction > 0) {
    r.scaling = YALO_SCALING_REDUCTION;
    r.reduction = req.reduction;
  } else if (req.size_given) {
    r.scaling = YALO_SCALING_SIZE;
    r.width = req.width;
    r.height = req.height;
  } else if (!(req.scale == -1.0)) {
    r.scaling = YALO_SCALING_SCALE;
    r.scale = req.scale;
  } else {
    r.scaling = YALO_SCALING_DEFAULT;
  }
  if (req.segment_given) {
    r.segment_from_bottom = 1;
    r.segment_x = req.segment.xmin;
    r.segment_y = req.segment.ymin;
    r.segment_width = req.segment.width();
    r.segment_height = req.segment.height();
  }
  return r;
}

#endif
