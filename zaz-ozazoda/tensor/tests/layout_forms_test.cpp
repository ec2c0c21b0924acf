// JSON and text forms of the layout types, layout error messages, and the
// predicates over element orders and formats.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/debug.h"
#include "support/json.h"
#include "zaz-ozazoda/tensor/format.h"

namespace json = support::json;
using namespace zaz_ozazoda::tensor;

namespace {

// Splits the outermost axis and leaves the remaining fields at their defaults, which the JSON test
// below then sees written out.
AxisTiling rows_over(std::uint16_t partitions) {
  return AxisTiling{.axis = TensorAxis::from_start(0), .partitions = partitions};
}

TEST(LayoutJson, FormatWritesTheCompactFormWithNullStride) {
  const TensorFormat format{Precision::f16(),
                            Layout{ElementOrder::row_major(), TensorTiling{4, 1, {rows_over(4)}},
                                   MemoryClass::Ipu21Standard}};
  // The whole string is compared, so the order of the fields, the absence of spaces and the
  // writing of default values are all part of the form. An empty stride is written as null rather
  // than left out.
  const std::string text =
      R"({"precision":"F16","layout":{"order":"RowMajor","tiling":{"tile_count":4,"replicas":1,"axes":[)"
      R"({"axis":{"FromStart":0},"partitions":4,"padding_groups":1,"block_size":1,"padding_multiple":1,)"
      R"("shard_padding_multiple":1,"padding":"Reject","tile_stride":null}]},"memory_class":"Ipu21Standard"}})";
  EXPECT_EQ(json::to_string(format), text);
  EXPECT_EQ(json::from_string<TensorFormat>(text).value(), format);
}

TEST(LayoutJson, EveryVariantRoundTrips) {
  // Layouts that between them use every order, axis kind, padding, memory
  // class and an explicit stride.
  std::vector<TensorFormat> formats = {
      {Precision::f8f143(-3), Layout::attention_key(4, 2)},
      {Precision::f32(), Layout::transposed_block_major_matrix_storage(32, 64, 2, 2, 1, MemoryClass::Ipu21Interleaved)},
      {Precision::f16(), Layout::amp_output_grid(64, 8, 4, 2, true)},
      {Precision::f16(), Layout::amp_transposed_left_parallel_grid(64, 4, 2, 2, 1)},
      {Precision::f16(),
       Layout{ElementOrder::amp(AmpOrder::TransposedOutput),
              TensorTiling{3, 1, {AxisTiling{.axis = TensorAxis::linear(), .block_size = 4}}},
              MemoryClass::Ipu21Standard}},
  };
  // These formats carry an empty tiling, which is enough because they are only written and read
  // back, never resolved against a shape.
  for (const auto order : {AmpOrder::Left, AmpOrder::TransposedRight, AmpOrder::Output}) {
    formats.push_back({Precision::f16(), Layout{ElementOrder::amp(order), {}, MemoryClass::Ipu21Standard}});
  }
  for (const auto& format : formats) {
    const std::string text = json::to_string(format);
    auto back = json::from_string<TensorFormat>(text);
    // Stops before the dereference below, and shows both the text and the reader's message when a
    // format cannot be read back.
    ASSERT_TRUE(back.has_value()) << text << ": " << back.error().message();
    EXPECT_EQ(*back, format) << text;
  }
}

// A variant with a payload becomes an object with the variant's name as its one key, and nested
// variants nest such objects. A variant without a payload is a bare string.
TEST(LayoutJson, VariantForms) {
  EXPECT_EQ(json::to_string(ElementOrder::block_major(BlockMajorOrder::transposed_matrix(64, 16))),
            R"({"BlockMajor":{"TransposedMatrix":{"row_block":64,"column_block":16}}})");
  EXPECT_EQ(json::to_string(ElementOrder::amp(AmpOrder::TransposedLeft)), R"({"Amp":"TransposedLeft"})");
  EXPECT_EQ(json::to_string(TensorAxis::from_end(2)), R"({"FromEnd":2})");
  EXPECT_EQ(json::to_string(TensorAxis::linear()), R"("Linear")");
  EXPECT_EQ(json::to_string(MemoryClass::Ipu21Interleaved), R"("Ipu21Interleaved")");
  EXPECT_EQ(json::to_string(Padding::Zero), R"("Zero")");
}

// An AxisTiling object left open on purpose: it has no closing brace and no stride, so each use
// appends its own extra fields and the brace. As partitions is already present, appending it again
// makes the duplicate field case.
constexpr const char* kTiling =
    R"({"axis":"Linear","partitions":2,"padding_groups":1,"block_size":8,"padding_multiple":1,)"
    R"("shard_padding_multiple":1,"padding":"Zero")";

TEST(LayoutJson, ReadingRules) {
  // Stride missing or null: absent; unknown keys ignored; array form.
  auto absent = json::from_string<AxisTiling>(std::string(kTiling) + R"(,"extra":[1]})");
  ASSERT_TRUE(absent.has_value());
  EXPECT_EQ(absent->tile_stride, std::nullopt);
  EXPECT_EQ(absent->block_size, 8u);
  EXPECT_EQ(json::from_string<AxisTiling>(std::string(kTiling) + R"(,"tile_stride":null})").value(), *absent);
  // The array lists the fields in the order they are written: axis, partitions, padding groups,
  // block size, padding multiple, shard padding multiple, padding and stride.
  auto array = json::from_string<AxisTiling>(R"([{"FromEnd":1},2,1,8,1,1,"Zero",3])");
  ASSERT_TRUE(array.has_value());
  EXPECT_EQ(array->axis, TensorAxis::from_end(1));
  EXPECT_EQ(array->tile_stride, std::optional<std::uint16_t>(3));
  // Unit variants may be objects holding null.
  EXPECT_EQ(json::from_string<ElementOrder>(R"({"RowMajor":null})").value(), ElementOrder::row_major());
  EXPECT_EQ(json::from_string<TensorAxis>(R"({"Linear":null})").value(), TensorAxis::linear());

  // The type name selects the reader in the loop below, because the readers differ by template
  // argument and cannot be stored as plain data here.
  struct Rejected {
    const char* type;
    std::string text;
    std::string error;  // a part of the message
  };
  // An object may omit the stride, but an array may not: seven entries are refused for their
  // length. 70000 is above 65535, the largest 16-bit value. A bare "Amp" lacks its payload, while
  // a RowMajor holding 1 has a payload it must not have.
  const std::vector<Rejected> rejected = {
      {"AxisTiling", R"({"axis":"Linear","partitions":2,"padding_groups":1,"block_size":8,"padding_multiple":1,)"
                     R"("shard_padding_multiple":1})",
       "missing field `padding`"},
      {"AxisTiling", std::string(kTiling) + R"(,"partitions":3})", "duplicate field `partitions`"},
      {"AxisTiling", R"([{"FromEnd":1},2,1,8,1,1,"Zero"])", "invalid length 7"},
      {"AxisTiling", R"({"axis":"Linear","partitions":70000,"padding_groups":1,"block_size":8,"padding_multiple":1,)"
                     R"("shard_padding_multiple":1,"padding":"Zero"})",
       "expected u16"},
      {"ElementOrder", R"("Amp")", "newtype variant"},
      {"ElementOrder", R"("ColumnMajor")", "unknown variant `ColumnMajor`"},
      {"ElementOrder", R"({"RowMajor":1})", "unit variant"},
      {"ElementOrder", R"({"BlockMajor":{"Matrix":{"row_block":64}}})", "missing field `column_block`"},
      {"ElementOrder", R"({"Amp":"Right"})", "unknown variant `Right`"},
      {"TensorAxis", R"({"Linear":0})", "unit variant"},
      {"TensorAxis", R"("FromEnd")", "newtype variant"},
      {"TensorAxis", R"({"FromStart":-1})", "expected u16"},
      {"TensorFormat", R"({"precision":"F16"})", "missing field `layout`"},
      {"Layout", R"({"order":"RowMajor","tiling":{"tile_count":1,"replicas":1,"axes":[]}})",
       "missing field `memory_class`"},
  };
  for (const auto& r : rejected) {
    std::string error;
    // Copied into a string so that the comparisons below compare characters; on the bare pointer
    // they would compare addresses.
    const std::string type = r.type;
    if (type == "AxisTiling") error = json::from_string<AxisTiling>(r.text).error().message();
    if (type == "ElementOrder") error = json::from_string<ElementOrder>(r.text).error().message();
    if (type == "TensorAxis") error = json::from_string<TensorAxis>(r.text).error().message();
    if (type == "TensorFormat") error = json::from_string<TensorFormat>(r.text).error().message();
    if (type == "Layout") error = json::from_string<Layout>(r.text).error().message();
    // A type name that matches no branch leaves the error empty, and the search then fails, so a
    // misspelled case cannot pass unnoticed. Only a part of the message is required, which leaves
    // the reader free to add context around it.
    EXPECT_NE(error.find(r.error), std::string::npos) << type << " " << r.text << " gave: " << error;
  }
}

// Unlike the JSON form, the debug form names the type and shows a present stride as Some(4).
// Element orders nest their variants in parentheses, with named fields in braces.
TEST(LayoutText, DebugFormsNameTypesAndFieldsInOrder) {
  EXPECT_EQ(support::debug(TensorAxis::from_end(3)), "FromEnd(3)");
  EXPECT_EQ(support::debug(TensorAxis::linear()), "Linear");
  EXPECT_EQ(support::debug(ElementOrder::block_major(BlockMajorOrder::matrix(64, 16))),
            "BlockMajor(Matrix { row_block: 64, column_block: 16 })");
  EXPECT_EQ(support::debug(ElementOrder::amp(AmpOrder::Output)), "Amp(Output)");
  EXPECT_EQ(support::debug(AxisTiling{.axis = TensorAxis::from_start(1), .partitions = 2, .tile_stride = 4}),
            "AxisTiling { axis: FromStart(1), partitions: 2, padding_groups: 1, block_size: 1, padding_multiple: 1, "
            "shard_padding_multiple: 1, padding: Reject, tile_stride: Some(4) }");
  // The first 63 characters end right after the tile count, so the test fixes the opening of the
  // text and leaves the axes and the memory class unchecked.
  EXPECT_EQ(support::debug(Layout::amp_left(64, 2)).substr(0, 63),
            "Layout { order: Amp(Left), tiling: TensorTiling { tile_count: 2");
}

TEST(LayoutError, Messages) {
  // The errors are built by hand and only formatted, so their numbers need not come from a real
  // layout. The axis 65536 in the extent case shows that this field is wider than the 16-bit index
  // of a TensorAxis.
  const std::vector<std::pair<LayoutError, std::string>> cases = {
      {LayoutError::InvalidTilePermutation{8}, "tile mapping must be a bijection over 8 active tiles"},
      {LayoutError::InvalidOwnerMap{4, 2}, "invalid owner embedding for 4 logical owners on 2 device tiles"},
      {LayoutError::TileCapacity{64, 32}, "layout requires 64 tiles but the graph has 32"},
      {LayoutError::EmptyTileGroup{}, "layout has an empty tile group"},
      {LayoutError::EmptyAxisTiling{}, "axis tiling must have nonzero partitions and block size"},
      {LayoutError::TileCountOverflow{}, "tile count calculation overflowed"},
      {LayoutError::AxisOutOfRange{TensorAxis::from_end(3), 2}, "axis FromEnd(3) is outside rank 2"},
      {LayoutError::AxisOutOfRange{TensorAxis::linear(), 3}, "axis Linear is outside rank 3"},
      {LayoutError::DuplicateAxis{1}, "axis 1 is tiled more than once"},
      {LayoutError::IndivisibleAxis{0, 10, 4}, "axis 0 extent 10 is not divisible by block size 4"},
      {LayoutError::IndivisibleShard{3, 4}, "shard extent 3 is not divisible by block size 4"},
      {LayoutError::InvalidPaddingGroups{2, 3, 10},
       "axis extent 10 cannot be divided into 2 padding groups and 3 partitions"},
      {LayoutError::ExtentOverflow{65536}, "padded extent for axis 65536 overflowed"},
      {LayoutError::TileCountMismatch{6, 4}, "layout declares 6 tiles but its tiling implies 4"},
      {LayoutError::InvalidTileMapping{}, "tile strides do not form the declared partition and replica mapping"},
  };
  // The fmt output must equal message() exactly, so callers may use either one.
  for (const auto& [error, message] : cases) {
    EXPECT_EQ(error.message(), message);
    EXPECT_EQ(fmt::format("{}", error), message);
  }
}

TEST(ElementOrder, GemmOutputGroup) {
  // The accepted cases have a column block of 16 and a row block that is a power of two from 16
  // up, and the group is that row block. 48 is a multiple of 16 but not a power of two, 8 is too
  // small, and 32768 is the largest power of two that fits 16 bits. AMP orders give no group, not
  // even Output.
  const std::vector<std::pair<ElementOrder, std::optional<std::uint16_t>>> cases = {
      {ElementOrder::block_major(BlockMajorOrder::matrix(64, 16)), 64},
      {ElementOrder::block_major(BlockMajorOrder::transposed_matrix(16, 16)), 16},
      {ElementOrder::block_major(BlockMajorOrder::matrix(32768, 16)), 32768},
      {ElementOrder::block_major(BlockMajorOrder::matrix(48, 16)), std::nullopt},
      {ElementOrder::block_major(BlockMajorOrder::matrix(8, 16)), std::nullopt},
      {ElementOrder::block_major(BlockMajorOrder::matrix(64, 32)), std::nullopt},
      {ElementOrder::row_major(), std::nullopt},
      {ElementOrder::amp(AmpOrder::Output), std::nullopt},
      {ElementOrder::amp(AmpOrder::Left), std::nullopt},
  };
  for (const auto& [order, group] : cases) EXPECT_EQ(order.gemm_output_group(), group) << support::debug(order);
}

TEST(ElementOrder, OrdersByVariantThenPayload) {
  // Row major sorts before block major, and block major before AMP. Within block major, Matrix
  // comes before TransposedMatrix whatever the sizes, so (64, 16) still sorts before the
  // transposed (16, 16). Between two matrices the row block decides first, which puts (16, 64)
  // before (64, 16).
  const std::vector<ElementOrder> ascending = {
      ElementOrder::row_major(),
      ElementOrder::block_major(BlockMajorOrder::matrix(16, 64)),
      ElementOrder::block_major(BlockMajorOrder::matrix(64, 16)),
      ElementOrder::block_major(BlockMajorOrder::transposed_matrix(16, 16)),
      ElementOrder::amp(AmpOrder::Left),
      ElementOrder::amp(AmpOrder::TransposedOutput),
  };
  // Comparing neighbours is enough, as the order is transitive. Writing the bound as i + 1 < size
  // avoids an unsigned wrap that size - 1 would have on an empty list.
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) EXPECT_LT(ascending[i], ascending[i + 1]) << i;
  // Both orders hold the numbers 16 and 64 with the roles exchanged, so a hash that ignored which
  // field a number sits in would fail here.
  EXPECT_NE(std::hash<ElementOrder>{}(ascending[1]), std::hash<ElementOrder>{}(ascending[2]));
}

TEST(TensorFormat, MicroPanelExchange) {
  // The tiling stays empty because the predicate looks at precision and element order only.
  auto format = [](Precision p, ElementOrder order) {
    return TensorFormat{p, Layout{order, {}, MemoryClass::Ipu21Standard}};
  };
  const auto bm = ElementOrder::block_major(BlockMajorOrder::matrix(64, 16));
  const auto bmt = ElementOrder::block_major(BlockMajorOrder::transposed_matrix(64, 16));
  const auto amp = [](AmpOrder o) { return ElementOrder::amp(o); };
  const auto f16 = Precision::f16();
  struct Case {
    TensorFormat a, b;
    bool expected;
  };
  // Matrix pairs with TransposedLeft, while TransposedMatrix pairs with both TransposedRight and
  // Left. Precision must match too: F16 passes, F8 passes only with the same argument on both
  // sides, and F32 is refused even for identical formats. Row major and the two output orders are
  // refused even against themselves.
  const std::vector<Case> cases = {
      {format(f16, bm), format(f16, amp(AmpOrder::TransposedLeft)), true},
      {format(f16, bmt), format(f16, amp(AmpOrder::TransposedRight)), true},
      {format(f16, amp(AmpOrder::Left)), format(f16, bmt), true},
      {format(f16, bm), format(f16, amp(AmpOrder::Left)), false},
      {format(Precision::f32(), bm), format(Precision::f32(), bm), false},
      {format(Precision::f8f143(0), bm), format(Precision::f8f143(1), bm), false},
      {format(Precision::f8f143(2), bm), format(Precision::f8f143(2), bm), true},
      {format(f16, bm), format(Precision::f8f143(0), bm), false},
      {format(f16, ElementOrder::row_major()), format(f16, ElementOrder::row_major()), false},
      {format(f16, amp(AmpOrder::Output)), format(f16, amp(AmpOrder::Output)), false},
      {format(f16, amp(AmpOrder::TransposedOutput)), format(f16, amp(AmpOrder::TransposedOutput)), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TensorFormat::supports_micro_panel_exchange(c.a, c.b), c.expected)
        << support::debug(c.a.layout.order) << " / " << support::debug(c.b.layout.order);
  }
  // Tilings and memory classes play no part.
  TensorFormat other = format(f16, amp(AmpOrder::TransposedLeft));
  // This replaces the whole layout, including the order set just above, so the expectation rests
  // on the order this factory picks as well as on its tiling being ignored.
  other.layout = Layout::amp_transposed_left_parallel_grid(64, 4, 2, 2, 1);
  EXPECT_TRUE(TensorFormat::supports_micro_panel_exchange(format(f16, bm), other));
}

}  // namespace
