#include <gtest/gtest.h>

#include <velmo/np_split.h>

using velmo::NpSpace;
using velmo::NpSplit;
using velmo::PaddingParams;
using velmo::Shape;
using velmo::TransposedCnpSplit;

namespace {

// A partition of rows [y, y + rows) over the full width 8 of an input 8 x height x 4.
NpSpace rows_part(uint32_t y, uint32_t rows) { return NpSpace{0, y, Shape{8, rows, 4}}; }

struct RowCase {
  const char* name;
  uint32_t input_height;
  uint32_t y, rows;
  int kernel, stride;
  uint32_t pad_lead;
  uint32_t pool_size;
  uint8_t pool_stride;
  PaddingParams pool_padding;
  uint32_t out_orig_y, out_height, conv_stride_offset_y;
};

}  // namespace

TEST(NpSplit, OutputRowsOfOnePartition) {
  const RowCase cases[] = {
      // One NP over 8 rows, kernel 3 stride 1 pad 1: padded rows 1..8, conv rows 0..7.
      {"whole", 8, 0, 8, 3, 1, 1, 1, 1, {}, 0, 8, 0},
      // Stride 2: padded rows 1..8 give conv rows 0..3 (2o+1 in [1, 8]); phase 1 mod 2.
      {"stride2 first", 16, 0, 8, 3, 2, 1, 1, 1, {}, 0, 4, 1},
      // Padded rows 9..16 give conv rows 4..7 (2o+1 in [9, 16]); phase 9 mod 2 = 1.
      {"stride2 second", 16, 8, 8, 3, 2, 1, 1, 1, {}, 4, 4, 1},
      // Stride 1, then 2x2 pooling with stride 2: conv rows 0..7 -> L = 7, 1 + (7+2-2)/2 = 4.
      {"pooled first", 16, 0, 8, 3, 1, 1, 2, 2, {}, 0, 4, 0},
      // Conv rows 8..15: orig 8/2 = 4, L = 15, 1 - 4 + 15/2 = 4.
      {"pooled second", 16, 8, 8, 3, 1, 1, 2, 2, {}, 4, 4, 0},
      // Trailing pool padding 1 counts only at the bottom edge: L = 16, 1 - 4 + 8 = 5.
      {"trail pad at edge", 16, 8, 8, 3, 1, 1, 2, 2, {0, 1, 0, 0}, 4, 5, 0},
      {"trail pad inside", 16, 0, 8, 3, 1, 1, 2, 2, {0, 1, 0, 0}, 0, 4, 0},
      // Leading pool padding 1 shifts the first pooled row of a later partition:
      // conv rows 8..15, orig (8+1)/2 = 4, L = 15 + 1 = 16, 1 - 4 + 8 = 5.
      {"lead pad", 16, 8, 8, 3, 1, 1, 2, 2, {1, 0, 0, 0}, 4, 5, 0},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    const NpSpace part = rows_part(c.y, c.rows);
    const NpSplit split(Shape{8, c.input_height, 4}, part, part, c.kernel, c.stride,
                        PaddingParams{c.pad_lead, c.pad_lead, 1, 1}, c.pool_size, c.pool_stride, c.pool_padding);
    EXPECT_EQ(split.out_orig_y, c.out_orig_y);
    EXPECT_EQ(split.out_height, c.out_height);
    EXPECT_EQ(split.conv_stride_offset_y, c.conv_stride_offset_y);
    EXPECT_EQ(split.height, c.rows);
    EXPECT_EQ(split.cut_orig_y, c.y);
  }
}

TEST(NpSplit, ColumnsFollowTheSameRules) {
  // Columns 8..15 of a 16-wide input, kernel 3 stride 2 pad 1 on x: padded columns 9..16,
  // conv columns 4..7, phase 1; no pooling.
  const NpSpace part{8, 0, Shape{8, 4, 2}};
  const NpSplit split(Shape{16, 4, 2}, part, part, 3, 2, PaddingParams{0, 0, 1, 1}, 1, 1, PaddingParams{});
  EXPECT_EQ(split.out_orig_x, 4u);
  EXPECT_EQ(split.out_width, 4u);
  EXPECT_EQ(split.conv_stride_offset_x, 1u);
  EXPECT_EQ(split.width, 8u);
  EXPECT_EQ(split.channels, 2u);
}

TEST(NpSplit, CopiesTheOverlappedPartition) {
  // Spatial rows 10..17, overlapped from row 8 (two rows borrowed above) and column 3.
  const NpSpace spatial{4, 10, Shape{6, 8, 3}};
  const NpSpace overlapped{3, 8, Shape{8, 11, 3}};
  const NpSplit split(Shape{20, 30, 3}, spatial, overlapped, 5, 1, PaddingParams{2, 2, 2, 2}, 1, 1, PaddingParams{});
  EXPECT_EQ(split.cut_orig_y, 8u);
  EXPECT_EQ(split.cut_orig_x, 3u);
  EXPECT_EQ(split.offset_y, -2);
  EXPECT_EQ(split.offset_x, -1);
  EXPECT_EQ(split.cut_height, 11u);
  EXPECT_EQ(split.cut_width, 8u);
  EXPECT_EQ(split.height, 8u);
  EXPECT_EQ(split.width, 6u);
}

TEST(NpSplit, InputContainerIsTheWidthRoundedToFour) {
  for (auto [width, expected] : {std::pair{13u, 16u}, {16u, 16u}, {17u, 20u}, {1u, 4u}}) {
    const NpSpace part{0, 0, Shape{width, 2, 1}};
    const NpSplit split(Shape{width, 2, 1}, part, part, 1, 1, PaddingParams{}, 1, 1, PaddingParams{});
    EXPECT_EQ(split.icont_size(), expected) << width;
  }
}

TEST(NpSplit, ReadThroughTheInterface) {
  const NpSpace part{0, 0, Shape{13, 2, 1}};
  const NpSplit split(Shape{13, 2, 1}, part, part, 1, 1, PaddingParams{}, 1, 1, PaddingParams{});
  const velmo::NpSplitInterface& base = split;
  EXPECT_EQ(base.icont_size(), 16u);
}

TEST(TransposedCnpSplit, DoublesThePartition) {
  const NpSpace spatial{16, 4, Shape{16, 8, 5}};
  const NpSpace overlapped{15, 3, Shape{18, 10, 5}};
  const TransposedCnpSplit split(spatial, overlapped);
  EXPECT_EQ(split.out_orig_x, 32u);
  EXPECT_EQ(split.out_orig_y, 8u);
  EXPECT_EQ(split.out_width, 32u);
  EXPECT_EQ(split.out_height, 16u);
  EXPECT_EQ(split.icont_size(), 32u);
  EXPECT_EQ(split.cut_orig_x, 15u);
  EXPECT_EQ(split.cut_orig_y, 3u);
  EXPECT_EQ(split.offset_x, -1);
  EXPECT_EQ(split.offset_y, -1);
  EXPECT_EQ(split.cut_width, 18u);
  EXPECT_EQ(split.cut_height, 10u);
  EXPECT_EQ(split.width, 16u);
  EXPECT_EQ(split.height, 8u);
  EXPECT_EQ(split.channels, 5u);
  EXPECT_EQ(split.conv_stride_offset_x, 0u);
  EXPECT_EQ(split.conv_stride_offset_y, 0u);
}

TEST(TransposedCnpSplit, ContainerOfAnOddWidth) {
  const NpSpace spatial{0, 0, Shape{7, 2, 1}};
  const TransposedCnpSplit split(spatial, spatial);
  EXPECT_EQ(split.out_width, 14u);
  EXPECT_EQ(split.icont_size(), 16u);
}
