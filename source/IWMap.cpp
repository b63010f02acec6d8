/*
 * Stores the wavelet coefficients of one image plane sparsely, as blocks of 32 x 32 split into
 * buckets of 16 that are made when first asked for. create_bucket goes from a row of blocks to a
 * block, an array of sixteen references and the bucket, adding each missing link zeroed;
 * expand_block follows the same links back into a raster. Maps may share the slabs this memory is
 * cut from, and pieces are never freed singly. Separately, charge counts notional chunks, from
 * which memory_usage reports without looking at the slabs.
 */
#include "IWMap.h"

#include <cstring>
#include <new>

#include "Bits.h"

// Coefficient n of a block sits at column 16*b0 + 8*b2 + 4*b4 + 2*b6 + b8 and
// row 16*b1 + 8*b3 + 4*b5 + 2*b7 + b9 (bi the bits of n): coarse scales first.
const int IWMap::block_scan_order[1024] = {
    0, 16, 512, 528, 8, 24, 520, 536, 256, 272, 768, 784, 264, 280, 776, 792,
    4, 20, 516, 532, 12, 28, 524, 540, 260, 276, 772, 788, 268, 284, 780, 796,
    128, 144, 640, 656, 136, 152, 648, 664, 384, 400, 896, 912, 392, 408, 904, 920,
    132, 148, 644, 660, 140, 156, 652, 668, 388, 404, 900, 916, 396, 412, 908, 924,
    2, 18, 514, 530, 10, 26, 522, 538, 258, 274, 770, 786, 266, 282, 778, 794,
    6, 22, 518, 534, 14, 30, 526, 542, 262, 278, 774, 790, 270, 286, 782, 798,
    130, 146, 642, 658, 138, 154, 650, 666, 386, 402, 898, 914, 394, 410, 906, 922,
    134, 150, 646, 662, 142, 158, 654, 670, 390, 406, 902, 918, 398, 414, 910, 926,
    64, 80, 576, 592, 72, 88, 584, 600, 320, 336, 832, 848, 328, 344, 840, 856,
    68, 84, 580, 596, 76, 92, 588, 604, 324, 340, 836, 852, 332, 348, 844, 860,
    192, 208, 704, 720, 200, 216, 712, 728, 448, 464, 960, 976, 456, 472, 968, 984,
    196, 212, 708, 724, 204, 220, 716, 732, 452, 468, 964, 980, 460, 476, 972, 988,
    66, 82, 578, 594, 74, 90, 586, 602, 322, 338, 834, 850, 330, 346, 842, 858,
    70, 86, 582, 598, 78, 94, 590, 606, 326, 342, 838, 854, 334, 350, 846, 862,
    194, 210, 706, 722, 202, 218, 714, 730, 450, 466, 962, 978, 458, 474, 970, 986,
    198, 214, 710, 726, 206, 222, 718, 734, 454, 470, 966, 982, 462, 478, 974, 990,
    1, 17, 513, 529, 9, 25, 521, 537, 257, 273, 769, 785, 265, 281, 777, 793,
    5, 21, 517, 533, 13, 29, 525, 541, 261, 277, 773, 789, 269, 285, 781, 797,
    129, 145, 641, 657, 137, 153, 649, 665, 385, 401, 897, 913, 393, 409, 905, 921,
    133, 149, 645, 661, 141, 157, 653, 669, 389, 405, 901, 917, 397, 413, 909, 925,
    3, 19, 515, 531, 11, 27, 523, 539, 259, 275, 771, 787, 267, 283, 779, 795,
    7, 23, 519, 535, 15, 31, 527, 543, 263, 279, 775, 791, 271, 287, 783, 799,
    131, 147, 643, 659, 139, 155, 651, 667, 387, 403, 899, 915, 395, 411, 907, 923,
    135, 151, 647, 663, 143, 159, 655, 671, 391, 407, 903, 919, 399, 415, 911, 927,
    65, 81, 577, 593, 73, 89, 585, 601, 321, 337, 833, 849, 329, 345, 841, 857,
    69, 85, 581, 597, 77, 93, 589, 605, 325, 341, 837, 853, 333, 349, 845, 861,
    193, 209, 705, 721, 201, 217, 713, 729, 449, 465, 961, 977, 457, 473, 969, 985,
    197, 213, 709, 725, 205, 221, 717, 733, 453, 469, 965, 981, 461, 477, 973, 989,
    67, 83, 579, 595, 75, 91, 587, 603, 323, 339, 835, 851, 331, 347, 843, 859,
    71, 87, 583, 599, 79, 95, 591, 607, 327, 343, 839, 855, 335, 351, 847, 863,
    195, 211, 707, 723, 203, 219, 715, 731, 451, 467, 963, 979, 459, 475, 971, 987,
    199, 215, 711, 727, 207, 223, 719, 735, 455, 471, 967, 983, 463, 479, 975, 991,
    32, 48, 544, 560, 40, 56, 552, 568, 288, 304, 800, 816, 296, 312, 808, 824,
    36, 52, 548, 564, 44, 60, 556, 572, 292, 308, 804, 820, 300, 316, 812, 828,
    160, 176, 672, 688, 168, 184, 680, 696, 416, 432, 928, 944, 424, 440, 936, 952,
    164, 180, 676, 692, 172, 188, 684, 700, 420, 436, 932, 948, 428, 444, 940, 956,
    34, 50, 546, 562, 42, 58, 554, 570, 290, 306, 802, 818, 298, 314, 810, 826,
    38, 54, 550, 566, 46, 62, 558, 574, 294, 310, 806, 822, 302, 318, 814, 830,
    162, 178, 674, 690, 170, 186, 682, 698, 418, 434, 930, 946, 426, 442, 938, 954,
    166, 182, 678, 694, 174, 190, 686, 702, 422, 438, 934, 950, 430, 446, 942, 958,
    96, 112, 608, 624, 104, 120, 616, 632, 352, 368, 864, 880, 360, 376, 872, 888,
    100, 116, 612, 628, 108, 124, 620, 636, 356, 372, 868, 884, 364, 380, 876, 892,
    224, 240, 736, 752, 232, 248, 744, 760, 480, 496, 992, 1008, 488, 504, 1000, 1016,
    228, 244, 740, 756, 236, 252, 748, 764, 484, 500, 996, 1012, 492, 508, 1004, 1020,
    98, 114, 610, 626, 106, 122, 618, 634, 354, 370, 866, 882, 362, 378, 874, 890,
    102, 118, 614, 630, 110, 126, 622, 638, 358, 374, 870, 886, 366, 382, 878, 894,
    226, 242, 738, 754, 234, 250, 746, 762, 482, 498, 994, 1010, 490, 506, 1002, 1018,
    230, 246, 742, 758, 238, 254, 750, 766, 486, 502, 998, 1014, 494, 510, 1006, 1022,
    33, 49, 545, 561, 41, 57, 553, 569, 289, 305, 801, 817, 297, 313, 809, 825,
    37, 53, 549, 565, 45, 61, 557, 573, 293, 309, 805, 821, 301, 317, 813, 829,
    161, 177, 673, 689, 169, 185, 681, 697, 417, 433, 929, 945, 425, 441, 937, 953,
    165, 181, 677, 693, 173, 189, 685, 701, 421, 437, 933, 949, 429, 445, 941, 957,
    35, 51, 547, 563, 43, 59, 555, 571, 291, 307, 803, 819, 299, 315, 811, 827,
    39, 55, 551, 567, 47, 63, 559, 575, 295, 311, 807, 823, 303, 319, 815, 831,
    163, 179, 675, 691, 171, 187, 683, 699, 419, 435, 931, 947, 427, 443, 939, 955,
    167, 183, 679, 695, 175, 191, 687, 703, 423, 439, 935, 951, 431, 447, 943, 959,
    97, 113, 609, 625, 105, 121, 617, 633, 353, 369, 865, 881, 361, 377, 873, 889,
    101, 117, 613, 629, 109, 125, 621, 637, 357, 373, 869, 885, 365, 381, 877, 893,
    225, 241, 737, 753, 233, 249, 745, 761, 481, 497, 993, 1009, 489, 505, 1001, 1017,
    229, 245, 741, 757, 237, 253, 749, 765, 485, 501, 997, 1013, 493, 509, 1005, 1021,
    99, 115, 611, 627, 107, 123, 619, 635, 355, 371, 867, 883, 363, 379, 875, 891,
    103, 119, 615, 631, 111, 127, 623, 639, 359, 375, 871, 887, 367, 383, 879, 895,
    227, 243, 739, 755, 235, 251, 747, 763, 483, 499, 995, 1011, 491, 507, 1003, 1019,
    231, 247, 743, 759, 239, 255, 751, 767, 487, 503, 999, 1015, 495, 511, 1007, 1023,
};

namespace {

// Counted in 16-bit units: 255 buckets of 16, or 120 reference arrays of 34, fill a chunk exactly.
const int chunk_units = 4080;

// 4 bytes of link and 4080 units: the size the memory figure charges per chunk.
const unsigned chunk_bytes = 8164;

}  // namespace

IWMap::Slabs::~Slabs() {
  while (last) {
    // The link lies inside the slab itself, so it is read before the slab is released.
    Slab *prev = last->prev;
    GOS::release_buffer(last, last->bytes);
    last = prev;
  }
}

// Opens a slab with room for at least n bytes after its header and makes it the current one.
// Earlier slabs never move, so pointers and references into them stay valid; only the table of
// their addresses may be reallocated.
void IWMap::Slabs::add_slab(size_t n) {
  // The header is rounded up to 16 bytes so that pieces start at multiples of 16 from the slab's
  // start: references drop the low four bits of that offset.
  const size_t head = (sizeof(Slab) + 15) & ~size_t(15);
  const size_t bytes = grow >= head + n ? grow : head + n;
  // A reference holds 15 bits of slab number: 32767 slabs of 2 MiB and more
  // are past any memory limit.
  if (base.size() >= (size_t(1) << 15))
    throw std::bad_alloc();
  // A full, non-empty table grows before the slab is obtained, so the push_back below has room and
  // cannot fail after the slab is linked in.
  if (base.size() == base.capacity())
    base.reserve(2 * base.size());
  Slab *s = static_cast<Slab *>(GOS::get_buffer(bytes));
  s->prev = last;
  s->bytes = bytes;
  last = s;
  base.push_back(reinterpret_cast<char *>(s));
  // Whatever was left of the previous slab is given up here; no later request returns to it.
  next = reinterpret_cast<char *>(s) + head;
  left = bytes - head;
  // Past 256 KiB the next slab is a whole huge page: one of 512 KiB would
  // be mapped whole all the same (GOS), and fault in whole, for a quarter
  // of its use.
  if (grow < (size_t(256) << 10))
    grow *= 2;
  else
    grow = size_t(2) << 20;
}

// Cuts n bytes off the current slab, uncleared. There is no rounding here: callers pass multiples
// of 16, or the next bucket's offset could not be held in a reference.
void *IWMap::Slabs::take(size_t n) {
  if (n > left)
    add_slab(n);
  void *p = next;
  next += n;
  left -= n;
  return p;
}

// Like take, but also gives a 32-bit reference: slab number in the upper 15 bits, offset divided
// by 16 in the lower 17. Offset 48 in slab 1 gives (1 << 17) | 3 = 131075. The header keeps every
// offset above 0, so even slab 0 never yields reference 0, which stands for no bucket.
void *IWMap::Slabs::take_bucket(size_t n, uint32_t &ref) {
  // A slab made larger than 2 MiB for a large request holds no buckets
  // past its first 2 MiB, where references end.
  const size_t limit = size_t(1) << 21;
  if (n > left || size_t(next - base.back()) + n > limit)
    add_slab(n);
  // Measured after any change of slab and before take moves next. The test above has made sure
  // that take finds room and stays in this slab.
  const size_t at = size_t(next - base.back());
  ref = uint32_t((base.size() - 1) << 17) | uint32_t(at >> 4);
  return take(n);
}

// Sizes are rounded up to whole blocks: a plane of 100 x 40 is padded to 128 x 64, giving 4
// columns and 8 blocks. Each size uses earlier ones, so the class must declare them in this order.
// chunk_used starts at a full chunk, so that the first charge opens one.
IWMap::IWMap(int width, int height, const IWMap *share)
    : plane_width(width < 0 ? 0 : width), plane_height(height < 0 ? 0 : height),
      padded_width((plane_width + 31) & ~31), padded_height((plane_height + 31) & ~31),
      block_columns(padded_width >> 5), block_count(block_columns * (padded_height >> 5)),
      block_rows(size_t(padded_height >> 5), nullptr),
      slabs(share ? share->slabs : std::make_shared<Slabs>()), chunk_used(chunk_units) {}

IWMap::~IWMap() {}

// One allocation holds the row's blocks and, after them, one in-use bit per column: 100 columns
// need 4 words. Zeroed, it means that no block has any coefficients.
IWMapBlock *IWMap::new_block_row() {
  const size_t words = (size_t(block_columns) + 31) / 32;
  const size_t bytes = sizeof(IWMapBlock) * size_t(block_columns) + sizeof(uint32_t) * words;
  void *row = slabs->take((bytes + 15) & ~size_t(15));
  std::memset(row, 0, bytes);
  return static_cast<IWMapBlock *>(row);
}

// Returns the first column from bx on whose block has a reference array, or block_columns if there
// is none, so a caller can step on with the result plus 1. bx must not be negative.
int IWMap::next_block_in_use(int by, int bx) const {
  IWMapBlock *row = block_rows[size_t(by)];
  if (!row || bx >= block_columns)
    return block_columns;
  const uint32_t *words = in_use(row);
  int w = bx >> 5;
  // Columns before bx are masked off in the first word only: bx = 37 starts in word 1 with its low
  // 5 bits cleared.
  uint32_t bits = words[w] & (~0u << (bx & 31));
  const int nwords = (block_columns + 31) >> 5;
  while (!bits) {
    if (++w >= nwords)
      return block_columns;
    bits = words[w];
  }
  const int next = (w << 5) + lowest_set_bit(bits);
  return next < block_columns ? next : block_columns;
}

// A request is never split between chunks: with 4070 units used, 16 more open a new chunk and
// leave chunk_used at 16, the last 10 units staying unused.
void IWMap::charge(int n) {
  if (chunk_used + n > chunk_units) {
    chunk_used = 0;
    chunk_count += 1;
  }
  chunk_used += n;
}

// Returns n zeroed units that live as long as the slabs. The size is rounded up to keep the slab
// aligned: 5 units take 16 bytes.
int16_t *IWMap::allocate(int n) {
  charge(n);
  // The units themselves come straight from the slabs, packed: the chunks
  // are only what the memory figure counts.
  const size_t bytes = (sizeof(int16_t) * size_t(n > 0 ? n : 0) + 15) & ~size_t(15);
  int16_t *p = static_cast<int16_t *>(slabs->take(bytes));
  std::memset(p, 0, bytes);
  return p;
}

// Returns a pointer to the references, not to the start of the piece: the masks lie in the 32
// bytes just before it. The whole is 96 bytes, a multiple of 16 as take needs.
uint32_t *IWMap::new_reference_array() {
  // The figure counts the array as 34 units of the pool; the references
  // live in a slab (see the class), and the units are counted, never taken.
  charge(34);
  // The sixteen masks, then the sixteen references, all 0.
  const size_t bytes = sizeof(uint16_t) * 16 + sizeof(uint32_t) * 16;
  char *p = static_cast<char *>(slabs->take(bytes));
  std::memset(p, 0, bytes);
  return reinterpret_cast<uint32_t *>(p + sizeof(uint16_t) * 16);
}

// Bucket n of a block is reference n & 15 of array n >> 4: bucket 37 is reference 5 of array 2.
// Asking again for an existing bucket returns it with its coefficients untouched and charges
// nothing.
int16_t *IWMap::create_bucket(int block, int n) {
  const int by = block / block_columns, bx = block % block_columns;
  IWMapBlock *&row = block_rows[size_t(by)];
  if (!row)
    row = new_block_row();
  uint32_t *&array = row[bx].pdata[n >> 4];
  if (!array) {
    array = new_reference_array();
    // The bit is set with the block's first array; without it next_block_in_use would pass over
    // the block.
    in_use(row)[bx >> 5] |= 1u << (bx & 31);
  }
  uint32_t &ref = array[n & 15];
  if (!ref) {
    charge(16);
    // ref is written only once the room is there, so a failed allocation leaves it 0 and the
    // bucket still counts as missing.
    int16_t *p = static_cast<int16_t *>(slabs->take_bucket(sizeof(int16_t) * 16, ref));
    std::memset(p, 0, sizeof(int16_t) * 16);
    return p;
  }
  return bucket(ref);
}

// With 8 blocks and one chunk open the figure is 32 + 128 + 8164 = 8324. The sum is made in 64
// bits and held at the largest 32-bit value instead of wrapping.
unsigned int IWMap::memory_usage() const {
  const unsigned long long total =
      32ull + 16ull * unsigned(block_count) + (unsigned long long)chunk_bytes * unsigned(chunk_count);
  return total > 0xFFFFFFFFull ? 0xFFFFFFFFu : unsigned(total);
}

// Fills a raster of 32 rows of 32 from the first nbuckets buckets, at most 64; a null block, a
// missing array or a missing bucket leaves zeros. With 16 buckets only samples at even rows and
// columns can be set.
void IWMap::expand_block(const IWMapBlock *blk, int nbuckets, int16_t *raster) const {
  std::memset(raster, 0, sizeof(int16_t) * 1024);
  if (!blk)
    return;
  for (int b = 0; b < nbuckets; b++) {
    const uint32_t *array = blk->pdata[b >> 4];
    if (!array)
      continue;
    const int16_t *bucket = this->bucket(array[b & 15]);
    if (!bucket)
      continue;
    // Bucket b holds coefficients 16b to 16b + 15: the first of bucket 2 is coefficient 32, which
    // goes to position 128, row 4, column 0.
    const int *scan = block_scan_order + 16 * b;
    for (int j = 0; j < 16; j++)
      raster[scan[j]] = bucket[j];
  }
}
