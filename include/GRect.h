// Integer rectangles: xmin, ymin included; xmax, ymax excluded; rows counted from the bottom.
#ifndef GRECT_H
#define GRECT_H

class GRect {
public:
  GRect() : xmin(0), ymin(0), xmax(0), ymax(0) {}
  // Sums wrap instead of overflowing; callers that care check sizes first.
  GRect(int x, int y, int width, int height)
      : xmin(x), ymin(y), xmax(int(unsigned(x) + unsigned(width))),
        ymax(int(unsigned(y) + unsigned(height))) {}

  int width() const { return xmax - xmin; }
  int height() const { return ymax - ymin; }
  bool isempty() const { return xmin >= xmax || ymin >= ymax; }
  bool contains(int x, int y) const { return x >= xmin && x < xmax && y >= ymin && y < ymax; }

  // Each of these stores an empty result as (0, 0, 0, 0) and then returns 0.
  int translate(int dx, int dy);
  int inflate(int dx, int dy);
  int intersect(const GRect &r1, const GRect &r2);

  int xmin, ymin, xmax, ymax;

private:
  int normalize();
};

#endif
