/*
 * Exercises host calls against a simulated device, and the slice-copying functions beneath them on
 * plain byte vectors. The Session fixture opens a simulated device, starts a session on it and
 * clears the access log, so a test sees only the accesses it causes. A streaming call stages input
 * in the session's arena, sets a command word there and then goes through numbered phases, each
 * ending in an acknowledgement. A hook in the simulator plays the device: at a chosen
 * acknowledgement it reads or writes the same host pages. Refused calls are checked by exact error
 * text and by an empty log.
 */
#include "ipu-driver/host_session.h"

#include <gtest/gtest.h>

#include "ipu-driver/requests.h"
#include "stand-ins/device/open.h"
#include "support/log.h"

namespace ipu_driver {
namespace {

using ipu_package::HostCall;
using ipu_package::HostExchange;
using ipu_package::HostSlice;
using stand_ins::device::AccessRecord;
using stand_ins::device::SimulatedD600;
using Kind = AccessRecord::Kind;

// Success becomes the text "ok", so a call that wrongly succeeds fails the comparison with the
// expected message instead of reading an absent error.
std::string error_of(const auto& r) { return r ? std::string("ok") : r.error().message(); }

// Neighbouring bytes differ, which makes a misplaced slice visible: bytes(20, 1) is 1, 2, ... 20.
// Values wrap after 255.
std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i);
  return out;
}

// Page 0 holds the command word; page 1 the data windows.
HostExchange exchange() {
  // Slices read as page, offset in the page, offset in the caller's data, size. So {1, 8, 16, 4}
  // ties data bytes 16..19 to page 1 bytes 8..11.
  HostExchange e;
  e.pages = {{0, 4096}, {1, 65536}};
  e.attached_pages = {0, 1};
  e.startup_mark = 23;
  e.command_page = 0;
  e.command_offset = 0;
  HostCall run;
  run.name = "run";
  run.command = 2;
  // The call's input length is the furthest data end, not the sum of the sizes: max(0 + 8, 16 + 4)
  // = 20 bytes, of which 12 are copied.
  run.inputs = {{1, 0, 0, 8}, {1, 8, 16, 4}};  // input bytes 8..15 are never sent
  // Batch ends are running, exclusive indexes into the slice list. Here {2} is one batch of both
  // inputs, while {1, 2} below makes two batches of one output each.
  run.input_batch_ends = {2};
  run.outputs = {{1, 1024, 0, 4}, {1, 2048, 8, 4}};  // output bytes 4..7 are a gap
  run.output_batch_ends = {1, 2};
  run.phases = 5;
  HostCall init;
  init.name = "initialize";
  init.command = 1;
  // Since both batches land at page offset 0, the second may be staged only after the device has
  // had its turn with the first.
  init.inputs = {{1, 0, 0, 16}, {1, 0, 16, 16}};  // both batches use one window
  init.input_batch_ends = {1, 2};
  init.phases = 4;
  HostCall noop;
  noop.name = "noop";
  noop.command = 9;
  // Keep run first: MorePhasesThanBatchesAreRefused changes it through calls[0].
  e.calls = {run, init, noop};
  return e;
}

class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    // The application is marked as running before the session starts. Starting uses
    // acknowledgement 0, which is why the hooks below count a call's phases from 1.
    sim = SimulatedD600::create();
    device = stand_ins::device::open_simulated("/dev/ipu0", sim).value();
    sim->mark_application_running();
    auto made = HostSession::make(device, exchange());
    ASSERT_TRUE(made) << made.error().message();
    session.emplace(std::move(*made));
    ASSERT_TRUE(session->start());
    sim->clear_log();
  }

  // Puts the four bytes together with the lowest first. Page 0 is at the front of the arena and
  // the command offset is 0, so the word is arena bytes 0..3.
  std::uint32_t command_word() const {
    auto arena = session->arena();
    return std::uint32_t{arena[0]} | std::uint32_t{arena[1]} << 8 | std::uint32_t{arena[2]} << 16 |
           std::uint32_t{arena[3]} << 24;
  }

  std::vector<std::uint8_t> page1(std::uint64_t offset, std::size_t n) const {
    std::vector<std::uint8_t> out(n);
    EXPECT_TRUE(sim->read_host(1, offset, out));
    return out;
  }

  std::shared_ptr<SimulatedD600> sim;
  std::shared_ptr<Device> device;
  std::optional<HostSession> session;
};

TEST_F(Session, StartAttachesThePagesInOrder) {
  auto fresh_sim = SimulatedD600::create();
  auto fresh = stand_ins::device::open_simulated("/dev/ipu0", fresh_sim).value();
  fresh_sim->mark_application_running();
  auto s = HostSession::make(fresh, exchange()).value();
  // Pages lie one after another in the arena, so page 1 begins where the 4096 bytes of page 0 end.
  EXPECT_EQ(s.page_ranges().at(1).offset, 4096u);
  fresh_sim->clear_log();
  support::log::Capture capture;
  ASSERT_TRUE(s.start());
  std::vector<std::uint32_t> requests;
  for (const AccessRecord& r : fresh_sim->log()) {
    if (r.kind == Kind::Control) requests.push_back(r.target);
  }
  // One detach of everything comes before the two attaches, so whatever an earlier session left
  // attached is gone first.
  EXPECT_EQ(requests, (std::vector<std::uint32_t>{kDetachAllHostBuffers, kAttachHostBuffer, kAttachHostBuffer}));
  EXPECT_EQ(fresh_sim->attached_buffers().size(), 2u);
  EXPECT_EQ(fresh_sim->host_acknowledgements(), 1u);
  EXPECT_EQ(capture.find("starting host exchange session")[0].field("startup_mark"), "23");
  EXPECT_EQ(capture.find("host exchange session started").size(), 1u);
}

TEST_F(Session, RunStagesInputsAndCapturesOutputsPhaseByPhase) {
  // Acknowledgement 0 was the start; phase p of this call is acknowledgement p + 1.
  std::vector<std::uint8_t> staged;
  // Returning true lets the acknowledgement complete. Input must already be in place at the first
  // phase, and each output is written during the phase before the host needs it: acknowledgements
  // 4 and 5 are phases 3 and 4.
  sim->set_host_phase_hook([&](SimulatedD600& d, std::uint64_t ack) {
    if (ack == 1) {
      staged.resize(12);
      d.read_host(1, 0, staged);
    }
    if (ack == 4) d.write_host(1, 1024, std::vector<std::uint8_t>{0xa0, 0xa1, 0xa2, 0xa3});
    if (ack == 5) d.write_host(1, 2048, std::vector<std::uint8_t>{0xb0, 0xb1, 0xb2, 0xb3});
    return true;
  });
  const auto input = bytes(20, 1);
  auto call = session->invoke_streaming_deferred("run", input);
  ASSERT_TRUE(call) << call.error().message();
  EXPECT_EQ(command_word(), 2u);
  EXPECT_EQ(sim->host_acknowledgements(), 6u);
  // The two slices sit side by side in the page, so the device finds input bytes 0..7 followed
  // directly by 16..19.
  std::vector<std::uint8_t> expected_staged(input.begin(), input.begin() + 8);
  expected_staged.insert(expected_staged.end(), input.begin() + 16, input.end());
  EXPECT_EQ(staged, expected_staged);

  auto output = session->collect(*call);
  ASSERT_TRUE(output);
  // The output is 8 + 4 = 12 bytes long, and the gap at 4..7, which no slice covers, stays zero.
  EXPECT_EQ(*output, (std::vector<std::uint8_t>{0xa0, 0xa1, 0xa2, 0xa3, 0, 0, 0, 0, 0xb0, 0xb1, 0xb2, 0xb3}));
  EXPECT_EQ(sim->host_acknowledgements(), 6u) << "collect does not acknowledge";

  // finish acknowledges once more because the phase count is odd.
  call = session->invoke_streaming_deferred("run", input);
  ASSERT_TRUE(call);
  ASSERT_TRUE(session->finish(*call));
  // Five phases take the count from 6 to 11, and finish makes it 12.
  EXPECT_EQ(sim->host_acknowledgements(), 12u);
}

TEST_F(Session, InitializeStagesBothBatchesAndFinishesAtOnce) {
  std::vector<std::vector<std::uint8_t>> seen;
  // Takes a copy of the shared window at each acknowledgement, which shows which batch was in
  // place at that phase.
  sim->set_host_phase_hook([&](SimulatedD600& d, std::uint64_t) {
    seen.emplace_back(16);
    d.read_host(1, 0, seen.back());
    return true;
  });
  const auto weights = bytes(32, 100);
  auto call = session->invoke_streaming_deferred("initialize", weights);
  ASSERT_TRUE(call);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], std::vector<std::uint8_t>(weights.begin(), weights.begin() + 16));
  // Batch b is in place at phase 2 x b, so the second batch is seen in the third copy.
  EXPECT_EQ(seen[2], std::vector<std::uint8_t>(weights.begin() + 16, weights.end()));
  auto output = session->finish(*call);
  ASSERT_TRUE(output);
  EXPECT_TRUE(output->empty());
  // With an even phase count, 4, finish has nothing to acknowledge, unlike the five-phase run
  // call.
  EXPECT_EQ(seen.size(), 4u) << "no further acknowledgement";
}

TEST_F(Session, CallsAreCheckedBeforeTheDeviceSeesThem) {
  EXPECT_EQ(error_of(session->invoke_streaming_deferred("run", bytes(19, 0))), "invalid device data: run expects 20 bytes");
  EXPECT_EQ(error_of(session->invoke_streaming_deferred("nope", {})), "invalid device data: unknown host call nope");
  EXPECT_TRUE(sim->log().empty());
  // The length and name checks come before staging as well, so a refused call leaves the command
  // word in host memory at zero.
  EXPECT_EQ(command_word(), 0u);

  support::log::Capture capture;
  auto noop = session->invoke_streaming_deferred("noop", {});
  ASSERT_TRUE(noop);
  // The command word is written to host memory, which is no device access, so the log stays empty
  // even though the call went through.
  EXPECT_EQ(command_word(), 9u);
  EXPECT_TRUE(sim->log().empty()) << "a call without phases never touches 0x3030";
  EXPECT_EQ(capture.find("invoking host exchange call").size(), 1u);
}

TEST_F(Session, MorePhasesThanBatchesAreRefused) {
  auto e = exchange();
  e.calls[0].phases = 9;  // 2 x (1 + 2) + 2 = 8 at most
  auto s = HostSession::make(device, e).value();
  ASSERT_TRUE(s.start());
  sim->clear_log();
  EXPECT_EQ(error_of(s.invoke_streaming_deferred("run", bytes(20, 0))),
            "invalid device data: host call run has 9 phases, more than its 3 batches allow");
  EXPECT_TRUE(sim->log().empty());
}

TEST_F(Session, AStalledPhaseNamesTheCallAndPhase) {
  // Acknowledgement 3 is phase 2 of the call, since the start took number 0. Its mark stays at 1,
  // which the nested time-out message reports.
  sim->set_host_phase_hook([](SimulatedD600&, std::uint64_t ack) { return ack != 3; });
  EXPECT_EQ(error_of(session->invoke_streaming_deferred("run", bytes(20, 0))),
            "device timeout: host call run phase 2/5: device timeout: HSP register 0x3030: expected 0, observed 1");

  // A poll callback's error before a phase's work comes back unchanged.
  auto failing = [](const std::shared_ptr<Device>&) -> std::expected<void, DriverError> {
    return std::unexpected(DriverError::invalid("readback failed"));
  };
  EXPECT_EQ(error_of(session->invoke_streaming_deferred_with_poll("run", bytes(20, 0), failing)),
            "invalid device data: readback failed");
}

TEST_F(Session, AttachFailuresLeaveNothingAttachedAndReleaseDetachesFirst) {
  auto e = exchange();
  e.attached_pages = {0, 5};
  auto missing = HostSession::make(device, e).value();
  EXPECT_EQ(error_of(missing.start()), "invalid device data: missing host page 5");
  // The fixture's session had two buffers attached on this same device, so an empty list means
  // that even a failed start has cleared them.
  EXPECT_TRUE(sim->attached_buffers().empty());
  // noop has no phases and would not touch the device, yet it still needs a started session.
  EXPECT_EQ(error_of(missing.invoke_streaming_deferred("noop", {})), "invalid device data: host session not attached");

  auto refused = HostSession::make(device, exchange()).value();
  sim->faults().fail_request(kAttachHostBuffer, ENOMEM);
  EXPECT_EQ(error_of(refused.start()), "attach host buffer: Cannot allocate memory (os error 12)");
  EXPECT_TRUE(sim->attached_buffers().empty());

  // The injected failure hits one request only, and a session whose start failed can be started
  // again.
  ASSERT_TRUE(refused.start());
  EXPECT_EQ(sim->attached_buffers().size(), 2u);
  // The block below moves the session into a local, whose destructor runs at the closing brace. It
  // detaches in the reverse of the attached_pages order, 1 and then 0.
  sim->clear_log();
  { HostSession gone = std::move(refused); }
  EXPECT_EQ(sim->log(), (std::vector<AccessRecord>{{Kind::Control, kDetachHostBuffer, 1, 0},
                                                  {Kind::Control, kDetachHostBuffer, 0, 0}}));
  EXPECT_TRUE(sim->attached_buffers().empty());
}

TEST(HostStaging, SlicesBatchesAndPages) {
  // Batch b covers the slices from the previous end, or 0 for the first, up to its own end, which
  // is excluded.
  const std::uint32_t ends[] = {2, 5, 6};
  EXPECT_EQ(host_batch_range(ends, 0), (std::pair<std::size_t, std::size_t>{0, 2}));
  EXPECT_EQ(host_batch_range(ends, 1), (std::pair<std::size_t, std::size_t>{2, 5}));
  EXPECT_EQ(host_batch_range(ends, 2), (std::pair<std::size_t, std::size_t>{5, 6}));

  HostCall call;
  call.name = "run";
  EXPECT_TRUE(validate_input(call, {}));
  call.inputs = {{1, 0, 0, 8}, {1, 100, 16, 4}};
  EXPECT_EQ(host_data_size(call.inputs), 20u);
  // Longer input is refused just like shorter input: the length must match exactly.
  EXPECT_EQ(error_of(validate_input(call, bytes(21, 0))), "invalid device data: run expects 20 bytes");

  HostPageRanges pages{{1, {0, 4096}}};
  std::vector<std::uint8_t> arena(4096, 0);
  const auto input = bytes(20, 1);
  ASSERT_TRUE(copy_input_slices(arena, pages, call.inputs, input));
  std::vector<std::uint8_t> expected(4096, 0);
  std::copy(input.begin(), input.begin() + 8, expected.begin());
  std::copy(input.begin() + 16, input.end(), expected.begin() + 100);
  EXPECT_EQ(arena, expected);

  // 4092 + 8 = 4100 runs past the 4096-byte page, while 4088 + 8 ends exactly on its edge and is
  // accepted.
  EXPECT_EQ(error_of(host_slice_range(pages, HostSlice{1, 4092, 0, 8})), "invalid device data: host slice exceeds page 1");
  EXPECT_EQ(host_slice_range(pages, HostSlice{1, 4088, 0, 8}).value(), 4088u);
  EXPECT_EQ(error_of(host_slice_range(pages, HostSlice{2, 0, 0, 8})), "invalid device data: missing host page 2");

  // The third slice names a page absent from the map. Capture works slice by slice, so the two
  // before it are already copied and counted when the error returns.
  const HostSlice outputs[] = {{1, 0, 0, 4}, {1, 100, 8, 4}, {2, 0, 12, 4}};
  HostCapture capture{HostBytes(16, 0), 0};
  EXPECT_EQ(error_of(capture_output(arena, pages, outputs, capture)), "invalid device data: missing host page 2");
  EXPECT_EQ(capture.captured, 2u);
  EXPECT_EQ(capture.buffer, (std::vector<std::uint8_t>{1, 2, 3, 4, 0, 0, 0, 0, 17, 18, 19, 20, 0, 0, 0, 0}));
}

TEST(HostStaging, ManySlicesLandAsCopiesInOrder) {
  // A thousand slices reversed across a page, and then the same with two
  // more whose bytes meet earlier ones: the later slice's bytes stand, in
  // the pages and in the capture alike.
  constexpr std::uint64_t kSlices = 1000;
  HostPageRanges pages{{1, {0, 4 * kSlices}}};
  std::vector<std::uint8_t> input(4 * kSlices);
  // i * 7 alone would repeat every 256 bytes. Adding i / 256 shifts each block by one, so a slice
  // copied from the wrong block shows up.
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
  std::vector<HostSlice> slices;
  // Slice 0 goes to the page's last four bytes, 3996..3999, and slice 999 to its first four.
  for (std::uint64_t i = 0; i < kSlices; ++i) slices.push_back({1, 4 * (kSlices - 1 - i), 4 * i, 4});
  for (const bool overlapping : {false, true}) {
    auto placed = slices;
    if (overlapping) {
      // Covers page bytes 2..5, across the ends of two earlier slices. The next one then rewrites
      // bytes 4..5, so three slices compete for the same bytes and only list order gives the right
      // result.
      placed.push_back({1, 2, 8, 4});
      placed.push_back({1, 4, 16, 2});
    }
    std::vector<std::uint8_t> expected(input.size(), 0);
    // A plain copy loop in list order is the reference that any faster way of copying must match.
    for (const auto& s : placed) std::copy_n(input.begin() + s.data_offset, s.size, expected.begin() + s.page_offset);
    std::vector<std::uint8_t> arena(input.size(), 0);
    ASSERT_TRUE(copy_input_slices(arena, pages, placed, input));
    EXPECT_EQ(arena, expected) << overlapping;

    // Back out of the pages: the data places now take the overlaps.
    std::vector<HostSlice> outputs;
    // Swapping the two offsets turns the overlapping page ranges into overlapping places in the
    // captured data.
    for (const auto& s : placed) outputs.push_back({1, s.data_offset, s.page_offset, s.size});
    std::vector<std::uint8_t> captured(input.size(), 0);
    for (const auto& s : outputs) std::copy_n(arena.begin() + s.page_offset, s.size, captured.begin() + s.data_offset);
    HostCapture capture{HostBytes(input.size(), 0), 0};
    ASSERT_TRUE(capture_output(arena, pages, outputs, capture));
    EXPECT_EQ(capture.captured, outputs.size());
    EXPECT_EQ(capture.buffer, captured) << overlapping;
  }
  // A slice outside its page moves nothing into the pages.
  std::vector<std::uint8_t> arena(input.size(), 0);
  // 3998 + 4 passes the 4000-byte page end. The thousand good slices come first in the list, so a
  // zero arena means every range is checked before any byte moves.
  slices.push_back({1, 4 * kSlices - 2, 0, 4});
  EXPECT_EQ(error_of(copy_input_slices(arena, pages, slices, input)), "invalid device data: host slice exceeds page 1");
  EXPECT_EQ(arena, std::vector<std::uint8_t>(input.size(), 0));
}

}  // namespace
}  // namespace ipu_driver
