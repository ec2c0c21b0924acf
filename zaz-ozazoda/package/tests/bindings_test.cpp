/*
 * Checks how a program's values become the bindings through which the host reads and writes tile
 * memory, and which memory ranges each tile has left over. Most tests fill a BindingProgram with
 * values, adjust its graph or placement, build the program from it and only then ask for bindings.
 * The expected slices list the physical tile, the tile address, the offset in the host's buffer
 * and the byte count. Shard numbers run on across values, so addresses in the expectations follow
 * from the order in which values were added.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zaz-ozazoda/memory/tile_memory_map.h"
#include "zaz-ozazoda/package/bindings.h"
#include "zaz-ozazoda/package/tests/profile_program_fixture.h"

namespace {

using namespace zaz_ozazoda;
using namespace zaz_ozazoda::package::fixture;
using ipu_package::RegionSlice;
using package::bindings::PackageBindings;

// A program whose mid-level values each have their own shards, placed from
// 0x60000 on in steps of 0x1000.
struct BindingProgram {
  ProgramBuilder builder;
  place::Placement placement;
  // Logical tile 0 is physical tile 7 and logical tile 1 is physical tile 3, so a slice that
  // carried a logical number by mistake would not match.
  ipu_target::Topology topology = *ipu_target::Topology::make({7, 3});

  // Adds mid-level value `value` over shards of these extents on these tiles.
  void value(std::uint32_t value, std::vector<std::vector<tensor::ShardExtent>> shards,
             tensor::Precision precision = tensor::Precision::f16(), std::vector<std::uint16_t> tiles = {}) {
    auto& views = builder.graph->value_views;
    if (views.size() <= value) views.resize(value + 1);
    for (std::size_t i = 0; i < shards.size(); ++i) {
      auto view = builder.view(shards[i], precision);
      // Looked up only after the view has been made, because the view's shard number selects the
      // block to edit.
      auto& block = builder.graph->values[view.shard.value];
      block.tile = i < tiles.size() ? tiles[i] : 0;
      // The shape is the same for any extents passed in. It fits the common case of a 2 x 3 and a
      // 2 x 4 shard joined along the second axis.
      block.tensor_type.shape.dims = {2, 7};
      // The third shard added has number 2 and lies at 0x62000, whichever value it belongs to.
      placement.addresses[view.shard] = 0x60000 + 0x1000 * view.shard.value;
      // The move comes last because the lines above still read the view's shard.
      views[value].push_back(std::move(view));
    }
  }

  low::LowProgram program(std::size_t tiles = 2) const {
    return builder.program(std::vector<std::vector<TileWork>>(tiles));
  }
};

std::vector<std::string> names(const std::vector<ipu_package::Binding>& bindings) {
  std::vector<std::string> result;
  for (const auto& b : bindings) result.push_back(b.name);
  return result;
}

TEST(PackageBindings, InputsWeightsAndOutputsInProgramOrder) {
  BindingProgram p;
  for (std::uint32_t v = 0; v < 5; ++v) p.value(v, {matrix(2, 3)});
  p.builder.graph->inputs = {{"x", mid::MidValueId(0), false}, {"w", mid::MidValueId(1), true},
                             {"y", mid::MidValueId(2), false}};
  // The yields are out of value order on purpose: output.0 must be value 4, whose only shard is
  // number 4 at 0x64000. This shows that outputs follow the yield list and not the value numbers.
  p.builder.graph->yields = {mid::MidValueId(4), mid::MidValueId(3)};
  const auto program = p.program();
  const std::vector<std::uint16_t> logical{1, 0};
  const std::vector<std::uint32_t> buffers{0x70000, 0x71000};

  const auto plain = PackageBindings::make(program, p.placement, p.topology, logical, std::nullopt);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(names(plain->inputs), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(names(plain->weights), (std::vector<std::string>{"w"}));
  EXPECT_EQ(names(plain->outputs), (std::vector<std::string>{"output.0", "output.1"}));
  EXPECT_EQ(plain->outputs[0].slices.front().address, 0x64000u);

  // Passing the buffers is what adds the three profile bindings. They come after the program's own
  // outputs, so with two yields the start cycle has index 2 and the end cycle index 4.
  const auto profiled = PackageBindings::make(program, p.placement, p.topology, logical, buffers);
  ASSERT_TRUE(profiled) << profiled.error().message();
  EXPECT_EQ(names(profiled->outputs), (std::vector<std::string>{"output.0", "output.1", "profile.start-cycle",
                                                                "profile.cycles", "profile.end-cycle"}));
  // One word per logical tile, on its physical tile.
  const auto& start = profiled->outputs[2];
  EXPECT_EQ(start.element_type, "u32");
  EXPECT_EQ(start.shape, (std::vector<std::uint32_t>{2}));
  EXPECT_EQ(start.slices,
            (std::vector<RegionSlice>{{7, memory::kStartCycleWord, 0, 4}, {3, memory::kStartCycleWord, 4, 4}}));
  EXPECT_EQ(profiled->outputs[4].slices.back(), (RegionSlice{3, memory::kEndCycleWord, 4, 4}));
}

TEST(PackageBindings, WithoutYieldsOnlyTheProfileBindingsAreOutputs) {
  BindingProgram p;
  const auto program = p.program();
  const std::vector<std::uint16_t> logical{0, 1};
  const std::vector<std::uint32_t> buffers{0x70000, 0x71000};
  const auto plain = PackageBindings::make(program, p.placement, p.topology, logical, std::nullopt);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->outputs.empty());
  const auto profiled = PackageBindings::make(program, p.placement, p.topology, logical, buffers);
  ASSERT_TRUE(profiled);
  EXPECT_EQ(names(profiled->outputs),
            (std::vector<std::string>{"profile.start-cycle", "profile.cycles", "profile.end-cycle"}));
}

TEST(PackageBindings, CycleBindingCoversEveryLogicalTile) {
  const auto topology = ipu_target::Topology::d600();
  const auto binding = package::bindings::cycle_binding("profile.start-cycle", memory::kStartCycleWord, 64, topology);
  EXPECT_EQ(binding.shape, (std::vector<std::uint32_t>{64}));
  // Stops the test on a wrong count, since the loop below indexes all 64 slices.
  ASSERT_EQ(binding.slices.size(), 64u);
  for (std::uint16_t t = 0; t < 64; ++t) {
    EXPECT_EQ(binding.slices[t], (RegionSlice{topology[t], memory::kStartCycleWord, 4u * t, 4}));
  }
}

TEST(Binding, ShardsLieBackToBackWithTheirPadding) {
  BindingProgram p;
  // In f16 the shards take 2 x 3 x 2 = 12 and 2 x 4 x 2 = 16 bytes, so the second starts at host
  // offset 12 although it lies on another tile.
  p.value(0, {matrix(2, 3), matrix(2, 4)}, tensor::Precision::f16(), {0, 1});
  // Three columns are logical and four are stored, so the slice has 2 x 4 x 4 = 32 bytes where the
  // logical elements alone would need 24.
  p.value(1, {matrix(2, 3, 4)}, tensor::Precision::f32());
  const auto program = p.program();
  const auto& views = program.graph->value_views;
  const auto two = package::bindings::binding(program, p.placement, p.topology, "two", views[0]);
  ASSERT_TRUE(two) << two.error().message();
  EXPECT_EQ(two->name, "two");
  EXPECT_EQ(two->element_type, "f16");
  EXPECT_EQ(two->shape, (std::vector<std::uint32_t>{2, 7}));
  EXPECT_EQ(two->slices, (std::vector<RegionSlice>{{7, 0x60000, 0, 12}, {3, 0x61000, 12, 16}}));
  const auto padded = package::bindings::binding(program, p.placement, p.topology, "padded", views[1]);
  ASSERT_TRUE(padded);
  EXPECT_EQ(padded->element_type, "f32");
  EXPECT_EQ(padded->slices, (std::vector<RegionSlice>{{7, 0x62000, 0, 32}}));
}

TEST(Binding, RefusesWhatTheHostCannotReadWhole) {
  struct Case {
    const char* what;
    void (*edit)(BindingProgram&);
    const char* message;
  };
  // Each edit breaks one thing in a sound two-shard value, mostly in its second shard, number 1.
  // The exact message is compared, so a case that is refused by a different check fails the test.
  // Having no shards and having an unknown first shard share one message.
  const Case cases[] = {
      {"a view of part of its shard",
       [](BindingProgram& p) { p.builder.graph->value_views[0][1].extents[1].logical_end = 2; },
       "invalid package build: host binding requires canonical whole-buffer storage"},
      {"a view with an axis fewer",
       [](BindingProgram& p) { p.builder.graph->value_views[0][1].extents.pop_back(); },
       "invalid package build: host binding requires canonical whole-buffer storage"},
      {"a shard stored in another precision",
       [](BindingProgram& p) { p.builder.graph->values[1].tensor_type.format.precision = tensor::Precision::f32(); },
       "invalid package build: binding shards differ in precision"},
      {"a shard with a reversed axis",
       [](BindingProgram& p) {
         // Shard and view get the same extents, so the view still covers its whole shard and the
         // reversed axis is the only reason left to refuse it.
         p.builder.graph->values[1].extents[1] = {1, 4, 4, 2};
         p.builder.graph->value_views[0][1].extents[1] = {1, 4, 4, 2};
       },
       "invalid package build: host binding requires canonical whole-buffer storage"},
      {"an unplaced shard", [](BindingProgram& p) { p.placement.addresses.erase(low::BlockValueId(1)); },
       "invalid package build: binding shard is not placed"},
      {"no shards", [](BindingProgram& p) { p.builder.graph->value_views[0].clear(); },
       "invalid package build: binding has no shards"},
      {"an unknown first shard", [](BindingProgram& p) { p.builder.graph->value_views[0][0].shard.value = 99; },
       "invalid package build: binding has no shards"},
      {"a shard on a tile outside the topology", [](BindingProgram& p) { p.builder.graph->values[1].tile = 5; },
       "logical tile 5 is out of range"},
      {"a shard of 4 GiB",
       [](BindingProgram& p) {
         auto& shard = p.builder.graph->values[1];
         // 65536 x 32768 elements of 2 bytes make exactly 2^32 bytes, one more than 32 bits can
         // hold. The view is changed along with the shard so that the two still agree.
         shard.extents = {{0, 0, 65536, 65536}, {1, 0, 32768, 32768}};
         p.builder.graph->value_views[0][1].extents = shard.extents;
       },
       "storage layout failed: tensor storage size overflowed"},
  };
  for (const auto& c : cases) {
    BindingProgram p;
    p.value(0, {matrix(2, 3), matrix(2, 4)}, tensor::Precision::f16(), {0, 1});
    p.builder.graph->inputs = {{"x", mid::MidValueId(0), false}};
    // The program is built after the edit, so that the change to the graph is in what gets bound.
    c.edit(p);
    const auto program = p.program();
    const auto made = PackageBindings::make(program, p.placement, p.topology, {}, std::nullopt);
    ASSERT_FALSE(made) << c.what;
    EXPECT_EQ(made.error().message(), c.message) << c.what;
  }
}

TEST(AuxiliaryRanges, UsedTilesOfferOnlyWhatPlacementLeft) {
  const auto device = ipu_target::Topology::d600();
  const std::vector<memory::AddressRange> defaults{memory::kHostExchangeAperture, {0x70000, 0x80000}};
  place::Placement placement;
  // Tile 1's defaults would fit inside its free range; they are still dropped.
  placement.spare_ranges = {{{0x60000, 0x61000}}, {{0x60000, 0x90000}}, {}};
  const auto ranges = package::bindings::auxiliary_ranges(placement, device, 1472, defaults);
  ASSERT_TRUE(ranges);
  ASSERT_EQ(ranges->size(), 1472u);
  for (std::uint16_t physical = 0; physical < 1472; ++physical) {
    const auto found = std::ranges::find(device.physical_tiles().first(3), physical);
    // A tile that is not among the first three is reported as the end of that part, which gives 3,
    // so it falls to the defaults.
    const auto logical = found - device.physical_tiles().begin();
    const auto& expected = logical < 3 ? placement.spare_ranges[logical] : defaults;
    ASSERT_EQ((*ranges)[physical], expected) << "physical tile " << physical;
  }

  const auto unplaced = package::bindings::auxiliary_ranges({}, device, 1472, defaults);
  ASSERT_TRUE(unplaced);
  EXPECT_EQ(*unplaced, std::vector(1472, defaults));

  const auto small = *ipu_target::Topology::make({4, 9});
  // The placement has entries for three logical tiles and this topology maps only two. Entry 2 is
  // refused even though it holds no ranges.
  const auto outside = package::bindings::auxiliary_ranges(placement, small, 16, defaults);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message(), "logical tile 2 is out of range");
}

// A scalar's shard has no axes; it is stored in one whole word, and the host
// moves words, so its slice is a word whatever its precision.
TEST(Binding, ScalarSliceIsOneWord) {
  BindingProgram p;
  p.value(0, {{}}, tensor::Precision::f16());
  p.value(1, {{}}, tensor::Precision::f8f143(0));
  p.value(2, {{}}, tensor::Precision::f32());
  // The fixture gave these blocks the shape 2 x 7; a scalar has no dimensions, and the binding's
  // shape is expected to be empty.
  for (auto& block : p.builder.graph->values) block.tensor_type.shape.dims.clear();
  const auto program = p.program();
  for (std::uint32_t v = 0; v < 3; ++v) {
    SCOPED_TRACE(v);
    const auto scalar = package::bindings::binding(program, p.placement, p.topology, "s", program.graph->value_views[v]);
    ASSERT_TRUE(scalar) << scalar.error().message();
    EXPECT_TRUE(scalar->shape.empty());
    // The elements take 2, 1 and 4 bytes, yet each slice is expected to have 4.
    EXPECT_EQ(scalar->slices, (std::vector<RegionSlice>{{7, 0x60000 + 0x1000 * v, 0, 4}}));
  }
}

}  // namespace
