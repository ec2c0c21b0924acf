#pragma once
// How many bytes of exchange rows each tile needs, estimated before any
// exchange is scheduled: per phase while its traffic is measured, and over a
// whole program, where a row identical to one already stored on the same tile
// is charged only for the address words that must be rewritten to reuse it.
//
// A row is priced as a header plus instruction words per transfer piece; its
// identity is a polynomial hash of its ordered send, receive and address events.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "zaz-ozazoda/storage/byte_traversal.h"

namespace zaz_ozazoda::estimate::row_storage {

// Every tile's row of every phase starts with this many bytes.
inline constexpr std::uint64_t kRowHeaderBytes = 8;
// A sent piece longer than this needs one more instruction word.
inline constexpr std::uint64_t kLongPieceBytes = 256;
// The multiplier of the signature polynomial; all signature arithmetic wraps.
inline constexpr std::uint64_t kSignatureMultiplier = 0x9e3779b185ebca87ULL;

enum class RowEventKind : std::uint8_t { Send = 0, Receive = 1, Address = 2 };

// An ordered stream of row events condensed into a polynomial hash: `value`
// is the sum of h_i * K^(n-1-i) and `scale` is K^n over the n events. A
// signature is also a fragment: a run of events that can be appended whole.
struct Signature {
  std::uint64_t value = 0;
  std::uint64_t scale = 1;

  void append_event(std::uint64_t hash) {
    value = value * kSignatureMultiplier + hash;
    scale *= kSignatureMultiplier;
  }
  void append(const Signature& fragment) {
    value = value * fragment.scale + fragment.value;
    scale *= fragment.scale;
  }
  // `fragment` appended to itself `times` times, in O(log times) steps.
  static Signature repeated(Signature fragment, std::uint64_t times);

  // The hash of a send or receive event of one piece: the partner tile (the
  // receiver of a send, the sender of a receive), the piece length and the
  // number of destinations of the exchange it belongs to.
  static std::uint64_t piece_event(RowEventKind kind, std::uint16_t partner, std::uint64_t length,
                                   std::uint64_t destinations);
  // The hash of the address event of one piece.
  static std::uint64_t address_event(bool new_address);

  bool operator==(const Signature&) const = default;
};

void debug_write(std::string& out, const Signature& signature);

// What receiving one strided span costs in address words. Addresses are the
// destination shard id times 2^32 plus the byte offset in its storage, so
// spans of different shards never run into each other.
struct AddressStep {
  std::uint64_t events = 0;  // address words the span needs
  bool new_address = false;  // whether its first byte does not follow the previous span
};

// Advances `last` (the address just past the last byte received on the
// tile, none before the first) over `span` starting at `address`. A span
// with no bytes needs nothing and leaves `last` alone.
AddressStep advance_address(std::optional<std::uint64_t>& last, std::uint64_t address,
                            const zaz_ozazoda::storage::RegularSpan& span);

// The rows of one exchange phase, one per tile, while the phase is measured.
struct ExchangeStoragePhase {
  std::vector<std::uint64_t> bytes;                      // starts at the row header
  std::vector<std::optional<std::uint64_t>> last_address;
  std::vector<Signature> signatures;
  std::vector<std::uint64_t> address_events;  // address words to rewrite to reuse the row
  std::vector<std::uint8_t> shareable;        // whether the row may be matched with earlier phases

  explicit ExchangeStoragePhase(std::uint16_t tile_count);

  std::uint16_t tile_count() const { return static_cast<std::uint16_t>(bytes.size()); }

  // `destination` receives `span` (offsets of the destination shard, starting
  // at `address`) from `source`, for an exchange of `destinations` receivers.
  void record_receive(std::uint16_t source, std::uint16_t destination, std::uint64_t address,
                      const zaz_ozazoda::storage::RegularSpan& span, std::uint64_t destinations);
  // `source` sends one exchange's data in `fragments` pieces, `long_fragments`
  // of them longer than 256 bytes.
  void record_send(std::uint16_t source, std::uint64_t fragments, std::uint64_t long_fragments);
  // The signature part of `record_receive`: appends the send events of the
  // span's pieces to the source's row and its receive and address events to
  // the destination's. `new_address` tells whether the span's first piece
  // starts at a new address.
  void connection_rows(std::uint16_t source, std::uint16_t destination, const zaz_ozazoda::storage::RegularSpan& span,
                       std::uint64_t destinations, bool new_address);
  // The tile's row is stored afresh for this phase, whatever earlier phases hold.
  void mark_unshareable(std::uint16_t tile);
};

void debug_write(std::string& out, const ExchangeStoragePhase& phase);

// The exchange-row bytes of a whole program, per tile.
class ExchangeStorageEstimator {
 public:
  explicit ExchangeStorageEstimator(std::uint16_t tile_count);

  // Folds in the next phase. A phase of another tile count is a broken invariant.
  void add(ExchangeStoragePhase phase);

  std::span<const std::uint64_t> bytes() const { return bytes_; }

 private:
  struct RowKey {
    std::uint64_t signature = 0;
    std::uint64_t bytes = 0;
    std::uint64_t address_events = 0;
    bool operator==(const RowKey&) const = default;
  };
  struct RowKeyHash {
    std::size_t operator()(const RowKey& key) const noexcept;
  };

  std::vector<std::uint64_t> bytes_;
  // Per tile the rows already stored, each with whether it was reused once.
  std::vector<std::unordered_map<RowKey, bool, RowKeyHash>> rows_;
};

// `bytes` rounded up to a multiple of 8.
constexpr std::uint64_t round_up_to_8(std::uint64_t bytes) { return bytes % 8 == 0 ? bytes : bytes + (8 - bytes % 8); }

}  // namespace zaz_ozazoda::estimate::row_storage
