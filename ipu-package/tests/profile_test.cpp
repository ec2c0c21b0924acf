/*
 * Checks how an application's runtime output becomes a cycle profile report, how that report is
 * encoded and written, and how profile steps are read back from Cap'n Proto messages. The report
 * tests start from one two-tile application, lay out raw output bytes by hand and compare the
 * samples or the exact error text. The encoding tests read the message back through the schema or
 * the codec. Two tests build messages as untyped structs, to reach layouts and enum values that
 * the typed builders would not produce. The last test round-trips a package of 1472 tiles.
 */
#include <capnp/any.h>
#include <capnp/message.h>
#include <capnp/serialize.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "fixtures.h"
#include "ipu-package/codec.h"

namespace ipu_package {
namespace {

namespace fs = std::filesystem;
using profile::ProfileStep;
using profile::ProfileStepKind;

// Sets only index, label and kind; the rest keeps ProfileStep's defaults. In a plan the index must
// equal the step's position, or validate() rejects the application.
ProfileStep step(std::uint32_t index, std::string label) {
  ProfileStep s;
  s.index = index;
  s.label = std::move(label);
  s.kind = ProfileStepKind::Compute;
  return s;
}

// Tile 5 with three profiled steps; its 16 sample bytes sit behind an 8-byte output.
Application profiled_application() {
  Application app;
  app.tiles = {testing::tile(5), testing::tile(6)};
  // Slice fields are tile, tile address, offset within the binding and size. Offsets restart at 0
  // in each binding, so tile 5's samples begin at 8 (all of output.0) + 8 = 16 in the runtime
  // output.
  app.outputs = {testing::binding("output.0", {{6, 0x60000, 0, 8}}),
                 testing::binding("profile.cycles", {{6, 0x70000, 0, 8}, {5, 0x70000, 8, 16}}, "u32")};
  // A tile with n steps records n + 1 cycle counts of 4 bytes, because neighbouring steps share a
  // boundary: three steps need 16 bytes, one step needs 8. Tile 5 is planned first although its
  // slice comes second, so the tests can tell plan order from slice order.
  app.profile_tiles = {{5, {step(0, "gemm"), step(1, "exchange"), step(2, "idle")}}, {6, {step(0, "sync")}}};
  return app;
}

// Adds an exchange activity, so that the round-trip comparison covers a nested list as well as
// plain fields.
ProfileStep testing_step() {
  ProfileStep s = step(4, "x");
  s.kind = ProfileStepKind::Exchange;
  s.exchange = {{1, 2, 3, profile::ExchangeActivityKind::Send, true}};
  return s;
}

// The words follow a run of filler bytes. The filler is 0xee rather than zero, so a read at a
// wrong offset gives a value that stands out.
std::vector<std::uint8_t> samples(std::initializer_list<std::uint32_t> words, std::size_t before) {
  std::vector<std::uint8_t> out(before, 0xee);
  for (std::uint32_t w : words) {
    // Low byte first: 250 is stored as fa 00 00 00.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
  }
  return out;
}

TEST(ProfileReport, PairsEveryStepWithTheSamplesAroundIt) {
  Application app = profiled_application();
  ASSERT_TRUE(app.validate());
  // output.0 (8 bytes), then profile.cycles: tile 6's 8 bytes, then tile 5's 16.
  auto output = samples({7, 9, 100, 250, 250, 900}, 8);
  // Tile 5's counts 100, 250, 250, 900 become the pairs 100 to 250, 250 to 250 and 250 to 900; a
  // step of zero cycles is legal.
  auto report = app.profile_report(output, 1'850'000'000);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->clock_hz, 1'850'000'000u);
  ASSERT_EQ(report->tiles.size(), 2u);
  const auto& tile5 = report->tiles[0];
  EXPECT_EQ(tile5.tile, 5u);
  ASSERT_EQ(tile5.samples.size(), 3u);
  EXPECT_EQ(tile5.samples[0], (profile::CycleSample{app.profile_tiles[0].steps[0], 100, 250}));
  EXPECT_EQ(tile5.samples[1].start_cycle, 250u);
  EXPECT_EQ(tile5.samples[1].end_cycle, 250u);
  EXPECT_EQ(tile5.samples[2].end_cycle, 900u);
  EXPECT_EQ(report->tiles[1].samples[0].start_cycle, 7u);
  // Three samples for tile 5 plus one for tile 6.
  EXPECT_EQ(report->sample_count(), 4u);

  // The slice ending exactly at the data's end passes; one byte more fails.
  output.pop_back();
  // Tile 5's slice ends at 8 + 8 + 16 = 32, but the output now holds 31 bytes.
  EXPECT_EQ(app.profile_report(output, 1).error().message(),
            "invalid package: profile binding exceeds runtime output");
}

TEST(ProfileReport, PlansAndSlicesMustAgree) {
  Application app = profiled_application();
  auto output = samples({0, 0, 0, 0, 0, 0}, 8);
  // Twelve bytes hold three counts, one short of the four that three steps need.
  app.outputs[1].slices[1].size = 12;
  EXPECT_EQ(app.profile_report(output, 1).error().message(),
            "invalid package: cycle profile slice for tile 5 has size 12, expected 16");
  app = profiled_application();
  app.outputs[1].slices.pop_back();
  EXPECT_EQ(app.profile_report(output, 1).error().message(), "invalid package: cycle profile has no slice for tile 5");
  app = profiled_application();
  // The slice's own end, offset plus 16, still fits in 64 bits. It wraps only once the 8 bytes of
  // output.0 are added.
  app.outputs[1].slices[1].offset = ~0ull - 20;
  app.outputs[1].slices[0].offset = 0;
  EXPECT_EQ(app.profile_report(output, 1).error().message(), "invalid package: profile output range overflow");
  app = profiled_application();
  app.outputs.pop_back();
  EXPECT_EQ(app.profile_report(output, 1).error().message(),
            "invalid package: application has no profile.cycles output binding");

  // A later slice of the same tile counts.
  app = profiled_application();
  // Offset 24 lies past the two existing slices, so this one covers output bytes 32 to 40, the
  // words 70 and 80. They replace the words 1 and 2 from tile 6's first slice.
  app.outputs[1].slices.push_back({6, 0x70100, 24, 8});
  output = samples({1, 2, 3, 4, 5, 6, 70, 80}, 8);
  EXPECT_EQ(app.profile_report(output, 1).value().tiles[1].samples[0].start_cycle, 70u);
}

TEST(ProfileReport, WithoutPlansGivesNoTilesAndWritesAnEmptyList) {
  Application app = profiled_application();
  app.profile_tiles.clear();
  // No plan asks for samples, so an empty output is accepted even though the profile.cycles
  // binding is still there.
  auto report = app.profile_report({}, 42);
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->tiles.empty());

  auto bytes = report->encode();
  kj::ArrayInputStream stream(kj::arrayPtr(reinterpret_cast<const kj::byte*>(bytes.data()), bytes.size()));
  capnp::InputStreamMessageReader message(stream, codec::reader_options());
  auto root = message.getRoot<schema::Profile>();
  EXPECT_EQ(root.getFormatVersion(), 5u);
  EXPECT_EQ(root.getClockHz(), 42u);
  // The list has no elements but its pointer is set; leaving the field out would make this false.
  EXPECT_TRUE(root.hasTiles());
  EXPECT_EQ(root.getTiles().size(), 0u);
}

TEST(ProfileReport, FileFormsWriteTheWholeMessage) {
  // The process id keeps parallel runs apart, and remove_all clears whatever an aborted run with
  // the same id left.
  const fs::path dir = fs::temp_directory_path() / fmt::format("korvel-profile-{}", ::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  Application app = profiled_application();
  auto report = app.profile_report(samples({1, 2, 3, 4, 5, 6}, 8), 1000).value();

  const fs::path path = dir / "profile.bin";
  // The target exists beforehand, so write_file has to replace its content. The temporary stream
  // closes at the end of this statement, before the report is written.
  std::ofstream(path) << "old";
  ASSERT_TRUE(report.write_file(path));
  {
    // Declared before the reader, so it is destroyed after it and the descriptor stays open while
    // the message is in use.
    support::UniqueFd fd(::open(path.c_str(), O_RDONLY));
    capnp::StreamFdMessageReader message(fd.get(), codec::reader_options());
    auto root = message.getRoot<schema::Profile>();
    ASSERT_EQ(root.getTiles().size(), 2u);
    // Tile 5 owns the words 3, 4, 5 and 6, so its third step runs from 5 to 6.
    auto sample = root.getTiles()[0].getSamples()[2];
    EXPECT_EQ(sample.getStartCycle(), 5u);
    EXPECT_EQ(sample.getEndCycle(), 6u);
    EXPECT_EQ(sample.getStep().getLabel(), "idle");
    EXPECT_EQ(sample.getStep().getIndex(), 2u);
  }
  const fs::path other = dir / "fd.bin";
  ASSERT_TRUE(report.write(support::UniqueFd(::open(other.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666))));
  EXPECT_EQ(fs::file_size(other), fs::file_size(path));
  // A failed write leaves no temporary file behind.
  fs::create_directories(dir / "taken" / "x");
  // The target is a directory that is not empty, which a file cannot replace, so the write has to
  // fail.
  auto failed = report.write_file(dir / "taken");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is<PackageError::Io>());
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++entries;
  // The three are profile.bin, fd.bin and taken. The iterator does not descend, so a leftover
  // temporary file in dir would make it four.
  EXPECT_EQ(entries, 3u);
  fs::remove_all(dir);
}

// A report's texts are written whole, zero bytes included, and read back
// as the package reads its plans' steps.
TEST(ProfileReport, TextsRoundTripWhole) {
  using namespace std::string_literals;
  // This variable hides the step() helper, even within its own initializer, so the value has to
  // come from a function of another name.
  profile::ProfileStep step = testing_step();
  // The s suffix keeps the literal's full length; a plain literal would end at the first zero
  // byte. The 7 is appended separately because directly after \0 it would become part of the octal
  // escape.
  step.operation = "operation.\0"s + "7";
  step.label = "gemm\0tail"s;
  step.metadata = {{"k\0"s, "\0v"s}};
  profile::ProfileReport report;
  report.clock_hz = 1000;
  report.tiles = {{3, {{step, 1, 2}}}};
  const auto bytes = report.encode();
  // FlatArrayMessageReader needs word-aligned input, so the bytes are copied into an array of
  // words. That array must outlive the reader, which points into it.
  auto words = kj::heapArray<capnp::word>(bytes.size() / sizeof(capnp::word));
  std::memcpy(words.begin(), bytes.data(), bytes.size());
  capnp::FlatArrayMessageReader message(words, codec::reader_options());
  auto back = codec::read_profile_step(message.getRoot<schema::Profile>().getTiles()[0].getSamples()[0].getStep());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, step);
}

TEST(ProfileSteps, ShortDataSectionsReadAsDefaults) {
  capnp::MallocMessageBuilder message;
  auto plans = message.getRoot<capnp::AnyPointer>().initAsListOfAnyStruct(1, 1, 1);
  // The step gets no data words and four pointers, with the label in pointer slot 1. Cap'n Proto
  // reads fields past the end of a data section as their defaults, so the numeric fields come back
  // as 0 and the kind as Exchange.
  auto steps = plans[0].getPointerSection()[0].initAsListOfAnyStruct(0, 4, 1);
  steps[0].getPointerSection()[1].setAs<capnp::Text>("idle");
  auto read = codec::read_profile_tiles(message.getRoot<capnp::List<schema::TileProfilePlan>>());
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_EQ(read->size(), 1u);
  const ProfileStep& s = (*read)[0].steps.at(0);
  EXPECT_EQ(s.label, "idle");
  EXPECT_EQ(s.index, 0u);
  EXPECT_EQ(s.work, 0u);
  EXPECT_EQ(s.exchange_cycles, 0u);
  EXPECT_EQ(s.kind, ProfileStepKind::Exchange);

  // Two data words: no exchange_cycles word.
  capnp::MallocMessageBuilder two;
  // Two data words are bytes 0 to 15, so repeat at byte 8 is present and only the field beyond
  // them falls back to its default.
  auto step_list = two.getRoot<capnp::AnyPointer>().initAsListOfAnyStruct(2, 4, 1);
  step_list[0].getDataSection()[8] = 4;  // repeat
  auto short_step = codec::read_profile_step(two.getRoot<capnp::List<schema::ProfileStep>>()[0]);
  ASSERT_TRUE(short_step);
  EXPECT_EQ(short_step->repeat, 4u);
  EXPECT_EQ(short_step->exchange_cycles, 0u);
}

TEST(ProfileSteps, UnknownKindsAreSchemaEnumErrors) {
  capnp::MallocMessageBuilder message;
  auto step = message.initRoot<schema::ProfileStep>();
  // A raw write puts 7, which the schema does not define, where the kind is stored. The copied
  // builder still refers to the same message, so step sees the change.
  capnp::AnyStruct::Builder(kj::cp(step)).getDataSection()[12] = 7;
  auto read = codec::read_profile_step(step.asReader());
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().is<PackageError::SchemaEnum>());
  EXPECT_EQ(read.error().message(), "unknown schema enum value: 7");

  // Starting a new root drops the first step, so only the activity's kind is wrong here. The error
  // then has to carry the path to the list element.
  auto activity_step = message.initRoot<schema::ProfileStep>();
  auto activities = activity_step.initExchange(1);
  capnp::AnyStruct::Builder(activities[0]).getDataSection()[0] = 3;
  EXPECT_EQ(codec::read_profile_step(activity_step.asReader()).error().message(),
            "unknown schema enum value: at exchange[0]: 3");
}

TEST(PackageFileScale, AMultiSegmentFullDevicePackageReadsBack) {
  Application app;
  app.tiles.reserve(1472);
  for (std::uint32_t t = 0; t < 1472; ++t) {
    // At 512 bytes per tile the code alone comes to 753,664 bytes. The fill value repeats after
    // 256 tiles, while tile numbers and output names stay distinct.
    std::vector<std::uint8_t> code(512, static_cast<std::uint8_t>(t));
    app.tiles.push_back(testing::tile(t, {testing::segment(0x4c010, 512, std::move(code)),
                                          testing::runtime_state()}));
    app.outputs.push_back(testing::binding(fmt::format("out.{}", t), {{t, 0x60000, 0, 4}}));
  }
  auto bytes = app.encode();
  ASSERT_TRUE(bytes);
  // More than one segment in the framing: the first word holds the segment count minus one.
  EXPECT_GT((*bytes)[0], 0u);
  auto back = Application::decode(*bytes);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, app);
}

}  // namespace
}  // namespace ipu_package
