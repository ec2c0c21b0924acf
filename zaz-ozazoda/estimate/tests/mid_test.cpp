// The estimate of a whole mid-level program: cycles, exchange and per-tile memory peaks.
#include "zaz-ozazoda/estimate/mid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <string>
#include <vector>

#include "support/debug.h"
#include "support/log.h"
#include "zaz-ozazoda/estimate/tests/program_fixture.h"

namespace {

using namespace estimate_fixture;
using zaz_ozazoda::estimate::memory::MemoryPeaks;
using zaz_ozazoda::estimate::memory::MemoryUsage;
using zaz_ozazoda::estimate::mid::analyze;
using zaz_ozazoda::estimate::mid::analyze_observed;
using zaz_ozazoda::estimate::mid::CopyCounts;
using zaz_ozazoda::estimate::mid::MemoryObserver;
using zaz_ozazoda::estimate::mid::MidAnalysis;
using zaz_ozazoda::estimate::mid::ObservedStep;
using zaz_ozazoda::estimate::mid::ObservedValue;
using zaz_ozazoda::estimate::mid::operation_cost;
using zaz_ozazoda::estimate::mid::region_program;
using zaz_ozazoda::estimate::mid::release_kept_value_tiles;
namespace analyze_storage = zaz_ozazoda::estimate::mid::analyze_storage;

constexpr std::uint64_t kLocalCopyOf40Bytes = 40 / 8 + 288;

// Everything the walk reports, in the order it reports it.
struct Recorder final : MemoryObserver {
  struct Value {
    std::uint32_t id;
    std::uint64_t root, shard_bytes, aligned_bytes;
    std::uint32_t copies;
    std::uint64_t bytes;
    std::vector<std::uint64_t> tile_shard_bytes, tile_bytes;
  };
  struct Step {
    std::uint64_t index, count;
    std::vector<std::uint32_t> live;  // the live roots
    MemoryUsage scratch, busiest;
    std::vector<MemoryUsage> occupancy, tile_scratch;
  };
  std::vector<std::string> order;
  std::vector<Value> values;
  std::vector<Step> steps;

  void value(const ObservedValue& v) override {
    order.push_back("value");
    values.push_back({v.value.id.value, v.root, v.shard_bytes, v.aligned_bytes, v.copies, v.bytes,
                      {v.tile_shard_bytes.begin(), v.tile_shard_bytes.end()},
                      {v.tile_bytes.begin(), v.tile_bytes.end()}});
  }
  void step(const ObservedStep& s) override {
    order.push_back("step");
    Step record{s.index, s.count, {}, s.scratch, s.busiest, {s.occupancy.begin(), s.occupancy.end()},
                {s.tile_scratch.begin(), s.tile_scratch.end()}};
    for (std::size_t v = 0; v < s.live.size(); ++v) {
      if (s.live[v]) record.live.push_back(static_cast<std::uint32_t>(v));
    }
    steps.push_back(std::move(record));
  }

  std::vector<std::uint64_t> busiest_totals() const {
    std::vector<std::uint64_t> out;
    for (const Step& s : steps) out.push_back(s.busiest.standard + s.busiest.interleaved);
    return out;
  }
};

// Runs the observed walk and checks that it agrees with the plain one.
std::optional<MidAnalysis> observe(const MidProgram& program, Recorder& recorder, const CopyCounts& copies = {}) {
  const auto observed = analyze_observed(program, copies, recorder);
  EXPECT_EQ(observed, analyze(program, copies));
  return observed;
}

TEST(MidAnalysis, ProgramWithoutOperationsHoldsItsInputs) {
  ProgramFixture f(2);
  f.input({100});                                                               // 200 bytes on tile 0
  f.input({50}, {.layout = on_one_tile(MemoryClass::Ipu21Interleaved), .owners = at(1)});  // 100 on tile 1
  f.input({10}, {.owners = at(1)});                                             // 20 on tile 1
  // The total is the fullest tile's sum, not the sum of the per-class peaks.
  EXPECT_EQ(analyze(f.program, {}), (MidAnalysis{0, 0, MemoryPeaks{200, 100, 200, 0, 200}}));
}

TEST(MidAnalysis, RepeatsMultiplyCyclesButNotRowCode) {
  ProgramFixture f(2);
  const MidValueId from = f.input({20});
  const MidValueId to = f.value({20}, {.owners = at(1)});
  const MidOperation move = copy(from, to);
  const auto once = operation_cost(move, f.program.values);
  ASSERT_TRUE(once.has_value());
  ASSERT_NE(once->exchange_rows, 0u);

  f.add(repeat(4, {move}));
  auto four = analyze(f.program, {});
  ASSERT_TRUE(four.has_value());
  EXPECT_EQ(four->cycles, 4 * once->cycles);
  EXPECT_EQ(four->exchange_cycles, 4 * once->exchange_cycles);
  EXPECT_EQ(four->peaks.exchange_rows, once->exchange_rows);

  f.program.operations = {repeat(3, {repeat(5, {move})})};
  std::vector<analyze_storage::Step> steps;
  analyze_storage::flatten(f.program.operations, 1, steps);
  // A body runs before its repeat, as often as all enclosing counts together.
  ASSERT_EQ(steps.size(), 3u);
  const auto& outer = f.program.operations[0];
  const auto& inner = outer.repeat()->body.operations[0];
  EXPECT_EQ(steps[0].operation, &inner.repeat()->body.operations[0]);
  EXPECT_EQ(steps[0].count, 15u);
  EXPECT_EQ(steps[1].operation, &inner);
  EXPECT_EQ(steps[1].count, 3u);
  EXPECT_EQ(steps[2].operation, &outer);
  EXPECT_EQ(steps[2].count, 1u);
  EXPECT_EQ(analyze(f.program, {})->cycles, 15 * once->cycles);
}

TEST(MidAnalysis, GroupsLiveFromFirstToLastUse) {
  ProgramFixture f(1);
  f.input({50}, {}, /*parameter=*/true);           // 0: never used, kept to the end
  f.input({100});                                  // 1: never named, freed after the first step
  const MidValueId a = f.input({20});              // 2
  const MidValueId b = f.value({20});              // 3
  const MidValueId c = f.value({20});              // 4: produced and never read
  const MidValueId d = f.value({20});              // 5
  f.add(copy(a, b));
  f.add(copy(b, c));
  f.add(copy(b, d));

  Recorder r;
  const auto analysis = observe(f.program, r);
  ASSERT_TRUE(analysis.has_value());
  EXPECT_EQ(analysis->cycles, 3 * kLocalCopyOf40Bytes);
  EXPECT_EQ(analysis->peaks, (MemoryPeaks{380, 0, 380, 0, 200}));
  EXPECT_EQ(r.busiest_totals(), (std::vector<std::uint64_t>{380, 180, 180}));
  ASSERT_EQ(r.steps.size(), 3u);
  EXPECT_EQ(r.steps[0].live, (std::vector<std::uint32_t>{0, 1, 2, 3}));
  EXPECT_EQ(r.steps[1].live, (std::vector<std::uint32_t>{0, 3, 4}));
  EXPECT_EQ(r.steps[2].live, (std::vector<std::uint32_t>{0, 3, 5}));
  EXPECT_EQ(r.steps[2].index, 2u);
  EXPECT_EQ(r.steps[2].count, 1u);
  // Every value is reported, in order, before the first step.
  EXPECT_EQ(r.order, (std::vector<std::string>{"value", "value", "value", "value", "value", "value", "step", "step",
                                               "step"}));
  for (std::uint32_t v = 0; v < 6; ++v) EXPECT_EQ(r.values[v].id, v);

  // A yielded value stays to the end as well.
  f.program.yields = {c};
  EXPECT_EQ(analyze(f.program, {})->peaks.standard, 380u);
  Recorder yielded;
  observe(f.program, yielded);
  EXPECT_EQ(yielded.busiest_totals(), (std::vector<std::uint64_t>{380, 180, 220}));
}

TEST(MidAnalysis, InPlaceResultsShareOneAllocation) {
  for (const bool in_place : {false, true}) {
    SCOPED_TRACE(in_place);
    ProgramFixture f(1);
    const MidValueId x = f.input({100});
    const MidValueId y = f.value({100});
    f.add(gelu(x, y, in_place));
    Recorder r;
    const auto analysis = observe(f.program, r);
    ASSERT_TRUE(analysis.has_value());
    EXPECT_EQ(analysis->peaks.standard, in_place ? 200u : 400u);
    EXPECT_EQ(r.values[1].root, in_place ? 0u : 1u);
  }
}

TEST(MidAnalysis, ProductAndCastAllocationExtras) {
  {
    // The left operand is read 8 elements of the multiply precision past its
    // end; both it and the result are allocated in granules of their class.
    ProgramFixture f(1);
    const MidValueId left = f.input({1, 8188});  // 16,376 bytes
    const MidValueId right = f.input({8188, 16});
    const MidValueId result =
        f.value({1, 16}, {.layout = on_one_tile(MemoryClass::Ipu21Interleaved), .precision = Precision::f32()});
    Product product;
    product.inner_block = 512;
    product.output_columns = 16;
    product.axes = {TensorAxis::from_end(1), TensorAxis::from_end(2), TensorAxis::from_end(1), {}, {}};
    f.add(operation({left, right}, {result}, Compute{product}));
    Recorder r;
    const auto analysis = observe(f.program, r);
    ASSERT_TRUE(analysis.has_value());
    EXPECT_EQ(r.values[0].shard_bytes, 16'376u);
    EXPECT_EQ(r.values[0].aligned_bytes, 32'768u);  // 16,376 + 16 crosses one granule
    EXPECT_EQ(r.values[1].aligned_bytes, 8188u * 16 * 2);
    EXPECT_EQ(r.values[2].aligned_bytes, 32'768u);  // 64 bytes in an interleaved granule
    EXPECT_EQ(analysis->peaks.interleaved, 32'768u);
    EXPECT_EQ(analysis->peaks.maximum_standard_allocation, 8188u * 16 * 2);
  }
  {
    // An F16 shard cast to F8 in place needs 32 KiB beside it while it runs.
    ProgramFixture f(1);
    const MidValueId x = f.input({64, 1024});
    const MidValueId y = f.value({64, 1024}, {.precision = Precision::f8f143(0)});
    f.add(operation({x}, {y},
                    Compute{Compute::Kernel{TileKernelSpec::Cast{Precision::f16(), Precision::f8f143(0)},
                                            {OperandIndexing::Elementwise{0}},
                                            {{0, 0}}}}));
    Recorder r;
    const auto analysis = observe(f.program, r);
    ASSERT_TRUE(analysis.has_value());
    EXPECT_EQ(r.values[0].bytes, 131'072u + 32'768);
    EXPECT_EQ(r.values[1].bytes, 65'536u);
    EXPECT_EQ(r.values[1].root, 0u);
    EXPECT_EQ(analysis->peaks.standard, 131'072u + 32'768);
  }
}

TEST(MidAnalysis, CopyCountsMultiplyBytesAndKeepValuesToTheEnd) {
  ProgramFixture f(1);
  const MidValueId a = f.input({100});
  const MidValueId b = f.value({100});
  const MidValueId c = f.value({100});
  const MidValueId d = f.value({100});
  f.add(copy(a, b));
  f.add(copy(b, c));
  f.add(copy(c, d));
  const struct {
    std::uint32_t copies;
    std::vector<std::uint64_t> per_step;
  } cases[] = {
      {1, {400, 400, 400}},
      {2, {600, 600, 800}},  // twice the bytes, and still there at the last step
      {0, {200, 200, 400}},  // no memory, freed like a single copy
  };
  for (const auto& c_ : cases) {
    SCOPED_TRACE(c_.copies);
    Recorder r;
    ASSERT_TRUE(observe(f.program, r, {{b, c_.copies}}).has_value());
    EXPECT_EQ(r.busiest_totals(), c_.per_step);
    EXPECT_EQ(r.values[1].copies, c_.copies);
    EXPECT_EQ(r.values[1].aligned_bytes, 200u);
    EXPECT_EQ(r.values[1].bytes, 200u * c_.copies);
  }
}

// A value's per-tile bytes are kept between walks; a walk that finds them
// kept must see what a fresh one works out: groups merged over tiles of
// several owner maps, and one type stored with and without product extras.
TEST(MidAnalysis, KeptPerTileBytesMatchAFreshWalk) {
  ProgramFixture f(4);
  // 8 bytes on each of four tiles, from device tile 1 round to tile 0; in
  // place, 16 bytes on each of two tiles from device tile 2.
  const MidValueId x = f.input({16}, {.layout = tiled(4, {split(0, 4)}), .owners = at(1)});
  const MidValueId y = f.value({16}, {.layout = tiled(2, {split(0, 2)}), .owners = at(2)});
  f.add(gelu(x, y, /*in_place=*/true));
  const auto first = analyze(f.program, {});
  ASSERT_TRUE(first.has_value());
  release_kept_value_tiles();
  const auto again = analyze(f.program, {});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *first);
  for (int walk = 0; walk < 2; ++walk) {
    SCOPED_TRACE(walk);
    Recorder r;
    const auto analysis = observe(f.program, r);
    ASSERT_TRUE(analysis.has_value());
    EXPECT_EQ(r.values[0].tile_bytes, (std::vector<std::uint64_t>{8, 8, 8, 8}));
    EXPECT_EQ(r.values[1].tile_bytes, (std::vector<std::uint64_t>{0, 0, 16, 16}));
    ASSERT_EQ(r.steps.size(), 1u);
    EXPECT_EQ(r.steps[0].occupancy, (std::vector<MemoryUsage>{{8, 0}, {8, 0}, {16, 0}, {16, 0}}));
    EXPECT_EQ(analysis->peaks.standard, 16u);
  }

  const auto stored = [](bool as_left_operand) {
    ProgramFixture g(1);
    const MidValueId left = g.input({1, 8});
    const MidValueId right = g.input({8, 16});
    const MidValueId result = g.value({1, 16});
    if (as_left_operand) {
      Product product;
      product.inner_block = 8;
      product.output_columns = 16;
      product.axes = {TensorAxis::from_end(1), TensorAxis::from_end(2), TensorAxis::from_end(1), {}, {}};
      g.add(operation({left, right}, {result}, Compute{product}));
    } else {
      g.add(copy(left, result));
    }
    Recorder r;
    const auto analysis = observe(g.program, r);
    EXPECT_TRUE(analysis.has_value());
    return r.values.empty() ? 0 : r.values[0].aligned_bytes;
  };
  EXPECT_EQ(stored(false), 16u);
  EXPECT_EQ(stored(true), 16'384u);
  EXPECT_EQ(stored(false), 16u);
}

TEST(MidAnalysis, ScratchIsSharedByResultElements) {
  // 15 elements in blocks of 5 over two tiles: 10 on the first, 5 on the second.
  ProgramFixture f(3);
  const Layout uneven = tiled(2, {split(0, 2, 5)});
  const MidValueId result = f.value({15}, {.layout = uneven, .owners = at(1)});
  const auto spread = [&](MemoryUsage scratch) {
    std::vector<MemoryUsage> tiles(3, MemoryUsage{7, 7});
    const bool ok = analyze_storage::spread_scratch(scratch, f.program.values[result.value], tiles);
    return ok ? std::optional(tiles) : std::nullopt;
  };
  EXPECT_EQ(spread({1000, 0}), (std::vector<MemoryUsage>{{7, 7}, {1000, 0}, {500, 0}}));
  EXPECT_EQ(spread({1001, 3}), (std::vector<MemoryUsage>{{7, 7}, {1001, 3}, {501, 2}}));
  // Nothing to share by, no device tile, or an overflowing share: no spread.
  const MidValueId empty = f.value({0}, {.layout = uneven});
  const MidValueId off_device = f.value({15}, {.layout = uneven, .owners = at(3)});
  std::vector<MemoryUsage> tiles(3);
  for (const MidValueId v : {empty, off_device}) {
    EXPECT_FALSE(analyze_storage::spread_scratch({1000, 0}, f.program.values[v.value], tiles));
  }
  EXPECT_EQ(spread({UINT64_MAX / 4, 0}), std::nullopt);

  // In the walk: a sum's scratch of 20 x (2 + 2) bytes lands beside its result.
  ProgramFixture w(2);
  const MidValueId partials = w.input({3, 15});
  const MidValueId sum = w.value({15}, {.layout = uneven});
  w.add(operation({partials}, {sum}, Compute{Compute::Sum{0, {}}}));
  Recorder r;
  const auto analysis = observe(w.program, r);
  ASSERT_TRUE(analysis.has_value());
  ASSERT_EQ(r.steps.size(), 1u);
  EXPECT_EQ(r.steps[0].scratch, (MemoryUsage{80, 0}));
  EXPECT_EQ(r.steps[0].tile_scratch, (std::vector<MemoryUsage>{{80, 0}, {40, 0}}));
  EXPECT_EQ(r.steps[0].occupancy, (std::vector<MemoryUsage>{{90 + 20 + 80, 0}, {10 + 40, 0}}));
  EXPECT_EQ(r.steps[0].busiest, (MemoryUsage{190, 0}));
  EXPECT_EQ(analysis->peaks.standard, 190u);
  EXPECT_EQ(analysis->peaks.maximum_standard_allocation, 90u);  // the partials outweigh the scratch
}

// The walk keeps a group's bytes as runs of tiles and the usage per stretch
// of tiles that every group covers alike. Whatever the owners, each tile's
// occupancy at each step must be the sum, over the live groups, of the most
// any member stores there, plus the step's scratch share, and the peak the
// most of these; the members' bytes come from the per-tile report of each value.
TEST(MidAnalysis, OccupancyIsExactOnEveryTileWhereverGroupsOverlap) {
  for (std::uint16_t rotation = 0; rotation < 6; ++rotation) {
    SCOPED_TRACE(rotation);
    ProgramFixture f(6);
    // 20 bytes on each of three tiles, and 20, 20, 10, 10 bytes on four.
    const MidValueId x = f.input({30}, {.layout = tiled(3, {split(0, 3)}), .owners = at(1)});
    const MidValueId y = f.value({30}, {.layout = tiled(4, {split(0, 4, 5)}), .owners = at(rotation)});
    const MidValueId partials = f.input({3, 15});
    const MidValueId sum =
        f.value({15}, {.layout = tiled(2, {split(0, 2, 5)}), .owners = at(static_cast<std::uint16_t>((rotation + 3) % 6))});
    const MidValueId z = f.value({30}, {.layout = tiled(5, {split(0, 5, 2)}), .owners = at(2)});
    f.add(gelu(x, y, /*in_place=*/true));
    f.add(operation({partials}, {sum}, Compute{Compute::Sum{0, {}}}));
    f.add(copy(y, z));
    f.program.yields = {sum, z};

    Recorder r;
    const auto analysis = observe(f.program, r);
    ASSERT_TRUE(analysis.has_value());
    ASSERT_EQ(r.steps.size(), 3u);
    EXPECT_EQ(r.values[y.value].root, x.value);
    std::uint64_t peak = 0;
    for (const Recorder::Step& step : r.steps) {
      std::vector<std::uint64_t> expected(6, 0);
      for (std::uint32_t root : step.live) {
        for (std::size_t tile = 0; tile < 6; ++tile) {
          std::uint64_t most = 0;
          for (const Recorder::Value& v : r.values) {
            if (v.root == root) most = std::max(most, v.tile_bytes[tile]);
          }
          expected[tile] += most;
        }
      }
      for (std::size_t tile = 0; tile < 6; ++tile) {
        expected[tile] += step.tile_scratch[tile].standard;
        EXPECT_EQ(step.occupancy[tile], (MemoryUsage{expected[tile], 0})) << "step " << step.index << " tile " << tile;
        peak = std::max(peak, expected[tile]);
      }
    }
    EXPECT_NE(r.steps[1].tile_scratch, std::vector<MemoryUsage>(6));
    EXPECT_EQ(analysis->peaks.standard, peak);
    EXPECT_EQ(analysis->peaks.total, peak);
  }
}

// A scratch spread kept by one walk serves the walks of other programs only
// for equal scratch over results of equal type and owners.
TEST(MidAnalysis, SpreadsKeptAcrossWalksFollowTheScratchAndTheResult) {
  const auto program = [](std::uint32_t rows, std::uint16_t owner, std::uint32_t elements) {
    ProgramFixture f(4);
    const MidValueId partials = f.input({rows, elements});
    const MidValueId sum = f.value({elements}, {.layout = tiled(2, {split(0, 2, 5)}), .owners = at(owner)});
    f.add(operation({partials}, {sum}, Compute{Compute::Sum{0, {}}}));
    f.program.yields = {sum};
    return f.program;
  };
  const std::vector<MidProgram> programs{program(3, 0, 15), program(3, 2, 15), program(9, 0, 15),
                                         program(3, 0, 25)};
  const auto tile_scratch = [](const MidProgram& p) {
    Recorder r;
    EXPECT_TRUE(observe(p, r).has_value());
    return r.steps.size() == 1 ? r.steps[0].tile_scratch : std::vector<MemoryUsage>{};
  };
  std::vector<std::vector<MemoryUsage>> fresh;
  for (const MidProgram& p : programs) {
    release_kept_value_tiles();
    fresh.push_back(tile_scratch(p));
  }
  // Each differs: a spread kept for one would show in another.
  for (std::size_t a = 0; a < fresh.size(); ++a) {
    for (std::size_t b = a + 1; b < fresh.size(); ++b) EXPECT_NE(fresh[a], fresh[b]) << a << " " << b;
  }
  release_kept_value_tiles();
  for (const MidProgram& p : programs) ASSERT_TRUE(analyze(p, {}).has_value());
  for (std::size_t k = programs.size(); k-- > 0;) EXPECT_EQ(tile_scratch(programs[k]), fresh[k]) << k;
  release_kept_value_tiles();
}

// Operations alike are priced once per analysis; nothing of the result may
// depend on that. The program repeats copies, in-place kernels and sums with
// scratch between values of equal types, on equal and on different owners,
// inside and outside a repeat, with groups dying and coming back.
TEST(MidAnalysis, PricingOperationsAlikeOnceChangesNothing) {
  ProgramFixture f(4);
  const Layout two = tiled(2, {split(0, 2, 5)});
  const Layout interleaved = tiled(2, {split(0, 2, 5)}, MemoryClass::Ipu21Interleaved);
  std::vector<MidValueId> row, shifted, wide;
  for (int k = 0; k < 4; ++k) {
    row.push_back(k == 0 ? f.input({40}, {.layout = two}) : f.value({40}, {.layout = two}));
    shifted.push_back(f.value({40}, {.layout = two, .owners = at(2)}));
    wide.push_back(f.value({40}, {.layout = interleaved, .owners = at(1)}));
  }
  const MidValueId partials = f.input({3, 40});
  std::vector<MidValueId> sums;
  for (int k = 0; k < 3; ++k) sums.push_back(f.value({40}, {.layout = two, .owners = at(k % 2 ? 2 : 0)}));
  for (int k = 0; k < 3; ++k) {
    f.add(copy(row[k], row[k + 1]));
    f.add(copy(row[k + 1], shifted[k]));
    f.add(copy(shifted[k], wide[k]));
    f.add(gelu(wide[k], wide[k + 1], /*in_place=*/k == 1));
    f.add(operation({partials}, {sums[k]}, Compute{Compute::Sum{0, {}}}));
  }
  f.add(repeat(3, {copy(row[0], row[1]), gelu(row[1], row[2], /*in_place=*/true),
                   operation({partials}, {sums[0]}, Compute{Compute::Sum{0, {}}})}));
  f.add(copy(sums[2], shifted[3]));
  f.program.yields = {shifted[3], wide[3]};

  for (const CopyCounts& copies : {CopyCounts{}, CopyCounts{{row[2], 2}, {sums[1], 3}}}) {
    const auto once = analyze(f.program, copies);
    const auto fresh = analyze_storage::analyze_priced(f.program, copies, analyze_storage::Pricing::EveryStep);
    ASSERT_TRUE(once.has_value());
    ASSERT_TRUE(fresh.has_value());
    EXPECT_EQ(once->cycles, fresh->cycles);
    EXPECT_EQ(once->exchange_cycles, fresh->exchange_cycles);
    EXPECT_EQ(once->peaks.standard, fresh->peaks.standard);
    EXPECT_EQ(once->peaks.interleaved, fresh->peaks.interleaved);
    EXPECT_EQ(once->peaks.total, fresh->peaks.total);
    EXPECT_EQ(once->peaks.exchange_rows, fresh->peaks.exchange_rows);
    EXPECT_EQ(once->peaks.maximum_standard_allocation, fresh->peaks.maximum_standard_allocation);
    EXPECT_EQ(analyze_storage::analyze_priced(f.program, copies, analyze_storage::Pricing::PerDistinctOperation),
              once);
    Recorder recorder;
    EXPECT_EQ(observe(f.program, recorder, copies), once);
  }
  // The cycles are those of every step priced on its own.
  std::vector<analyze_storage::Step> steps;
  analyze_storage::flatten(f.program.operations, 1, steps);
  std::uint64_t cycles = 0;
  for (const auto& step : steps) cycles += step.count * operation_cost(*step.operation, f.program.values)->cycles;
  EXPECT_EQ(analyze(f.program, {})->cycles, cycles);
}

// Prices kept by one walk serve the walks of other programs only for
// operations alike in kind and in every operand's type and owners.
TEST(MidAnalysis, PricesKeptAcrossWalksFollowEveryOperand) {
  // 40 elements from two tiles onto `parts` tiles.
  const auto program = [](std::uint16_t source, std::uint16_t destination, std::uint16_t parts) {
    ProgramFixture f(4);
    const MidValueId x = f.input({40}, {.layout = tiled(2, {split(0, 2, 5)}), .owners = at(source)});
    const MidValueId y = f.value({40}, {.layout = tiled(parts, {split(0, parts, 5)}), .owners = at(destination)});
    f.add(copy(x, y));
    f.program.yields = {y};
    return f.program;
  };
  const std::vector<MidProgram> programs{program(0, 0, 2), program(0, 2, 2), program(2, 0, 2), program(0, 0, 4),
                                         program(1, 3, 2)};
  release_kept_value_tiles();
  std::set<std::uint64_t> cycles;
  for (int round = 0; round < 2; ++round) {
    for (std::size_t k = 0; k < programs.size(); ++k) {
      SCOPED_TRACE(testing::Message() << "round " << round << ", program " << k);
      const auto kept = analyze(programs[k], {});
      const auto fresh = analyze_storage::analyze_priced(programs[k], {}, analyze_storage::Pricing::EveryStep);
      ASSERT_TRUE(kept.has_value());
      ASSERT_TRUE(fresh.has_value());
      EXPECT_EQ(kept->cycles, fresh->cycles);
      EXPECT_EQ(kept->exchange_cycles, fresh->exchange_cycles);
      EXPECT_EQ(kept->peaks, fresh->peaks);
      cycles.insert(kept->cycles);
    }
  }
  // The programs do cost differently: a price kept for one would show in another.
  EXPECT_GE(cycles.size(), 3u);
  release_kept_value_tiles();
}

TEST(MidAnalysis, WhatCannotBeEstimated) {
  const struct {
    const char* name;
    std::uint16_t tiles;
    Dims dims;
    Spec spec;
    bool owners_matter = false;  // the worst-tile walk does not consult owner maps
  } values[] = {
      {"layout does not resolve", 1, {4, 8}, {.layout = tiled(1, {split(4, 2)})}},
      {"tiling beyond the program", 2, {4, 8}, {.layout = tiled(4, {split(0, 4)})}},
      {"program without tiles", 0, {4}, {}},
      {"owner outside the program", 2, {4}, {.owners = at(5)}, true},
      {"embedding names a tile beyond the program", 2, {4}, {.owners = OwnerMap::with_embedding({7})}, true},
      {"bytes overflow", 1, {1u << 31, 1u << 31}, {.precision = Precision::f32()}},
  };
  for (const auto& c : values) {
    SCOPED_TRACE(c.name);
    ProgramFixture f(c.tiles);
    f.input(c.dims, c.spec);
    EXPECT_EQ(analyze(f.program, {}), std::nullopt);
    EXPECT_EQ(analyze_storage::worst_tile(f.program, {}).has_value(), c.owners_matter);
  }

  const struct {
    const char* name;
    MidOperation operation;
  } operations[] = {
      {"no result to price", operation({MidValueId(0)}, {}, MidOperationKind::Copy{})},
      {"value beyond the program", copy(MidValueId(0), MidValueId(9))},
      {"alias beyond the operands", operation({MidValueId(0)}, {MidValueId(1)},
                                              Compute{Compute::Kernel{TileKernelSpec::Gelu{}, {}, {{0, 3}}}})},
      {"empty iterated list", [] {
         MidOperation r = repeat(2, {});
         auto& looped = std::get<MidRepeat>(r.kind.value);
         looped.body.arguments = {MidValueId(1)};
         looped.iterated_inputs = {{}};
         return r;
       }()},
  };
  for (const auto& c : operations) {
    SCOPED_TRACE(c.name);
    ProgramFixture f(1);
    f.input({4});
    f.value({4});
    f.add(c.operation);
    EXPECT_EQ(analyze(f.program, {}), std::nullopt);
  }
}

TEST(MidAnalysis, DebugEventsCarryTheirFields) {
  support::log::Capture capture;
  ProgramFixture f(1);
  const MidValueId a = f.input({20});
  const MidValueId b = f.value({20});
  f.add(repeat(4, {operation({a}, {b}, MidOperationKind::Copy{}, 7)}));
  ASSERT_TRUE(analyze(f.program, {}).has_value());
  const auto priced = capture.find("estimated mid operation");
  ASSERT_EQ(priced.size(), 2u);
  EXPECT_EQ(priced[0].target, "zaz_ozazoda::estimate::mid");
  EXPECT_EQ(priced[0].field("index"), "0");
  EXPECT_EQ(priced[0].field("source"), "Some(OperationId(7))");
  EXPECT_EQ(priced[0].field("count"), "4");
  EXPECT_EQ(priced[0].field("cycles"), std::to_string(kLocalCopyOf40Bytes));
  EXPECT_EQ(priced[0].field("exchange"), "0");
  EXPECT_EQ(priced[1].field("source"), "None");

  const Layout broken = tiled(1, {split(4, 2)});
  f.value({4, 8}, {.layout = broken});
  EXPECT_EQ(analyze(f.program, {}), std::nullopt);
  const auto invalid = capture.find("invalid mid storage geometry");
  ASSERT_EQ(invalid.size(), 1u);
  EXPECT_EQ(invalid[0].field("value"), "MidValueId(2)");
  EXPECT_EQ(invalid[0].field("tensor"), support::debug(f.program.values[2].tensor_type));
  EXPECT_EQ(invalid[0].field("error"), broken.resolve(f.program.values[2].tensor_type.shape).error().message());
}

TEST(MidAnalysis, RegionProgramStandsAlone) {
  ProgramFixture f(4);
  const MidValueId a = f.value({20});
  const MidValueId b = f.value({20});
  const std::vector<MidOperation> operations{copy(a, b)};
  const std::vector<MidValueId> arguments{a}, yields{b};
  const MidProgram region = region_program(2, arguments, operations, yields, f.program.values);
  EXPECT_EQ(region.inputs, (std::vector<MidInput>{{"", a, false}}));
  EXPECT_EQ(region.values, f.program.values);
  EXPECT_EQ(region.operations, operations);
  EXPECT_EQ(region.yields, yields);
  EXPECT_EQ(region.tile_count, 2u);
  EXPECT_EQ(region.estimated_cycles, 0u);
  EXPECT_EQ(region.peak_memory, MemoryPeaks{});
  EXPECT_EQ(analyze(region, {})->cycles, kLocalCopyOf40Bytes);
}

TEST(MemoryPeaks, JsonKeepsItsKeyOrder) {
  using support::json::Codec;
  const MemoryPeaks peaks{1, 2, 3, 4, 5};
  EXPECT_EQ(support::json::dump(Codec<MemoryPeaks>::write(peaks)),
            R"({"standard":1,"interleaved":2,"total":3,"exchange_rows":4,"maximum_standard_allocation":5})");
  EXPECT_EQ(Codec<MemoryPeaks>::read(Codec<MemoryPeaks>::write(peaks)), peaks);
  EXPECT_EQ(support::json::dump(Codec<MemoryUsage>::write({6, 7})), R"({"standard":6,"interleaved":7})");
}

}  // namespace
