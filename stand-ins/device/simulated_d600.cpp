/*
 * Plays the card behind the driver, answering register accesses, control requests and clock calls
 * from state held in memory. Offsets in the tile debug range go to the tiles and the others to an
 * array of configuration words, where writes to a few registers also drive the loader or the
 * host's marks. Entry points such as read32 and control take the mutex, and the helpers they call
 * rely on it being held. Time is a counter that sleeping moves forward without any real wait.
 */
#include "stand-ins/device/simulated_d600.h"

#include <cerrno>
#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "ipu-driver/requests.h"
#include "ipu-driver/tile_state.h"

namespace stand_ins::device {

namespace {

using namespace ipu_driver;

// Forwards the driver's calls to the shared device. Holding a shared pointer keeps the device
// alive as long as a backend exists, and several backends see the same state.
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

// One 32-bit word per register, all zero at first, so a byte offset is divided by 4 to find its
// word.
SimulatedD600::SimulatedD600() : config_(kConfigSpaceBytes / 4, 0) {}

namespace {

bool in_debug_blocks(std::uint32_t offset) { return offset >= kTileDebugBase && offset < kConfigSpaceBytes; }

}  // namespace

// backend() calls shared_from_this, which needs an object owned by a shared_ptr, so devices are
// made here. The local struct gives make_shared a public constructor to call.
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
    // A tile without an entry reads like a newly constructed one, so a read need not add it to
    // `tiles_`.
    static const SimulatedTile kUntouched;
    const SimulatedTile* simulated = tiles_.find((offset - kTileDebugBase) / kTileDebugBlockBytes);
    return (simulated != nullptr ? *simulated : kUntouched).read_register(offset % kTileDebugBlockBytes);
  }
  return config_.at(offset / 4);
}

void SimulatedD600::write_register(std::uint32_t offset, std::uint32_t value) {
  if (in_debug_blocks(offset)) {
    // The tile number counts blocks from the base, while the register is the remainder of the
    // whole offset, so the base must be a multiple of the block size.
    tiles_.at((offset - kTileDebugBase) / kTileDebugBlockBytes).write_register(offset % kTileDebugBlockBytes, value);
    // A cleared exception lets a stopped supervisor go on (the host's
    // resume from a checkpoint): the program runs on at once.
    if (offset % kTileDebugBlockBytes == debug_block::kExceptionClear && execution_.program_live()) {
      after_run(execution_.continue_program());
    }
    return;
  }
  // A pinned register keeps its pinned value whatever is written, and the write has none of the
  // side effects below.
  const auto pinned = faults_.pinned(offset);
  config_.at(offset / 4) = pinned.value_or(value);
  if (pinned) return;
  switch (offset) {
    case kAutoloaderData:
      loader_.autoloader_word(value);
      break;
    case kAutoloaderParameter:
      loader_.autoloader_parameter(value);
      break;
    case kAutoloaderControl:
      // The command's result replaces the word just stored, so the host's next read sees the
      // result and not its own command.
      config_[kAutoloaderControl / 4] = loader_.autoloader_command(value, faults_.autoloader_busy());
      break;
    case kMarkLoader:
      // Only the low 16 bits make a mark; a write that leaves them zero is stored and does nothing
      // more.
      if ((value & 0xffff) != 0 && !faults_.loader_marks_ignored()) loader_mark(value & 0xffff);
      break;
    case kMarkHost:
      if ((value & 0xffff) != 0) host_mark();
      break;
    default:
      break;
  }
}

// The mark is already stored when this runs, so leaving it standing takes no action and serving it
// means writing 0 over it.
void SimulatedD600::loader_mark(std::uint32_t value) {
  // Every served mark is acknowledged by clearing the register; a mark that
  // breaks the protocol is left standing, so the host sees no acknowledgement.
  const CardLoader::Mark mark = loader_.loader_mark(value);
  if (mark == CardLoader::Mark::Refused) return;
  if (mark == CardLoader::Mark::Start) {
    // The secondary loader hands every tile it loaded to the image's entry
    // trampoline once the application's initial synchronisation arrives.
    if (execution_.start_loaded(loader_.loaded()).out_of_words) out_of_words();
  }
  config_[kMarkLoader / 4] = 0;
}

// A running program that takes host marks comes first. Otherwise the hook decides, given the count
// of marks before this one: if it returns false the mark stays standing, and without a hook the
// mark is acknowledged at once.
void SimulatedD600::host_mark() {
  const std::uint64_t acknowledgement = host_acknowledgements_++;
  if (execution_.program_takes_host_marks()) {
    after_run(execution_.acknowledge());
  } else if (!host_phase_hook_ || host_phase_hook_(*this, acknowledgement)) {
    config_[kMarkHost / 4] = 0;
  }
}

// Shared by a host mark and a cleared exception, since either can let the program run on to its
// next synchronisation with the host.
void SimulatedD600::after_run(const TileExecution::Continued& continued) {
  if (continued.out_of_words) out_of_words();
  // A program stopped by an exception or stalled elsewhere leaves the mark
  // standing: the host's wait for the device fails rather than reading pages
  // the device never wrote.
  if (continued.at_host_sync) config_[kMarkHost / 4] = 0;
}

void SimulatedD600::out_of_words() {
  loader_.protocol_error(
      fmt::format("tile programs still running after {} supervisor words", execution_.loaded_run_budget()));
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
  // Logged before it takes effect, so a write that throws on a bad offset is in the log too; a
  // read is logged afterwards, once its value is known.
  record({AccessRecord::Kind::Write, offset, value, 0});
  write_register(offset, value);
}

int SimulatedD600::control(std::uint32_t request, std::uint64_t argument) {
  std::lock_guard lock(mutex_);
  tick();
  // An injected failure replaces the request: handle_control is not called and its state does not
  // change, but the log still shows the request with the injected result.
  const std::optional<int> injected = faults_.take_request_failure(request);
  const int result = injected ? *injected : handle_control(request, argument);
  record({AccessRecord::Kind::Control, request, argument, result});
  return result;
}

// Returns 0 or a positive errno value. Depending on the request, `argument` is ignored, a plain
// value, or the address of a record in this process, which is copied out with memcpy.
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
      // The record holds the addresses of a five-word request and a five-word response. Only the
      // first request word is checked, and a refused request leaves the response untouched.
      IcuMailboxRecord mailbox{};
      std::memcpy(&mailbox, reinterpret_cast<const void*>(argument), sizeof mailbox);
      std::uint32_t request_words[5];
      std::memcpy(request_words, reinterpret_cast<const void*>(mailbox.request), sizeof request_words);
      if (request_words[0] != kIcuResetRequestWord) return EINVAL;
      const std::uint32_t response[5] = {faults_.icu_response(), 0, 0, 0, 0};
      std::memcpy(reinterpret_cast<void*>(mailbox.response), response, sizeof response);
      return 0;
    }
    case kAttachHostBuffer: {
      AttachBufferRecord r{};
      std::memcpy(&r, reinterpret_cast<const void*>(argument), sizeof r);
      // An id must be detached before it can be attached again.
      if (r.length == 0 || buffers_.contains(r.id)) return EINVAL;
      // Only the address is kept, so the caller's memory must stay valid until the buffer is
      // detached.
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
  // A zero or negative duration leaves the clock alone, so time never runs backwards, but the call
  // is still logged.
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

// Neither path is logged. Outside the debug blocks the word is stored without waking the loader or
// counting a host mark; inside them it acts like an ordinary write and can let a stopped program
// continue.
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
  // The offset is checked first so that the subtraction cannot wrap. With length 100 and offset
  // 90, up to 10 bytes pass; offset 100 allows only an empty read.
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
  // Writes straight into the memory the host attached, so the host sees the bytes without a
  // further step.
  std::memcpy(buffer->second.start + offset, bytes.data(), bytes.size());
  return true;
}

void SimulatedD600::set_host_phase_hook(HostPhaseHook hook) {
  std::lock_guard lock(mutex_);
  host_phase_hook_ = std::move(hook);
}

// Counts the marks that reached host_mark, including those left standing.
std::uint64_t SimulatedD600::host_acknowledgements() const {
  std::lock_guard lock(mutex_);
  return host_acknowledgements_;
}

void SimulatedD600::mark_application_running() {
  std::lock_guard lock(mutex_);
  loader_.mark_running();
}

}  // namespace stand_ins::device
