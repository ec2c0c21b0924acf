/*
 * Keeps the faults that tests switch on and answers the card's other parts when they ask about
 * them. The setters take the card's lock, then either record the fault here or write it into the
 * shared configuration words and tile state. The request and register queries take no lock, so
 * their caller must hold it already.
 */
#include "stand-ins/device/fault_injection.h"

#include "ipu-driver/requests.h"

namespace stand_ins::device {

FaultInjection::FaultInjection(std::recursive_mutex& mutex, std::vector<std::uint32_t>& config, CardTiles& tiles)
    : mutex_(mutex), config_(config), tiles_(tiles) {}

std::optional<int> FaultInjection::take_request_failure(std::uint32_t request) {
  auto injected = injected_.find(request);
  if (injected == injected_.end()) return std::nullopt;
  const int result = injected->second.error_number;
  // A count of 0 fails every send, so it is never decremented. With 2, the first send leaves 1 and
  // the second reaches 0 and erases the entry, which is why the result is copied out beforehand.
  if (injected->second.remaining > 0 && --injected->second.remaining == 0) injected_.erase(injected);
  return result;
}

std::optional<std::uint32_t> FaultInjection::pinned(std::uint32_t offset) const {
  auto pinned = pinned_.find(offset);
  if (pinned == pinned_.end()) return std::nullopt;
  return pinned->second;
}

void FaultInjection::fail_request(std::uint32_t request, int error_number, unsigned times) {
  std::lock_guard lock(mutex_);
  injected_[request] = {error_number, times};
}

void FaultInjection::set_icu_response(std::uint32_t word0) {
  std::lock_guard lock(mutex_);
  icu_response_ = word0;
}

void FaultInjection::pin_register(std::uint32_t offset, std::uint32_t value) {
  std::lock_guard lock(mutex_);
  pinned_[offset] = value;
  // Offsets count bytes and the space holds 4-byte words, so 0x302C lands in word 0xC0B.
  config_.at(offset / 4) = value;
}

void FaultInjection::hold_tdi_busy(std::uint32_t t, bool on) {
  std::lock_guard lock(mutex_);
  tiles_.at(t).hold_busy = on;
}

void FaultInjection::fail_tdi_instruction(std::uint32_t t, std::uint32_t instruction, std::uint32_t status) {
  std::lock_guard lock(mutex_);
  tiles_.at(t).failing_instructions[instruction] = status;
}

void FaultInjection::hold_autoloader_busy(bool on) {
  std::lock_guard lock(mutex_);
  autoloader_busy_ = on;
  if (on) config_[ipu_driver::kAutoloaderControl / 4] |= 0x100;
  else config_[ipu_driver::kAutoloaderControl / 4] &= ~0x100u;
}

void FaultInjection::ignore_loader_marks(bool on) {
  std::lock_guard lock(mutex_);
  ignore_loader_marks_ = on;
}

void FaultInjection::never_stop(std::uint32_t t, std::uint32_t context, bool on) {
  std::lock_guard lock(mutex_);
  tiles_.at(t).contexts.at(context).never_stops = on;
}

}  // namespace stand_ins::device
