#pragma once
// The IPU21 tile memory map: the one home of its region bounds, shared by the
// package format, the loader, the device driver and the compiler.
#include <cstdint>
#include <string>

namespace ipu_target::ipu21::tile_memory {

// A half-open address range [start, end).
struct AddressRange {
  std::uint32_t start = 0;
  std::uint32_t end = 0;

  bool operator==(const AddressRange&) const = default;
};

void debug_write(std::string& out, const AddressRange& range);

// In address order: the runtime's load and relocation base, the entry
// trampoline, the runtime's first link region, the host exchange aperture,
// the runtime state, and above it the program data up to the end of the
// application load range; past that only the supervisors' frames. Executable
// code lies in a window of the program data. Region 0 is made of 16 KiB
// memory elements, region 1 (interleaved memory) of 32 KiB ones.
inline constexpr std::uint32_t kTileMemoryStart = 0x4c000;
// Every tile image starts here: the loader writes it from this address on and
// the tile enters at the trampoline's first instruction.
inline constexpr AddressRange kEntryTrampoline{0x4c010, 0x4c018};
inline constexpr AddressRange kFirstLinkRegion{0x4c018, 0x50000};
inline constexpr AddressRange kHostExchangeAperture{0x50000, 0x58000};
inline constexpr AddressRange kRuntimeState{0x58000, 0x586e0};
inline constexpr AddressRange kProgramData{0x586e0, 0xe7bb0};
inline constexpr AddressRange kExecutableRegion{0x5c000, 0x80000};
inline constexpr std::uint32_t kRegion1Start = 0x80000;
inline constexpr std::uint32_t kRegion0ElementBytes = 0x4000;
inline constexpr std::uint32_t kRegion1ElementBytes = 0x8000;
inline constexpr std::uint32_t kTileMemoryEnd = 0xe8000;
static_assert(kTileMemoryStart < kEntryTrampoline.start && kEntryTrampoline.end == kFirstLinkRegion.start &&
              kFirstLinkRegion.end <= kHostExchangeAperture.start &&
              kHostExchangeAperture.end == kRuntimeState.start && kRuntimeState.end == kProgramData.start &&
              kProgramData.start <= kExecutableRegion.start && kExecutableRegion.end <= kRegion1Start &&
              kRegion1Start < kProgramData.end && kProgramData.end <= kTileMemoryEnd,
              "the tile memory map's regions lie in address order");

// Words of the runtime state, which is zero at load. The completion word holds
// 1 once the tile's program has finished.
inline constexpr std::uint32_t kCompletionWord = kRuntimeState.start;
// A profiled program's cycle counter at the start and at the end of every
// invocation; hand-made tile programs sample nothing there, so their packages
// use the two words as the host's run gate and the program's finish word.
inline constexpr std::uint32_t kStartCycleWord = kRuntimeState.start + 0x4;
inline constexpr std::uint32_t kEndCycleWord = kRuntimeState.start + 0x8;
// The base of the workers' stacks.
inline constexpr std::uint32_t kWorkerStackBase = kRuntimeState.start + 0xe0;
static_assert(kWorkerStackBase < kRuntimeState.end);

}  // namespace ipu_target::ipu21::tile_memory
