#include "IWImage.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "Bits.h"
#include "GException.h"

static const char unit_file[] = "..\\source\\IWImage.cpp";

// The lifting and the colour conversion run over whole rows of samples and
// vectorise: where the processor has 256-bit vectors, a second build of
// these functions uses them, chosen once when the program starts.
#if defined(__x86_64__) && defined(__has_attribute)
#if __has_attribute(target_clones) && !defined(YALO_NO_CLONES)
#define WIDE_VECTORS __attribute__((target_clones("avx2", "default")))
#endif
#endif
#ifndef WIDE_VECTORS
#define WIDE_VECTORS
#endif

// The hottest loops also have hand-written 256-bit forms, which need more
// than a second build of plain code gives; they are taken when the
// processor has those vectors.
#if defined(__x86_64__) && defined(__GNUC__) && defined(__has_attribute)
#if __has_attribute(target) && !defined(YALO_NO_CLONES)
#define AVX2_KERNELS 1
// Asked at start-up, perhaps before the run-time library has looked.
static const bool has_avx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
#endif
#endif

// ---------------------------------------------------------------- tables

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

const int IWCodec::band_ranges[10][2] = {{0, 1},  {1, 1},  {2, 1},  {3, 1},  {4, 4},
                                         {8, 4},  {12, 4}, {16, 16}, {32, 16}, {48, 16}};

const int IWCodec::initial_thresholds[16] = {
    1 << 16, 1 << 17, 1 << 17, 1 << 18, 1 << 18, 1 << 18, 1 << 19, 1 << 19,
    1 << 19, 1 << 20, 1 << 20, 1 << 20, 1 << 21, 1 << 20, 1 << 20, 1 << 21};

// ---------------------------------------------------------------- IWMap storage

namespace {

const int chunk_units = 4080;

// 4 bytes of link and 4080 units: the size the memory figure charges per chunk.
const unsigned chunk_bytes = 8164;

}  // namespace

IWMap::Slabs::~Slabs() {
  while (last) {
    Slab *prev = last->prev;
    GOS::release_buffer(last, last->bytes);
    last = prev;
  }
}

void *IWMap::Slabs::take(size_t n) {
  if (n > left) {
    const size_t head = (sizeof(Slab) + 15) & ~size_t(15);
    const size_t bytes = grow >= head + n ? grow : head + n;
    Slab *s = static_cast<Slab *>(GOS::get_buffer(bytes));
    s->prev = last;
    s->bytes = bytes;
    last = s;
    next = reinterpret_cast<char *>(s) + head;
    left = bytes - head;
    // Past 512 KiB the next slab is a whole huge page.
    if (grow < (size_t(512) << 10))
      grow *= 2;
    else
      grow = size_t(2) << 20;
  }
  void *p = next;
  next += n;
  left -= n;
  return p;
}

IWMap::IWMap(int width, int height)
    : blocks(nullptr), plane_width(width < 0 ? 0 : width), plane_height(height < 0 ? 0 : height),
      padded_width((plane_width + 31) & ~31), padded_height((plane_height + 31) & ~31),
      block_count((padded_width >> 5) * (padded_height >> 5)), chunk_used(chunk_units) {
  blocks = new IWMapBlock[size_t(block_count)];
  std::memset(static_cast<void *>(blocks), 0, sizeof(IWMapBlock) * size_t(block_count));
}

IWMap::~IWMap() { delete[] blocks; }

int16_t *IWMap::allocate(int n) {
  if (chunk_used + n > chunk_units) {
    chunk = static_cast<int16_t *>(slabs.take(sizeof(int16_t) * chunk_units));
    chunk_used = 0;
    chunk_count += 1;
  }
  int16_t *p = chunk + chunk_used;
  chunk_used += n;
  std::memset(p, 0, sizeof(int16_t) * size_t(n));
  return p;
}

int16_t **IWMap::new_pointer_array() {
  // The pool is charged the array's 34 units; the pointers themselves live
  // in a slab (see the class).
  allocate(34);
  int16_t **a = static_cast<int16_t **>(slabs.take(sizeof(int16_t *) * 16));
  for (int i = 0; i < 16; i++)
    a[i] = nullptr;
  return a;
}

int16_t *IWMap::create_bucket(int block, int n) {
  int16_t **&array = blocks[block].pdata[n >> 4];
  if (!array)
    array = new_pointer_array();
  int16_t *&bucket = array[n & 15];
  if (!bucket)
    bucket = allocate(16);
  return bucket;
}

unsigned int IWMap::memory_usage() const {
  const unsigned long long total =
      32ull + 16ull * unsigned(block_count) + (unsigned long long)chunk_bytes * unsigned(chunk_count);
  return total > 0xFFFFFFFFull ? 0xFFFFFFFFu : unsigned(total);
}

void IWMap::expand_block(int block, int nbuckets, int16_t *raster) const {
  std::memset(raster, 0, sizeof(int16_t) * 1024);
  const IWMapBlock &blk = blocks[block];
  for (int b = 0; b < nbuckets; b++) {
    int16_t **array = blk.pdata[b >> 4];
    if (!array)
      continue;
    const int16_t *bucket = array[b & 15];
    if (!bucket)
      continue;
    const int *scan = block_scan_order + 16 * b;
    for (int j = 0; j < 16; j++)
      raster[scan[j]] = bucket[j];
  }
}

// ---------------------------------------------------------------- lifting

namespace {

inline int16_t s16(int v) { return int16_t(v); }

// The four-tap lifting steps in 16-bit lanes, where the processor has 256-bit
// vectors: 9 (a + b) - d - e comes exact in 32 bits from multiply-adds of
// interleaved pairs, and half the widening that plain 32-bit code needs is
// saved. Each returns how many of the w samples it has done, a multiple of
// 16; the rest is left to the plain loops.
#ifdef AVX2_KERNELS
// c - ((9 (a + b) - d - e + 16) >> 5) or c + ((9 (a + b) - d - e + 8) >> 4),
// wrapped to 16 bits as s16 wraps.
template <bool UPDATE>
__attribute__((target("avx2"))) inline __m256i lift16(__m256i c, __m256i a, __m256i b,
                                                      __m256i d, __m256i e) {
  const __m256i nine = _mm256_set1_epi16(9), minus = _mm256_set1_epi16(-1);
  const __m256i round = _mm256_set1_epi32(UPDATE ? 16 : 8);
  __m256i lo = _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), nine),
                                _mm256_madd_epi16(_mm256_unpacklo_epi16(d, e), minus));
  __m256i hi = _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), nine),
                                _mm256_madd_epi16(_mm256_unpackhi_epi16(d, e), minus));
  lo = _mm256_add_epi32(lo, round);
  hi = _mm256_add_epi32(hi, round);
  if (UPDATE) {
    // At most 20480 in size: the saturating pack keeps it as it is.
    lo = _mm256_srai_epi32(lo, 5);
    hi = _mm256_srai_epi32(hi, 5);
    return _mm256_sub_epi16(c, _mm256_packs_epi32(lo, hi));
  }
  // Up to 40960 in size: its low 16 bits, sign-extended, are what the sum
  // needs, and those the pack keeps.
  lo = _mm256_srai_epi32(_mm256_slli_epi32(_mm256_srai_epi32(lo, 4), 16), 16);
  hi = _mm256_srai_epi32(_mm256_slli_epi32(_mm256_srai_epi32(hi, 4), 16), 16);
  return _mm256_add_epi16(c, _mm256_packs_epi32(lo, hi));
}

inline __attribute__((target("avx2"))) __m256i load16(const int16_t *p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

// c[x] from a[x], b[x], d[x] and e[x], x below w.
template <bool UPDATE>
__attribute__((target("avx2"))) int lift_avx2(int16_t *c, const int16_t *a, const int16_t *b,
                                             const int16_t *d, const int16_t *e, int w) {
  int x = 0;
  for (; x + 16 <= w; x += 16)
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(c + x),
                        lift16<UPDATE>(load16(c + x), load16(a + x), load16(b + x),
                                       load16(d + x), load16(e + x)));
  return x;
}
#endif

// One backward filter run along a line: the n samples p[0], p[s], ...,
// p[(n-1)s]; outside the line samples read as 0. The even and odd samples
// are first gathered into two contiguous arrays (the odd one with two zeros
// on either side), so that the interior of both lifting steps runs without
// bounds tests and vectorises; ev and od need n / 2 + 5 entries each.
WIDE_VECTORS void lift_line(int16_t *p, int n, int s, int16_t *__restrict ev,
                           int16_t *__restrict od_store) {
  if (n <= 1)
    return;  // a lone even sample: the update subtracts (16 >> 5) = 0
  const int ne = (n + 1) / 2, no = n / 2;
  int16_t *__restrict od = od_store + 2;
  od[-2] = od[-1] = 0;
  const ptrdiff_t s2 = 2 * ptrdiff_t(s);
  if (s == 1) {
    for (int i = 0; i < no; i++) {
      ev[i] = p[2 * i];
      od[i] = p[2 * i + 1];
    }
  } else {
    for (int i = 0; i < no; i++) {
      ev[i] = p[i * s2];
      od[i] = p[i * s2 + s];
    }
  }
  if (ne > no)
    ev[no] = p[no * s2];
  od[no] = od[no + 1] = 0;

  // Update of the even samples from the odd ones.
  int u = 0;
#ifdef AVX2_KERNELS
  if (has_avx2)
    u = lift_avx2<true>(ev, od - 1, od, od - 2, od + 1, ne);
#endif
  for (; u < ne; u++)
    ev[u] = s16(ev[u] - ((9 * (od[u - 1] + od[u]) - od[u - 2] - od[u + 1] + 16) >> 5));

  // Prediction of the odd samples from the updated even ones: two taps for
  // the first, four inside, two or one at the end.
  od[0] = s16(od[0] + (n > 2 ? (ev[0] + ev[1] + 1) >> 1 : ev[0]));
  int i = 1;
  const int inner = (n - 3) / 2;  // odd sample 2i + 1 has 2i + 4 < n below this
#ifdef AVX2_KERNELS
  if (has_avx2 && inner > 1)
    i += lift_avx2<false>(od + 1, ev + 1, ev + 2, ev, ev + 3, inner - 1);
#endif
  for (; i < inner; i++)
    od[i] = s16(od[i] + ((9 * (ev[i] + ev[i + 1]) - ev[i - 1] - ev[i + 2] + 8) >> 4));
  for (; i < no && 2 * i + 2 < n; i++)
    od[i] = s16(od[i] + ((ev[i] + ev[i + 1] + 1) >> 1));
  if (i < no)
    od[i] = s16(od[i] + ev[i]);

  if (s == 1) {
    for (int k = 0; k < no; k++) {
      p[2 * k] = ev[k];
      p[2 * k + 1] = od[k];
    }
  } else {
    for (int k = 0; k < no; k++) {
      p[k * s2] = ev[k];
      p[k * s2 + s] = od[k];
    }
  }
  if (ne > no)
    p[no * s2] = ev[no];
}

// The column kernels work on whole rows of a region at once: every column is
// filtered independently, and within one step the order of the samples does
// not matter, so sweeping row by row gives the column filter's results while
// letting the compiler vectorise the unit-stride case.
template <int STEP>
void kernel_update(int16_t *__restrict c, const int16_t *a, const int16_t *b, const int16_t *d,
                   const int16_t *e, int w, int s) {
  const int step = STEP ? STEP : s;
  int x = 0;
#ifdef AVX2_KERNELS
  if (STEP == 1 && has_avx2)
    x = lift_avx2<true>(c, a, b, d, e, w);
#endif
  for (; x < w; x += step)
    c[x] = s16(c[x] - ((9 * (a[x] + b[x]) - d[x] - e[x] + 16) >> 5));
}

template <int STEP>
void kernel_predict4(int16_t *__restrict c, const int16_t *a, const int16_t *b, const int16_t *d,
                     const int16_t *e, int w, int s) {
  const int step = STEP ? STEP : s;
  int x = 0;
#ifdef AVX2_KERNELS
  if (STEP == 1 && has_avx2)
    x = lift_avx2<false>(c, a, b, d, e, w);
#endif
  for (; x < w; x += step)
    c[x] = s16(c[x] + ((9 * (a[x] + b[x]) - d[x] - e[x] + 8) >> 4));
}

template <int STEP>
void kernel_predict2(int16_t *__restrict c, const int16_t *a, const int16_t *b, int w, int s) {
  const int step = STEP ? STEP : s;
  for (int x = 0; x < w; x += step)
    c[x] = s16(c[x] + ((a[x] + b[x] + 1) >> 1));
}

template <int STEP>
void kernel_copy(int16_t *__restrict c, const int16_t *a, int w, int s) {
  const int step = STEP ? STEP : s;
  for (int x = 0; x < w; x += step)
    c[x] = s16(c[x] + a[x]);
}

// One scale of the backward transform on a w x h region with row length L:
// the column filter on columns 0, s, ... below w, then the row filter on
// rows 0, s, ... below h. zero is a row of at least w zeros.
//
// Both run in a single sweep down the rows so that the region streams
// through the cache once per scale instead of three times. Row k of the
// scale (sample row k * s) moves through three stages: an even row is
// updated at time k; an odd row k is predicted at time k + 3, when every even
// row it reads is updated and after the last update that reads it; an odd
// row is then final for the row filter at once, an even row at time k + 6,
// after the last prediction that reads it. The results are those of the
// column filter over whole columns followed by the row filter.
// Always inline, so that each build of backward_scale has its own.
#if defined(__GNUC__)
#define ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define ALWAYS_INLINE inline
#endif

template <int STEP>
ALWAYS_INLINE void backward_scale_t(int16_t *p, int w, int h, int L, int s, const int16_t *zero,
                      int16_t *ev, int16_t *od) {
  const int n = (h + s - 1) / s;
  const int nw = (w + s - 1) / s;
  const ptrdiff_t rs = ptrdiff_t(L) * s;
  auto row = [p, n, rs, zero](int k) -> const int16_t * {
    return (k >= 0 && k < n) ? p + k * rs : zero;
  };
  auto finish = [&](int k) { lift_line(p + k * rs, nw, s, ev, od); };
  if (n <= 1) {
    finish(0);  // one row: the column filter changes nothing
    return;
  }
  for (int t = 0; t < n + 6; t += 2) {
    if (t < n)
      kernel_update<STEP>(p + t * rs, row(t - 1), row(t + 1), row(t - 3), row(t + 3), w, s);
    const int k = t - 3;
    if (k >= 1 && k < n) {
      int16_t *c = p + k * rs;
      const int16_t *a = c - rs;
      if (k + 1 >= n)
        kernel_copy<STEP>(c, a, w, s);
      else if (k == 1 || k + 3 >= n)
        kernel_predict2<STEP>(c, a, c + rs, w, s);
      else
        kernel_predict4<STEP>(c, a, c + rs, c - 3 * rs, c + 3 * rs, w, s);
      finish(k);
    }
    const int e = t - 6;
    if (e >= 0 && e < n)
      finish(e);
  }
}

WIDE_VECTORS void backward_scale(int16_t *p, int w, int h, int L, int s, const int16_t *zero) {
  if (w < 0 || h < 0)
    G_THROW_AT("(_IWCoeff::backward_filter) Out of bounds [b<=z<=e]", unit_file, 121);
  if (w == 0 || h == 0)
    return;
  const int nw = (w + s - 1) / s;
  std::vector<int16_t> scratch(2 * size_t(nw / 2 + 5));
  int16_t *ev = scratch.data();
  int16_t *od = ev + (nw / 2 + 5);
  if (s == 1)
    backward_scale_t<1>(p, w, h, L, s, zero, ev, od);
  else
    backward_scale_t<0>(p, w, h, L, s, zero, ev, od);
}

// The finest scale's column filter on whole rows of a ring: the update of
// row c, and its prediction with 4 taps, 2 taps or 1 (a copy).
WIDE_VECTORS void update_row(int16_t *c, const int16_t *a, const int16_t *b, const int16_t *d,
                             const int16_t *e, int w) {
  kernel_update<1>(c, a, b, d, e, w, 1);
}

WIDE_VECTORS void predict_row(int16_t *c, const int16_t *a, const int16_t *b, const int16_t *d,
                              const int16_t *e, int w, int taps) {
  if (taps == 4)
    kernel_predict4<1>(c, a, b, d, e, w, 1);
  else if (taps == 2)
    kernel_predict2<1>(c, a, b, w, 1);
  else
    kernel_copy<1>(c, a, w, 1);
}

// n samples, each followed by a zero.
WIDE_VECTORS void spread_samples(const int16_t *__restrict g, int n, int16_t *__restrict l) {
  for (int x = 0; x < n; x++) {
    l[2 * x] = g[x];
    l[2 * x + 1] = 0;
  }
}

// n samples, each twice.
WIDE_VECTORS void repeat_samples(const int16_t *__restrict g, int n, int16_t *__restrict l) {
  for (int x = 0; x < n; x++)
    l[2 * x] = l[2 * x + 1] = g[x];
}

inline unsigned char clamp_byte(int v) { return (unsigned char)(v < 0 ? 0 : v > 255 ? 255 : v); }

// backward_scale at scale s >= 2 through a grid of its own: every s-th
// sample of every s-th row is gathered, filtered with unit steps (the same
// samples in the same order), and put back.
void backward_scale_gathered(int16_t *p, int w, int h, int L, int s, const int16_t *zero,
                             int16_t *grid) {
  const int gw = (w + s - 1) / s, gh = (h + s - 1) / s;
  for (int y = 0; y < gh; y++) {
    const int16_t *from = p + ptrdiff_t(y) * s * L;
    int16_t *to = grid + ptrdiff_t(y) * gw;
    for (int x = 0; x < gw; x++)
      to[x] = from[x * s];
  }
  backward_scale(grid, gw, gh, gw, 1, zero);
  for (int y = 0; y < gh; y++) {
    int16_t *to = p + ptrdiff_t(y) * s * L;
    const int16_t *from = grid + ptrdiff_t(y) * gw;
    for (int x = 0; x < gw; x++)
      to[x * s] = from[x];
  }
}

inline signed char to_sample(int v) {
  v = (v + 32) >> 6;
  if (v < -128)
    v = -128;
  if (v > 127)
    v = 127;
  return (signed char)v;
}

void convert_rows(const int16_t *src, int L, int w, int h, signed char *out, int row_step,
                  int sample_step) {
  // Converted a row at a time into a contiguous buffer (which vectorises),
  // then spread to the output's sample step.
  std::vector<signed char> line(size_t(w > 0 ? w : 0));
  signed char *t = line.data();
  for (int y = 0; y < h; y++) {
    const int16_t *s = src + ptrdiff_t(y) * L;
    for (int x = 0; x < w; x++)
      t[x] = to_sample(s[x]);
    signed char *o = out + ptrdiff_t(y) * row_step;
    if (sample_step == 1) {
      std::memcpy(o, t, size_t(w));
    } else {
      for (int x = 0; x < w; x++, o += sample_step)
        *o = t[x];
    }
  }
}

}  // namespace

void IWMap::image(signed char *output, int row_step, int sample_step, int fast) const {
  if (plane_width <= 0 || plane_height <= 0)
    return;
  const int L = padded_width;
  // Every block writes all its 32 x 32 samples, so the buffer starts raw.
  std::unique_ptr<int16_t[]> buffer(new int16_t[size_t(padded_width) * size_t(padded_height)]);
  int16_t *data = buffer.get();
  // Each block is expanded in a small raster that stays in the first-level
  // cache, then copied row by row.
  int16_t raster[1024];
  const int bcols = padded_width >> 5;
  for (int b = 0; b < block_count; b++) {
    expand_block(b, 64, raster);
    int16_t *origin = data + (size_t(b / bcols) * 32) * size_t(L) + size_t(b % bcols) * 32;
    for (int r = 0; r < 32; r++)
      std::memcpy(origin + size_t(r) * L, raster + 32 * r, 32 * sizeof(int16_t));
  }
  std::vector<int16_t> zero(size_t(L), 0);
  const int last = fast ? 2 : 1;
  for (int s = 16; s >= last; s >>= 1)
    backward_scale(data, plane_width, plane_height, L, s, zero.data());
  if (fast) {
    for (int y = 0; y < padded_height; y += 2) {
      int16_t *r0 = data + size_t(y) * L;
      int16_t *r1 = r0 + L;
      for (int x = 0; x < padded_width; x += 2)
        r0[x + 1] = r1[x] = r1[x + 1] = r0[x];
    }
  }
  convert_rows(data, L, plane_width, plane_height, output, row_step, sample_step);
}

int IWMap::check_image(int subsample, const GRect &rect) const {
  int nlevel = 0;
  while (nlevel < 5 && (32 >> nlevel) > subsample)
    nlevel += 1;
  if (subsample != (32 >> nlevel))
    G_THROW_AT("(IWMap::image) Unsupported subsampling factor", unit_file, 990);
  if (rect.isempty())
    G_THROW_AT("(IWMap::image) Rectangle is empty", unit_file, 992);
  const int fullw = (plane_width + subsample - 1) / subsample;
  const int fullh = (plane_height + subsample - 1) / subsample;
  if (rect.xmin < 0 || rect.ymin < 0 || rect.xmax > fullw || rect.ymax > fullh)
    G_THROW_AT("(IWMap::image) Rectangle is out of bounds", unit_file, 995);
  return nlevel;
}

void IWMap::image(int subsample, const GRect &rect, signed char *output, int row_step,
                  int sample_step, int fast) const {
  Work work;
  int L;
  const int16_t *samples = reconstruct(subsample, rect, fast, work, L);
  convert_rows(samples, L, rect.width(), rect.height(), output, row_step, sample_step);
}

const int16_t *IWMap::reconstruct(int subsample, const GRect &rect, int fast, Work &work,
                                  int &row_length) const {
  const int nlevel = check_image(subsample, rect);
  const int box = 1 << nlevel;
  const GRect full(0, 0, (plane_width + subsample - 1) / subsample,
                   (plane_height + subsample - 1) / subsample);

  // What each level must deliver to the next finer one: the view grown by
  // the reach of the lifting steps at that level's scale.
  GRect needed[6], recomp[6];
  needed[nlevel] = recomp[nlevel] = rect;
  for (int i = nlevel - 1, r = 1; i >= 0; i--) {
    needed[i] = recomp[i + 1];
    needed[i].inflate(3 * r, 3 * r);
    needed[i].intersect(needed[i], full);
    r += r;
    recomp[i] = needed[i];
    recomp[i].xmin = (recomp[i].xmin + r - 1) & ~(r - 1);
    recomp[i].xmax &= ~(r - 1);
    recomp[i].ymin = (recomp[i].ymin + r - 1) & ~(r - 1);
    recomp[i].ymax &= ~(r - 1);
  }

  GRect area;
  area.xmin = needed[0].xmin & ~(box - 1);
  area.ymin = needed[0].ymin & ~(box - 1);
  area.xmax = ((needed[0].xmax - 1) & ~(box - 1)) + box;
  area.ymax = ((needed[0].ymax - 1) & ~(box - 1)) + box;
  const int W = area.width();
  const int H = area.height();
  const size_t nsamples = size_t(W) * size_t(H);
  int16_t *data = work.get(nsamples);
  const int bcols = padded_width >> 5;
  // A block far from the view gives only its coarsest coefficients.
  auto coarse_only = [&](int bx, int by) {
    return nlevel > 2 && (bx + 31 < needed[2].xmin || bx > needed[2].xmax ||
                          by + 31 < needed[2].ymin || by > needed[2].ymax);
  };
  // Such blocks fill only part of their box; the rest is never read, but
  // is cleared so that it holds defined values.
  bool partial = false;
  for (int by = area.ymin; by < area.ymax && !partial; by += box)
    for (int bx = area.xmin; bx < area.xmax && !partial; bx += box)
      partial = coarse_only(bx, by);
  if (partial)
    std::memset(data, 0, nsamples * sizeof(int16_t));

  // Fill: each block gives box x box samples.
  int16_t raster[1024];
  for (int by = area.ymin; by < area.ymax; by += box) {
    for (int bx = area.xmin; bx < area.xmax; bx += box) {
      const int m = coarse_only(bx, by) ? 2 : nlevel;
      const int block = (by >> nlevel) * bcols + (bx >> nlevel);
      expand_block(block, ((1 << (2 * m)) + 15) >> 4, raster);
      const int p = 1 << (nlevel - m);
      const int t = 32 >> m;
      int16_t *dst = data + size_t(by - area.ymin) * W + (bx - area.xmin);
      if (p == 1 && t == 1) {
        for (int ii = 0; ii < box; ii++)
          std::memcpy(dst + ptrdiff_t(ii) * W, raster + ii * 32, sizeof(int16_t) * size_t(box));
        continue;
      }
      for (int ii = 0, ri = 0; ii < box; ii += p, ri += t) {
        int16_t *d = dst + ptrdiff_t(ii) * W;
        const int16_t *src = raster + ri * 32;
        for (int jj = 0, rj = 0; jj < box; jj += p, rj += t)
          d[jj] = src[rj];
      }
    }
  }

  std::vector<int16_t> zero(size_t(W), 0);
  for (int i = 0, r = box; i < nlevel; i++, r >>= 1) {
    GRect comp = needed[i];
    comp.xmin &= ~(r - 1);
    comp.ymin &= ~(r - 1);
    comp.translate(-area.xmin, -area.ymin);
    if (fast && i >= 4) {
      for (int y = comp.ymin; y < comp.ymax; y += 2) {
        int16_t *r0 = data + size_t(y) * W;
        int16_t *r1 = r0 + W;
        for (int x = comp.xmin; x < comp.xmax; x += 2)
          r0[x + 1] = r1[x] = r1[x + 1] = r0[x];
      }
      break;
    }
    int16_t *origin = data + size_t(comp.ymin) * W + comp.xmin;
    const int s = r >> 1;
    if (s == 1 || comp.width() <= 0 || comp.height() <= 0) {
      backward_scale(origin, comp.width(), comp.height(), W, s, zero.data());
      continue;
    }
    // Coarser scales work on every s-th sample of every s-th row, which
    // is faster in a grid of its own.
    const size_t grid = size_t((comp.width() + s - 1) / s) * size_t((comp.height() + s - 1) / s);
    backward_scale_gathered(origin, comp.width(), comp.height(), W, s, zero.data(),
                            work.get(grid, 1));
  }

  row_length = W;
  return data + size_t(rect.ymin - area.ymin) * W + (rect.xmin - area.xmin);
}

// The whole plane at full resolution. The samples at even rows and columns
// are all that the coarser scales touch: they are reconstructed first in a
// grid of a quarter of the plane (grid scale s/2 standing for plane scale s).
// The finest scale then sweeps down the plane on a ring of 64 rows, filled a
// row of blocks at a time; see sweep_step for its schedule.
IWMap::Rows::Rows(const IWMap &map, int fast, Work &work)
    : map(map), fast(fast), pw(map.plane_width), ph(map.plane_height), grid(nullptr),
      gstride(map.padded_width >> 1), next_y(map.plane_height - 1), step(0), loaded(0),
      final_from(0) {
  if (pw <= 0 || ph <= 0)
    return;
  const int bcols = map.padded_width >> 5;
  const int gw = (pw + 1) / 2, gh = (ph + 1) / 2;
  grid = work.get(size_t(gstride) * size_t(map.padded_height >> 1), 0);
  // Buckets 0..15 hold the coefficients at even rows and columns. Of these,
  // buckets 0..3 hold those at multiples of 4, all that scales 16, 8 and 4
  // touch: they are reconstructed first in a lattice of their own, a
  // quarter of the grid, which the cache holds. The grid then takes the
  // lattice's samples at its even rows and columns and buckets 4..15
  // everywhere else, for scale 2.
  const int astride = gstride >> 1, arows = map.padded_height >> 2;
  const int aw = (gw + 1) / 2, ah = (gh + 1) / 2;
  int16_t *lattice = work.get(size_t(astride) * size_t(arows), 1);
  ptrdiff_t coarse[64], middle[192];
  for (int i = 0; i < 64; i++)
    coarse[i] = ptrdiff_t(block_scan_order[i] >> 7) * astride + ((block_scan_order[i] & 31) >> 2);
  for (int i = 64; i < 256; i++)
    middle[i - 64] =
        ptrdiff_t(block_scan_order[i] >> 6) * gstride + ((block_scan_order[i] & 31) >> 1);
  for (int b = 0; b < map.block_count; b++) {
    int16_t *dst = lattice + size_t(b / bcols) * 8 * size_t(astride) + size_t(b % bcols) * 8;
    for (int r = 0; r < 8; r++)
      std::memset(dst + ptrdiff_t(r) * astride, 0, sizeof(int16_t) * 8);
    int16_t *const *array = map.blocks[b].pdata[0];
    if (!array)
      continue;
    for (int k = 0; k < 4; k++) {
      const int16_t *bucket = array[k];
      if (!bucket)
        continue;
      const ptrdiff_t *o = coarse + 16 * k;
      for (int j = 0; j < 16; j++)
        dst[o[j]] = bucket[j];
    }
  }
  zero.assign(size_t(pw) + 1, 0);
  {
    std::vector<int16_t> gathered(size_t((aw + 1) / 2) * size_t((ah + 1) / 2));
    for (int s = 4; s >= 2; s >>= 1)
      backward_scale_gathered(lattice, aw, ah, astride, s, zero.data(), gathered.data());
  }
  backward_scale(lattice, aw, ah, astride, 1, zero.data());
  for (int y = 0; y < (map.padded_height >> 1); y++) {
    int16_t *row = grid + ptrdiff_t(y) * gstride;
    if (y & 1)
      std::memset(row, 0, sizeof(int16_t) * size_t(gstride));
    else
      spread_samples(lattice + ptrdiff_t(y >> 1) * astride, astride, row);
  }
  // The lattice is needed no more: planes walked side by side then hold
  // only one at a time.
  work.release(1);
  for (int b = 0; b < map.block_count; b++) {
    int16_t *const *array = map.blocks[b].pdata[0];
    if (!array)
      continue;
    int16_t *dst = grid + size_t(b / bcols) * 16 * size_t(gstride) + size_t(b % bcols) * 16;
    for (int k = 4; k < 16; k++) {
      const int16_t *bucket = array[k];
      if (!bucket)
        continue;
      const ptrdiff_t *o = middle + 16 * (k - 4);
      for (int j = 0; j < 16; j++)
        dst[o[j]] = bucket[j];
    }
  }
  backward_scale(grid, gw, gh, gstride, 1, zero.data());

  if (fast) {
    line.resize(size_t(pw) + 1);
    return;
  }
  ring = work.get(size_t(64) * size_t(pw), 2);
  // Where each coefficient of a block lands, from the block's top left
  // corner in the ring.
  offset.resize(1024);
  for (int i = 0; i < 1024; i++)
    offset[size_t(i)] = ptrdiff_t(block_scan_order[i] >> 5) * pw + (block_scan_order[i] & 31);
  scratch.resize(2 * size_t(pw / 2 + 5));
  loaded = ph;
  final_from = ph;
  // The first step is the update of the highest even row.
  step = (ph - 1) & ~1;
}

// Loads rows of blocks downwards until row k is in the ring. A row of blocks
// starts at a multiple of 32 and so fills 32 consecutive rows of the ring;
// the rows it overwrites are 64 higher, long final and handed on.
void IWMap::Rows::load_below(int k) {
  const int bcols = map.padded_width >> 5;
  const int gw = (pw + 1) / 2;
  int16_t raster[1024];
  while (loaded > k && loaded > 0) {
    const int by = (loaded - 1) >> 5;
    const int first = 32 * by;
    const int rows = ph - first < 32 ? ph - first : 32;
    // The samples at even rows and columns come from the grid, already
    // reconstructed; every other sample starts as 0 and takes the finest
    // scale's coefficients below. Rows and blocks start at even places, so
    // parities within a block are those of the plane.
    for (int r = 0; r < rows; r++) {
      int16_t *row = at(first + r);
      if ((first + r) & 1) {
        std::memset(row, 0, sizeof(int16_t) * size_t(pw));
        continue;
      }
      const int16_t *g = grid + ptrdiff_t((first + r) >> 1) * gstride;
      spread_samples(g, pw / 2, row);
      if (pw & 1)
        row[pw - 1] = g[gw - 1];
    }
    for (int bx = 0; bx < bcols; bx++) {
      const int x0 = 32 * bx;
      const int cols = pw - x0 < 32 ? pw - x0 : 32;
      if (cols <= 0)
        break;
      if (rows == 32 && cols == 32) {
        // A whole block's buckets 16..63 go straight into the ring; buckets
        // 0..15 are the samples at even rows and columns.
        const IWMapBlock &blk = map.blocks[by * bcols + bx];
        int16_t *dst = at(first) + x0;
        for (int g = 1; g < 4; g++) {
          int16_t **array = blk.pdata[g];
          if (!array)
            continue;
          for (int b = 16 * g; b < 16 * g + 16; b++) {
            const int16_t *bucket = array[b & 15];
            if (!bucket)
              continue;
            const ptrdiff_t *o = offset.data() + 16 * b;
            for (int j = 0; j < 16; j++)
              dst[o[j]] = bucket[j];
          }
        }
        continue;
      }
      map.expand_block(by * bcols + bx, 64, raster);
      for (int r = 0; r < rows; r++) {
        int16_t *dst = at(first + r) + x0;
        const int16_t *src = raster + 32 * r;
        if (r & 1) {
          std::memcpy(dst, src, sizeof(int16_t) * size_t(cols));
        } else {
          for (int x = 1; x < cols; x += 2)
            dst[x] = src[x];
        }
      }
    }
    loaded = first;
  }
}

// One step t (even, from the highest even row down to -6) of the finest
// scale: the column filter's update of even row t, its prediction of odd row
// t + 3 (every even row that this reads is updated by now, and every update
// that reads it is done), then the row filter of that odd row and of even
// row t + 6 (after the last prediction that reads it). The results are those
// of the column filter over whole columns followed by the row filter; from
// row t + 5 up every row is final.
void IWMap::Rows::sweep_step() {
  const int t = step, n = ph;
  int16_t *ev = scratch.data();
  int16_t *od = ev + (pw / 2 + 5);
  load_below(t - 3);
  if (t >= 0 && t < n)
    update_row(at(t), row(t - 1), row(t + 1), row(t - 3), row(t + 3), pw);
  const int k = t + 3;
  if (k >= 1 && k < n) {
    int16_t *c = at(k);
    if (k + 1 >= n)
      predict_row(c, at(k - 1), nullptr, nullptr, nullptr, pw, 1);
    else if (k == 1 || k + 3 >= n)
      predict_row(c, at(k - 1), at(k + 1), nullptr, nullptr, pw, 2);
    else
      predict_row(c, at(k - 1), at(k + 1), at(k - 3), at(k + 3), pw, 4);
    lift_line(c, pw, 1, ev, od);
  }
  const int e = t + 6;
  if (e >= 0 && e < n)
    lift_line(at(e), pw, 1, ev, od);
  final_from = t <= -6 ? 0 : (t + 5 < n ? t + 5 : n);
  step = t - 2;
}

const int16_t *IWMap::Rows::next() {
  const int y = next_y--;
  if (fast) {
    // The finest scale is skipped: each sample repeats the one at the even
    // row and column at or below it.
    repeat_samples(grid + ptrdiff_t(y >> 1) * gstride, (pw + 1) / 2, line.data());
    return line.data();
  }
  if (ph == 1) {
    // One row: the column filter changes nothing.
    load_below(0);
    lift_line(at(0), pw, 1, scratch.data(), scratch.data() + (pw / 2 + 5));
    return at(0);
  }
  while (final_from > y)
    sweep_step();
  return at(y);
}

// ---------------------------------------------------------------- IWCodec

IWSliceSchedule::IWSliceSchedule() {
  const int *initial_thresholds = IWCodec::initial_thresholds;
  for (int i = 0; i < 4; i++)
    coef_threshold[i] = initial_thresholds[i];
  for (int i = 4; i < 8; i++)
    coef_threshold[i] = initial_thresholds[4];
  for (int i = 8; i < 12; i++)
    coef_threshold[i] = initial_thresholds[5];
  for (int i = 12; i < 16; i++)
    coef_threshold[i] = initial_thresholds[6];
  band_threshold[0] = 0;
  for (int i = 1; i < 10; i++)
    band_threshold[i] = initial_thresholds[i + 6];
  while (coef_threshold[0] >= 0x8000) {
    for (int i = 0; i < 16; i++)
      coef_threshold[i] >>= 1;
    for (int i = 0; i < 10; i++)
      band_threshold[i] >>= 1;
  }
}

IWCodec::IWCodec(IWMap &map, bool encoding) : map(map), encoding(encoding ? 1 : 0) {
  std::memset(coef_contexts, 0, sizeof(coef_contexts));
  std::memset(bucket_contexts, 0, sizeof(bucket_contexts));
}

bool IWCodec::prepare_slice() {
  if (current_band == 0) {
    band0_skip = 0;
    for (int i = 0; i < 16; i++) {
      const int t = coef_threshold[i];
      if (t <= 0 || t >= 0x8000)
        band0_skip |= 1u << i;
    }
    return band0_skip != 0xFFFF;
  }
  const int t = band_threshold[current_band];
  return t > 0 && t < 0x8000;
}

void IWSliceSchedule::finish_slice() {
  current_band += 1;
  if (current_band < 10)
    return;
  current_band = 0;
  pass_number += 1;
  bool any = false;
  for (int i = 0; i < 16; i++) {
    coef_threshold[i] >>= 1;
    any = any || coef_threshold[i] != 0;
  }
  for (int i = 0; i < 10; i++) {
    band_threshold[i] >>= 1;
    any = any || band_threshold[i] != 0;
  }
  if (!any)
    pass_number = -1;
}

int IWCodec::decode_slice(ZPCodec &zp) {
  if (pass_number < 0)
    return 0;
  if (prepare_slice()) {
    const int n = band_ranges[current_band][1];
    if (n == 1)
      decode_band<1>(zp, current_band);
    else if (n == 4)
      decode_band<4>(zp, current_band);
    else
      decode_band<16>(zp, current_band);
  }
  finish_slice();
  return pass_number < 0 ? 0 : 1;
}

// The fixed split of the sign and large-refinement bits.
static inline int decode_half(ZPCodec::Local &zp) {
  return zp.decode_fixed(0, 0x8000 + ((3 * zp.get_interval()) >> 3));
}

namespace {

// Bit i is set for each non-zero coefficient i of a bucket.
inline unsigned nonzero_mask(const int16_t *c) {
#ifdef __SSE2__
  const __m128i zero = _mm_setzero_si128();
  const __m128i lo = _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(c)), zero);
  const __m128i hi =
      _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(c + 8)), zero);
  return ~unsigned(_mm_movemask_epi8(_mm_packs_epi16(lo, hi))) & 0xFFFFu;
#else
  unsigned m = 0;
  for (int i = 0; i < 16; i++)
    m |= unsigned(c[i] != 0) << i;
  return m;
#endif
}

// Of a 16-bit mask. Without a population count instruction in the base
// instruction set, the builtin would be a library call.
inline int bit_count(unsigned m) {
  m = m - ((m >> 1) & 0x5555u);
  m = (m & 0x3333u) + ((m >> 2) & 0x3333u);
  m = (m + (m >> 4)) & 0x0F0Fu;
  return int((m + (m >> 8)) & 0x1Fu);
}

}  // namespace

// The flags of the coefficients are kept as one 16-bit mask per bucket and
// kind: those that are significant and those still undecided (a coefficient
// of band 0 that the slice skips is in neither).
template <int N> void IWCodec::decode_band(ZPCodec &codec, int band) {
  ZPCodec::Local zp(codec);
  const int fbucket = band_ranges[band][0];
  const int thr = band_threshold[band];
  const unsigned coded = band ? 0xFFFFu : ~band0_skip & 0xFFFFu;
  ZPContext *const band_contexts = bucket_contexts[band];
  const int nblocks = map.get_block_count();
  for (int block = 0; block < nblocks; block++) {
    // 1. Flags of the coefficients as they stand.
    int bflags = 0;
    int16_t *buckets[N];
    unsigned char bucket_flags[N];
    unsigned significant[N], undecided[N];
    int16_t *const *array = map.get_bucket_array(block, fbucket);
    // Bands 7..9 of a block without any of their buckets: only the block
    // bit, and most often it says that nothing appears.
    if (N == 16 && !array && !zp.decode_bit(block_context))
      continue;
    if (!array) {
      for (int k = 0; k < N; k++) {
        buckets[k] = nullptr;
        bucket_flags[k] = UNDECIDED;
        significant[k] = undecided[k] = 0;
      }
      bflags = UNDECIDED;
    } else {
      for (int k = 0; k < N; k++) {
        int16_t *bucket = array[(fbucket + k) & 15];
        buckets[k] = bucket;
        if (!bucket) {
          bucket_flags[k] = UNDECIDED;
          significant[k] = undecided[k] = 0;
        } else {
          const unsigned nz = nonzero_mask(bucket);
          significant[k] = nz & coded;
          undecided[k] = ~nz & coded;
          bucket_flags[k] = (unsigned char)((significant[k] ? SIGNIFICANT : 0) |
                                            (undecided[k] ? UNDECIDED : 0));
        }
        bflags |= bucket_flags[k];
      }
    }

    // 2. Whether anything new may appear in this block band.
    if (N < 16 || (bflags & SIGNIFICANT)) {
      bflags |= BECOMES_SIGNIFICANT;
    } else if (!array) {
      bflags |= BECOMES_SIGNIFICANT;  // the block bit above said so
    } else if (bflags & UNDECIDED) {
      if (zp.decode_bit(block_context))
        bflags |= BECOMES_SIGNIFICANT;
    }

    if (bflags & BECOMES_SIGNIFICANT) {
      // 3. Which buckets gain coefficients; the context looks at the parent
      // coefficients one scale coarser (buckets 0 to 15 of the block).
      ZPContext *const contexts = band_contexts + ((bflags & SIGNIFICANT) ? 4 : 0);
      int16_t *const *parents = band ? map.get_bucket_array(block, 0) : nullptr;
      int opened = 0;
      for (int k = 0; k < N; k++) {
        if (!(bucket_flags[k] & UNDECIDED))
          continue;
        int ctx = 0;
        if (parents) {
          const int q = 4 * (fbucket + k);
          const int16_t *parent = parents[q >> 4];
          if (parent) {
            const int16_t *pc = parent + (q & 15);
            ctx = (pc[0] != 0) + (pc[1] != 0) + (pc[2] != 0);
            if (ctx < 3 && pc[3] != 0)
              ctx += 1;
          }
        }
        if (zp.decode_bit(contexts[ctx])) {
          bucket_flags[k] |= BECOMES_SIGNIFICANT;
          opened = 1;
        }
      }

      // 4. New coefficients with their signs.
      for (int k = 0; opened && k < N; k++) {
        if (!(bucket_flags[k] & BECOMES_SIGNIFICANT))
          continue;
        int16_t *bucket = buckets[k];
        unsigned todo;
        if (!bucket) {
          bucket = buckets[k] = map.create_bucket(block, fbucket + k);
          todo = coded;
        } else {
          todo = undecided[k];
        }
        int g = bit_count(todo);
        ZPContext *const cc = coef_contexts + ((bucket_flags[k] & SIGNIFICANT) ? 8 : 0);
        while (todo) {
          const int i = lowest_set_bit(todo);
          todo &= todo - 1;
          if (zp.decode_bit(cc[g < 7 ? g : 7])) {
            const int t = band ? thr : coef_threshold[i];
            const int m = t + (t >> 1) - (t >> 3);
            bucket[i] = s16(decode_half(zp) ? -m : m);
            g = 0;
          } else if (g > 0) {
            g -= 1;
          }
        }
      }
    }

    // 5. One more bit of every coefficient that was already known.
    if (bflags & SIGNIFICANT) {
      for (int k = 0; k < N; k++) {
        int16_t *bucket = buckets[k];
        for (unsigned todo = significant[k]; todo; todo &= todo - 1) {
          const int i = lowest_set_bit(todo);
          const int t = band ? thr : coef_threshold[i];
          const int v = bucket[i];
          int m = v < 0 ? -v : v;
          int bit;
          if (m > 3 * t) {
            bit = decode_half(zp);
          } else {
            m += t >> 2;
            bit = zp.decode_bit(refine_context);
          }
          m = bit ? m + (t >> 1) : m - t + (t >> 1);
          bucket[i] = s16(v > 0 ? m : -m);
        }
      }
    }
  }
}

template void IWCodec::decode_band<1>(ZPCodec &, int);
template void IWCodec::decode_band<4>(ZPCodec &, int);
template void IWCodec::decode_band<16>(ZPCodec &, int);

// ---------------------------------------------------------------- IWPixmap

IWPixmap::IWPixmap() {}

IWPixmap::~IWPixmap() { close_codec(); }

void IWPixmap::close_codec() {
  ycodec.reset();
  cbcodec.reset();
  crcodec.reset();
  slices_decoded = 0;
  next_serial = 0;
}

int IWPixmap::get_width() const { return ymap ? ymap->get_width() : 0; }

int IWPixmap::get_height() const { return ymap ? ymap->get_height() : 0; }

unsigned int IWPixmap::memory_usage() const {
  unsigned long long total = 22;
  if (ymap)
    total += ymap->memory_usage();
  if (cbmap)
    total += cbmap->memory_usage();
  if (crmap)
    total += crmap->memory_usage();
  return total > 0xFFFFFFFFull ? 0xFFFFFFFFu : unsigned(total);
}

void IWPixmap::decode_chunk(ByteStream &stream) {
  if (ycodec && ycodec->is_encoding())
    G_THROW_AT("(IWPixmap::decode_chunk) Codec still open for encoding", unit_file, 2659);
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
      cbmap.reset(new IWMap(width, height));
      crmap.reset(new IWMap(width, height));
      cbcodec.reset(new IWCodec(*cbmap));
      crcodec.reset(new IWCodec(*crmap));
    }
  }

  ZPCodec zp(stream);
  while (slices_decoded < target) {
    int more = ycodec->decode_slice(zp);
    if (cbcodec && crcodec && chroma_delay <= slices_decoded) {
      more |= cbcodec->decode_slice(zp);
      more |= crcodec->decode_slice(zp);
    }
    slices_decoded += 1;
    if (!more)
      break;
  }
  next_serial += 1;
}

namespace {

// The colour conversion's terms, indexed by the signed sample plus 128, and
// a clamp to 0..255 indexed by the sum plus clamp_offset: table look-ups
// instead of shifts and compares per channel.
struct ColourTables {
  static const int clamp_offset = 384;
  int red_cr[256], green_cr[256], green_cb[256], blue_cb[256];
  unsigned char clamp[1024];
  ColourTables() {
    for (int i = 0; i < 256; i++) {
      const int c = i - 128;
      const int t = c + (c >> 1);
      red_cr[i] = t;
      green_cr[i] = -(t >> 1);
      green_cb[i] = -(c >> 2);
      blue_cb[i] = -(c >> 2) + 2 * c;
    }
    for (int i = 0; i < 1024; i++) {
      const int v = i - clamp_offset;
      clamp[i] = (unsigned char)(v < 0 ? 0 : v > 255 ? 255 : v);
    }
  }
};

const ColourTables colour_tables;

}  // namespace

// In place: bytes 0, 1, 2 of each pixel hold Y, Cb, Cr as signed samples and
// become blue, green, red.
void IWPixmap::convert(GPixmap &pm) const {
  const int h = int(pm.rows());
  const int w = int(pm.columns());
  const bool colour = cbmap && crmap && chroma_delay >= 0;
  const ColourTables &ct = colour_tables;
  const unsigned char *clamp = ct.clamp + ColourTables::clamp_offset;
  for (int y = 0; y < h; y++) {
    GPixel *p = pm[y];
    if (colour) {
      for (int x = 0; x < w; x++, p++) {
        // Y + 128 is the unsigned reading of the byte with its top bit flipped.
        const int Y = p->b ^ 0x80;
        const int cb = p->g ^ 0x80;
        const int cr = p->r ^ 0x80;
        p->b = clamp[Y + ct.blue_cb[cb]];
        p->g = clamp[Y + ct.green_cb[cb] + ct.green_cr[cr]];
        p->r = clamp[Y + ct.red_cr[cr]];
      }
    } else {
      for (int x = 0; x < w; x++, p++) {
        const unsigned char v = (unsigned char)(127 - (signed char)p->b);
        p->b = p->g = p->r = v;
      }
    }
  }
}

// One pixel from its Y and Cb samples, already rounded, and its Cr sample:
// the same arithmetic as the tables, written out. RGB puts red first,
// otherwise blue comes first as in a GPixel.
template <bool RGB> static inline void convert_pixel(int y, int b, int cr, unsigned char *out) {
  const int Y = y + 128, r = to_sample(cr);
  const int t = r + (r >> 1);
  const unsigned char blue = clamp_byte(Y - (b >> 2) + 2 * b);
  const unsigned char green = clamp_byte(Y - (b >> 2) - (t >> 1));
  const unsigned char red = clamp_byte(Y + t);
  out[0] = RGB ? red : blue;
  out[1] = green;
  out[2] = RGB ? blue : red;
}

#ifdef __SSE2__
// Four pixels, each in the three low bytes of a 32-bit lane, to 12 bytes
// followed by 4 zero bytes: pairs of pixels are joined within each half,
// then the upper pair moves down next to the lower one.
static inline __m128i pack_pixels(__m128i p) {
  const __m128i low = _mm_set1_epi64x(0xFFFFFF);
  const __m128i high = _mm_set1_epi64x(0xFFFFFF000000);
  const __m128i pairs =
      _mm_or_si128(_mm_and_si128(p, low), _mm_and_si128(_mm_srli_epi64(p, 8), high));
  const __m128i first = _mm_set_epi32(0, 0, 0xFFFF, -1);
  const __m128i second = _mm_set_epi32(0, 0xFFFFFFFF, 0xFFFF0000, 0);
  return _mm_or_si128(_mm_and_si128(pairs, first),
                      _mm_and_si128(_mm_srli_si128(pairs, 2), second));
}
#endif

#ifdef __SSE2__
// Eight samples to signed 8-bit values in 16-bit lanes: rounded from 16-bit
// samples as to_sample does (a saturated (v + 32) >> 6 clamps as the wide
// sum does), or widened from samples already rounded.
static inline __m128i samples8(const int16_t *p) {
  const __m128i c32 = _mm_set1_epi16(32);
  const __m128i lo = _mm_set1_epi16(-128), hi = _mm_set1_epi16(127);
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
  return _mm_min_epi16(_mm_max_epi16(_mm_srai_epi16(_mm_adds_epi16(v, c32), 6), lo), hi);
}

static inline __m128i samples8(const signed char *p) {
  const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
  return _mm_srai_epi16(_mm_unpacklo_epi8(v, v), 8);
}
#endif

static inline int rounded(int16_t v) { return to_sample(v); }
static inline int rounded(signed char v) { return v; }

// Converts one row to pixels (3 bytes each, in the order of convert_pixel)
// from its Y, Cb and Cr samples: 16-bit ones, or Y and Cb already rounded
// to 8 bits. All the arithmetic fits 16 bits and the clamps are
// saturations, so eight pixels go at a time; out must not overlap the
// samples.
template <class S>
ALWAYS_INLINE void convert_colour_row_t(const S *__restrict ys, const S *__restrict cbs,
                                        const int16_t *__restrict crs, int w, bool rgb,
                                        unsigned char *__restrict out, int x = 0) {
#ifdef __SSE2__
  const __m128i zero = _mm_setzero_si128();
  const __m128i c128 = _mm_set1_epi16(128);
  // The last 16-byte store of a group reaches 4 bytes past the group.
  for (; x + 10 <= w; x += 8) {
    const __m128i Y = _mm_add_epi16(samples8(ys + x), c128);
    const __m128i b = samples8(cbs + x);
    const __m128i r = samples8(crs + x);
    const __m128i t = _mm_add_epi16(r, _mm_srai_epi16(r, 1));
    const __m128i bq = _mm_srai_epi16(b, 2);
    const __m128i blue = _mm_add_epi16(_mm_sub_epi16(Y, bq), _mm_add_epi16(b, b));
    const __m128i green = _mm_sub_epi16(_mm_sub_epi16(Y, bq), _mm_srai_epi16(t, 1));
    const __m128i red = _mm_add_epi16(Y, t);
    const __m128i c0 = _mm_packus_epi16(rgb ? red : blue, zero);
    const __m128i c1 = _mm_packus_epi16(green, zero);
    const __m128i c2 = _mm_packus_epi16(rgb ? blue : red, zero);
    const __m128i c01 = _mm_unpacklo_epi8(c0, c1);
    const __m128i c2z = _mm_unpacklo_epi8(c2, zero);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 3 * x),
                     pack_pixels(_mm_unpacklo_epi16(c01, c2z)));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 3 * x + 12),
                     pack_pixels(_mm_unpackhi_epi16(c01, c2z)));
  }
#endif
  for (; x < w; x++) {
    if (rgb)
      convert_pixel<true>(rounded(ys[x]), rounded(cbs[x]), crs[x], out + 3 * x);
    else
      convert_pixel<false>(rounded(ys[x]), rounded(cbs[x]), crs[x], out + 3 * x);
  }
}

WIDE_VECTORS static void convert_colour_row(const signed char *__restrict ys,
                                            const signed char *__restrict cbs,
                                            const int16_t *__restrict crs, int w, bool rgb,
                                            unsigned char *__restrict out) {
  convert_colour_row_t(ys, cbs, crs, w, rgb, out);
}

#ifdef AVX2_KERNELS
__attribute__((target("avx2"))) static inline __m256i samples16(const int16_t *p) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
  const __m256i rounded = _mm256_srai_epi16(_mm256_adds_epi16(v, _mm256_set1_epi16(32)), 6);
  return _mm256_min_epi16(_mm256_max_epi16(rounded, _mm256_set1_epi16(-128)),
                          _mm256_set1_epi16(127));
}

// Sixteen pixels at a time where the processor has 256-bit vectors: the
// arithmetic of the loop below, then each half's eight pixels interleaved
// by byte shuffles into 24 bytes. Returns how many pixels it has done.
template <bool RGB>
__attribute__((target("avx2"))) static int convert_colour_avx2(const int16_t *ys,
                                                               const int16_t *cbs,
                                                               const int16_t *crs, int w,
                                                               unsigned char *out) {
  const char X = -1;  // a byte of zeros
  // Bytes 0..15 and 16..23 of eight pixels, from the first and green
  // channels (bytes 0..7 and 8..15 of one source) and the third (bytes 0..7
  // of the other).
  const __m256i first_green_a = _mm256_setr_epi8(
      0, 8, X, 1, 9, X, 2, 10, X, 3, 11, X, 4, 12, X, 5, 0, 8, X, 1, 9, X, 2, 10, X, 3, 11, X, 4, 12, X, 5);
  const __m256i third_a = _mm256_setr_epi8(X, X, 0, X, X, 1, X, X, 2, X, X, 3, X, X, 4, X, X, X, 0,
                                           X, X, 1, X, X, 2, X, X, 3, X, X, 4, X);
  const __m256i first_green_b = _mm256_setr_epi8(13, X, 6, 14, X, 7, 15, X, X, X, X, X, X, X, X, X,
                                                 13, X, 6, 14, X, 7, 15, X, X, X, X, X, X, X, X, X);
  const __m256i third_b = _mm256_setr_epi8(X, 5, X, X, 6, X, X, 7, X, X, X, X, X, X, X, X, X, 5,
                                           X, X, 6, X, X, 7, X, X, X, X, X, X, X, X);
  const __m256i c128 = _mm256_set1_epi16(128), zero = _mm256_setzero_si256();
  int x = 0;
  for (; x + 16 <= w; x += 16) {
    const __m256i Y = _mm256_add_epi16(samples16(ys + x), c128);
    const __m256i b = samples16(cbs + x);
    const __m256i r = samples16(crs + x);
    const __m256i t = _mm256_add_epi16(r, _mm256_srai_epi16(r, 1));
    const __m256i bq = _mm256_srai_epi16(b, 2);
    const __m256i blue = _mm256_add_epi16(_mm256_sub_epi16(Y, bq), _mm256_add_epi16(b, b));
    const __m256i green = _mm256_sub_epi16(_mm256_sub_epi16(Y, bq), _mm256_srai_epi16(t, 1));
    const __m256i red = _mm256_add_epi16(Y, t);
    const __m256i fg = _mm256_packus_epi16(RGB ? red : blue, green);
    const __m256i th = _mm256_packus_epi16(RGB ? blue : red, zero);
    const __m256i a = _mm256_or_si256(_mm256_shuffle_epi8(fg, first_green_a),
                                      _mm256_shuffle_epi8(th, third_a));
    const __m256i c = _mm256_or_si256(_mm256_shuffle_epi8(fg, first_green_b),
                                      _mm256_shuffle_epi8(th, third_b));
    unsigned char *o = out + 3 * x;
    _mm_storeu_si128(reinterpret_cast<__m128i *>(o), _mm256_castsi256_si128(a));
    _mm_storel_epi64(reinterpret_cast<__m128i *>(o + 16), _mm256_castsi256_si128(c));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(o + 24), _mm256_extracti128_si256(a, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i *>(o + 40), _mm256_extracti128_si256(c, 1));
  }
  return x;
}
#endif

WIDE_VECTORS static void convert_colour_row(const int16_t *__restrict ys,
                                            const int16_t *__restrict cbs,
                                            const int16_t *__restrict crs, int w, bool rgb,
                                            unsigned char *__restrict out) {
  int x = 0;
#ifdef AVX2_KERNELS
  if (has_avx2)
    x = rgb ? convert_colour_avx2<true>(ys, cbs, crs, w, out)
            : convert_colour_avx2<false>(ys, cbs, crs, w, out);
#endif
  convert_colour_row_t(ys, cbs, crs, w, rgb, out, x);
}

// The same for a gray image, whose one plane holds 127 minus the gray value.
WIDE_VECTORS static void convert_gray_row(const int16_t *__restrict ys, int w, unsigned char *__restrict out) {
  for (int x = 0; x < w; x++) {
    const unsigned char v = (unsigned char)(127 - to_sample(ys[x]));
    out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = v;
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
    convert_colour_row(row, row + w, cr + ptrdiff_t(j) * row_length, w, false, line.data());
    std::memcpy(row, line.data(), line.size());
  }
}

GP<GPixmap> IWPixmap::get_pixmap() {
  if (!ymap)
    return GP<GPixmap>();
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

namespace {

// The rows of one plane, walked on a thread of its own and handed over
// through a ring of copies, so that planes are reconstructed side by side
// on several processors. Unthreaded, or without a thread to be had, the
// rows are walked on the caller's thread instead. Whatever fails on the thread
// (before its first row, since the walk allocates up front) is raised in
// the caller by next().
class RowRelay {
public:
  RowRelay(const IWMap &map, int fast, bool threaded)
      : map(map), fast(fast), width(size_t(map.get_width())), height(map.get_height()) {
    if (threaded) {
      ring.resize(width * ring_rows);
      try {
        // The walk's buffers count against the limit of the rendering.
        worker = std::thread([this, limit = GOS::MemoryLimit::current()] {
          GOS::MemoryLimit::Adopt adopt(limit);
          produce();
        });
        return;
      } catch (const std::system_error &) {
        // No thread: the rows are walked here after all.
      }
    }
    local.reset(new IWMap::Rows(map, fast, work));
  }
  ~RowRelay() {
    if (worker.joinable()) {
      stop.store(true);
      {
        std::lock_guard<std::mutex> lock(mutex);
      }
      can_write.notify_one();
      worker.join();
    }
  }
  RowRelay(const RowRelay &) = delete;
  RowRelay &operator=(const RowRelay &) = delete;

  // The next row down; it stays valid until the next call.
  const int16_t *next() {
    if (local)
      return local->next();
    long c = consumed.load(std::memory_order_relaxed);
    if (holding) {
      consumed.store(++c);
      if (writer_waits.load() && produced.load() - c <= ring_rows / 2) {
        std::lock_guard<std::mutex> lock(mutex);
        can_write.notify_one();
      }
    }
    const auto ready = [&] { return failed.load() || produced.load() > c; };
    if (!ready()) {
      std::unique_lock<std::mutex> lock(mutex);
      reader_waits.store(true);
      can_read.wait(lock, ready);
      reader_waits.store(false);
    }
    if (failed.load())
      std::rethrow_exception(failure);
    holding = true;
    return ring.data() + size_t(c % ring_rows) * width;
  }

private:
  // A full ring waits until half of it is free again, so that the threads
  // meet once every few rows rather than at every row.
  static const int ring_rows = 32;
  const IWMap &map;
  const int fast;
  const size_t width;
  const int height;
  IWMap::Work work;
  std::unique_ptr<IWMap::Rows> local;
  std::vector<int16_t> ring;
  // Rows made and rows given back; the ring holds rows consumed..produced-1.
  std::atomic<long> produced{0}, consumed{0};
  std::atomic<bool> stop{false}, failed{false}, reader_waits{false}, writer_waits{false};
  bool holding = false;
  std::exception_ptr failure;
  std::mutex mutex;
  std::condition_variable can_read, can_write;
  std::thread worker;

  void produce() {
    try {
      IWMap::Rows rows(map, fast, work);
      for (long p = 0; p < height; p++) {
        const auto room = [&] { return stop.load() || p - consumed.load() <= ring_rows / 2; };
        if (p - consumed.load() >= ring_rows) {
          std::unique_lock<std::mutex> lock(mutex);
          writer_waits.store(true);
          can_write.wait(lock, room);
          writer_waits.store(false);
        }
        if (stop.load())
          return;
        std::memcpy(ring.data() + size_t(p % ring_rows) * width, rows.next(), width * sizeof(int16_t));
        produced.store(p + 1);
        if (reader_waits.load()) {
          std::lock_guard<std::mutex> lock(mutex);
          can_read.notify_one();
        }
      }
    } catch (...) {
      failure = std::current_exception();
      failed.store(true);
      std::lock_guard<std::mutex> lock(mutex);
      can_read.notify_one();
    }
  }
};

}  // namespace

void IWPixmap::render_rows(bool rgb, bool threaded,
                           const std::function<unsigned char *(int)> &place) const {
  if (!ymap)
    return;
  const int w = ymap->get_width(), h = ymap->get_height();
  if (w <= 0 || h <= 0)
    return;
  // The planes are walked side by side, so that each row is converted while
  // its samples are still in the cache. Threaded, the chroma planes are
  // walked on threads of their own, started first, and this one walks the
  // luminance as well as converting and placing the rows, which keeps it
  // about as busy as they are; a gray image's plane gets a thread too.
  if (!(cbmap && crmap && chroma_delay >= 0)) {
    RowRelay yrows(*ymap, 0, threaded);
    for (int y = h - 1; y >= 0; y--) {
      const int16_t *ys = yrows.next();
      convert_gray_row(ys, w, place(y));
    }
    return;
  }
  RowRelay cbrows(*cbmap, chroma_half, threaded), crrows(*crmap, chroma_half, threaded);
  RowRelay yrows(*ymap, 0, false);
  for (int y = h - 1; y >= 0; y--) {
    const int16_t *ys = yrows.next();
    const int16_t *cbs = cbrows.next();
    const int16_t *crs = crrows.next();
    convert_colour_row(ys, cbs, crs, w, rgb, place(y));
  }
}

GP<GPixmap> IWPixmap::get_pixmap(int subsample, const GRect &rect) {
  if (!ymap)
    return GP<GPixmap>();
  // The factor and the rectangle are checked before anything is allocated.
  ymap->check_image(subsample, rect);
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
    render_rows(false, GOS::use_threads(size_t(w) * size_t(h)),
                [&](int y) { return reinterpret_cast<unsigned char *>((*pm)[y]); });
    return pm;
  }
  int L;
  const int16_t *samples = ymap->reconstruct(subsample, rect, 0, work, L);
  if (colour) {
    // Each row keeps its Y samples, then its Cb samples, contiguous until
    // the Cr plane is there.
    convert_rows(samples, L, w, h, base, row_step, 1);
    samples = cbmap->reconstruct(subsample, rect, chroma_half, work, L);
    convert_rows(samples, L, w, h, base + w, row_step, 1);
    samples = crmap->reconstruct(subsample, rect, chroma_half, work, L);
    convert_colour_rows(samples, L, *pm);
  } else {
    convert_rows(samples, L, w, h, base, row_step, 3);
    convert(*pm);
  }
  return pm;
}
