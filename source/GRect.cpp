#include "GRect.h"

// Shifts wrap rather than overflow, as the constructor's sums do.
static int add(int a, int b) { return int(unsigned(a) + unsigned(b)); }
static int sub(int a, int b) { return int(unsigned(a) - unsigned(b)); }

int GRect::normalize() {
  if (isempty()) {
    xmin = ymin = xmax = ymax = 0;
    return 0;
  }
  return 1;
}

int GRect::translate(int dx, int dy) {
  xmin = add(xmin, dx);
  xmax = add(xmax, dx);
  ymin = add(ymin, dy);
  ymax = add(ymax, dy);
  return normalize();
}

int GRect::inflate(int dx, int dy) {
  xmin = sub(xmin, dx);
  xmax = add(xmax, dx);
  ymin = sub(ymin, dy);
  ymax = add(ymax, dy);
  return normalize();
}

int GRect::intersect(const GRect &r1, const GRect &r2) {
  // Read both operands before writing: the target may be either of them.
  int nxmin = r1.xmin > r2.xmin ? r1.xmin : r2.xmin;
  int nxmax = r1.xmax < r2.xmax ? r1.xmax : r2.xmax;
  int nymin = r1.ymin > r2.ymin ? r1.ymin : r2.ymin;
  int nymax = r1.ymax < r2.ymax ? r1.ymax : r2.ymax;
  xmin = nxmin;
  xmax = nxmax;
  ymin = nymin;
  ymax = nymax;
  return normalize();
}
