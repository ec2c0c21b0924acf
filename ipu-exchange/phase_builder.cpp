/*
 * Keeps one schedule of senders and receive events per tile and turns them into checked programs
 * for a phase. A schedule caches its encoding; a change turns that cache into a resume base, with
 * marks for the first changed sender and event, so that the next encoding can resume from it.
 * Changes made on trial are logged and can be undone. The builder may hold a staged preparation
 * whose tried schedules have to be put back, so its methods settle before they read the schedules.
 * Finishing encodes and validates the tiles in parallel, then collects the rows in tile order.
 */
#include "ipu-exchange/phase_builder.h"

#include <algorithm>
#include <limits>

#include "ipu-exchange/validator.h"
#include "support/error.h"
#include "support/log.h"
#include "support/parallel.h"

namespace ipu_exchange {

// The copy gets a cell of its own, so resetting one schedule's cache leaves the other's alone. The
// encoded schedule inside is shared, which raises its use count and so keeps encode_in_place from
// reusing its lists.
TileProgramSchedule::EncodingCell::EncodingCell(const EncodingCell& other)
    : cell_(other.get() ? std::make_unique<support::OnceCell<Result>>(*other.get())
                        : std::make_unique<support::OnceCell<Result>>()) {}

TileProgramSchedule::EncodingCell& TileProgramSchedule::EncodingCell::operator=(const EncodingCell& other) {
  if (this != &other) {
    // The copy is made before anything is swapped, so an allocation that throws leaves this cell
    // as it was.
    EncodingCell copy(other);
    cell_.swap(copy.cell_);
  }
  return *this;
}

TileProgramSchedule::EncodingCell::EncodingCell(EncodingCell&& other) noexcept : EncodingCell() {
  cell_.swap(other.cell_);
}

TileProgramSchedule::EncodingCell& TileProgramSchedule::EncodingCell::operator=(EncodingCell&& other) noexcept {
  if (this != &other) {
    cell_.swap(other.cell_);
    // After the swap the other cell holds this one's old result. Clearing it keeps the moved-from
    // schedule from offering an encoding that is not its own, and from holding a reference to it.
    other.reset();
  }
  return *this;
}

std::expected<TileProgramSchedule::Encoding, ExchangeError> TileProgramSchedule::encoded() const {
  // A failure is cached like a success, so repeated calls on an unchanged schedule do not build
  // again. Without a base a null resume pointer is passed and the row is encoded from the start.
  return encoding_.get_or_init([&]() -> Result {
    const ResumeFrom resume{resume_base_, first_changed_sender_, first_changed_event_};
    auto built = build_scheduled_program(senders_, events_, horizon_, resume_base_ ? &resume : nullptr);
    if (!built) return std::unexpected(built.error());
    // Not created const, so that `encode_in_place` may take its lists over.
    return std::make_shared<EncodedSchedule>(std::move(*built));
  });
}

std::expected<TileProgramSchedule::Encoding, ExchangeError> TileProgramSchedule::encoded_final() const {
  // Shares its cell with encoded(), so whichever runs first decides: if encoded() has already
  // filled it, that result comes back with its checkpoints still in place.
  return encoding_.get_or_init([&]() -> Result {
    const ResumeFrom resume{resume_base_, first_changed_sender_, first_changed_event_};
    auto built = build_scheduled_program(senders_, events_, horizon_, resume_base_ ? &resume : nullptr);
    if (!built) return std::unexpected(built.error());
    // A finished phase's schedules are kept while other schedules of the
    // phase are tried, and their checkpoints (one per control group and
    // message, several times the row's words) would only serve a change.
    built->checkpoints = {};
    return std::make_shared<EncodedSchedule>(std::move(*built));
  });
}

std::expected<TileProgramSchedule::Encoding, ExchangeError> TileProgramSchedule::encode_in_place() {
  // Falls back to the ordinary path when a result is cached, when there is no base, or when
  // someone else holds the base, since they would see its lists change.
  if (encoding_.get() != nullptr || !resume_base_ || resume_base_.use_count() != 1) return encoded();
  // Only this schedule holds the base, and every encoding is created
  // non-const, so its lists may be reused.
  auto& base = const_cast<EncodedSchedule&>(*resume_base_);
  auto built =
      build_scheduled_program_over(senders_, events_, horizon_, base, first_changed_sender_, first_changed_event_);
  if (!built) {
    // The base is left cut back to where encoding resumed, still good to
    // resume from with the same marks.
    encoding_.set(std::unexpected(built.error()));
    return std::unexpected(built.error());
  }
  // The base's lists may have gone into the new encoding, so it must not serve as a base again.
  resume_base_.reset();
  Encoding encoding = std::make_shared<EncodedSchedule>(std::move(*built));
  encoding_.set(encoding);
  return encoding;
}

// The schedule keeps a pointer to the caller's trial, which must therefore stay alive and in place
// until the trial ends. Horizon and stream are saved whole, while sender and event changes are
// logged as steps.
void TileProgramSchedule::begin_trial(Trial& trial) {
  KORVEL_INVARIANT(trial_ == nullptr, "a schedule on trial twice");
  trial.steps.clear();
  trial.horizon = horizon_;
  trial.stream = stream_;
  // The marks `take_encoding_as_resume_base` will leave before the first change.
  const Result* value = encoding_.get();
  if (value != nullptr && value->has_value()) {
    // A good encoding describes the present schedule completely, so the marks lie past its last
    // sender and event.
    trial.sender_mark = senders_.size();
    trial.event_mark = events_.size();
  } else {
    trial.sender_mark = first_changed_sender_;
    trial.event_mark = first_changed_event_;
  }
  trial_ = &trial;
}

void TileProgramSchedule::revert_trial() {
  KORVEL_INVARIANT(trial_ != nullptr, "no trial to revert");
  Trial& trial = *trial_;
  trial_ = nullptr;
  std::size_t sender_mark = senders_.size();
  std::size_t event_mark = events_.size();
  // An index in a step holds for the lists as they were at that moment, so the steps are undone
  // last to first. After inserting at 3 and then at 2, the first new event sits at 4; removing
  // index 3 first would take out an older event.
  for (auto step = trial.steps.rbegin(); step != trial.steps.rend(); ++step) {
    switch (step->kind) {
      case Trial::Kind::InsertedSender:
        (void)senders_.remove(step->index);
        // Runs after the removal, because the gaps are computed from the list as it then stands.
        refresh_sender_gaps(step->index);
        sender_mark = std::min(sender_mark, step->index);
        break;
      case Trial::Kind::InsertedEvent:
        (void)events_.remove(step->index);
        event_mark = std::min(event_mark, step->index);
        break;
      case Trial::Kind::RemovedEvent:
        events_.insert(step->index, step->event);
        event_mark = std::min(event_mark, step->index);
        break;
    }
  }
  horizon_ = trial.horizon;
  stream_ = std::move(trial.stream);
  const Result* value = encoding_.get();
  if (value != nullptr && value->has_value()) {
    // The tried schedule's encoding agrees with this one before the first
    // change the trial made.
    resume_base_ = **value;
    first_changed_sender_ = sender_mark;
    first_changed_event_ = event_mark;
  } else {
    // The base the trial resumed from (cut back if its encoding failed)
    // still stands in for this schedule as it did before.
    first_changed_sender_ = trial.sender_mark;
    first_changed_event_ = trial.event_mark;
  }
  // Whatever is cached describes the tried schedule, not the restored one.
  encoding_.reset();
}

TileProgramSchedule::Encoding TileProgramSchedule::cached_encoding() const {
  const Result* value = encoding_.get();
  // Null means either not encoded yet or failed to encode; encoded() tells the two apart.
  return value && value->has_value() ? **value : nullptr;
}

void TileProgramSchedule::take_encoding_as_resume_base() {
  const Result* value = encoding_.get();
  // With nothing cached the older marks stay, and later changes can just lower them. After
  // encoding 10 events, inserts at 7 and then at 4 leave the mark at 4.
  if (!value) return;
  if (value->has_value()) {
    resume_base_ = **value;
    first_changed_sender_ = senders_.size();
    first_changed_event_ = events_.size();
  }
  // A failed encoding leaves the older base and its marks in force.
  encoding_.reset();
}

void TileProgramSchedule::insert_sender(std::size_t index, ScheduledSenderRow row) {
  // Has to come before the insert: the marks are set to the list sizes that the cached encoding
  // was built from, and are then lowered to the changed index.
  take_encoding_as_resume_base();
  senders_.insert(index, std::move(row));
  refresh_sender_gaps(index);
  first_changed_sender_ = std::min(first_changed_sender_, index);
  if (trial_ != nullptr) trial_->steps.push_back({Trial::Kind::InsertedSender, index, {}});
}

void TileProgramSchedule::refresh_sender_gaps(std::size_t from) {
  const std::size_t n = senders_.size();
  sender_gaps_.resize((n + kSenderGapBlock - 1) / kSenderGapBlock);
  // Blocks before the one holding from do not depend on the changed row and are kept. The later
  // ones are recomputed because an insert or removal shifts their rows. An empty list leaves no
  // blocks, so senders_[0] is not read.
  for (std::size_t b = from / kSenderGapBlock; b < sender_gaps_.size(); ++b) {
    const std::size_t first = b * kSenderGapBlock;
    const std::size_t last = std::min(first + kSenderGapBlock, n);
    // Starting from the end of the previous block's last row counts the gap across the block
    // border. For the first block, the idle time before the first sender is left out.
    std::uint32_t end = first == 0 ? senders_[0].start : senders_[first - 1].end;
    std::uint32_t gap = 0;
    for (std::size_t k = first; k < last; ++k) {
      const ScheduledSenderRow& row = senders_[k];
      // The inner minimum makes the gap 0 when a row starts before the previous one ends, where
      // the unsigned difference would wrap. Rows 10 to 20, 25 to 30 and 28 to 40 give gaps 0, 5
      // and 0, so the block stores 5.
      gap = std::max(gap, row.start - std::min(row.start, end));
      end = row.end;
    }
    sender_gaps_[b] = gap;
  }
}

void TileProgramSchedule::insert_event(std::size_t index, ReceiveEvent event) {
  take_encoding_as_resume_base();
  events_.insert(index, event);
  first_changed_event_ = std::min(first_changed_event_, index);
  if (trial_ != nullptr) trial_->steps.push_back({Trial::Kind::InsertedEvent, index, {}});
}

ReceiveEvent TileProgramSchedule::remove_event(std::size_t index) {
  take_encoding_as_resume_base();
  ReceiveEvent removed = events_.remove(index);
  first_changed_event_ = std::min(first_changed_event_, index);
  // The removed event is kept in the step, since undoing the removal has to insert it again.
  if (trial_ != nullptr) trial_->steps.push_back({Trial::Kind::RemovedEvent, index, removed});
  return removed;
}

void TileProgramSchedule::raise_horizon(std::uint32_t cycle) {
  // The horizon only grows here. No trial step is logged, because begin_trial saved the old value.
  if (cycle <= horizon_) return;
  // The row's closing delay depends on the horizon; the checkpoints do not.
  take_encoding_as_resume_base();
  horizon_ = cycle;
}

PhaseProgramBuilder::PhaseProgramBuilder(std::uint16_t tile_count) : schedules_(tile_count) {}

// The comma operator settles the other builder before its schedules are copied, so the copy does
// not start from schedules still on trial. The validation budget is a shared counter, so a copy
// draws on the same budget as its source.
PhaseProgramBuilder::PhaseProgramBuilder(const PhaseProgramBuilder& other)
    : schedules_((other.settle(), other.schedules_)),
      lane_{other.lane_.staged, {}},
      validation_budget_(other.validation_budget_) {}

PhaseProgramBuilder::PhaseProgramBuilder(PhaseProgramBuilder&& other) noexcept
    : schedules_((other.settle(), std::move(other.schedules_))),
      lane_{std::move(other.lane_.staged), {}},
      validation_budget_(std::move(other.validation_budget_)) {}

PhaseProgramBuilder& PhaseProgramBuilder::operator=(const PhaseProgramBuilder& other) {
  if (this != &other) {
    PhaseProgramBuilder copy(other);
    *this = std::move(copy);
  }
  return *this;
}

PhaseProgramBuilder& PhaseProgramBuilder::operator=(PhaseProgramBuilder&& other) noexcept {
  if (this != &other) {
    // Both sides settle while their schedules are still in place, because reverting a trial works
    // on the schedules it was made on.
    settle();
    other.settle();
    schedules_ = std::move(other.schedules_);
    lane_.staged = std::move(other.lane_.staged);
    validation_budget_ = std::move(other.validation_budget_);
  }
  return *this;
}

void PhaseProgramBuilder::revert_trials(std::span<const std::uint16_t> tried) const {
  for (auto tile = tried.rbegin(); tile != tried.rend(); ++tile) schedules_[*tile].revert_trial();
}

void PhaseProgramBuilder::settle(Lane& lane) const {
  if (!lane.staged) return;
  revert_trials(lane.staged->tried);
  lane.staged.reset();
}

PhaseProgramBuilder PhaseProgramBuilder::with_validation_budget(std::uint64_t units) && {
  // Creates a new counter, so builders copied earlier go on using the old one.
  validation_budget_ = std::make_shared<std::atomic<std::uint64_t>>(units);
  return std::move(*this);
}

std::uint16_t PhaseProgramBuilder::tile_count() const {
  KORVEL_INVARIANT(schedules_.size() <= std::numeric_limits<std::uint16_t>::max(),
                   "phase over {} tiles does not fit 16 bits", schedules_.size());
  return static_cast<std::uint16_t>(schedules_.size());
}

std::uint16_t PhaseProgramBuilder::active_tile_count() const {
  settle();
  return static_cast<std::uint16_t>(
      std::count_if(schedules_.begin(), schedules_.end(), [](const auto& s) { return s.horizon() != 0; }));
}

std::uint32_t PhaseProgramBuilder::event_cycles() const {
  settle();
  std::uint32_t horizon = 0;
  for (const auto& s : schedules_) horizon = std::max(horizon, s.horizon());
  return horizon;
}

const TileProgramSchedule& PhaseProgramBuilder::schedule(std::uint16_t tile) const {
  settle();
  KORVEL_INVARIANT(tile < schedules_.size(), "logical tile {} outside a phase of {} tiles", tile, schedules_.size());
  return schedules_[tile];
}

void PhaseProgramBuilder::replace_schedule(std::uint16_t tile, TileProgramSchedule schedule) {
  KORVEL_INVARIANT(tile < schedules_.size(), "logical tile {} outside a phase of {} tiles", tile, schedules_.size());
  // A staged preparation was made from the schedules before this change; a
  // placement must not commit it over the change.
  settle();
  lane_.staged.reset();
  schedules_[tile] = std::move(schedule);
}

std::expected<PhasePrograms, ExchangeError> PhaseProgramBuilder::finish() const { return finish_rows(false); }

std::expected<void, ExchangeError> PhaseProgramBuilder::visit_rows(const RowUse& use) const {
  // The callback runs inside the parallel tasks, so it must cope with concurrent calls in no fixed
  // tile order. It may already have received rows of some tiles when an error is returned for
  // another.
  auto finished = finish_rows(false, &use);
  if (!finished) return std::unexpected(std::move(finished.error()));
  return {};
}

std::expected<PhasePrograms, ExchangeError> PhaseProgramBuilder::into_programs() && {
  auto programs = finish_rows(true);
  // The schedules are dropped even when encoding failed, so the builder has no tiles left after
  // this call.
  schedules_.clear();
  schedules_.shrink_to_fit();
  lane_.staged.reset();
  return programs;
}

std::expected<PhasePrograms, ExchangeError> PhaseProgramBuilder::finish_rows(bool release, const RowUse* use) const {
  settle();
  // Rows encode independently, so the tiles run on the pool; the error
  // reported is the lowest failing tile's, as a loop in tile order finds it.
  struct Finished {
    std::optional<EncodedRow> row;
    std::uint32_t horizon = 0;
  };
  using Row = std::expected<Finished, ExchangeError>;
  std::vector<Row> rows = support::parallel::map(schedules_.size(), [&](std::size_t tile) -> Row {
    TileProgramSchedule& schedule = schedules_[tile];
    const std::uint32_t horizon = schedule.horizon();
    if (horizon == 0) {
      if (use != nullptr) (*use)(static_cast<std::uint16_t>(tile), std::nullopt);
      return Finished{std::nullopt, 0};
    }
    auto encoding = schedule.encoded_final();
    if (!encoding) return std::unexpected(encoding.error());
    EncodedRow row = (*encoding)->finish();
    // The finished words are checked against the events and senders they came from before they are
    // handed to the callback or stored.
    auto checked = validate_tile_program(static_cast<std::uint16_t>(tile), horizon, schedule.events(),
                                         schedule.senders(), row.words);
    if (!checked) return std::unexpected(checked.error());
    // Each task touches its own tile only.
    if (release) {
      // Both the local handle and the schedule's cache refer to the encoding. Dropping the two
      // here lets its memory go as soon as this tile is done, instead of after the whole phase.
      encoding->reset();
      schedule = TileProgramSchedule{};
    }
    if (use != nullptr) {
      std::optional<EncodedRow> made(std::move(row));
      (*use)(static_cast<std::uint16_t>(tile), made);
      // The callback has had the row, so it is not kept; just the horizon goes into the collected
      // result.
      return Finished{std::nullopt, horizon};
    }
    return Finished{std::move(row), horizon};
  });
  if (support::log::enabled(support::log::Level::Debug, "ipu_exchange")) {
    const auto failing = std::count_if(rows.begin(), rows.end(), [](const Row& r) { return !r.has_value(); });
    const auto first = std::find_if(rows.begin(), rows.end(), [](const Row& r) { return !r.has_value(); });
    if (first != rows.end()) {
      KORVEL_EVENT(Debug, "ipu_exchange", "exchange rows fail to encode", {"failing_tiles", failing},
                   {"tiles", rows.size()}, {"first_tile", first - rows.begin()}, {"error", first->error().message()});
    }
  }
  PhasePrograms out;
  out.rows.reserve(schedules_.size());
  out.tile_horizons.reserve(schedules_.size());
  for (Row& finished : rows) {
    // The results are in tile order, so the first error met belongs to the lowest failing tile. On
    // success, index i of rows and tile_horizons is tile i, idle tiles included.
    if (!finished) return std::unexpected(std::move(finished.error()));
    out.tile_horizons.push_back(finished->horizon);
    out.horizon = std::max(out.horizon, finished->horizon);
    out.rows.push_back(std::move(finished->row));
  }
  return out;
}

}  // namespace ipu_exchange
