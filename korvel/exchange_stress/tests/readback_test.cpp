/*
 * Checks how a stress package describes the memory spans it reads back, and how it judges the
 * bytes the host collected. with_spans lays the outputs out as completion word, spans and finish
 * word, and output builds a byte stream in that same order, so the two must change together. The
 * tests hand the stream to validate_readbacks and compare the stderr line on success or the error
 * message on failure. Words are 32 bits wide and little-endian in that stream.
 */
#include <gtest/gtest.h>

#include "ipu-target/ipu21/topology.h"
#include "korvel/exchange_stress/stress_package.h"
#include "zaz-ozazoda/memory/tile_memory_map.h"

namespace korvel::exchange_stress {
namespace {
namespace tile_memory = zaz_ozazoda::memory;

// Writes the low byte first, so 0x0A0B0C0D becomes 0D 0C 0B 0A whatever the host's byte order. It
// appends without clearing out, which lets output chain its calls.
void put_words(std::vector<std::uint8_t>& out, const std::vector<std::uint32_t>& words) {
  for (const std::uint32_t w : words) {
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<std::uint8_t>(w >> (8 * b)));
  }
}

ipu_package::Binding word_binding(std::string name) {
  return {std::move(name),
          "u32",
          {1},
          {{.physical_tile = 0, .address = tile_memory::kRuntimeState.start, .offset = 0, .size = 4}}};
}

// A package whose outputs are laid out as a tile-program package lays them
// out: "completion" first, the spans, then "run-finish".
StressPackage with_spans(std::vector<ExpectedSpan> spans) {
  StressPackage package;
  package.application.outputs.push_back(word_binding("completion"));
  // The bindings are made before spans is moved into package.expected below. With the order
  // reversed they would be built from a moved-from list.
  auto readbacks = readback_bindings(spans);
  EXPECT_TRUE(readbacks.has_value());
  package.application.outputs.insert(package.application.outputs.end(), readbacks->begin(), readbacks->end());
  package.application.outputs.push_back(word_binding("run-finish"));
  package.expected = std::move(spans);
  return package;
}

// The collected output: the completion word, the given span words, the finish word.
std::vector<std::uint8_t> output(const std::vector<std::vector<std::uint32_t>>& spans) {
  std::vector<std::uint8_t> out;
  put_words(out, {1});
  for (const auto& span : spans) put_words(out, span);
  put_words(out, {1});
  return out;
}

std::vector<std::uint32_t> counting(std::uint32_t n, std::uint32_t first) {
  std::vector<std::uint32_t> words(n);
  for (std::uint32_t i = 0; i < n; ++i) words[i] = first + i;
  return words;
}

TEST(StressReadback, BindingsNameEachSpanOnItsPhysicalTile) {
  // Span tiles are logical, while a binding carries the physical tile that the topology gives for
  // them. Binding sizes are in bytes, so 3 words become 12.
  const std::vector<ExpectedSpan> spans = {{.tile = 5, .address = 0x60000, .words = {1, 2, 3}},
                                           {.tile = 0, .address = 0x61000, .words = {4}}};
  const auto bindings = readback_bindings(spans);
  ASSERT_TRUE(bindings.has_value());
  ASSERT_EQ(bindings->size(), 2u);
  const auto topology = ipu_target::Topology::d600();
  EXPECT_EQ((*bindings)[0], (ipu_package::Binding{"exchange-result-0", "u32", {3},
                                                  {{.physical_tile = topology[5], .address = 0x60000, .offset = 0, .size = 12}}}));
  EXPECT_EQ((*bindings)[1].name, "exchange-result-1");
  EXPECT_EQ((*bindings)[1].slices.at(0).physical_tile, topology[0]);

  const std::vector<ExpectedSpan> outside = {{.tile = 1472, .address = 0x60000, .words = {1}}};
  const auto refused = readback_bindings(outside);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "logical tile 1472 is out of range");
}

TEST(StressReadback, MatchingSpansPassAndSayHowMuchWasChecked) {
  const auto package = with_spans({{.tile = 5, .address = 0x60000, .words = counting(3, 10)},
                                   {.tile = 9, .address = 0x61000, .words = counting(2, 20)}});
  // 4 bytes of completion, 12 and 8 of spans and 4 of finish make 28; the byte pushed next is the
  // 29th.
  auto bytes = output({counting(3, 10), counting(2, 20)});
  bytes.push_back(0xAB);  // beyond the last output: ignored
  testing::internal::CaptureStderr();
  const auto r = package.validate_readbacks(bytes);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "exchange hardwareReadback=PASS spans=2 words=5\n");
  // gtest evaluates the streamed text only when the expectation fails, so r.error() is not called
  // on a result that holds a value.
  EXPECT_TRUE(r.has_value()) << r.error().message();
}

TEST(StressReadback, APackageWithoutSpansValidatesSilently) {
  StressPackage package;
  testing::internal::CaptureStderr();
  // With no expected spans even an empty buffer is accepted, and no PASS line is printed for a
  // check that compared nothing.
  EXPECT_TRUE(package.validate_readbacks({}).has_value());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(StressReadback, DifferencesAndShortOutputFail) {
  std::vector<std::uint32_t> twenty_wrong = counting(24, 100);
  // Flipping the top bit at indices 2 to 21 gives 20 wrong words; the 102 at index 2 becomes
  // 2147483750.
  for (std::size_t i = 2; i < 22; ++i) twenty_wrong[i] ^= 0x80000000;
  std::vector<std::uint32_t> third_wrong = {7, 8, 99, 10};
  std::string listed = "[";
  // The list stops after 16 records, indices 2 to 17, each written as (index in the span,
  // expected, actual).
  for (std::size_t i = 2; i < 18; ++i) {
    listed += fmt::format("{}({}, {}, {})", i > 2 ? ", " : "", i, 100 + i, twenty_wrong[i]);
  }
  listed += "]";

  const struct {
    const char* name;
    std::vector<std::uint32_t> expected;
    std::vector<std::uint8_t> bytes;
    std::string message;
  } cases[] = {
      {"third word", {7, 8, 9, 10}, output({third_wrong}), "exchange corrupted logical tile 5 at 0x60000: [(2, 9, 99)]"},
      {"twenty words, sixteen listed", counting(24, 100), output({twenty_wrong}),
       "exchange corrupted logical tile 5 at 0x60000: " + listed},
      {"one byte short", {7, 8, 9, 10},
       [] {
         std::vector<std::uint8_t> b;
         // The completion word and four span words take 20 bytes. Dropping one leaves 19, so the
         // span that should end at byte 20 is cut inside its last word.
         put_words(b, {1, 7, 8, 9, 10});
         b.pop_back();
         return b;
       }(),
       "exchange host output is truncated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto package = with_spans({{.tile = 5, .address = 0x60000, .words = c.expected}});
    testing::internal::CaptureStderr();
    const auto r = package.validate_readbacks(c.bytes);
    // A failure is reported through the returned error alone; stderr stays empty.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
  }
}

}  // namespace
}  // namespace korvel::exchange_stress
