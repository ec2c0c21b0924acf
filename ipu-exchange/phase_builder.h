#pragma once
// The exchange program of one exchange phase for all tiles of a program.
//
// The builder holds one schedule per logical tile: the timed messages it
// sends, the timed receive controls it issues and its outgoing-base
// switches, all as cycles from the phase-entry sync. `finish` encodes every
// schedule into a row and checks the row against the schedule.
//
// Schedules are cheap to copy (their lists are chunked and shared
// copy-on-write) and remember their last encoding, so that a placement that
// works on copies of the touched schedules re-encodes only from its first
// change.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "ipu-exchange/chunked.h"
#include "ipu-exchange/error.h"
#include "ipu-exchange/prepared_transfer.h"
#include "ipu-exchange/records.h"
#include "ipu-exchange/row.h"
#include "ipu-exchange/row_builders.h"
#include "ipu-exchange/schedule_encoder.h"
#include "support/once.h"

namespace ipu_exchange {

// One tile's part of one exchange phase.
//
// Every change keeps the cached encoding, when there is one, as the base the
// next encoding resumes from, and lowers the first changed sender or event
// index to what it touches.
class TileProgramSchedule {
 public:
  using Encoding = std::shared_ptr<const EncodedSchedule>;

  TileProgramSchedule() = default;

  // Outgoing messages, ascending by start cycle, pairwise non-overlapping.
  const Chunked<ScheduledSenderRow>& senders() const { return senders_; }
  // Per block of `kSenderGapBlock` messages of `senders` (from the first
  // on), the longest idle stretch before one of its messages: the cycles
  // from the end of the message before to its start (none before the first
  // message of all). A send that needs a longer stretch passes every message
  // of a block whose stretches are shorter.
  static constexpr std::size_t kSenderGapBlock = 16;
  const std::vector<std::uint32_t>& sender_gaps() const { return sender_gaps_; }
  // Cycles of the outgoing-base writes, ascending.
  const std::vector<std::uint32_t>& base_switches() const { return base_switches_; }
  // Timed receive controls and base writes, ascending by cycle.
  const Chunked<ReceiveEvent>& events() const { return events_; }
  // The last receive stream placed on the tile.
  const std::optional<ReceiveStream>& stream() const { return stream_; }
  // The tile may not start a send before this cycle.
  std::uint32_t held_until() const { return held_until_; }
  // The cycle after the tile's last activity; 0 when it takes no part.
  std::uint32_t horizon() const { return horizon_; }

  // Asks for the lines a placement on the tile reads first (the tails of its
  // messages, events and base writes), without waiting for them.
  void prefetch() const {
    senders_.prefetch_back();
    events_.prefetch_back();
    if (!base_switches_.empty()) __builtin_prefetch(&base_switches_.back());
    if (!sender_gaps_.empty()) __builtin_prefetch(&sender_gaps_.back());
  }

  // The encoding of the current contents, computed at most once.
  std::expected<Encoding, ExchangeError> encoded() const;
  // `encoded` for a schedule that is done: computed here, the encoding keeps
  // no checkpoints (a later change then encodes the row from its start).
  std::expected<Encoding, ExchangeError> encoded_final() const;
  // The encoding when it has been computed and succeeded.
  Encoding cached_encoding() const;
  // The earlier encoding the next one resumes from, and the lowest sender and
  // event indices changed since it was taken.
  const Encoding& resume_base() const { return resume_base_; }
  std::size_t first_changed_sender() const { return first_changed_sender_; }
  std::size_t first_changed_event() const { return first_changed_event_; }

  // A change on trial: a validated placement changes the touched schedules
  // where they are and takes the changes back when the rows do not encode,
  // instead of working on copies, whose chunks and encodings every placement
  // then had to copy and free again.
  struct Trial {
    enum class Kind : std::uint8_t { InsertedSender, InsertedEvent, RemovedEvent };
    struct Step {
      Kind kind = Kind::InsertedSender;
      std::size_t index = 0;
      ReceiveEvent event{};  // the event a removal took out
    };
    std::vector<Step> steps;
    std::uint32_t horizon = 0;
    std::optional<ReceiveStream> stream;
    // The change marks of the schedule before the trial, against the base
    // the trial's encoding resumes from.
    std::size_t sender_mark = 0;
    std::size_t event_mark = 0;
  };
  // Starts recording the changes into `trial` (owned by the caller, which
  // must keep it alive until `keep_trial` or `revert_trial`).
  void begin_trial(Trial& trial);
  bool on_trial() const { return trial_ != nullptr; }
  void keep_trial() { trial_ = nullptr; }
  // Takes back every change since `begin_trial`. The trial's encoding (or
  // what a failed one left of its base) becomes the next one's resume base.
  void revert_trial();
  // `encoded`, cutting back and extending the resume base's lists where they
  // are when nothing else holds the base.
  std::expected<Encoding, ExchangeError> encode_in_place();

  // Keeps the cached encoding as resume base and empties the cache.
  void take_encoding_as_resume_base();
  void insert_sender(std::size_t index, ScheduledSenderRow row);
  void insert_event(std::size_t index, ReceiveEvent event);
  ReceiveEvent remove_event(std::size_t index);
  void push_base_switch(std::uint32_t cycle) { base_switches_.push_back(cycle); }
  void set_stream(std::optional<ReceiveStream> stream) { stream_ = std::move(stream); }
  void raise_held_until(std::uint32_t cycle) { held_until_ = std::max(held_until_, cycle); }
  void raise_horizon(std::uint32_t cycle);

 private:
  using Result = std::expected<Encoding, ExchangeError>;

  // A once-computed encoding that copies with its schedule. The value is
  // computed by one caller while concurrent readers wait.
  class EncodingCell {
   public:
    EncodingCell() : cell_(std::make_unique<support::OnceCell<Result>>()) {}
    EncodingCell(const EncodingCell& other);
    EncodingCell& operator=(const EncodingCell& other);
    // A moved-from cell is left empty, not invalid.
    EncodingCell(EncodingCell&& other) noexcept;
    EncodingCell& operator=(EncodingCell&& other) noexcept;

    const Result* get() const { return cell_->get(); }
    template <class F>
    const Result& get_or_init(F&& init) const {
      return cell_->get_or_init(std::forward<F>(init));
    }
    // A cell never filled is already empty and is kept.
    void reset() {
      if (cell_->get() != nullptr) cell_ = std::make_unique<support::OnceCell<Result>>();
    }
    void set(Result value) { cell_ = std::make_unique<support::OnceCell<Result>>(std::move(value)); }

   private:
    std::unique_ptr<support::OnceCell<Result>> cell_;
  };

  // The gaps of the blocks from the one holding message `from` on, taken
  // again after the messages from there on changed.
  void refresh_sender_gaps(std::size_t from);

  Chunked<ScheduledSenderRow> senders_;
  std::vector<std::uint32_t> sender_gaps_;
  std::vector<std::uint32_t> base_switches_;
  Chunked<ReceiveEvent> events_;
  EncodingCell encoding_;
  Encoding resume_base_;
  std::size_t first_changed_sender_ = 0;
  std::size_t first_changed_event_ = 0;
  std::optional<ReceiveStream> stream_;
  std::uint32_t held_until_ = 0;
  std::uint32_t horizon_ = 0;
  Trial* trial_ = nullptr;  // the open trial, not owned
};

// The transfer a validated earliest-offset search left on trial in the
// touched schedules, for the placement that follows: the key it was found
// for, the tiles on trial in the order they were first changed, and the
// transfer's timing as the schedules stood before it went in.
struct StagedTransfer {
  std::uint16_t sender = 0;
  std::vector<std::uint16_t> receivers;
  std::uint32_t source = 0;
  SenderRow sender_words{};
  std::vector<ReceiverRow> receiver_words;
  std::uint32_t offset = 0;
  std::uint32_t count = 0;
  std::vector<std::uint16_t> tried;
  TransferTiming timing;
};

// The receive windows a timing found, kept by its caller for the placement
// at the same offset that follows, which takes them instead of finding them
// again while every receiver's stream is as it was.
struct ReceiveWindows {
  std::vector<std::uint16_t> receivers;
  std::vector<std::optional<ReceiveStream>> streams;  // per receiver, the stream its window was found against
  std::vector<ReceiveWindow> windows;                 // per receiver
  std::uint32_t offset = 0;
  std::uint32_t count = 0;
  bool complete = false;  // found for every receiver

  // Whether these are the windows of `tiles` receiving `words` at `at`
  // against the streams `schedules` hold now.
  bool hold_for(std::span<const TileProgramSchedule> schedules, std::span<const std::uint16_t> tiles,
                std::uint32_t at, std::uint32_t words) const;
};

// A finished phase.
struct PhasePrograms {
  std::vector<std::optional<EncodedRow>> rows;  // absent for a tile that takes no part
  std::vector<std::uint32_t> tile_horizons;
  std::uint32_t horizon = 0;  // the largest tile horizon
};

class PhaseProgramBuilder {
 public:
  using Budget = std::shared_ptr<std::atomic<std::uint64_t>>;

  // One placement in progress: what its validated search left on trial.
  // Placements whose transfers touch disjoint tiles may run at once, each in
  // a lane of its own; the calls without a lane use the builder's.
  struct Lane {
    std::optional<StagedTransfer> staged;
    std::vector<TileProgramSchedule::Trial> trials;
  };

  // An empty phase over `tile_count` tiles.
  explicit PhaseProgramBuilder(std::uint16_t tile_count);
  // A copy or move takes back a placement on trial first.
  PhaseProgramBuilder(const PhaseProgramBuilder& other);
  PhaseProgramBuilder(PhaseProgramBuilder&& other) noexcept;
  PhaseProgramBuilder& operator=(const PhaseProgramBuilder& other);
  PhaseProgramBuilder& operator=(PhaseProgramBuilder&& other) noexcept;
  ~PhaseProgramBuilder() = default;

  // Attaches a fresh budget of encoding work units for validated searches,
  // releasing any budget attached before.
  PhaseProgramBuilder with_validation_budget(std::uint64_t units) &&;

  std::uint16_t tile_count() const;
  // The tiles whose horizon is not 0.
  std::uint16_t active_tile_count() const;
  // The phase horizon: the largest tile horizon, 0 without tiles.
  std::uint32_t event_cycles() const;

  // Encodes and validates every taking-part tile's row. The schedules are not
  // changed; the first error met is returned. Encodings made here keep no
  // checkpoints: the phase is taken to be done.
  std::expected<PhasePrograms, ExchangeError> finish() const;
  // `finish` that keeps no rows: each tile's row is handed to `use` (with
  // the tile; absent for a tile that takes no part) as soon as it is made
  // and checked, and let go after, so that a large phase's rows are never
  // all held at once. Tiles are made on the pool, so `use` may be called
  // from several threads at once, each call for a tile of its own; it is
  // called for the tiles that encode even when another fails.
  using RowUse = std::function<void(std::uint16_t tile, const std::optional<EncodedRow>& row)>;
  std::expected<void, ExchangeError> visit_rows(const RowUse& use) const;
  // `finish` for a builder that is done with: each tile's schedule is let go
  // as soon as its row is made, so that a large phase does not hold its
  // schedules and its rows at once. The builder is left with no tiles.
  std::expected<PhasePrograms, ExchangeError> into_programs() &&;

  // The schedule of a logical tile (which must be in range).
  const TileProgramSchedule& schedule(std::uint16_t tile) const;
  // `TileProgramSchedule::prefetch` of a tile in range, leaving any staged
  // transfer on trial: it only reads.
  void prefetch(std::uint16_t tile) const {
    if (tile < schedules_.size()) schedules_[tile].prefetch();
  }
  std::span<const TileProgramSchedule> schedules() const {
    settle();
    return schedules_;
  }
  // Commits a changed copy of a tile's schedule; takes back any transfer on
  // trial. Every reader of the schedules sees them without it.
  void replace_schedule(std::uint16_t tile, TileProgramSchedule schedule);

  // What the last validated search left on trial.
  const std::optional<StagedTransfer>& staged() const { return lane_.staged; }
  const Budget& validation_budget() const { return validation_budget_; }

  // Placing one transfer: `sender` sends `count` words to `receivers` (the
  // plan's receiver rows, in order) at `offset` cycles after the phase entry.
  // `held` tiles may not start another send, or be held again, before the
  // sender's row ends. Every operation leaves the schedules unchanged when it
  // fails.

  // What placing the transfer at `offset` would give; changes nothing. With
  // `windows`, the receive windows found are kept there (complete only when
  // they were found here, not taken from a transfer on trial).
  std::expected<TransferTiming, ExchangeError> transfer_timing_at(std::uint16_t sender,
                                                                  std::span<const std::uint16_t> receivers,
                                                                  const PreparedTransfer& prepared,
                                                                  std::uint32_t offset, std::uint32_t count,
                                                                  ReceiveWindows* windows = nullptr) const;
  std::expected<TransferTiming, ExchangeError> transfer_timing_at(Lane& lane, std::uint16_t sender,
                                                                  std::span<const std::uint16_t> receivers,
                                                                  const PreparedTransfer& prepared,
                                                                  std::uint32_t offset, std::uint32_t count,
                                                                  ReceiveWindows* windows = nullptr) const;
  // Copies of the touched schedules with the transfer in place, the sender's
  // first; with `validate` each copy must encode. Changes nothing.
  std::expected<std::vector<std::pair<std::uint16_t, TileProgramSchedule>>, ExchangeError> prepare_transfer_at(
      std::uint16_t sender, std::span<const std::uint16_t> receivers, const PreparedTransfer& prepared,
      std::uint32_t offset, std::uint32_t count, bool validate) const;
  // The earliest offset from `lower_bound` at which the transfer fits and
  // its touched rows encode. Encoding is paid for from the validation
  // budget; the preparation is kept for the `append_transfer_at` that follows.
  std::expected<std::uint32_t, ExchangeError> earliest_transfer_offset(std::uint16_t sender,
                                                                       std::span<const std::uint16_t> held,
                                                                       std::span<const std::uint16_t> receivers,
                                                                       const PreparedTransfer& prepared,
                                                                       std::uint32_t count,
                                                                       std::uint32_t lower_bound);
  std::expected<std::uint32_t, ExchangeError> earliest_transfer_offset(Lane& lane, std::uint16_t sender,
                                                                       std::span<const std::uint16_t> held,
                                                                       std::span<const std::uint16_t> receivers,
                                                                       const PreparedTransfer& prepared,
                                                                       std::uint32_t count,
                                                                       std::uint32_t lower_bound);
  // The same search without encoding: whoever finishes the phase finds out
  // whether the rows encode.
  std::expected<std::uint32_t, ExchangeError> earliest_transfer_offset_deferred(
      std::uint16_t sender, std::span<const std::uint16_t> held, std::span<const std::uint16_t> receivers,
      const PreparedTransfer& prepared, std::uint32_t count, std::uint32_t lower_bound) const;
  std::expected<std::uint32_t, ExchangeError> earliest_transfer_offset_deferred(
      Lane& lane, std::uint16_t sender, std::span<const std::uint16_t> held, std::span<const std::uint16_t> receivers,
      const PreparedTransfer& prepared, std::uint32_t count, std::uint32_t lower_bound) const;
  // Places the transfer at `offset`. `windows`, when given, are what
  // `transfer_timing_at` kept for this same transfer; they are used when they
  // still hold for `offset` and the receivers' streams.
  std::expected<TransferTiming, ExchangeError> append_transfer_at(std::uint16_t sender,
                                                                  std::span<const std::uint16_t> held,
                                                                  std::span<const std::uint16_t> receivers,
                                                                  const PreparedTransfer& prepared,
                                                                  std::uint32_t offset, std::uint32_t count,
                                                                  const ReceiveWindows* windows = nullptr);
  std::expected<TransferTiming, ExchangeError> append_transfer_at(Lane& lane, std::uint16_t sender,
                                                                  std::span<const std::uint16_t> held,
                                                                  std::span<const std::uint16_t> receivers,
                                                                  const PreparedTransfer& prepared,
                                                                  std::uint32_t offset, std::uint32_t count,
                                                                  const ReceiveWindows* windows = nullptr);
  // Writes outgoing base register `base_register` (0..15) on `tile` after
  // everything the tile already sends or writes.
  std::expected<void, ExchangeError> switch_outgoing_base(std::uint16_t tile, std::uint8_t base_register);
  std::expected<void, ExchangeError> switch_outgoing_base(Lane& lane, std::uint16_t tile, std::uint8_t base_register);

 private:
  std::expected<std::uint32_t, ExchangeError> search_offset(std::uint16_t sender,
                                                            std::span<const std::uint16_t> held,
                                                            std::span<const std::uint16_t> receivers,
                                                            const PreparedTransfer& prepared, std::uint32_t count,
                                                            std::uint32_t lower_bound) const;
  // `prepare_transfer_at` with validation for a sender that does not
  // receive, the touched schedules encoded side by side.
  std::expected<std::vector<std::pair<std::uint16_t, TileProgramSchedule>>, ExchangeError>
  prepare_validated_side_by_side(std::uint16_t sender, std::span<const std::uint16_t> receivers,
                                 const PreparedTransfer& prepared, std::uint32_t offset, std::uint32_t count) const;
  // The timing of the transfer at `offset`, its receive windows found into
  // `windows`.
  std::expected<TransferTiming, ExchangeError> time_transfer(std::uint16_t sender,
                                                             std::span<const std::uint16_t> receivers,
                                                             const PreparedTransfer& prepared, std::uint32_t offset,
                                                             std::uint32_t count, ReceiveWindows& windows) const;
  static std::expected<TransferTiming, ExchangeError> timing_of(const PreparedTransfer& prepared, std::uint32_t offset,
                                                                std::span<const ReceiveWindow> windows);
  // Places a transfer, checked first, straight into the schedules, with the
  // receive windows found for it against them.
  std::expected<void, ExchangeError> place_transfer_in_place(std::uint16_t sender, std::span<const std::uint16_t> held,
                                                             std::span<const std::uint16_t> receivers,
                                                             const PreparedTransfer& prepared, std::uint32_t offset,
                                                             std::uint32_t count, std::uint32_t sender_horizon,
                                                             const ReceiveWindows& windows);
  std::expected<void, ExchangeError> check_endpoints(std::uint16_t sender, std::span<const std::uint16_t> receivers,
                                                     const PreparedTransfer& prepared) const;
  static bool staged_for(const Lane& lane, std::uint16_t sender, std::span<const std::uint16_t> receivers,
                         const PreparedTransfer& prepared, std::uint32_t offset, std::uint32_t count);
  bool staged_for(std::uint16_t sender, std::span<const std::uint16_t> receivers, const PreparedTransfer& prepared,
                  std::uint32_t offset, std::uint32_t count) const;
  std::expected<void, ExchangeError> charge_validation(std::uint16_t sender,
                                                       std::span<const std::uint16_t> receivers) const;
  // A validated preparation in the schedules themselves: on success the
  // transfer stays on trial (staged), on failure nothing is changed.
  std::expected<void, ExchangeError> try_transfer_at(Lane& lane, std::uint16_t sender, std::span<const std::uint16_t> receivers,
                                                     const PreparedTransfer& prepared, std::uint32_t offset,
                                                     std::uint32_t count, StagedTransfer& staged);
  void revert_trials(std::span<const std::uint16_t> tried) const;
  // With `use`, the rows go to it and the programs returned hold none.
  std::expected<PhasePrograms, ExchangeError> finish_rows(bool release, const RowUse* use = nullptr) const;
  // Takes back a placement on trial; every reader of the schedules but the
  // placement that follows the search sees them as they were.
  void settle() const { settle(lane_); }
  void settle(Lane& lane) const;

  // Mutable only so that readers can take back a placement on trial.
  mutable std::vector<TileProgramSchedule> schedules_;
  mutable Lane lane_;
  Budget validation_budget_;
};

}  // namespace ipu_exchange
