#pragma once
// The kernel driver's control requests and the configuration registers the
// system uses; all numbers are exact.
#include <cstdint>

namespace ipu_driver {

inline constexpr std::uint32_t kAttachIpu = 0xC008ED0A;
inline constexpr std::uint32_t kSetIpuId = 0xC008ED0E;
inline constexpr std::uint32_t kAttachHostBuffer = 0xC008ED0B;
inline constexpr std::uint32_t kDetachHostBuffer = 0xC008ED0C;
inline constexpr std::uint32_t kDetachAllHostBuffers = 0x0000ED12;
inline constexpr std::uint32_t kStopMonitoring = 0x0000ED22;
inline constexpr std::uint32_t kIcuMailboxTransaction = 0xC008ED1F;
inline constexpr std::uint32_t kStartMonitoring = 0x0000ED23;
inline constexpr std::uint32_t kAccumulateErrors = 0x0000ED24;
inline constexpr std::uint32_t kNotifyReset = 0x4004ED2D;
inline constexpr std::uint32_t kSetSecondaryIpuId = 0x4008ED2F;

// The record of "attach host buffer".
struct AttachBufferRecord {
  std::uint32_t id;
  std::uint32_t length;
  std::uint64_t start;
};
static_assert(sizeof(AttachBufferRecord) == 16);

// The record of "ICU mailbox transaction": two addresses of five-word buffers.
struct IcuMailboxRecord {
  std::uint64_t request;
  std::uint64_t response;
};
static_assert(sizeof(IcuMailboxRecord) == 16);

inline constexpr std::uint32_t kIcuResetRequestWord = 0x4078020E;

inline constexpr std::uint32_t kConfigSpaceBytes = 0x80000;
inline constexpr std::uint32_t kMaxConfigOffset = 0x7FFFC;

inline constexpr std::uint32_t kDeviceControl = 0x2000;
inline constexpr std::uint32_t kAutoloaderControl = 0x2068;
inline constexpr std::uint32_t kAutoloaderParameter = 0x206C;
inline constexpr std::uint32_t kAutoloaderData = 0x2070;
inline constexpr std::uint32_t kMarkLoader = 0x302C;   // HSP synchronization control registers
inline constexpr std::uint32_t kMarkHost = 0x3030;
inline constexpr std::uint32_t kHostTransferSetup = 0x3044;
inline constexpr std::uint32_t kTileDebugBase = 0x30000;
inline constexpr std::uint32_t kTileDebugBlockBytes = 64;
inline constexpr std::uint32_t kDebugTiles = 5120;

}  // namespace ipu_driver
