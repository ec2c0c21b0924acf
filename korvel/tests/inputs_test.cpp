/*
 * Checks how host float tensors become the byte images of an application's bindings. The helpers
 * build shard metadata, descriptions and known values by hand; the packer joins them with a
 * binding's slices, and the tests decode the image to compare it. Later tests start one step
 * earlier, from a compute graph whose inputs are drawn from seeded gaussians, scaled, rounded and
 * then packed. Graph, descriptions and bindings must agree, so a test that changes one also
 * adjusts the others unless the mismatch is its subject.
 */
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cmath>

#include "korvel/diagnostic/gaussian.h"
#include "korvel/diagnostic/inputs.h"
#include "korvel/diagnostic/interpreter.h"
#include "korvel/tests/repeat_bodies.h"
#include "support/parallel.h"
#include "zaz-ozazoda/graph/region_builder.h"

namespace {

using namespace korvel::diagnostic;
namespace graph = zaz_ozazoda::graph;
namespace low = zaz_ozazoda::low;
using graph::ValueId;
using ipu_package::Binding;
using ipu_package::RegionSlice;
using zaz_ozazoda::tensor::Precision;
using zaz_ozazoda::tensor::ShardExtent;
using Bytes = std::vector<std::uint8_t>;

// A row-major shard holding rows [row_begin, row_end) of a rows x columns
// tensor, each row padded to `stored_columns`.
DiagnosticShard row_shard(std::uint32_t id, Precision precision, std::vector<std::uint32_t> dims,
                          std::uint32_t row_begin, std::uint32_t row_end, std::uint32_t stored_columns,
                          std::uint16_t tile, std::uint32_t address) {
  // Two axes are assumed: dims[1] is read for the column extent, so `dims` needs at least two
  // entries. Callers with other ranks replace the extents afterwards.
  DiagnosticShard shard;
  shard.block.id = low::BlockValueId(id);
  shard.block.tile = tile;
  shard.block.tensor_type.shape.dims = dims;
  shard.block.tensor_type.format.precision = precision;
  // An extent is axis, logical begin, logical end, stored end. Rows get no padding, while columns
  // are stored up to stored_columns: dims[1] = 3 with 4 stored leaves one padding element per row.
  shard.block.extents = {ShardExtent{0, row_begin, row_end, row_end},
                         ShardExtent{1, 0, dims[1], stored_columns}};
  shard.block.definition = low::ShardDefinition::value(zaz_ozazoda::mid::MidValueId(0));
  // The view names another block id: the geometry is always the block's own.
  shard.view = low::ShardView{low::BlockValueId(id + 50), shard.block.extents};
  shard.address = address;
  shard.physical_tile = tile;
  return shard;
}

// `dims` is the shape of the whole tensor; the shards may cover parts of it, repeat rows as
// replicas, or be left empty when a test passes its shard separately.
DiagnosticTensor description(std::string name, ValueId value, std::vector<std::uint32_t> dims, Precision precision,
                             std::vector<DiagnosticShard> shards) {
  return DiagnosticTensor{std::move(name), {std::move(dims)}, std::move(shards), value, precision};
}

// Value i is i + 0.5, so a value reveals its row-major index. F16 holds halves exactly below 1024,
// which lets small tensors be compared without rounding.
HostTensor counting(std::vector<std::uint32_t> dims) {
  HostTensor t{{std::move(dims)}, {}};
  for (std::uint64_t i = 0; i < t.shape.elements(); ++i) t.values.push_back(static_cast<float>(i) + 0.5f);
  return t;
}

// `position` counts bytes, not elements. The result is dereferenced unchecked, so two bytes must
// remain: the last usable position in a 32-byte image is 30.
float f16_at(const Bytes& image, std::size_t position) {
  return *decode_value(std::span(image).subspan(position), Precision::f16());
}

struct PackFixture : ::testing::Test {
  // [4, 3] in F16: rows 0-1 on tile 5, rows 2-3 on tile 6, each row padded to 4 columns.
  ValueMap values{{ValueId(3), counting({4, 3})}};
  std::vector<DiagnosticTensor> descriptions{
      description("x", ValueId(3), {4, 3}, Precision::f16(),
                  {row_shard(1, Precision::f16(), {4, 3}, 0, 2, 4, 5, 0x1000),
                   row_shard(2, Precision::f16(), {4, 3}, 2, 4, 4, 6, 0x2000)})};
  // A slice is tile, address, offset in the image, size; two rows of 4 stored F16 columns take 2 *
  // 4 * 2 = 16 bytes. The slices are listed in the opposite order to the shards, so pairing them
  // by position would put rows 2-3 at the front.
  Binding binding{"x", "f16", {4, 3}, {RegionSlice{6, 0x2000, 16, 16}, RegionSlice{5, 0x1000, 0, 16}}};
};

TEST_F(PackFixture, PlacesEveryShardAtItsSliceAndLeavesPaddingZero) {
  auto image = pack_bindings(std::vector{binding}, descriptions, values);
  ASSERT_TRUE(image) << image.error().message();
  ASSERT_EQ(image->size(), 32u);
  for (std::size_t row = 0; row < 4; ++row) {
    for (std::size_t column = 0; column < 3; ++column) {
      // The row stride is 8 bytes with padding, while logical indices advance by 3 per row: row 2,
      // column 1 lies at byte 18 and holds 2 * 3 + 1 + 0.5 = 7.5.
      EXPECT_EQ(f16_at(*image, row * 8 + column * 2), static_cast<float>(row * 3 + column) + 0.5f);
    }
    // Bytes 6 and 7 of a row are the fourth column, which no logical element fills.
    EXPECT_EQ((*image)[row * 8 + 6], 0);
    EXPECT_EQ((*image)[row * 8 + 7], 0);
  }
  // Two bindings are concatenated in order; a binding list without entries is empty.
  auto twice = pack_bindings(std::vector{binding, binding}, descriptions, values);
  ASSERT_TRUE(twice);
  // The second copy starts at byte 32, so a slice's offset counts from the start of its own
  // binding's part and not from the start of the image.
  EXPECT_EQ(Bytes(twice->begin() + 32, twice->end()), *image);
  EXPECT_TRUE(pack_bindings({}, descriptions, values)->empty());
}

TEST_F(PackFixture, WritesEveryReplica) {
  // The third shard holds rows 0-1 once more, on tile 7. Both copies must be written, so the image
  // grows to 3 * 16 = 48 bytes and its last 16 repeat the first 16.
  descriptions[0].shards.push_back(row_shard(3, Precision::f16(), {4, 3}, 0, 2, 4, 7, 0x3000));
  binding.slices.push_back(RegionSlice{7, 0x3000, 32, 16});
  auto image = pack_bindings(std::vector{binding}, descriptions, values);
  ASSERT_TRUE(image);
  ASSERT_EQ(image->size(), 48u);
  EXPECT_EQ(Bytes(image->begin() + 32, image->end()), Bytes(image->begin(), image->begin() + 16));
}

TEST_F(PackFixture, ConstantInputsPackAsTheirFilledTensors) {
  // A constant needs no tensor, yet its image is the filled tensor's,
  // replicas and padding included; bindings without a description fail alike.
  descriptions[0].shards.push_back(row_shard(3, Precision::f16(), {4, 3}, 0, 2, 4, 7, 0x3000));
  binding.slices.push_back(RegionSlice{7, 0x3000, 32, 16});
  ipu_package::Application application;
  application.weights = {binding};
  application.inputs = {binding, binding};
  // Other values would get -1, so asking the rule about the wrong tensor would show in the bytes.
  const ValueRule rule = [](const DiagnosticTensor& d) { return d.value == ValueId(3) ? 1.5f : -1.0f; };
  const ValueMap filled{{ValueId(3), HostTensor{{{4, 3}}, std::vector<float>(12, 1.5f)}}};
  auto constant = pack_constant_inputs(application, descriptions, rule);
  auto expected = pack_inputs(application, descriptions, filled);
  ASSERT_TRUE(constant) << constant.error().message();
  ASSERT_TRUE(expected);
  EXPECT_TRUE(std::ranges::equal(constant->first, expected->first));
  EXPECT_TRUE(std::ranges::equal(constant->second, expected->second));
  EXPECT_EQ(constant->second.size(), 96u);
  // Byte 34 is two bytes into the replica's slice at 32, hence row 0, column 1 of the copy on tile
  // 7.
  EXPECT_EQ(f16_at(Bytes(constant->first.begin(), constant->first.end()), 34), 1.5f);

  // The weights and the first input still have their description; one binding without it is enough
  // to fail the whole call.
  application.inputs[1].name = "y";
  auto missing = pack_constant_inputs(application, descriptions, rule);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<DiagnosticError::MissingMetadata>());
}

TEST(ElementMarks, LowestUnmarkedIndexWithinTheCount) {
  // Counts around a machine word of flags; nothing past the count shows.
  for (const std::uint64_t count : {1ull, 63ull, 64ull, 65ull, 130ull}) {
    ElementMarks marks(count);
    EXPECT_EQ(marks.first_unmarked(), 0u) << count;
    // The hole is the last index in the count: for 65 it is index 64, the first one past a 64-bit
    // word. With a count of 1 the loop marks nothing.
    const std::uint64_t hole = count - 1;
    for (std::uint64_t i = 0; i < count; ++i) {
      if (i != hole) marks.mark(i);
    }
    EXPECT_EQ(marks.first_unmarked(), hole) << count;
    marks.mark(hole);
    // A second mark must leave the flag set; one that toggled it would make the hole reappear.
    marks.mark(hole);
    EXPECT_EQ(marks.first_unmarked(), std::nullopt) << count;
  }
  EXPECT_EQ(ElementMarks(0).first_unmarked(), std::nullopt);
  // Marked side by side from the pool, every flag lands.
  ElementMarks many(100'000);
  // Neighbouring indices may be marked by different threads at once. A mark lost below the hole
  // would be returned in place of 77,777.
  support::parallel::for_each(100'000, [&](std::size_t i) {
    if (i != 77'777) many.mark(i);
  });
  EXPECT_EQ(many.first_unmarked(), 77'777u);
}

TEST(PackBindings, ShardsWhoseSlicesShareBytesArePackedInOrder) {
  // Eight shards of 512 rows, all into the same bytes, then a shard of two
  // rows into their first 16: packed in order, the last shard's rows stand
  // and the eighth shard's after them, with one thread or many.
  constexpr std::uint32_t kRows = 8 * 512 + 2;
  const ValueMap values{{ValueId(3), counting({kRows, 3})}};
  std::vector<DiagnosticShard> shards;
  Binding binding{"x", "f16", {kRows, 3}, {}};
  for (std::uint32_t s = 0; s < 9; ++s) {
    // Address and offset are the same for the nine shards, so the tile is what tells their slices
    // apart.
    const auto tile = static_cast<std::uint16_t>(s);
    // The min cuts the ninth shard short: it runs from 4096 to 4098, so its slice has 8 * 2 = 16
    // bytes against 4096 for the others.
    const std::uint32_t begin = 512 * s, end = std::min(begin + 512, kRows);
    shards.push_back(row_shard(s + 1, Precision::f16(), {kRows, 3}, begin, end, 4, tile, 0x1000));
    binding.slices.push_back(RegionSlice{tile, 0x1000, 0, 8 * std::uint64_t{end - begin}});
  }
  const std::vector descriptions{description("x", ValueId(3), {kRows, 3}, Precision::f16(), shards)};
  // Values reach 4097 * 3 + 2 + 0.5 = 12293.5, where F16 no longer keeps halves, so the expected
  // value needs the same rounding as the stored one.
  const auto stored = [&](std::uint32_t row, std::uint32_t column) {
    return round_to_precision(static_cast<float>(row * 3 + column) + 0.5f, Precision::f16());
  };
  // A wrong order between threads may not show in a single run, hence the repetition.
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto image = pack_bindings(std::vector{binding}, descriptions, values);
    ASSERT_TRUE(image) << image.error().message();
    ASSERT_EQ(image->size(), 4096u);
    for (std::uint32_t row = 0; row < 512; ++row) {
      // Image rows 0 and 1 come from the ninth shard, logical rows 4096 and 4097. The rest stay
      // from the eighth, which begins at 7 * 512 = 3584, so image row 2 is logical row 3586.
      const std::uint32_t from = row < 2 ? 4096 + row : 7 * 512 + row;
      for (std::uint32_t column = 0; column < 3; ++column) {
        ASSERT_EQ(f16_at(*image, row * 8 + column * 2), stored(from, column)) << row << "," << column;
      }
    }
  }
}

TEST_F(PackFixture, Errors) {
  // Captures by reference, so it packs what the fixture holds at the time of the call. A failing
  // ASSERT leaves just the lambda, and the block that called it still restores its changes.
  const auto fails = [&](const std::string& message) {
    auto image = pack_bindings(std::vector{binding}, descriptions, values);
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().message(), message);
  };
  {
    // Without the second shard, element 6 (row 2) is the lowest unstored one.
    auto saved = descriptions;
    // The slice for tile 6 stays in the binding. What gets reported is the first gap in the
    // elements: row 2 * 3 columns = 6.
    descriptions[0].shards.pop_back();
    fails("binding x does not store logical element 6");
    descriptions = saved;
  }
  {
    auto saved = binding;
    // The last slice belongs to tile 5, so the first shard finds no match.
    binding.slices.pop_back();
    fails("binding slice for x shard is missing");
    // back() is now the slice of tile 6; with 8 bytes it has room for row 2 but not row 3. The
    // slice for tile 5 returns on the next line, or the missing slice would be reported again.
    binding.slices.back().size = 8;
    binding.slices.push_back(RegionSlice{5, 0x1000, 0, 16});
    fails("logical element exceeds binding x shard");
    binding = saved;
  }
  {
    auto saved = binding;
    // This is 2^64 - 8; adding the slice's 16 bytes wraps past 64 bits, so no length can be
    // computed.
    binding.slices[0].offset = ~std::uint64_t{0} - 7;
    fails("invalid package: binding x file range overflows");  // the binding's own length, passed up
    // 2^64 - 21 plus 16 is 2^64 - 5, which still fits in 64 bits. The length is valid this time,
    // and the failure moves on to holding that many bytes.
    binding.slices[0].offset = ~std::uint64_t{0} - 20;
    fails("binding x image of 18446744073709551611 bytes cannot be held in memory");
    binding = saved;
  }
  {
    auto saved = descriptions;
    descriptions[0].name = "y";
    fails("diagnostic metadata for x is missing");
    // The name is optional: a tensor without one matches no binding and gives the same error as a
    // differently named one.
    descriptions[0].name.reset();
    fails("diagnostic metadata for x is missing");
    descriptions = saved;
  }
}

TEST(ShardElements, FollowTheViewInStorageOrder) {
  // Rows 2-3 of [4, 3] in F32, padded to 4 columns: indices 6..11 at offsets 0, 4, 8, 16, 20, 24.
  const auto d = description("x", ValueId(0), {4, 3}, Precision::f32(), {});
  // Offsets count from the shard's start, indices from the tensor's: row 3 begins at index 9 and
  // at offset 4 * 4 = 16, which skips the padding at 12.
  auto entries = shard_elements(d, row_shard(0, Precision::f32(), {4, 3}, 2, 4, 4, 0, 0));
  ASSERT_TRUE(entries);
  EXPECT_EQ(*entries, (std::vector<ElementEntry>{{6, 0}, {7, 4}, {8, 8}, {9, 16}, {10, 20}, {11, 24}}));
  // A view outside its shard's extents is the geometry's error, passed up.
  auto bad = row_shard(0, Precision::f32(), {4, 3}, 2, 4, 4, 0, 0);
  bad.view.extents[1].logical_end = 9;
  EXPECT_FALSE(shard_elements(d, bad));
}

TEST(ShardElements, WindowsOfThreeAxesInRowMajorOrder) {
  // Windows of a block holding [2, 5) x [1, 4) x [0, 5) of a [6, 5, 5] F16
  // tensor, the last axis stored 6 wide: every element of the window once,
  // the last axis fastest, at its logical index.
  const auto d = description("x", ValueId(0), {6, 5, 5}, Precision::f16(), {});
  // row_shard handles two axes, so these dimensions merely fill the arguments; the real shape and
  // extents are set right after.
  auto shard = row_shard(0, Precision::f16(), {6, 5}, 0, 1, 6, 0, 0);
  shard.block.tensor_type.shape.dims = {6, 5, 5};
  shard.block.extents = {ShardExtent{0, 2, 5, 5}, ShardExtent{1, 1, 4, 4}, ShardExtent{2, 0, 5, 6}};
  struct Window {
    std::uint32_t start[3], end[3];
  };
  // The windows are the whole block, a part trimmed on all three axes, the single element (4 * 5 +
  // 3) * 5 + 4 = 119, and a slab one element thick on the last axis.
  for (const Window& w : {Window{{2, 1, 0}, {5, 4, 5}}, Window{{3, 2, 1}, {5, 4, 4}}, Window{{4, 3, 4}, {5, 4, 5}},
                          Window{{2, 1, 2}, {5, 4, 3}}}) {
    shard.view.extents.clear();
    for (std::uint16_t a = 0; a < 3; ++a) shard.view.extents.push_back(ShardExtent{a, w.start[a], w.end[a], w.end[a]});
    std::vector<std::uint64_t> expected;
    for (std::uint64_t i = w.start[0]; i < w.end[0]; ++i)
      for (std::uint64_t j = w.start[1]; j < w.end[1]; ++j)
        for (std::uint64_t k = w.start[2]; k < w.end[2]; ++k) expected.push_back((i * 5 + j) * 5 + k);
    auto entries = shard_elements(d, shard);
    ASSERT_TRUE(entries) << entries.error().message();
    std::vector<std::uint64_t> indices;
    for (const ElementEntry& e : *entries) indices.push_back(e.index);
    EXPECT_EQ(indices, expected) << w.start[0] << "," << w.start[1] << "," << w.start[2];
  }
}

TEST(DecodeValue, Encodings) {
  // In f8f143 the pattern 0x80, which would be negative zero, stands for NaN.
  EXPECT_TRUE(std::isnan(*decode_value(Bytes{0x80}, Precision::f8f143(0))));
  EXPECT_EQ(*decode_value(Bytes{0x40}, Precision::f8f143(0)), 1.0f);
  EXPECT_EQ(*decode_value(Bytes{0x38}, Precision::f8f143(0)), 0.5f);
  EXPECT_EQ(*decode_value(Bytes{0x01}, Precision::f8f143(0)), 0x1p-10f);
  // The argument scales by a power of two: 0x38 is 0.5 at scale 0, so 0xB8, the same with the sign
  // bit set, is -0.5 * 2 = -1 at scale 1.
  EXPECT_EQ(*decode_value(Bytes{0xB8}, Precision::f8f143(1)), -1.0f);
  EXPECT_EQ(*decode_value(Bytes{0x7F}, Precision::f8f143(0)), 240.0f);
  // Bytes are little-endian: 66 2E is 0x2E66, the F16 value nearest to 0.1.
  EXPECT_EQ(*decode_value(Bytes{0x66, 0x2E}, Precision::f16()), 0.0999755859375f);
  EXPECT_EQ(*decode_value(Bytes{0x00, 0x00, 0x80, 0x3F}, Precision::f32()), 1.0f);
  EXPECT_EQ(decode_value(Bytes{0, 0, 0}, Precision::f32()).error().message(), "truncated diagnostic value");
  EXPECT_EQ(decode_value(Bytes{0}, Precision::f16()).error().message(), "truncated diagnostic value");
}

// A graph with a host input, a matrix parameter and a rank-1 parameter, each
// stored whole on one tile in row-major order.
struct PrepareFixture : ::testing::Test {
  // Members are initialized in declaration order and the ids below come from calls on `g`, so it
  // must stay ahead of them.
  graph::ComputeGraph g;
  ValueId x = *g.host_input("x", {2, 3});
  ValueId w = *g.parameter("w", {4, 16});
  ValueId gamma = *g.parameter("gamma", {16});
  ipu_package::Application application;
  std::vector<DiagnosticTensor> descriptions;

  void SetUp() override { store(Precision::f16()); }

  // Rebuilds the metadata for the inputs `g` has at this moment. A test that adds inputs or wants
  // another precision must call it again, since SetUp ran before the test body.
  void store(Precision precision) {
    descriptions.clear();
    application.inputs.clear();
    application.weights.clear();
    std::uint32_t next = 0;
    for (const auto& input : g.inputs()) {
      auto dims = input.shape.dims;
      if (dims.size() == 1) dims.insert(dims.begin(), 1);  // the fixture's shards are matrices
      // Computed before next++ below, so id and address go together: input 0 at 0x1000, input 1 at
      // 0x2000.
      const std::uint32_t address = 0x1000 * (next + 1);
      auto shard = row_shard(next++, precision, dims, 0, dims[0], dims[1], 9, address);
      // Turns the 1 x n matrix back into a rank-1 shard: the row extent is dropped and the column
      // extent becomes axis 0. The view was copied from the old extents and has to follow.
      if (input.shape.rank() == 1) {
        shard.block.tensor_type.shape = input.shape;
        shard.block.extents = {shard.block.extents[1]};
        shard.block.extents[0].axis = 0;
        shard.view.extents = shard.block.extents;
      }
      descriptions.push_back(description(input.name, input.value, input.shape.dims, precision, {shard}));
      // The slice starts at offset 0 of its own binding and has no padding: x takes 6 * 2 = 12
      // bytes in F16 and 24 in F32.
      Binding b{input.name, "f16", input.shape.dims,
                {RegionSlice{9, address, 0, input.shape.elements() * precision.element_bytes()}}};
      (input.kind == graph::GraphInputKind::Host ? application.inputs : application.weights).push_back(b);
    }
  }
};

TEST_F(PrepareFixture, DrawsScalesRoundsAndPacks) {
  // F32 storage leaves the drawn values unrounded, so they can be compared exactly with the
  // formula and with the decoded bytes.
  store(Precision::f32());
  auto prepared = prepare_inputs(g, application, descriptions, false);
  ASSERT_TRUE(prepared) << prepared.error().message();
  // A value depends on the input's id and the element index alone, not on which inputs were drawn
  // before it.
  const auto seed = [](ValueId id) { return kInputSeedBase ^ id.value; };
  const auto& values = prepared->values;
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values.at(x).shape.dims, (std::vector<std::uint32_t>{2, 3}));
  for (std::uint64_t i = 0; i < 6; ++i) EXPECT_EQ(values.at(x).values[i], gaussian(seed(x), i) * 0.25f);
  for (std::uint64_t i = 0; i < 64; ++i) EXPECT_EQ(values.at(w).values[i], gaussian(seed(w), i) * 0.5f);
  for (std::uint64_t i = 0; i < 16; ++i) EXPECT_EQ(values.at(gamma).values[i], gaussian(seed(gamma), i) * 0.25f);
  // Both have the scale 0.25; multiplying by 4 gives back the raw first draws, which must differ
  // because the seeds do.
  EXPECT_NE(values.at(x).values[0] * 4.0f, values.at(gamma).values[0] * 4.0f);
  // Weights hold w then gamma; the input image holds x.
  ASSERT_EQ(prepared->weights.size(), (64u + 16u) * 4);
  ASSERT_EQ(prepared->inputs.size(), 6u * 4);
  EXPECT_EQ(*decode_value(std::span(prepared->weights).subspan(64 * 4), Precision::f32()), values.at(gamma).values[0]);
  EXPECT_EQ(*decode_value(std::span(prepared->inputs).subspan(5 * 4), Precision::f32()), values.at(x).values[5]);
}

TEST_F(PrepareFixture, RoundsAsTheDeviceStoresUnlessSinglePrecision) {
  auto device = prepare_inputs(g, application, descriptions, false);
  auto single = prepare_inputs(g, application, descriptions, true);
  ASSERT_TRUE(device && single);
  // The last argument changes the kept values but not the images, as packing rounds to F16 in both
  // cases.
  EXPECT_EQ(device->inputs, single->inputs);
  EXPECT_EQ(device->weights, single->weights);
  for (const auto& [id, tensor] : single->values) {
    const auto& rounded = device->values.at(id).values;
    for (std::size_t i = 0; i < tensor.values.size(); ++i) {
      EXPECT_EQ(rounded[i], round_to_precision(tensor.values[i], Precision::f16()));
    }
  }
  EXPECT_NE(device->values.at(x).values, single->values.at(x).values);
}

TEST_F(PrepareFixture, ImagesDoNotDependOnThePoolsThreads) {
  auto pooled = prepare_inputs(g, application, descriptions, false);
  // Starts as an error, so the assertion below fails unless the call inside the arena assigned a
  // result.
  std::expected<PreparedInputs, DiagnosticError> alone = std::unexpected(DiagnosticError::TruncatedValue{});
  tbb::task_arena one(1);
  one.execute([&] { alone = prepare_inputs(g, application, descriptions, false); });
  ASSERT_TRUE(pooled && alone);
  EXPECT_EQ(pooled->weights, alone->weights);
  EXPECT_EQ(pooled->inputs, alone->inputs);
  EXPECT_EQ(pooled->values, alone->values);
}

TEST_F(PrepareFixture, InputsOnlyRepeatsReadAreLeftToTheSourceAndPackedAlike) {
  // A repeat walks s0, s1, s2 over gamma; s1 is also read outside the repeat.
  const ValueId s0 = *g.parameter("s0", {16});
  const ValueId s1 = *g.parameter("s1", {16});
  const ValueId s2 = *g.parameter("s2", {16});
  const auto seq = *g.value_sequence("steps", {s0, s1, s2});
  const auto repeated = g.repeat(3, {gamma}, {}, {seq}, korvel::testing::add_each_step);
  ASSERT_TRUE(repeated);
  const auto direct = g.add(s1, gamma);
  ASSERT_TRUE(direct);
  // SetUp described three inputs; s0, s1 and s2 were added since and need descriptions and weight
  // bindings too.
  store(Precision::f32());

  auto prepared = prepare_inputs(g, application, descriptions, false);
  ASSERT_TRUE(prepared) << prepared.error().message();
  EXPECT_FALSE(prepared->values.contains(s0));
  EXPECT_TRUE(prepared->values.contains(s1));
  EXPECT_FALSE(prepared->values.contains(s2));
  // gamma is the repeat's initial carried value and an operand of the add, not a sequence element,
  // so it is kept.
  EXPECT_TRUE(prepared->values.contains(gamma));

  // The source draws what prepare_inputs would have kept, and the images are
  // those of packing every input's tensor.
  const auto source = input_source(g, descriptions, false);
  // Starts from what was kept and gains s0 and s2 below, which completes the tensors of the six
  // inputs.
  ValueMap every = prepared->values;
  for (const ValueId id : {s0, s2}) {
    auto drawn = source(id);
    ASSERT_TRUE(drawn) << drawn.error().message();
    EXPECT_EQ(drawn->values.size(), 16u);
    for (std::uint64_t i = 0; i < 16; ++i) EXPECT_EQ(drawn->values[i], gaussian(kInputSeedBase ^ id.value, i) * 0.25f);
    every.emplace(id, std::move(*drawn));
  }
  const auto packed = pack_inputs(application, descriptions, every);
  ASSERT_TRUE(packed);
  EXPECT_EQ(prepared->weights, packed->first);
  EXPECT_EQ(prepared->inputs, packed->second);

  // The reference from the prepared values and the source is the one from every tensor.
  ValueMap with_source = prepared->values;
  // Evaluation adds its results to the map it is given, so the two runs use separate maps. The
  // second gets no source and must find the steps in `every`.
  ASSERT_TRUE(evaluate_operations(g.operations(), g, with_source, {}, {}, source));
  ASSERT_TRUE(evaluate_operations(g.operations(), g, every, {}, {}));
  EXPECT_EQ(with_source.at((*repeated)[0]), every.at((*repeated)[0]));
  EXPECT_EQ(with_source.at(*direct), every.at(*direct));
}

TEST_F(PrepareFixture, MissingDescription) {
  // Index 1 is w, as the descriptions follow the order of g.inputs(); its binding stays among the
  // weights.
  descriptions.erase(descriptions.begin() + 1);
  auto prepared = prepare_inputs(g, application, descriptions, false);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().message(), "diagnostic metadata for w is missing");
}

}  // namespace
