/*
 * Loads whole applications onto a simulated device and checks what arrives in tile memory. Small
 * ELF files and applications are built by hand, so sizes, addresses and tile counts can be set
 * right at the limits. A load sends the bootloader through the autoloader, then the tile images as
 * framed packets in batches of 64 tiles, each confirmed through a mark register. Success and
 * failure must both leave the device's registers as they were and no host buffer attached, which
 * the Loading fixture's helpers check after a load. One test goes on to run a host call on the
 * loaded package.
 */
#include "ipu-driver/loader.h"

#include <gtest/gtest.h>

#include "ipu-driver/host_session.h"
#include "ipu-driver/requests.h"
#include "ipu-target/ipu21/tile_memory_map.h"
#include "stand-ins/device/open.h"
#include "support/log.h"

namespace ipu_driver {
namespace {

using stand_ins::device::AccessRecord;
using stand_ins::device::SimulatedD600;
using Kind = AccessRecord::Kind;
using ipu_target::ipu21::tile_memory::kRuntimeState;
using ipu_target::ipu21::tile_memory::kTileMemoryStart;
using namespace std::chrono_literals;

// The memory size is set apart from the bytes, so a test can describe a segment that has file
// bytes but takes no memory.
struct LoadSegment {
  std::uint32_t address;
  std::uint32_t memory_size;
  std::vector<std::uint8_t> bytes;
};

// A little-endian 32-bit ELF executable with one program header per segment.
std::vector<std::uint8_t> elf_file(const std::vector<LoadSegment>& segments) {
  // Room for the 52-byte file header and the 32-byte program headers comes first, zero-filled, so
  // fields not set below read as 0. Segment bytes are appended after it.
  std::vector<std::uint8_t> out(52 + 32 * segments.size(), 0);
  auto put16 = [&](std::size_t at, std::uint16_t v) { out[at] = v & 0xff, out[at + 1] = v >> 8; };
  // Both helpers write by index through a reference to the vector, so they stay valid when the
  // appends below move its storage.
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  // The ELF magic, then 32-bit class, little-endian data and version 1.
  const std::uint8_t ident[] = {0x7f, 'E', 'L', 'F', 1, 1, 1};
  std::copy(std::begin(ident), std::end(ident), out.begin());
  put16(16, 2);     // executable
  put16(18, 0xf2);  // any machine number serves
  put32(20, 1);
  put32(28, 52);  // program headers right after the header
  put16(40, 52);
  put16(42, 32);
  put16(44, static_cast<std::uint16_t>(segments.size()));
  put16(46, 40);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const std::size_t h = 52 + 32 * i;
    put32(h, 1);  // PT_LOAD
    // The current end of the file is where this segment's bytes will go, so the offset must be
    // written before the insert. With one segment it is 52 + 32 = 84.
    put32(h + 4, static_cast<std::uint32_t>(out.size()));
    put32(h + 8, segments[i].address);
    put32(h + 12, segments[i].address);
    put32(h + 16, static_cast<std::uint32_t>(segments[i].bytes.size()));
    put32(h + 20, segments[i].memory_size);
    // Readable and executable.
    put32(h + 24, 5);
    out.insert(out.end(), segments[i].bytes.begin(), segments[i].bytes.end());
  }
  return out;
}

// The seed shifts the whole sequence, so neighbouring tiles get different images: tile 0 begins
// with 1 and tile 1 with 14. Tiles 256 apart get equal bytes.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((i * 7 + seed * 13 + 1) & 0xff);
  return out;
}

ipu_package::Application application(std::uint32_t tiles, std::size_t image_bytes = 100) {
  ipu_package::Application app;
  for (std::uint32_t t = 0; t < tiles; ++t) {
    auto data = pattern(image_bytes, t);
    // The size is read here because the segment below takes the vector by move.
    const auto size = static_cast<std::uint32_t>(data.size());
    ipu_package::TileImage image{t, kSecondaryLoaderAddress, 0, kRuntimeState.start,
                                 {{kSecondaryLoaderAddress, size, 5, std::move(data)}}};
    // The runtime-state segment, where the code leaves room for it.
    if (kSecondaryLoaderAddress + size <= kRuntimeState.start) {
      // This segment carries a memory size but no bytes. A large image that reaches into the range
      // goes without it, so the two never overlap.
      image.segments.push_back({kRuntimeState.start, kRuntimeState.end - kRuntimeState.start, 3, {}});
    }
    app.tiles.push_back(std::move(image));
  }
  return app;
}

std::string error_of(const auto& r) { return r ? std::string("ok") : r.error().message(); }

TEST(Bootloader, TakesTheOneSegmentAtTheStartOfTileMemory) {
  auto sim = SimulatedD600::create();
  auto device = stand_ins::device::open_simulated("/dev/ipu0", sim).value();
  // Gives the size of the prepared bootloader or the error text, so accepted and refused files are
  // compared in the same way.
  auto size_of = [&](std::vector<LoadSegment> segments) -> std::string {
    auto loader = Loader::make(device, elf_file(segments));
    return loader ? std::to_string(loader->bootloader().size()) : loader.error().message();
  };
  // The bootloader is padded to whole blocks of 1024 bytes, so 700 file bytes become 1024. Four
  // blocks, 4096 bytes, still fit; one byte more is refused.
  EXPECT_EQ(size_of({{kTileMemoryStart, 800, pattern(700, 1)}}), "1024");
  EXPECT_EQ(size_of({{kTileMemoryStart, 4096, pattern(4096, 1)}}), "4096");
  EXPECT_EQ(size_of({{kTileMemoryStart, 4097, pattern(4097, 1)}}),
            "invalid device data: bootloader exceeds descriptor area");
  // A segment with memory size 0 is passed over even when it has file bytes, and the other one is
  // at the wrong address, so none remains. By the same rule the empty segment in the next case
  // does not count as a second bootloader.
  EXPECT_EQ(size_of({{kTileMemoryStart, 0, pattern(8, 1)}, {0x60000, 8, pattern(8, 1)}}),
            "invalid device data: missing bootloader segment");
  EXPECT_EQ(size_of({{kTileMemoryStart, 0, {}}, {kTileMemoryStart, 8, pattern(8, 2)}}), "1024");
  EXPECT_EQ(size_of({{kTileMemoryStart, 8, pattern(8, 1)}, {kTileMemoryStart, 8, pattern(8, 2)}}),
            "invalid device data: multiple bootloader load segments");
  auto loader = Loader::make(device, elf_file({{kTileMemoryStart, 800, pattern(700, 1)}})).value();
  EXPECT_TRUE(std::equal(loader.bootloader().begin(), loader.bootloader().begin() + 700, pattern(700, 1).begin()));
  EXPECT_TRUE(std::all_of(loader.bootloader().begin() + 700, loader.bootloader().end(), [](auto b) { return b == 0; }));

  // Bytes that are no ELF file at all give the Elf kind of error, not the invalid-data kind used
  // for a bad segment.
  const std::vector<std::uint8_t> garbage{'n', 'o', 't', ' ', 'e', 'l', 'f'};
  auto bad = Loader::make(device, garbage);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is<DriverError::Elf>());
}

TEST(FrameTile, PacketsCarryNumberTileFlagsPayloadAndTrailer) {
  EXPECT_EQ(error_of(frame_tile(3, {})), "invalid device data: cannot frame empty tile image");
  // The loader's minimum image of 16,692 bytes is 17 packets; 643 full payloads are 643.
  EXPECT_EQ(frame_tile(3, std::vector<std::uint8_t>(kMinLoaderImageBytes, 1)).value().size(), 17 * kLoaderPacketBytes);
  EXPECT_EQ(frame_tile(3, std::vector<std::uint8_t>(643 * 992, 1)).value().size(), 643 * kLoaderPacketBytes);
  auto one = frame_tile(3, pattern(992, 0)).value();
  ASSERT_EQ(one.size(), 1024u);
  // The flags word is at byte 8 with its lowest byte first, so byte 11 is its top byte.
  EXPECT_EQ(one[8 + 3], 0x08);  // 0x08000000 on the last packet
  // One byte more than a full payload forces a second packet holding a single byte, which shows
  // the numbering, the last-packet flag and the padding together.
  auto two = frame_tile(9, pattern(993, 0)).value();
  ASSERT_EQ(two.size(), 2048u);
  auto word = [&](std::size_t at) {
    return std::uint32_t{two[at]} | std::uint32_t{two[at + 1]} << 8 | std::uint32_t{two[at + 2]} << 16 |
           std::uint32_t{two[at + 3]} << 24;
  };
  EXPECT_EQ(word(0), 0u);
  EXPECT_EQ(word(4), 9u);
  EXPECT_EQ(word(8), 0u);
  EXPECT_EQ(word(1024), 1u);
  EXPECT_EQ(word(1024 + 4), 9u);
  EXPECT_EQ(word(1024 + 8), 0x08000000u);
  EXPECT_EQ(word(1024 + 12), 0u);
  // Payload starts after the 16-byte header. The one real byte is followed by zeros up to the
  // trailer, and both packets end in 16 bytes of 0xFF.
  EXPECT_EQ(two[1024 + 16], pattern(993, 0)[992]);
  EXPECT_TRUE(std::all_of(two.begin() + 1024 + 17, two.begin() + 2048 - 16, [](auto b) { return b == 0; }));
  for (std::size_t p : {0u, 1u}) {
    EXPECT_TRUE(std::all_of(two.begin() + 1024 * p + 1008, two.begin() + 1024 * (p + 1), [](auto b) { return b == 0xFF; }));
  }
}

class Loading : public ::testing::Test {
 protected:
  void SetUp() override {
    sim = SimulatedD600::create();
    device = stand_ins::device::open_simulated("/dev/ipu0", sim).value();
    ASSERT_TRUE(device->initialize());
    // Gives the register a known value after initialization. expect_restored looks for this same
    // value once a load has ended.
    sim->poke(kDeviceControl, 0x00000406);
    sim->clear_log();
  }
  // A fresh loader each time, with a 1000-byte bootloader that is padded to 1024.
  Loader loader() {
    return Loader::make(device, elf_file({{kTileMemoryStart, 1024, pattern(1000, 99)}})).value();
  }

  // Every tile's memory from the secondary-loader address holds its image, zero-padded to the loader's minimum.
  void expect_loaded(const ipu_package::Application& app) {
    for (const auto& image : app.tiles) {
      auto expected = app.tile_image(image.physical_tile).value();
      // Short images are compared together with their padding, so leftover bytes behind an image
      // would be noticed. Images above the minimum keep their own length.
      expected.resize(std::max(expected.size(), kMinLoaderImageBytes), 0);
      std::vector<std::uint8_t> actual(expected.size());
      sim->tiles().read_tile_memory(image.physical_tile, kSecondaryLoaderAddress, actual);
      ASSERT_EQ(actual, expected) << "tile " << image.physical_tile;
    }
    // The streamed text is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(sim->loader().protocol_errors().empty()) << sim->loader().protocol_errors().front();
  }

  // Also called after refused and timed-out loads, so it must hold on every way out of a load, not
  // just after success.
  void expect_restored() {
    for (std::uint32_t k = 0; k < 8; ++k) {
      EXPECT_EQ(sim->peek(ExchangeBufferGuard::first_bank(k)), 2u);
      EXPECT_EQ(sim->peek(ExchangeBufferGuard::second_bank(k)), 0x0020820Au);
    }
    EXPECT_EQ(sim->peek(kDeviceControl), 0x406u);
    EXPECT_TRUE(sim->attached_buffers().empty());
  }

  std::shared_ptr<SimulatedD600> sim;
  std::shared_ptr<Device> device;
};

TEST_F(Loading, AutoloaderProtocol) {
  const std::vector<std::uint8_t> image = pattern(1024, 5);
  ASSERT_TRUE(device->initialize_tile_memory(64, image));
  std::vector<std::uint32_t> data_words;
  std::vector<std::size_t> control_reads;  // after how many data words
  std::vector<std::uint64_t> parameters;
  for (const AccessRecord& r : sim->log()) {
    if (r.kind == Kind::Write && r.target == kAutoloaderData) data_words.push_back(static_cast<std::uint32_t>(r.value));
    if (r.kind == Kind::Write && r.target == kAutoloaderParameter) parameters.push_back(r.value);
    // Stops at 256 words, which leaves out the reads that wait for completion after the last word.
    if (r.kind == Kind::Read && r.target == kAutoloaderControl && data_words.size() < 256) {
      control_reads.push_back(data_words.size());
    }
  }
  EXPECT_EQ(data_words.size(), 256u);
  // 1024 bytes are 256 words, sent in blocks of 32 with one look at the control register between
  // blocks. The seven gaps between eight blocks give 32 up to 224.
  EXPECT_EQ(control_reads, (std::vector<std::size_t>{32, 64, 96, 128, 160, 192, 224}));
  EXPECT_EQ(parameters, (std::vector<std::uint64_t>{0x02000400, 0x0209C001}));
  EXPECT_EQ(sim->loader().bootloader_image(), image);
  EXPECT_EQ(sim->loader().autoloader_tiles(), 64u);
  EXPECT_TRUE(sim->loader().protocol_errors().empty());

  // Zero tiles, 2049 tiles and a 1000-byte image all get the same refusal.
  EXPECT_EQ(error_of(device->initialize_tile_memory(0, image)),
            "invalid device data: invalid autoloader memory initialization");
  EXPECT_EQ(error_of(device->initialize_tile_memory(2049, image)),
            "invalid device data: invalid autoloader memory initialization");
  EXPECT_EQ(error_of(device->initialize_tile_memory(1, pattern(1000, 0))),
            "invalid device data: invalid autoloader memory initialization");

  // With the autoloader held busy, the wait must end by itself with an error, and no sooner than
  // two seconds on the device's own clock.
  sim->faults().hold_autoloader_busy(true);
  const auto start = device->now();
  EXPECT_EQ(error_of(device->initialize_tile_memory(64, image)), "device timeout: hardware autoloader");
  EXPECT_GE(device->now() - start, 2s);
}

TEST_F(Loading, LoadsEveryTileAndRestoresTheRegisters) {
  support::log::Capture capture;
  for (std::uint32_t tiles : {64u, 128u}) {
    // 100 bytes lie below the loader's minimum image and are padded. 20,000 lie above it and take
    // 21 packets per tile.
    auto app = application(tiles, tiles == 64 ? 100 : 20'000);
    ASSERT_TRUE(loader().load(app, 0)) << tiles;
    expect_loaded(app);
    expect_restored();
    // A final mark of 0 passed to load means the batch count is used: 1 for 64 tiles and 2 for
    // 128.
    EXPECT_EQ(sim->loader().final_mark(), tiles / 64);
    EXPECT_EQ(sim->loader().loaded_batches(), tiles / 64);
  }
  EXPECT_EQ(sim->peek(kHostTransferSetup), 2048u);
  EXPECT_EQ(sim->peek(kMarkLoader) & 0xffff, 0u);
  auto loading = capture.find("loading application");
  ASSERT_EQ(loading.size(), 2u);
  EXPECT_EQ(loading[1].field("tile_count"), "128");
  // One batch from the first load and two from the second. The capture is read before the third
  // load below, which would add another.
  EXPECT_EQ(capture.find("submitting application tile batch").size(), 3u);
  EXPECT_EQ(capture.find("application loaded and initial synchronization completed").size(), 2u);

  auto app = application(64);
  // A nonzero mark is used as given: 23 here, although only one batch is loaded.
  ASSERT_TRUE(loader().load(app, 23));
  EXPECT_EQ(sim->loader().final_mark(), 23u);
}

TEST_F(Loading, ALoadedPackageRunsItsHostCalls) {
  auto app = application(64);
  app.host_exchange.pages = {{0, 4096}, {1, 4096}};
  app.host_exchange.attached_pages = {0, 1};
  app.host_exchange.startup_mark = 23;
  ipu_package::HostCall run;
  run.name = "run";
  run.command = 2;
  run.inputs = {{1, 0, 0, 4}};
  run.input_batch_ends = {1};
  run.outputs = {{1, 8, 0, 4}};
  run.output_batch_ends = {1};
  run.phases = 3;
  app.host_exchange.calls = {run};
  // The mark left by the load and the one the session is built with come from the same
  // host_exchange, so the two agree.
  ASSERT_TRUE(loader().load(app, app.host_exchange.startup_mark));
  EXPECT_EQ(sim->loader().final_mark(), 23u);

  auto session = HostSession::make(device, app.host_exchange).value();
  ASSERT_TRUE(session.start());
  // The device answers the input with its bytes reversed, before the last acknowledgement.
  sim->set_host_phase_hook([](SimulatedD600& d, std::uint64_t ack) {
    // The start is acknowledgement 0, so phases 0..2 are 1..3. The answer must be in the page by
    // the last one, since the host captures the output after it.
    if (ack == 3) {
      std::vector<std::uint8_t> in(4);
      d.read_host(1, 0, in);
      std::reverse(in.begin(), in.end());
      d.write_host(1, 8, in);
    }
    return true;
  });
  auto call = session.invoke_streaming_deferred("run", std::vector<std::uint8_t>{1, 2, 3, 4});
  ASSERT_TRUE(call) << call.error().message();
  EXPECT_EQ(session.finish(*call).value(), (std::vector<std::uint8_t>{4, 3, 2, 1}));
  EXPECT_TRUE(sim->loader().protocol_errors().empty());
}

TEST_F(Loading, AFullDeviceLoads) {
  // 1472 tiles are 23 batches of 64, which is where the final mark comes from.
  auto app = application(1472, 3000);
  // No check here reads the access log, which would otherwise grow through all 23 batches.
  sim->set_logging(false);
  ASSERT_TRUE(loader().load(app, 0));
  expect_loaded(app);
  EXPECT_EQ(sim->loader().final_mark(), 23u);
}

TEST_F(Loading, RefusedBeforeTheAutoloaderIsTouched) {
  // 65 is no multiple of 64. 2112 is, at 33 batches, but is refused with the same message, so the
  // tile count has an upper limit too.
  for (std::uint32_t tiles : {0u, 65u, 2112u}) {
    auto r = loader().load(application(tiles), 0);
    ASSERT_FALSE(r);
    if (tiles == 0) {
      EXPECT_EQ(r.error().message(), "package error: invalid package: application has no tiles");
    } else {
      EXPECT_EQ(r.error().message(), "invalid device data: tile count is not complete loader batches");
    }
  }
  EXPECT_TRUE(sim->log().empty());
  // Marks are 16 bits wide, so 0x10000 is the first value refused. This case is checked after the
  // log, and asks only that the registers are as before.
  EXPECT_EQ(error_of(loader().load(application(64), 0x10000)), "invalid device data: HSP mark out of range");
  expect_restored();
}

TEST_F(Loading, ImagesMustFitTheSecondaryLoader) {
  auto app = application(64);
  // 0x4c020 is the 311328 of the message, 16 bytes past the required start.
  app.tiles[5].segments[0].address = 0x4c020;
  EXPECT_EQ(error_of(loader().load(app, 0)),
            "invalid device data: tile 5 begins at Some(311328), not secondary-loader address 0x4c010");
  app = application(64);
  // Without segments the image has no start address, which the message prints as None.
  app.tiles[7].segments.clear();
  EXPECT_EQ(error_of(loader().load(app, 0)), "invalid device data: tile 7 begins at None, not secondary-loader address 0x4c010");
  expect_restored();

  // The largest image that fits: 643 full payloads are 637,856 bytes, and from 0x4c010 they end
  // exactly at 0xe7bb0. One more byte needs a 644th packet.
  app = application(64, 643 * 992);
  ASSERT_TRUE(loader().load(app, 0));
  app = application(64, 643 * 992 + 1);
  EXPECT_EQ(error_of(loader().load(app, 0)),
            "invalid device data: tile 0 application image needs 644 frames, but the secondary loader accepts at most "
            "643; image ends beyond 0xe7bb0");
  expect_restored();
}

TEST_F(Loading, AnUnacknowledgedBatchTimesOutAndCleansUp) {
  // The simulator ignores the batch's mark, so the register stays at 1 and the wait for 0 runs its
  // full ten seconds.
  sim->faults().ignore_loader_marks(true);
  const auto start = device->now();
  EXPECT_EQ(error_of(loader().load(application(64), 0)),
            "device timeout: bootloader batch 0: device timeout: HSP register 0x302c: expected 0, observed 1");
  EXPECT_GE(device->now() - start, 10s);
  expect_restored();
  std::size_t detaches = 0;
  // The comparison adds 0 or 1. Exactly one detach shows that the failing path gives up its buffer
  // once, not twice.
  for (const AccessRecord& r : sim->log()) detaches += r.kind == Kind::Control && r.target == kDetachHostBuffer;
  EXPECT_EQ(detaches, 1u);

  sim->faults().ignore_loader_marks(false);
  // With marks answered again, the next load fails at the attach and reports the system error in
  // place of a time-out.
  sim->faults().fail_request(kAttachHostBuffer, ENOMEM);
  EXPECT_EQ(error_of(loader().load(application(64), 0)), "attach host buffer: Cannot allocate memory (os error 12)");
}

}  // namespace
}  // namespace ipu_driver
