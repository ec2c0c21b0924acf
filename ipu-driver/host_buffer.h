#pragma once
// Host memory shared with the device, and the record of which buffers are
// attached to it.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "ipu-driver/device.h"

namespace ipu_driver {

// Anonymous, private, populated, zero-filled memory; unmapped with its owner.
class HostBuffer {
 public:
  static std::expected<HostBuffer, DriverError> create(std::size_t length);
  HostBuffer(HostBuffer&& other) noexcept;
  HostBuffer& operator=(HostBuffer&& other) noexcept;
  HostBuffer(const HostBuffer&) = delete;
  HostBuffer& operator=(const HostBuffer&) = delete;
  ~HostBuffer();

  std::uint8_t* data() { return start_; }
  const std::uint8_t* data() const { return start_; }
  std::size_t size() const { return length_; }
  std::span<std::uint8_t> bytes() { return {start_, length_}; }
  std::span<const std::uint8_t> bytes() const { return {start_, length_}; }

 private:
  HostBuffer(std::uint8_t* start, std::size_t length) : start_(start), length_(length) {}
  std::uint8_t* start_ = nullptr;
  std::size_t length_ = 0;
};

// The ids of the buffers attached to one device, in attach order. Dropping
// or clearing it detaches them, last attached first, ignoring the results.
class BufferAttachments {
 public:
  explicit BufferAttachments(std::shared_ptr<Device> device) : device_(std::move(device)) {}
  BufferAttachments(BufferAttachments&&) noexcept = default;
  BufferAttachments& operator=(BufferAttachments&& other) noexcept;
  BufferAttachments(const BufferAttachments&) = delete;
  BufferAttachments& operator=(const BufferAttachments&) = delete;
  ~BufferAttachments() { clear(); }

  // Records an id whose attach request succeeded.
  void record(std::uint32_t id) { ids_.push_back(id); }
  void clear();
  const std::vector<std::uint32_t>& ids() const { return ids_; }

 private:
  std::shared_ptr<Device> device_;
  std::vector<std::uint32_t> ids_;
};

}  // namespace ipu_driver
