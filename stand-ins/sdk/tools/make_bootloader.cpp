// Writes the stand-in tile bootloader: one load segment at the secondary
// loader's address, holding a routine body named "tile_bootloader" so that a
// simulated device recognises it.
#include <cstdio>

#include "stand-ins/sdk/elf_writer.h"
#include "stand-ins/sdk/routine.h"
#include "support/atomic_file.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make-bootloader <output>\n");
    return 1;
  }
  constexpr std::uint32_t kLoaderAddress = 0x4C000;
  auto body = stand_ins::sdk::encode_routine({"tile_bootloader", {}, {}});
  stand_ins::sdk::SegmentSpec segment{kLoaderAddress, body.bytes, 0x400, PF_R | PF_W | PF_X};
  auto bytes = stand_ins::sdk::build_executable(stand_ins::sdk::kTileMachine, kLoaderAddress, {segment});
  auto written = support::write_file_atomic(argv[1], bytes);
  if (!written) {
    std::fprintf(stderr, "make-bootloader: %s\n", written.error().message().c_str());
    return 1;
  }
  return 0;
}
