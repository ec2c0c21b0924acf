#include "stand-ins/device/simulated_d600.h"

#include <cerrno>
#include <algorithm>
#include <cstring>

#include "ipu-driver/requests.h"
#include "ipu-driver/tile_state.h"

namespace stand_ins::device {

namespace {

using namespace ipu_driver;

class SimulatedBackend final : public DeviceBackend {
 public:
  explicit SimulatedBackend(std::shared_ptr<SimulatedD600> device) : device_(std::move(device)) {}
  std::uint32_t read32(std::uint32_t offset) override { return device_->read32(offset); }
  void write32(std::uint32_t offset, std::uint32_t value) override { device_->write32(offset, value); }
  int control(std::uint32_t request, std::uint64_t argument) override { return device_->control(request, argument); }
  std::chrono::nanoseconds now() override { return device_->now(); }
  void sleep_for(std::chrono::nanoseconds duration) override { device_->sleep_for(duration); }

 private:
  std::shared_ptr<SimulatedD600> device_;
};

}  // namespace

SimulatedD600::SimulatedD600() : config_(kConfigSpaceBytes / 4, 0), tiles_(kDebugTiles) {}

namespace {

bool in_debug_blocks(std::uint32_t offset) { return offset >= kTileDebugBase && offset < kConfigSpaceBytes; }

}  // namespace

SimulatedTile& SimulatedD600::tile(std::uint32_t t) {
  auto& slot = tiles_.at(t);
  if (!slot) slot = std::make_unique<SimulatedTile>();
  return *slot;
}

const SimulatedTile* SimulatedD600::find_tile(std::uint32_t t) const { return tiles_.at(t).get(); }

std::shared_ptr<SimulatedD600> SimulatedD600::create() {
  struct Enabler : SimulatedD600 {};
  return std::make_shared<Enabler>();
}

std::unique_ptr<DeviceBackend> SimulatedD600::backend() {
  return std::make_unique<SimulatedBackend>(shared_from_this());
}

void SimulatedD600::record(AccessRecord r) {
  if (logging_) log_.push_back(r);
}

std::uint32_t SimulatedD600::read_register(std::uint32_t offset) const {
  if (in_debug_blocks(offset)) {
    static const SimulatedTile kUntouched;
    const SimulatedTile* simulated = find_tile((offset - kTileDebugBase) / kTileDebugBlockBytes);
    return (simulated != nullptr ? *simulated : kUntouched).read_register(offset % kTileDebugBlockBytes);
  }
  return config_.at(offset / 4);
}

void SimulatedD600::write_register(std::uint32_t offset, std::uint32_t value) {
  if (in_debug_blocks(offset)) {
    tile((offset - kTileDebugBase) / kTileDebugBlockBytes).write_register(offset % kTileDebugBlockBytes, value);
    // A cleared exception lets a stopped supervisor go on (the host's
    // resume from a checkpoint): the program runs on at once.
    if (offset % kTileDebugBlockBytes == debug_block::kExceptionClear && program_live()) continue_program();
    return;
  }
  auto pinned = pinned_.find(offset);
  config_.at(offset / 4) = pinned != pinned_.end() ? pinned->second : value;
  if (pinned != pinned_.end()) return;
  switch (offset) {
    case kAutoloaderData:
      autoloader_words_.push_back(value);
      break;
    case kAutoloaderParameter:
      autoloader_parameters_.push_back(value);
      break;
    case kAutoloaderControl:
      autoloader_command(value);
      break;
    case kMarkLoader:
      if ((value & 0xffff) != 0 && !ignore_loader_marks_) loader_mark(value & 0xffff);
      break;
    case kMarkHost:
      if ((value & 0xffff) != 0) {
        const std::uint64_t acknowledgement = host_acknowledgements_++;
        if (program_takes_host_marks()) {
          acknowledge_program();
        } else if (!host_phase_hook_ || host_phase_hook_(*this, acknowledgement)) {
          config_[kMarkHost / 4] = 0;
        }
      }
      break;
    default:
      break;
  }
}

std::uint32_t SimulatedD600::read32(std::uint32_t offset) {
  std::lock_guard lock(mutex_);
  tick();
  const std::uint32_t value = read_register(offset);
  record({AccessRecord::Kind::Read, offset, value, 0});
  return value;
}

void SimulatedD600::write32(std::uint32_t offset, std::uint32_t value) {
  std::lock_guard lock(mutex_);
  tick();
  record({AccessRecord::Kind::Write, offset, value, 0});
  write_register(offset, value);
}

int SimulatedD600::control(std::uint32_t request, std::uint64_t argument) {
  std::lock_guard lock(mutex_);
  tick();
  int result = 0;
  if (auto injected = injected_.find(request); injected != injected_.end()) {
    result = injected->second.error_number;
    if (injected->second.remaining > 0 && --injected->second.remaining == 0) injected_.erase(injected);
  } else {
    result = handle_control(request, argument);
  }
  record({AccessRecord::Kind::Control, request, argument, result});
  return result;
}

int SimulatedD600::handle_control(std::uint32_t request, std::uint64_t argument) {
  switch (request) {
    case kAttachIpu:
      ipu_attached_ = true;
      return 0;
    case kSetIpuId:
    case kAccumulateErrors:
    case kNotifyReset:
      return 0;
    case kSetSecondaryIpuId: {
      std::uint32_t id = 0;
      std::memcpy(&id, reinterpret_cast<const void*>(argument), sizeof id);
      return id == 0 ? 0 : EINVAL;
    }
    case kStopMonitoring:
      monitoring_ = false;
      return 0;
    case kStartMonitoring:
      monitoring_ = true;
      return 0;
    case kIcuMailboxTransaction: {
      IcuMailboxRecord mailbox{};
      std::memcpy(&mailbox, reinterpret_cast<const void*>(argument), sizeof mailbox);
      std::uint32_t request_words[5];
      std::memcpy(request_words, reinterpret_cast<const void*>(mailbox.request), sizeof request_words);
      if (request_words[0] != kIcuResetRequestWord) return EINVAL;
      const std::uint32_t response[5] = {icu_response_, 0, 0, 0, 0};
      std::memcpy(reinterpret_cast<void*>(mailbox.response), response, sizeof response);
      return 0;
    }
    case kAttachHostBuffer: {
      AttachBufferRecord r{};
      std::memcpy(&r, reinterpret_cast<const void*>(argument), sizeof r);
      if (r.length == 0 || buffers_.contains(r.id)) return EINVAL;
      buffers_[r.id] = {r.id, reinterpret_cast<std::uint8_t*>(r.start), r.length};
      return 0;
    }
    case kDetachHostBuffer:
      return buffers_.erase(static_cast<std::uint32_t>(argument)) == 1 ? 0 : EINVAL;
    case kDetachAllHostBuffers:
      buffers_.clear();
      return 0;
    default:
      return ENOTTY;
  }
}

std::chrono::nanoseconds SimulatedD600::now() {
  std::lock_guard lock(mutex_);
  return clock_;
}

void SimulatedD600::sleep_for(std::chrono::nanoseconds duration) {
  std::lock_guard lock(mutex_);
  if (duration > std::chrono::nanoseconds::zero()) clock_ += duration;
  record({AccessRecord::Kind::Sleep, 0, static_cast<std::uint64_t>(duration.count()), 0});
}

std::vector<AccessRecord> SimulatedD600::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

void SimulatedD600::clear_log() {
  std::lock_guard lock(mutex_);
  log_.clear();
}

void SimulatedD600::set_logging(bool on) {
  std::lock_guard lock(mutex_);
  logging_ = on;
}

std::uint32_t SimulatedD600::peek(std::uint32_t offset) const {
  std::lock_guard lock(mutex_);
  return read_register(offset);
}

void SimulatedD600::poke(std::uint32_t offset, std::uint32_t value) {
  std::lock_guard lock(mutex_);
  if (in_debug_blocks(offset)) {
    write_register(offset, value);
  } else {
    config_.at(offset / 4) = value;  // a pinned register is overridden too
  }
}

bool SimulatedD600::ipu_attached() const {
  std::lock_guard lock(mutex_);
  return ipu_attached_;
}

bool SimulatedD600::monitoring() const {
  std::lock_guard lock(mutex_);
  return monitoring_;
}

std::vector<AttachedBuffer> SimulatedD600::attached_buffers() const {
  std::lock_guard lock(mutex_);
  std::vector<AttachedBuffer> out;
  for (const auto& [id, buffer] : buffers_) out.push_back(buffer);
  return out;
}

bool SimulatedD600::read_host(std::uint32_t id, std::uint64_t offset, std::span<std::uint8_t> out) const {
  std::lock_guard lock(mutex_);
  auto buffer = buffers_.find(id);
  if (buffer == buffers_.end() || offset > buffer->second.length || out.size() > buffer->second.length - offset) {
    return false;
  }
  std::memcpy(out.data(), buffer->second.start + offset, out.size());
  return true;
}

bool SimulatedD600::write_host(std::uint32_t id, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  auto buffer = buffers_.find(id);
  if (buffer == buffers_.end() || offset > buffer->second.length || bytes.size() > buffer->second.length - offset) {
    return false;
  }
  std::memcpy(buffer->second.start + offset, bytes.data(), bytes.size());
  return true;
}

void SimulatedD600::fail_request(std::uint32_t request, int error_number, unsigned times) {
  std::lock_guard lock(mutex_);
  injected_[request] = {error_number, times};
}

void SimulatedD600::set_icu_response(std::uint32_t word0) {
  std::lock_guard lock(mutex_);
  icu_response_ = word0;
}

void SimulatedD600::pin_register(std::uint32_t offset, std::uint32_t value) {
  std::lock_guard lock(mutex_);
  pinned_[offset] = value;
  config_.at(offset / 4) = value;
}

void SimulatedD600::set_context_state(std::uint32_t t, std::uint32_t context, std::uint32_t state) {
  std::lock_guard lock(mutex_);
  tile(t).contexts.at(context).state = state & 3;
}

std::uint32_t SimulatedD600::context_state(std::uint32_t t, std::uint32_t context) const {
  std::lock_guard lock(mutex_);
  const SimulatedTile* simulated = find_tile(t);
  return simulated != nullptr ? simulated->contexts.at(context).state : 0;
}

void SimulatedD600::set_program_counter(std::uint32_t t, std::uint32_t context, std::uint32_t pc) {
  std::lock_guard lock(mutex_);
  tile(t).contexts.at(context).pc = pc;
}

void SimulatedD600::set_context_status(std::uint32_t t, std::uint32_t context, std::uint32_t status) {
  std::lock_guard lock(mutex_);
  tile(t).contexts.at(context).status = status;
}

std::uint32_t SimulatedD600::context_status(std::uint32_t t, std::uint32_t context) const {
  std::lock_guard lock(mutex_);
  const SimulatedTile* simulated = find_tile(t);
  return simulated != nullptr ? simulated->contexts.at(context).status : 0;
}

void SimulatedD600::set_m_register(std::uint32_t t, std::uint32_t context, std::uint32_t index, std::uint32_t value) {
  std::lock_guard lock(mutex_);
  tile(t).contexts.at(context).m.at(index) = value;
}

std::uint32_t SimulatedD600::m_register(std::uint32_t t, std::uint32_t context, std::uint32_t index) const {
  std::lock_guard lock(mutex_);
  const SimulatedTile* simulated = find_tile(t);
  return simulated != nullptr ? simulated->contexts.at(context).m.at(index) : 0;
}

void SimulatedD600::set_exchange_state(std::uint32_t t, std::uint32_t first, std::uint32_t second) {
  std::lock_guard lock(mutex_);
  tile(t).exchange_state = {first, second};
}

void SimulatedD600::set_receive_error(std::uint32_t t, std::uint32_t code) {
  std::lock_guard lock(mutex_);
  tile(t).receive_error = code & 7;
}

void SimulatedD600::write_tile_memory(std::uint32_t t, std::uint32_t address, std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  tile(t).memory.write(address, bytes);
}

void SimulatedD600::read_tile_memory(std::uint32_t t, std::uint32_t address, std::span<std::uint8_t> out) const {
  std::lock_guard lock(mutex_);
  const SimulatedTile* simulated = find_tile(t);
  if (simulated == nullptr) {
    TileMemory{}.read(address, out);
    return;
  }
  simulated->memory.read(address, out);
}

std::uint32_t SimulatedD600::tile_word(std::uint32_t t, std::uint32_t address) const {
  std::lock_guard lock(mutex_);
  const SimulatedTile* simulated = find_tile(t);
  return simulated != nullptr ? simulated->memory.read32(address) : TileMemory::kPoisonWord;
}

std::map<std::uint32_t, UnwrittenReads> SimulatedD600::unwritten_reads() const {
  std::lock_guard lock(mutex_);
  std::map<std::uint32_t, UnwrittenReads> out;
  for (std::uint32_t t = 0; t < tiles_.size(); ++t) {
    if (tiles_[t] && tiles_[t]->unwritten_reads.elements != 0) out[t] = tiles_[t]->unwritten_reads;
  }
  return out;
}

std::size_t SimulatedD600::allocated_pages() const {
  std::lock_guard lock(mutex_);
  std::size_t pages = 0;
  for (const auto& simulated : tiles_) {
    if (simulated) pages += simulated->memory.pages();
  }
  return pages;
}

std::uint64_t SimulatedD600::kernel_flops() const {
  std::lock_guard lock(mutex_);
  std::uint64_t flops = 0;
  for (const auto& simulated : tiles_) {
    if (simulated) flops += simulated->kernel_flops;
  }
  return flops;
}

void SimulatedD600::set_host_phase_hook(HostPhaseHook hook) {
  std::lock_guard lock(mutex_);
  host_phase_hook_ = std::move(hook);
}

std::uint64_t SimulatedD600::host_acknowledgements() const {
  std::lock_guard lock(mutex_);
  return host_acknowledgements_;
}

void SimulatedD600::mark_application_running() {
  std::lock_guard lock(mutex_);
  loader_phase_ = LoaderPhase::Running;
}

void SimulatedD600::hold_tdi_busy(std::uint32_t t, bool on) {
  std::lock_guard lock(mutex_);
  tile(t).hold_busy = on;
}

void SimulatedD600::fail_tdi_instruction(std::uint32_t t, std::uint32_t instruction, std::uint32_t status) {
  std::lock_guard lock(mutex_);
  tile(t).failing_instructions[instruction] = status;
}

void SimulatedD600::never_stop(std::uint32_t t, std::uint32_t context, bool on) {
  std::lock_guard lock(mutex_);
  tile(t).contexts.at(context).never_stops = on;
}

}  // namespace stand_ins::device
