#pragma once
// Turning one tile's exchange schedule (timed outgoing messages and receive
// controls) into the words of its exchange row.
//
// The encoder walks the messages in start order, fills the gaps with delays,
// issues every receive control so that it takes effect exactly at its cycle
// (riding on send words while a message is in flight) and splits each
// payload into send words. It leaves checkpoints behind so that, after a
// placement changes a schedule, encoding resumes from the last state the
// change did not touch instead of from the phase entry: the scheduler probes
// many offsets per transfer and must not pay for the whole row each time.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "ipu-exchange/chunked.h"
#include "ipu-exchange/error.h"
#include "ipu-exchange/records.h"
#include "ipu-exchange/row.h"

namespace ipu_exchange {

// The row under construction, mirroring `EncodedRow` in shared chunks so that
// a resumed encoding shares everything before its checkpoint.
struct RowBuffer {
  Chunked<std::uint32_t> words;
  Chunked<SendAddress> send_addresses;
  Chunked<std::uint32_t> address_word_offsets;
  Chunked<OutgoingBaseWrite> outgoing_base_writes;

  std::size_t size() const { return words.size(); }
  // The offset the next word will take; fails when it does not fit 32 bits.
  std::expected<std::uint32_t, ExchangeError> next_offset() const;
  void push(std::uint32_t word) { words.push(word); }
  // The two words of a control pair, low word first.
  void push_pair(std::uint32_t first, std::uint32_t second) {
    words.push(first);
    words.push(second);
  }
  // Cuts the row back to `length` words with the patch points that lie below.
  void truncate(std::size_t length);

  bool operator==(const RowBuffer&) const = default;
};

// A state from which encoding can resume. A row keeps one per group of
// receive controls and one per message, so positions are held in 32 bits
// (as word offsets are anyway).
struct Checkpoint {
  bool after_pair = false;       // the last group was a pair of simultaneous controls
  std::uint32_t window_end = 0;  // the bound that group's control word was sized against
  std::uint32_t sender = 0;      // next sender row to encode
  std::uint32_t event = 0;       // next receive event to encode
  std::uint32_t words = 0;       // row length at this point
  std::uint32_t cycle = 0;       // supervisor cycle reached at this point

  // Fails when a position does not fit 32 bits.
  static std::expected<Checkpoint, ExchangeError> at(bool after_pair, std::uint32_t window_end, std::size_t sender,
                                                     std::size_t event, std::size_t words, std::uint32_t cycle);

  bool operator==(const Checkpoint&) const = default;
};
void debug_write(std::string& out, const Checkpoint& c);

// One encoding of a schedule. Shared and never changed once built.
struct EncodedSchedule {
  Chunked<Checkpoint> checkpoints;
  RowBuffer row;

  // The finished row: the buffer's lists, concatenated.
  EncodedRow finish() const;

  bool operator==(const EncodedSchedule&) const = default;
};

// An earlier encoding of the same schedule and the lowest sender and event
// indices changed since it was made.
struct ResumeFrom {
  std::shared_ptr<const EncodedSchedule> base;
  std::size_t first_changed_sender = 0;
  std::size_t first_changed_event = 0;
};

// Encodes a tile's schedule; `horizon` is the cycle the row reaches before its
// end word. With `resume`, encoding restarts from the last checkpoint of the
// base that the changes leave valid; the result is the same either way.
std::expected<EncodedSchedule, ExchangeError> build_scheduled_program(const Chunked<ScheduledSenderRow>& senders,
                                                                      const Chunked<ReceiveEvent>& events,
                                                                      std::uint32_t horizon,
                                                                      const ResumeFrom* resume = nullptr);

// The same, resuming from `base` by taking its lists over instead of copying
// them, so that nothing before the resume point is copied. On success `base`
// is left empty; on failure it is left cut back to where encoding resumed,
// still a valid base for the same schedule and change marks.
std::expected<EncodedSchedule, ExchangeError> build_scheduled_program_over(const Chunked<ScheduledSenderRow>& senders,
                                                                           const Chunked<ReceiveEvent>& events,
                                                                           std::uint32_t horizon, EncodedSchedule& base,
                                                                           std::size_t first_changed_sender,
                                                                           std::size_t first_changed_event);

// Where the scheduled form of the event encoder records its checkpoints.
struct CheckpointContext {
  Chunked<Checkpoint>& checkpoints;
  std::uint64_t sender = 0;  // the sender index the run precedes
};

// Encodes events[begin, end) (all at or below `bound`) from `cycle`, then
// delays up to `bound`. The scheduled form records address words, base
// writes and checkpoints and puts every control pair at an even word offset.
std::expected<void, ExchangeError> append_receive_events_record(RowBuffer& row, std::uint32_t& cycle,
                                                                const Chunked<ReceiveEvent>& events,
                                                                std::size_t begin, std::size_t end,
                                                                std::uint32_t bound, CheckpointContext& context);
// The plain form, for short fixed rows: words only, no alignment.
std::expected<void, ExchangeError> append_receive_events_record(std::vector<std::uint32_t>& words,
                                                                std::uint32_t& cycle,
                                                                std::span<const ReceiveEvent> events,
                                                                std::uint32_t bound);

// Encodes one outgoing message with the controls that fall inside its send,
// events[begin, end).
std::expected<void, ExchangeError> append_sender_message(RowBuffer& row, std::uint32_t& cycle,
                                                         const ScheduledSenderRow& message,
                                                         const Chunked<ReceiveEvent>& events, std::size_t begin,
                                                         std::size_t end);

// The state of one message while its payload is being emitted.
struct SendProgress {
  std::uint32_t source = 0;     // the message's source tag
  std::uint32_t head = 0;       // its explicit SENDPICP word
  std::uint32_t control = 0;    // the send control, bits 0..2 of the head
  std::uint8_t shift = 2;       // item size as a shift: 3 for 8-byte items, else 2
  std::uint32_t remaining = 0;  // payload words not yet sent
  std::uint32_t sent = 0;       // payload items already sent
  bool head_emitted = false;    // whether the SENDPICP has been written
};

// Emits `count` plain payload words; with `pair_follows` the row ends at an
// even word offset so that the control pair after it is aligned.
std::expected<void, ExchangeError> emit_sender_words(RowBuffer& row, std::uint32_t& cycle, SendProgress& send,
                                                     std::uint32_t count, bool pair_follows);

}  // namespace ipu_exchange
