/*
 * These tests check how sampled device memory is compared with host reference values when tiles
 * halt at checkpoints. The first two cover the pure parts: choosing sample indices and mapping an
 * element index to its byte offset in a shard. The fixture writes the reference values into a
 * simulated device through the same shard descriptions that the readback uses, then fakes halts by
 * setting context state, status and program counter. Each call of the service function is one
 * polling round, and the progress object carries the checkpoint counter and the resumed flag from
 * one round to the next.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "korvel/diagnostic/checkpoint_run.h"
#include "korvel/diagnostic/element_lookup.h"
#include "korvel/tests/row_shards.h"
#include "stand-ins/device/open.h"
#include "stand-ins/device/tile.h"
#include "support/log.h"
#include "zaz-ozazoda/tensor/element_codes.h"
#include "zaz-ozazoda/memory/tile_memory_map.h"

namespace {
namespace tile_memory = zaz_ozazoda::memory;

using namespace korvel::diagnostic;
using korvel::testing::row_shard;
using zaz_ozazoda::graph::OperationId;
using zaz_ozazoda::graph::ValueId;
using zaz_ozazoda::tensor::Precision;

TEST(SampleIndices, EvenlySpreadOrAll) {
  using V = std::vector<std::uint64_t>;
  // The samples include both ends, and the ones between round down: the middle of 0 to 9 is 4.5,
  // which gives 4.
  EXPECT_EQ(sample_indices(10, 3), (V{0, 4, 9}));
  EXPECT_EQ(sample_indices(10, 1), (V{0}));
  // A limit of zero still yields one sample, so a tensor with elements is not passed over; only an
  // empty tensor gives an empty list.
  EXPECT_EQ(sample_indices(10, 0), (V{0}));
  EXPECT_EQ(sample_indices(10, 10), (V{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(sample_indices(10, 20), (V{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(sample_indices(0, 4), V{});
  // With a last index near the top of 64 bits, multiplying it by a sample number as large as 255
  // would overflow a plain 64-bit product, so this pins the arithmetic as well as the end point.
  const auto wide = sample_indices(~std::uint64_t{0}, 256);
  ASSERT_EQ(wide.size(), 256u);
  EXPECT_EQ(wide.back(), ~std::uint64_t{0} - 1);
}

// The enumeration of a shard's elements serves as the truth, and the direct lookup has to agree
// with it in both directions: the same offset for held elements, and no offset for the rest.
TEST(ShardLookup, InvertsTheShardsStorageOrder) {
  struct Case {
    const char* name;
    Precision precision;
    std::vector<std::uint32_t> dims;
    std::uint32_t row_begin, row_end, stored_columns;
  };
  // The last number is the stored row length, which may exceed the tensor's columns. In the first
  // case rows 2 to 4 hold indices 6 to 14, and each row of three values occupies four F32 slots.
  const Case cases[] = {
      {"padded F32 rows", Precision::f32(), {6, 3}, 2, 5, 4},
      {"packed F16 rows", Precision::f16(), {4, 5}, 0, 4, 5},
      {"padded F16 rows", Precision::f16(), {4, 5}, 1, 3, 8},
      {"F143 rows", Precision::f8f143(0), {3, 7}, 1, 2, 8},
  };
  for (const Case& c : cases) {
    DiagnosticTensor tensor{std::nullopt, {c.dims}, {}, ValueId(0), c.precision};
    const auto shard = row_shard(0, c.precision, c.dims, c.row_begin, c.row_end, c.stored_columns, 0, 0x60000);
    const auto entries = shard_elements(tensor, shard).value();
    const auto lookup = ShardLookup::make(tensor, shard).value();
    // Four entries more than the tensor has elements, so that the second loop also asks for
    // indices past its end.
    std::vector<bool> held(c.dims[0] * c.dims[1] + 4, false);
    for (const auto& e : entries) {
      EXPECT_EQ(lookup.offset(e.index), e.offset) << c.name << " index " << e.index;
      held[e.index] = true;
    }
    for (std::uint64_t i = 0; i < held.size(); ++i) {
      if (!held[i]) {
        EXPECT_FALSE(lookup.offset(i)) << c.name << " index " << i;
      }
    }
  }
}

// Two tiles halting at two checkpoints: operation 5 (breakpoint 0) with an
// F32 matrix on tile A and a result without storage, then operation 6
// (breakpoint 1) with an F16 matrix whose rows start at addresses ending in 2.
class Checkpoints : public ::testing::Test {
 protected:
  static constexpr std::uint16_t kA = 4, kB = 9;
  void SetUp() override {
    sim_ = stand_ins::device::SimulatedD600::create();
    device_ = stand_ins::device::open_simulated("/dev/ipu-test", sim_).value();
    for (std::uint16_t t : {kA, kB})
      application_.tiles.push_back({t, 0x4C010, 0, tile_memory::kRuntimeState.start, {}});

    DiagnosticTensor matrix{std::nullopt, {{6, 5}}, {}, ValueId(1), Precision::f32()};
    // Tile A stores rows 0 to 2 with six slots for five columns, a 24-byte row stride; tile B
    // stores rows 3 to 5 packed, a 20-byte stride. Samples therefore cross both tiles and both
    // layouts.
    matrix.shards = {row_shard(1, Precision::f32(), {6, 5}, 0, 3, 6, kA, 0x60000),
                     row_shard(2, Precision::f32(), {6, 5}, 3, 6, 5, kB, 0x61000)};
    // Without shards this tensor has nowhere to be read from, yet it still counts among the
    // checkpoint's tensors and still needs a reference.
    DiagnosticTensor unstored{std::nullopt, {{2}}, {}, ValueId(2), Precision::f32()};
    DiagnosticTensor half{std::nullopt, {{2, 3}}, {}, ValueId(3), Precision::f16()};
    // Starting at 0x62002, element 0 lies in the upper half of its 32-bit word and element 1 in
    // the lower half of the next one.
    half.shards = {row_shard(3, Precision::f16(), {2, 3}, 0, 2, 3, kB, 0x62002)};
    checkpoints_ = {{OperationId(5), {matrix, unstored}, 0}, {OperationId(6), {half}, 1}};
    for (const auto& cp : checkpoints_) {
      for (const auto& t : cp.tensors) {
        HostTensor h{t.shape, {}};
        // Multiples of a quarter this small are exact in both F16 and F32, so an undisturbed
        // readback has an error of exactly zero.
        for (std::uint64_t i = 0; i < t.shape.elements(); ++i) h.values.push_back(0.25f * static_cast<float>(i) - 1);
        reference_[t.value] = h;
        store(t, h);
      }
    }
  }
  // Writes `values` where the tensor's shards keep them.
  void store(const DiagnosticTensor& t, const HostTensor& values) {
    for (const auto& shard : t.shards) {
      const auto entries = shard_elements(t, shard).value();
      for (const auto& e : entries) {
        const float v = values.values[e.index];
        std::vector<std::uint8_t> bytes;
        // Bytes go out lowest first. Every precision other than F16 is written as F32, so a
        // fixture tensor of another format would need its own branch here.
        if (t.precision == Precision::f16()) {
          const std::uint16_t h = zaz_ozazoda::tensor::f16_from_f32(v);
          bytes = {static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(h >> 8)};
        } else {
          const auto w = std::bit_cast<std::uint32_t>(v);
          for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<std::uint8_t>(w >> (8 * b)));
        }
        sim_->tiles().write_tile_memory(shard.physical_tile, shard.address + e.offset, bytes);
      }
    }
  }
  // The exception number lands in bits 4 and up of the status: 2 becomes 0x20 and stands for
  // breakpoint 0, 3 becomes 0x30 and stands for breakpoint 1. The program counter matters because
  // the resume word is written at that address.
  void halt(std::uint16_t tile, std::uint32_t exception, std::uint32_t pc = 0x4D000) {
    sim_->tiles().set_context_state(tile, 0, 2);
    sim_->tiles().set_context_status(tile, 0, exception << 4);
    sim_->tiles().set_program_counter(tile, 0, pc);
  }
  // Both tolerances are zero, so any finite difference fails the round.
  std::expected<void, DiagnosticError> round(std::uint64_t limit = kDefaultSampleLimit) {
    return service_checkpoint(progress_, *device_, application_, checkpoints_, reference_, {limit, 0.0f, 0.0f});
  }

  std::shared_ptr<stand_ins::device::SimulatedD600> sim_;
  std::shared_ptr<ipu_driver::Device> device_;
  ipu_package::Application application_;
  std::vector<DiagnosticCheckpoint> checkpoints_;
  ValueMap reference_;
  CheckpointProgress progress_;
};

TEST_F(Checkpoints, ServicesEachHaltOnceAndResumes) {
  // Only tile A has halted: nothing is read.
  halt(kA, 2);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(round());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(progress_.counter, 0u);

  halt(kB, 2, 0x4D100);
  support::log::Capture capture;
  testing::internal::CaptureStdout();
  // All seven samples come from the matrix; the tensor without storage adds to the tensor count
  // but not to the sample count.
  ASSERT_TRUE(round(7));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "checkpoint=0 operation=5 tensors=2 samples=7 maximumAbsoluteError=0.000000\n");
  const auto skipped = capture.find("operator result has no materialized canonical storage; skipping readback");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].target, "mirradine_test::diagnostic");
  EXPECT_EQ(skipped[0].field("value"), "2");
  EXPECT_EQ(progress_.counter, 1u);
  EXPECT_TRUE(progress_.resumed);
  // Each tile is released at its own program counter, which is why the two halts use different
  // addresses.
  EXPECT_EQ(sim_->tiles().tile_word(kA, 0x4D000), kResumeWord);
  EXPECT_EQ(sim_->tiles().tile_word(kB, 0x4D100), kResumeWord);
  EXPECT_EQ(sim_->tiles().context_status(kB, 0) & 0xF0, 0u);

  // Tile A still reports the breakpoint it was released from.
  halt(kA, 2);
  // The counter is already 1 while the tiles show breakpoint 0 again. With the resumed flag set
  // this is taken as the old halt, so the round succeeds without output.
  halt(kB, 2);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(round());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(progress_.counter, 1u);

  // The next halt, at breakpoint 1: F16 samples in the upper halves of words.
  halt(kA, 3);
  halt(kB, 3);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(round());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "checkpoint=1 operation=6 tensors=1 samples=6 maximumAbsoluteError=0.000000\n");
  EXPECT_EQ(progress_.counter, 2u);

  // Tile A seen running ends the resumed state; one more halt is too many.
  sim_->tiles().set_context_state(kA, 0, 1);
  // Clearing the flag matters for the next step: the same breakpoint 0 now counts as a new halt,
  // and with both checkpoints done it is an error.
  ASSERT_TRUE(round());
  EXPECT_FALSE(progress_.resumed);
  halt(kA, 2);
  auto extra = round();
  ASSERT_FALSE(extra);
  EXPECT_EQ(extra.error().message(), "unexpected extra device checkpoint 2");
}

TEST_F(Checkpoints, AHaltAtTheWrongBreakpoint) {
  halt(kA, 2);
  halt(kB, 3);
  // Tile A is where checkpoint 0 expects it, but the mismatch on tile 9 has to be found before any
  // tile is released.
  auto r = round();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "tile 9 stopped at operator 5 with TEXCPT_PBRK1 (status 0x30)");
  EXPECT_EQ(progress_.counter, 0u);
  EXPECT_EQ(sim_->tiles().tile_word(kA, 0x4D000), stand_ins::device::TileMemory::kPoisonWord);  // left halted: never written
}

TEST_F(Checkpoints, FailingAndUnreadableSamples) {
  halt(kA, 2);
  halt(kB, 2);
  // Element 7 of value 1 (row 1, column 2 on tile A) is wrong.
  sim_->tiles().write_tile_memory(kA, 0x60000 + 24 + 8, std::vector<std::uint8_t>{0, 0, 0x80, 0x3F});
  // The four bytes are 1.0 with the lowest byte first, while the reference for element 7 is 0.25 *
  // 7 - 1 = 0.75. The message lists index, reference, device value and difference.
  auto wrong = round();
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "operator 5 value 1 numerical comparison failed: [(7, 0.75, 1.0, 0.25)]");

  // Within the tolerance it passes; a NaN reference passes a finite device value.
  reference_[ValueId(1)].values[7] = std::nanf("");
  testing::internal::CaptureStdout();
  // The halts are not set again: the failed round left the tiles and the counter as they were, so
  // the same checkpoint can be tried once more. The device still holds 1.0, and the NaN pair does
  // not enter the reported maximum.
  ASSERT_TRUE(round(30));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "checkpoint=0 operation=5 tensors=2 samples=30 maximumAbsoluteError=0.000000\n");
}

TEST_F(Checkpoints, RefusedTensors) {
  halt(kA, 2);
  halt(kB, 2);
  struct Case {
    const char* name;
    std::function<void(DiagnosticCheckpoint&, ValueMap&)> change;
    std::string message;
  };
  const Case cases[] = {
      {"F32 at an address ending in 2",
       [](DiagnosticCheckpoint& cp, ValueMap&) { cp.tensors[0].shards[0].address = 0x60002; },
       "truncated diagnostic value"},
      {"no reference", [](DiagnosticCheckpoint&, ValueMap& m) { m.erase(ValueId(2)); },
       "host reference for value 2 is missing"},
      {"short reference", [](DiagnosticCheckpoint&, ValueMap& m) { m[ValueId(1)].values.resize(10); },
       "host reference sample is out of range"},
      {"a row no shard holds", [](DiagnosticCheckpoint& cp, ValueMap&) { cp.tensors[0].shards.pop_back(); },
       "value 1 sample 15 is absent from all diagnostic shards"},
      {"address overflow",
       [](DiagnosticCheckpoint& cp, ValueMap&) {
         // Only the last column is viewed, 16 bytes into each row.
         cp.tensors[0].shards[1].address = 0xFFFFFFF0;
         // Column 4 of F32 adds 16 bytes, and 0xFFFFFFF0 + 16 is 0x100000000, one past the last
         // 32-bit address.
         cp.tensors[0].shards[1].view.extents[1].start = 4;
       },
       "diagnostic tensor address overflow"},
  };
  // Each case changes its own copies and starts with fresh progress, and all of them share the one
  // pair of halts set above.
  for (const Case& c : cases) {
    auto checkpoints = checkpoints_;
    auto reference = reference_;
    c.change(checkpoints[0], reference);
    CheckpointProgress progress;
    auto r = service_checkpoint(progress, *device_, application_, checkpoints, reference, {256, 0, 0});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }

  CheckpointProgress progress;
  EXPECT_EQ(service_checkpoint(progress, *device_, {}, checkpoints_, reference_, {}).error().message(),
            "diagnostic application has no tiles");
  // A resumed state refers to the checkpoint before the counter; with the counter at 0 there is
  // none to compare the halts with.
  progress.resumed = true;
  EXPECT_EQ(service_checkpoint(progress, *device_, application_, {}, reference_, {}).error().message(),
            "previous diagnostic checkpoint is missing");
}

}  // namespace
