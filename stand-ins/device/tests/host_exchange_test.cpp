/*
 * Checks the host exchange of the simulated device, from single packet headers up to a call
 * through the driver's HostSession. build places an input phase, a word copy and an output phase
 * on one tile and an idle program on another; serve runs them to their first wait, starts a
 * session, invokes the call and returns the output bytes or the error text. Further tests move an
 * address or change a header and look at what comes back. The last two leave the session out and
 * drive ExchangeFabric and host_transfers_apart directly, with several tiles on the same host
 * bytes.
 */
#include "stand-ins/device/host_exchange.h"

#include <gtest/gtest.h>

#include <memory>
#include <numeric>

#include "ipu-driver/host_session.h"
#include "ipu-exchange/host_packets.h"
#include "stand-ins/device/exchange_fabric.h"
#include "stand-ins/device/open.h"
#include "stand-ins/device/simulated_d600.h"
#include "stand-ins/device/supervisor.h"
#include "stand-ins/device/tests/tile_program.h"
#include "support/parallel.h"

namespace stand_ins::device {
namespace {

using testing::Program;

TEST(HostPacket, HeadersDecodeToTheChunksTheEncoderPlanned) {
  using Direction = HostPacket::Direction;
  struct Case {
    bool to_tile;
    std::uint32_t tile, tile_address, host_address, length;
  };
  for (const Case& c : {Case{true, 5, 0x50180, 0x1000, 8192}, Case{true, 1030, 0x50180, 0x2000, 100},
                        Case{true, 2, 0x501A0, 0x1000, 12}, Case{false, 7, 0x63000, 0x1020, 100},
                        Case{false, 4095, 0x63000, 0x3000, 4096}}) {
    auto chunks = c.to_tile ? ipu_exchange::plan_host_to_tile(kHostWindow, c.tile, c.tile_address, c.host_address, c.length)
                            : ipu_exchange::plan_tile_to_host(c.tile, c.tile_address, c.host_address, c.length);
    ASSERT_TRUE(chunks) << c.tile;
    for (std::size_t i = 0; i < chunks->size(); ++i) {
      const auto& chunk = (*chunks)[i];
      std::uint32_t h0 = chunk.header[0];
      // Clears two bits in all but the final chunk; packet->last is expected below to be true for
      // that final chunk alone.
      if (c.to_tile && i + 1 < chunks->size()) h0 &= ~0x0C000000u;  // as the target program sends it
      const auto packet = decode_host_packet(h0, chunk.header[1]);
      ASSERT_TRUE(packet) << c.tile << " chunk " << i;
      EXPECT_EQ(packet->direction, c.to_tile ? Direction::ToTile : Direction::FromTile);
      EXPECT_EQ(packet->tile, c.to_tile ? c.tile & 0x7FF : c.tile);
      EXPECT_EQ(packet->host_address, chunk.host_address);
      EXPECT_EQ(packet->length, chunk.length);
      if (c.to_tile) {
        // The decoded offset counts from kHostWindow, not from the start of tile memory.
        EXPECT_EQ(kHostWindow + packet->window_offset, chunk.tile_address);
        EXPECT_EQ(packet->last, i + 1 == chunks->size());
      }
    }
  }
}

TEST(HostPacket, WordsThatAreNoHeaderAreRefused) {
  EXPECT_FALSE(decode_host_packet(0x00000000, 0));           // no packet bit
  EXPECT_FALSE(decode_host_packet(0xCC000000, 0x10));        // a request without its request bit
  EXPECT_FALSE(decode_host_packet(0x80000004, 0x11));        // tile-to-host with low bits set
  EXPECT_FALSE(decode_host_packet(0x80000000, 0x10));        // a tile-to-host packet of no bytes
  EXPECT_FALSE(decode_host_packet(0xA0000000, 0x15));        // a large tile-to-host packet above 256 bytes
  EXPECT_FALSE(decode_host_packet(0x80008000, 0x11));        // tile 1 with bit 31 of h1 clear
  // The first word is the same as in the line above; only bit 31 of the second differs, so that
  // bit alone decides the refusal.
  EXPECT_TRUE(decode_host_packet(0x80008000, 0x80000011));
}

// One tile receives an input page into its staging area (the runtime copies
// it to its destination), copies it on, and sends it back from elsewhere;
// another tile sits both phases out.
constexpr std::uint32_t kTile = 5, kIdleTile = 6;
constexpr std::uint32_t kLength = 64;
constexpr std::uint32_t kDestination = 0x62000, kOutput = 0x63000;
constexpr std::uint32_t kInputHost = 0x1000, kOutputHost = 0x1800;  // page 1 starts at 0x1000

// Where the input chunk is received and where the output is sent.
struct Layout {
  // The runtime copies from kHostStaging whatever this says, so moving it makes the copy miss part
  // of the received bytes.
  std::uint32_t receive = testing::kHostStaging;
  std::uint32_t output_host = kOutputHost;
};

void place_words(SimulatedD600& sim, std::uint32_t tile, std::uint32_t address, std::span<const std::uint32_t> words) {
  sim.tiles().write_tile_memory(tile, address, testing::le_words(words));
}

// A host phase's program, data words and descriptor, as package emission places them.
std::uint32_t place_phase(SimulatedD600& sim, std::uint32_t tile, const ipu_exchange::TileToHostProgram& target,
                          std::uint32_t program, std::uint32_t data, std::uint32_t descriptor,
                          std::uint32_t destination, std::uint32_t copy_words) {
  const auto wrapped = ipu_exchange::wrap_host_target_operation(tile, target.program);
  EXPECT_TRUE(wrapped);
  place_words(sim, tile, program, *wrapped);
  place_words(sim, tile, data, target.data);
  // Packs the words to copy into the low bits, one fixed bit above them, and the number of data
  // words into the top byte: 16 words to copy and 2 data words give 0x02800010. The copy count has
  // to stay below 0x800000 and the data count below 256, or they run into the next field or are
  // cut off.
  const std::uint32_t counts = copy_words | 0x800000u | (static_cast<std::uint32_t>(target.data.size()) << 24);
  place_words(sim, tile, descriptor, std::vector<std::uint32_t>{destination, counts, data});
  return program;
}

void build(SimulatedD600& sim, const Layout& layout) {
  auto symbols = testing::place_runtime(sim, kTile);
  auto input = ipu_exchange::assemble_host_to_tile_target_program(kHostWindow, kTile, layout.receive, kInputHost,
                                                                  kLength, kHostHeaders);
  auto output = ipu_exchange::assemble_tile_to_host_target_program(kHostWindow, kTile, kOutput, layout.output_host,
                                                                   kLength, kHostHeaders, 0x50160);
  ASSERT_TRUE(input && output);
  // Programs, data words and descriptors of the two phases lie apart in tile memory. The input
  // phase has 16 words copied from staging to kDestination; the output phase copies none and so
  // passes destination 0.
  place_phase(sim, kTile, *input, 0x60000, 0x61000, 0x61100, kDestination, kLength / 4);
  place_phase(sim, kTile, *output, 0x60400, 0x61200, 0x61140, 0, 0);
  Program p;
  p.setzi(2, 1).setzi(3, 0x61100).setzi(4, 0x60000).call_routine(symbols.at("tavrin_static_host_run"));
  // Register 2 takes the target and register 3 the source. The copy stands between the two host
  // phases because the output is sent from kOutput, which nothing else in this program fills.
  p.setzi(2, kOutput).setzi(3, kDestination).setzi(4, kLength / 4).call_routine(symbols.at("static_copy_u32"));
  p.setzi(2, 1).setzi(3, 0x61140).setzi(4, 0x60400).call_routine(symbols.at("tavrin_static_host_run"));
  p.jump(symbols.at("tavrin_static_complete"));
  p.write(sim, kTile);
  sim.execution().start_supervisor(kTile, symbols.at("tavrin_static_start"));

  symbols = testing::place_runtime(sim, kIdleTile);
  // The three-word routine is called twice, once for each host phase of the other tile, so that
  // both tiles go through the same number of phases.
  place_words(sim, kIdleTile, 0x60000, std::vector<std::uint32_t>{0x40C00001, 0x41800001, 0x43A00000});
  Program idle;
  idle.setzi(2, 2).setzi(3, 0x60000).call_routine(symbols.at("tavrin_static_repeat_call"));
  idle.jump(symbols.at("tavrin_static_complete"));
  idle.write(sim, kIdleTile);
  sim.execution().start_supervisor(kIdleTile, symbols.at("tavrin_static_start"));
}

ipu_package::HostExchange exchange() {
  ipu_package::HostExchange e;
  e.pages = {{0, 4096}, {1, 4096}};
  e.attached_pages = {0, 1};
  e.startup_mark = 23;
  ipu_package::HostCall run;
  run.name = "run";
  // Offsets count within page 1, which starts at host address 0x1000: the input lies at offset 0
  // and the output at 0x800.
  run.inputs = {{1, kInputHost - 0x1000, 0, kLength}};
  run.input_batch_ends = {1};
  run.outputs = {{1, kOutputHost - 0x1000, 0, kLength}};
  run.output_batch_ends = {1};
  run.phases = 3;
  e.calls = {run};
  return e;
}

struct Served {
  std::vector<std::uint8_t> output;
  std::string error;
};

Served serve(const Layout& layout, const std::vector<std::uint8_t>& input,
             std::shared_ptr<SimulatedD600>* keep = nullptr) {
  auto sim = SimulatedD600::create();
  // Handed out before anything can fail, so the caller can inspect the device even when an error
  // is returned.
  if (keep != nullptr) *keep = sim;
  auto device = open_simulated("/dev/ipu0", sim).value();
  sim->mark_application_running();
  build(*sim, layout);
  // Before the session starts, the program waits at its first host phase.
  EXPECT_EQ(sim->execution().run().waiting, 2u);
  auto session = ipu_driver::HostSession::make(device, exchange());
  if (!session) return {{}, session.error().message()};
  if (auto started = session->start(); !started) return {{}, started.error().message()};
  // This only issues the call; the output is fetched by finish, so both have to succeed before
  // there are bytes to compare.
  auto call = session->invoke_streaming_deferred("run", input);
  if (!call) return {{}, call.error().message()};
  auto output = session->finish(*call);
  if (!output) return {{}, output.error().message()};
  return {{output->begin(), output->end()}, ""};
}

std::vector<std::uint8_t> input_bytes() {
  std::vector<std::uint8_t> bytes(kLength);
  // The 64 bytes run from 0x40 to 0x7F, all different and none zero, so displaced or missing data
  // does not equal the input.
  std::iota(bytes.begin(), bytes.end(), std::uint8_t{0x40});
  return bytes;
}

TEST(HostExchange, AnInputPageReachesTheTileAndComesBackThroughTheSession) {
  std::shared_ptr<SimulatedD600> sim;
  const Served served = serve(Layout{}, input_bytes(), &sim);
  ASSERT_EQ(served.error, "");
  EXPECT_EQ(served.output, input_bytes());
  std::vector<std::uint8_t> placed(kLength);
  sim->tiles().read_tile_memory(kTile, kDestination, placed);
  EXPECT_EQ(placed, input_bytes());
  for (std::uint32_t t : {kTile, kIdleTile}) {
    EXPECT_EQ(sim->tiles().context_state(t, 0), kStateHalted) << t;
    EXPECT_EQ(sim->tiles().tile_word(t, kCompletionAddress), 1u) << t;
  }
  // The start, two per phase of the call, and the last one from finish.
  EXPECT_EQ(sim->host_acknowledgements(), 5u);
  EXPECT_EQ(sim->peek(0x3030), 0u);
}

TEST(HostExchange, AMovedAddressGivesWrongBytes) {
  Layout receive;
  receive.receive += 32;  // the chunk lands 32 bytes past where the runtime copies from
  Layout send;
  send.output_host += 64;  // the result leaves for another place in the page
  for (const Layout& layout : {receive, send}) {
    const Served served = serve(layout, input_bytes());
    // The exchange itself completes without an error; only the bytes tell that an address was
    // moved.
    ASSERT_EQ(served.error, "");
    EXPECT_NE(served.output, input_bytes());
  }
}

TEST(HostExchange, AHeaderForAnotherTileStopsTheTileAndTheHostWaitFails) {
  auto sim = SimulatedD600::create();
  auto device = open_simulated("/dev/ipu0", sim).value();
  sim->mark_application_running();
  // build has to come first, as it writes the data words at 0x61000 that the next step replaces
  // before the tile runs.
  build(*sim, Layout{});
  // The input header names tile 4: the host would answer a tile that did not ask.
  sim->tiles().write_tile_memory(kTile, 0x61000, testing::le_words({0xCC000200u | (4u << 15), 0x00010010u}));
  sim->execution().run();
  auto session = ipu_driver::HostSession::make(device, exchange()).value();
  // Starting the session still succeeds; the failure comes out only in the call that follows.
  ASSERT_TRUE(session.start());
  auto call = session.invoke_streaming_deferred("run", input_bytes());
  ASSERT_FALSE(call);
  EXPECT_NE(call.error().message().find("3030"), std::string::npos) << call.error().message();
  EXPECT_EQ(sim->tiles().context_state(kTile, 0), kStateStopped);
  EXPECT_EQ((sim->tiles().context_status(kTile, 0) >> 4) & 0xF, kExceptionExchange);
}

// Tiles that all send to the same host bytes in one phase: the host takes
// them in tile order, so the last tile's bytes stay, on any number of threads.
TEST(HostExchange, TilesSendingToTheSameHostBytesLeaveTheLastTilesBytesOnAnyThreads) {
  constexpr std::uint32_t kTiles = 64, kProgram = 0x60400, kData = 0x61200, kDescriptor = 0x61140;
  for (const std::size_t threads : {1, 8}) {
    std::vector<std::uint8_t> page0(4096), page1(4096);
    // The fabric works on raw pointers into both pages, so the vectors must outlive it and keep
    // their size. They are made anew for each thread count.
    const HostBuffers buffers{{0, {0, page0.data(), 4096}}, {1, {1, page1.data(), 4096}}};
    const ExchangeFabric fabric(buffers);
    // Held by pointer so that a tile keeps its address when the vector grows; phase stores those
    // addresses.
    std::vector<std::unique_ptr<SimulatedTile>> tiles;
    std::vector<HostPhaseTile> phase;
    for (std::uint32_t t = 0; t < kTiles; ++t) {
      SimulatedTile& tile = *tiles.emplace_back(std::make_unique<SimulatedTile>());
      const auto output = ipu_exchange::assemble_tile_to_host_target_program(kHostWindow, t, kOutput, kOutputHost,
                                                                             kLength, kHostHeaders, 0x50160);
      ASSERT_TRUE(output);
      const auto wrapped = ipu_exchange::wrap_host_target_operation(t, output->program);
      ASSERT_TRUE(wrapped);
      tile.memory.write(kProgram, testing::le_words(*wrapped));
      tile.memory.write(kData, testing::le_words(output->data));
      const std::uint32_t counts = 0x800000u | (static_cast<std::uint32_t>(output->data.size()) << 24);
      tile.memory.write(kDescriptor, testing::le_words({0, counts, kData}));
      // Tile t sends bytes of value t + 1, so the last one, tile 63, sends 64, which is the kTiles
      // expected at the end.
      tile.memory.write(kOutput, std::vector<std::uint8_t>(kLength, static_cast<std::uint8_t>(t + 1)));
      // The host state is set by hand, since no supervisor program runs here to reach the phase
      // through the runtime.
      tile.supervisor.host = {1, 0, kProgram, kDescriptor, true, false};
      phase.push_back({t, &tile});
    }
    auto run = [&] { fabric.host_phase(phase); };
    support::parallel::with_concurrency(threads, run);
    for (const HostPhaseTile& t : phase) EXPECT_FALSE(t.failed) << "tile " << t.number;
    const std::vector<std::uint8_t> sent(page1.begin() + (kOutputHost - 0x1000),
                                         page1.begin() + (kOutputHost - 0x1000 + kLength));
    EXPECT_EQ(sent, std::vector<std::uint8_t>(kLength, kTiles)) << threads << " threads";
  }
}

TEST(HostExchange, TilesFinishApartOnlyWhenNoWrittenHostByteMeetsAnotherTile) {
  std::vector<std::uint8_t> host(256);
  struct Range {
    std::size_t tile;
    bool write;
    // Ranges are half open: 0 to 64 and 64 to 128 only touch, while 0 to 64 and 63 to 80 share
    // byte 63.
    std::size_t first, end;
  };
  struct Case {
    const char* name;
    std::vector<Range> ranges;
    bool apart;
  };
  const Case cases[] = {
      {"reads only, shared", {{0, false, 0, 64}, {1, false, 0, 64}}, true},
      {"a tile reads what it writes", {{0, true, 0, 64}, {0, false, 32, 96}, {1, false, 96, 128}}, true},
      {"writes side by side", {{0, true, 0, 64}, {1, true, 64, 128}, {2, false, 128, 160}}, true},
      {"another tile reads a written byte", {{0, true, 0, 64}, {1, false, 63, 80}}, false},
      {"a read spans writes of its own and another tile's", {{0, true, 0, 16}, {1, true, 32, 48}, {0, false, 8, 40}}, false},
      {"writes overlap", {{0, true, 0, 64}, {1, true, 60, 70}}, false},
  };
  for (const Case& c : cases) {
    // One plan per tile; a tile without a range in the case keeps an empty plan.
    std::vector<HostPhasePlan> plans(3);
    for (const Range& r : c.ranges) {
      // The flag is true for a range that is read from the host, the reverse of write.
      plans[r.tile].transfers.push_back({std::span(host).subspan(r.first, r.end - r.first), !r.write, 0, 0});
    }
    EXPECT_EQ(host_transfers_apart(plans), c.apart) << c.name;
  }
}

}  // namespace
}  // namespace stand_ins::device
