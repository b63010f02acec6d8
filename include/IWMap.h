// IW44 coefficient maps: the wavelet coefficients of one plane, stored
// sparsely in blocks and buckets, and their reconstruction into samples
// (IWReconstruct.cpp), as a whole, in part or a row at a time.
#ifndef IWMAP_H
#define IWMAP_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "GOS.h"
#include "GRect.h"

// One 32x32 block: four arrays of 16 bucket references (see IWMap::bucket)
// for buckets of 16 coefficients. A null array, or a reference of 0, stands
// for buckets that hold only zeros. References rather than pointers: half
// the room, and the masks with all sixteen references take two cache lines
// rather than three. Before the sixteen references of an array, one mask
// for each of its buckets, a bit a coefficient, set while it is non-zero:
// the slice decoder keeps them as it writes the coefficients and walks the
// block by them, so that a slice reads a bucket only where it has a
// coefficient to refine. Buckets written by other hands leave them clear.
// Kept with the arrays rather than in the block, the masks take room only
// for the groups in use.
struct IWMapBlock {
  uint32_t *pdata[4];

  // The masks of group g (buckets 16 g to 16 g + 15), or null while the
  // group has no array (and so no coefficient).
  const uint16_t *masks(int g) const { return group_masks(pdata[g]); }
  uint16_t *masks(int g) { return group_masks(pdata[g]); }
  // The mask of bucket n.
  unsigned nonzero(int n) const {
    const uint16_t *m = masks(n >> 4);
    return m ? m[n & 15] : 0u;
  }
  // Ahead of the references, the masks share a cache line with the first
  // buckets' references, which bands 0 to 3 read with them.
  static const uint16_t *group_masks(const uint32_t *array) {
    return array ? reinterpret_cast<const uint16_t *>(array) - 16 : nullptr;
  }
  static uint16_t *group_masks(uint32_t *array) {
    return array ? reinterpret_cast<uint16_t *>(array) - 16 : nullptr;
  }
};

// The wavelet coefficients of one plane, stored sparsely per block.
class IWMap {
public:
  // A map made with share takes its storage from the same slabs as that
  // one (and the slabs live as long as either map): the planes of one image
  // then leave one partly used slab between them instead of one each. Maps
  // that share slabs are written by one thread at a time.
  IWMap(int width, int height, const IWMap *share = nullptr);
  ~IWMap();
  IWMap(const IWMap &) = delete;
  IWMap &operator=(const IWMap &) = delete;

  // n zeroed 16-bit units, counted in the chunk pool.
  int16_t *allocate(int n);

  // Blocks are numbered row after row of blocks, from the bottom left.
  // Bucket n (0..63) of a block, or null while it holds only zeros.
  int16_t *get_bucket(int block, int n) const {
    const uint32_t *array = get_bucket_array(block, n);
    return array ? bucket(array[n & 15]) : nullptr;
  }
  // The reference array that holds bucket n of a block and the fifteen
  // others of its group of sixteen (indexed by n & 15), or null while all
  // are absent.
  const uint32_t *get_bucket_array(int block, int n) const {
    const IWMapBlock *b = get_block(block);
    return b ? b->pdata[n >> 4] : nullptr;
  }
  // The bucket a reference stands for, or null for 0. A reference is a
  // slab's number (from 1) and the place of the bucket in it, in units of
  // 16 bytes: slabs that buckets come from are at most 2 MiB.
  int16_t *bucket(uint32_t ref) const {
    return ref ? reinterpret_cast<int16_t *>(slabs->bases()[ref >> 17] +
                                             (size_t(ref & 0x1FFFF) << 4))
               : nullptr;
  }
  // The bucket, created (with its reference array and its row of blocks) if
  // it is absent.
  int16_t *create_bucket(int block, int n);

  // A block, or null while its row of blocks holds only zeros.
  const IWMapBlock *get_block(int block) const {
    const IWMapBlock *row = block_rows[size_t(block / block_columns)];
    return row ? row + block % block_columns : nullptr;
  }
  // Row by of blocks (get_block_columns() of them), or null while it holds
  // only zeros. Rows are made as their first bucket is: storage follows the
  // coefficients that arrive, not the size a plane declares.
  const IWMapBlock *get_block_row(int by) const { return block_rows[size_t(by)]; }
  IWMapBlock *get_block_row(int by) { return block_rows[size_t(by)]; }
  // Whether block bx of a row (not null) holds any bucket.
  bool block_in_use(const IWMapBlock *row, int bx) const {
    return (in_use(row)[bx >> 5] >> (bx & 31)) & 1;
  }
  // The first block from column bx on in row by that holds any bucket, or
  // get_block_columns() if none does.
  int next_block_in_use(int by, int bx) const;

  // The whole plane: sample (x, y) goes to output[y * row_step + x * sample_step].
  void image(signed char *output, int row_step, int sample_step, int fast) const;
  // The part rect of the plane reduced by subsample (1, 2, 4, 8, 16 or 32):
  // sample (x, y) goes to output[(y - rect.ymin) * row_step + (x - rect.xmin) * sample_step].
  void image(int subsample, const GRect &rect, signed char *output, int row_step,
             int sample_step, int fast) const;

  // Samples of a reconstruction, kept so that the planes of one image
  // can share a buffer.
  class Work {
  public:
    Work() = default;
    Work(const Work &) = delete;
    Work &operator=(const Work &) = delete;
    ~Work() {
      for (int i = 0; i < 3; i++)
        GOS::release_buffer(data[i], size[i] * sizeof(int16_t));
    }
    // At least n samples of buffer which (0..2), not cleared.
    int16_t *get(size_t n, int which = 0) {
      if (n > size[which]) {
        release(which);
        if (n > SIZE_MAX / sizeof(int16_t))
          n = SIZE_MAX / sizeof(int16_t);  // fails below, as new would
        data[which] = static_cast<int16_t *>(GOS::get_buffer(n * sizeof(int16_t)));
        size[which] = n;
      }
      return data[which];
    }
    // Gives buffer which back before the Work ends.
    void release(int which) {
      GOS::release_buffer(data[which], size[which] * sizeof(int16_t));
      data[which] = nullptr;
      size[which] = 0;
    }

  private:
    int16_t *data[3] = {nullptr, nullptr, nullptr};
    size_t size[3] = {0, 0, 0};
  };
  // The partial form without its last step: the samples of rect, before
  // they are rounded and clamped to 8 bits, in work. Returns the sample
  // (rect.xmin, rect.ymin); row_length is the distance between rows.
  const int16_t *reconstruct(int subsample, const GRect &rect, int fast, Work &work,
                             int &row_length) const;

  // The same samples for the whole plane at full resolution, a row at a
  // time from the top row (y = height - 1) down, each row made when it is
  // asked for: from a lattice of a sixteenth of the plane and rings of a
  // few rows instead of the whole plane. Several planes can be walked side
  // by side, each with its own Work. Halved, the rows are those of the plane
  // reduced by 2 (the partial form's samples for subsample 2 and the whole
  // reduced plane), made the same way one scale further up; fast is then
  // ignored, as the partial form ignores it at that factor.
  class Rows {
  public:
    Rows(const IWMap &map, int fast, Work &work, bool halved = false);
    Rows(const Rows &) = delete;
    Rows &operator=(const Rows &) = delete;
    // The next row down; it stays valid until the next call.
    const int16_t *next();

  private:
    const IWMap &map;
    const bool halved;
    const int fast;
    const int pw, ph;
    // Halved, the lattice: the samples at even rows and columns, and until
    // it is made, the scratch its coarser scales are filtered in.
    int16_t *grid = nullptr;
    int gstride = 0;
    std::unique_ptr<int16_t[]> gathered;
    // Otherwise the walk of the plane reduced by 2, and in the fast form
    // the row of it that the current row repeats.
    std::unique_ptr<Rows> half;
    const int16_t *shared = nullptr;
    int16_t *ring = nullptr;
    std::vector<int16_t> zero, scratch, line;
    std::vector<ptrdiff_t> offset;
    int next_y;     // the row that next() gives
    int step;       // the next step of the sweep (even, going down to -6)
    int loaded;     // rows from here to the top are in the ring
    int final_from; // rows from here to the top are final

    int16_t *at(int k) const { return ring + ptrdiff_t(k & 63) * pw; }
    const int16_t *row(int k) const { return (k >= 0 && k < ph) ? at(k) : zero.data(); }
    void start_sweep(int16_t *ring_rows);
    void make_lattice();
    void load_below(int k);
    void sweep_step();
  };

  // Checks a factor and a rectangle for the partial form as it does, and
  // returns the number of levels to reconstruct.
  int check_image(int subsample, const GRect &rect) const;

  unsigned int memory_usage() const;

  int get_width() const { return plane_width; }
  int get_height() const { return plane_height; }
  int get_block_count() const { return block_count; }
  // Blocks per row of blocks, and rows of blocks.
  int get_block_columns() const { return block_columns; }
  int get_block_rows() const { return int(block_rows.size()); }
  int get_chunk_count() const { return chunk_count; }

  // For coefficient n of a block, its place row * 32 + column in the block.
  static const int block_scan_order[1024];

private:
  int plane_width;
  int plane_height;
  int padded_width;
  int padded_height;
  int block_columns;
  int block_count;
  // One pointer a row of blocks. A row is its blocks, then one bit a block
  // saying whether it holds any bucket, in words of 32.
  std::vector<IWMapBlock *> block_rows;
  // Where the buckets, the bucket reference arrays and the block rows live:
  // slabs that double from 16 KiB up to 256 KiB, then take 2 MiB at a time,
  // so that a large map takes most of its memory in huge pages where the
  // system has them, and a small one stays small. A huge page is cleared
  // whole as it is first touched, so the last slab costs its full size
  // however little of it is used.
  class Slabs {
  public:
    Slabs() = default;
    ~Slabs();
    Slabs(const Slabs &) = delete;
    Slabs &operator=(const Slabs &) = delete;
    // n bytes (a multiple of 16), not cleared.
    void *take(size_t n);
    // n bytes (a multiple of 16, well under 2 MiB) for a bucket, not
    // cleared, and their reference.
    void *take_bucket(size_t n, uint32_t &ref);
    // Slab k (from 1) of the references; a table that moves as it grows.
    char *const *bases() const { return base.data(); }

  private:
    struct Slab {
      Slab *prev;
      size_t bytes;
    };
    Slab *last = nullptr;
    char *next = nullptr;
    size_t left = 0;
    size_t grow = 16384;
    std::vector<char *> base{nullptr};
    void add_slab(size_t n);
  };
  std::shared_ptr<Slabs> slabs;
  // The pool as the memory figure counts it: chunks of 4080 units, a new one
  // whenever a request does not fit in what is left of the last. Buckets
  // take their units from the slabs without the gaps this would leave, and
  // a bucket reference array with its masks takes 96 bytes, more than the
  // 34 units each is counted as: both are kept apart so that the figure
  // stays as it is.
  int chunk_used;
  int chunk_count = 0;
  void charge(int n);

  uint32_t *new_reference_array();
  IWMapBlock *new_block_row();
  uint32_t *in_use(IWMapBlock *row) const {
    return reinterpret_cast<uint32_t *>(row + block_columns);
  }
  const uint32_t *in_use(const IWMapBlock *row) const {
    return reinterpret_cast<const uint32_t *>(row + block_columns);
  }
  // The first nbuckets buckets of a block (null: all zeros) in a 32 x 32 raster.
  void expand_block(const IWMapBlock *blk, int nbuckets, int16_t *raster) const;
};

#endif
