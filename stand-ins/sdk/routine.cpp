/*
 * Converts a routine body between its structured form and the little-endian words kept in tile
 * memory. Encoding appends header, name, defines and references in one pass and notes where each
 * patchable word lands; decoding walks the same order with a bounds-checked cursor and gives up at
 * the first field that does not fit. The per-kind functions give the relocation number, the
 * unpatched word and the way back from a patched word to its address, so they have to change
 * together.
 */
#include "stand-ins/sdk/routine.h"

namespace stand_ins::sdk {
namespace {

void put(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Pads the whole buffer rather than the text, which comes to the same because everything appended
// earlier left the size a multiple of 4. The 7 bytes of "add_f16" get one zero.
void put_text(std::vector<std::uint8_t>& out, const std::string& text) {
  out.insert(out.end(), text.begin(), text.end());
  while (out.size() % 4 != 0) out.push_back(0);
}

// A cursor that moves only when a read succeeds, so at_ stays within the span and at() is the
// number of bytes consumed.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> memory) : memory_(memory) {}
  std::optional<std::uint32_t> word() {
    if (memory_.size() - at_ < 4 || at_ > memory_.size()) return std::nullopt;
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t{memory_[at_ + static_cast<std::size_t>(i)]} << (8 * i);
    at_ += 4;
    return v;
  }
  std::optional<std::string> text(std::uint32_t length) {
    // Rounds up to whole words, 5 to 8 for instance; widening first keeps a length near the 32-bit
    // maximum from wrapping to a small number.
    std::size_t padded = (std::size_t{length} + 3) & ~std::size_t{3};
    if (at_ > memory_.size() || memory_.size() - at_ < padded) return std::nullopt;
    std::string out(reinterpret_cast<const char*>(memory_.data() + at_), length);
    at_ += padded;
    return out;
  }
  std::size_t at() const { return at_; }

 private:
  std::span<const std::uint8_t> memory_;
  std::size_t at_ = 0;
};

}  // namespace

std::uint32_t relocation_type(ReferenceKind kind) {
  switch (kind) {
    case ReferenceKind::Call: return 8;
    case ReferenceKind::Branch: return 7;
    case ReferenceKind::Address: return 4;
  }
  return 0;
}

std::uint32_t reference_word(ReferenceKind kind) {
  switch (kind) {
    case ReferenceKind::Call: return 0x18A00000;
    case ReferenceKind::Branch: return 0x13000000;
    case ReferenceKind::Address: return 0;
  }
  return 0;
}

std::uint32_t reference_target(ReferenceKind kind, std::uint32_t word) {
  switch (kind) {
    // The field counts words: 0x18A17010 keeps 0x17010, which shifted left by 2 is address
    // 0x5C040.
    case ReferenceKind::Call: return (word & 0x7FFFF) << 2;
    case ReferenceKind::Branch: return (word & 0x3FFFF) << 2;
    case ReferenceKind::Address: return word;
  }
  return 0;
}

EncodedRoutine encode_routine(const RoutineBody& body) {
  EncodedRoutine out;
  auto& b = out.bytes;
  put(b, kRoutineMarker);
  put(b, static_cast<std::uint32_t>(body.name.size()));
  put(b, static_cast<std::uint32_t>(body.defines.size()));
  put(b, static_cast<std::uint32_t>(body.references.size()));
  put_text(b, body.name);
  for (const auto& define : body.defines) {
    put(b, static_cast<std::uint32_t>(define.size()));
    put_text(b, define);
  }
  for (const auto& reference : body.references) {
    put(b, static_cast<std::uint32_t>(reference.kind));
    put(b, static_cast<std::uint32_t>(reference.symbol.size()));
    put_text(b, reference.symbol);
    // Taken before the word is appended, so the offset points at its first byte.
    out.reference_offsets.push_back(static_cast<std::uint32_t>(b.size()));
    put(b, reference_word(reference.kind));
  }
  return out;
}

std::optional<DecodedRoutine> decode_routine(std::span<const std::uint8_t> memory) {
  Reader r(memory);
  auto marker = r.word();
  if (!marker || *marker != kRoutineMarker) return std::nullopt;
  auto name_length = r.word();
  auto define_count = r.word();
  auto reference_count = r.word();
  if (!name_length || !define_count || !reference_count) return std::nullopt;
  DecodedRoutine out;
  auto name = r.text(*name_length);
  if (!name) return std::nullopt;
  out.body.name = std::move(*name);
  for (std::uint32_t i = 0; i < *define_count; ++i) {
    auto length = r.word();
    if (!length) return std::nullopt;
    auto text = r.text(*length);
    if (!text) return std::nullopt;
    out.body.defines.push_back(std::move(*text));
  }
  for (std::uint32_t i = 0; i < *reference_count; ++i) {
    auto kind = r.word();
    auto length = kind ? r.word() : std::nullopt;
    // Checked before the cast below, so no kind outside the enum reaches a decoded body. A missing
    // kind leaves length empty, and the first test then stops before kind is read.
    if (!length || *kind < 1 || *kind > 3) return std::nullopt;
    auto symbol = r.text(*length);
    auto word = symbol ? r.word() : std::nullopt;
    if (!word) return std::nullopt;
    out.body.references.push_back({static_cast<ReferenceKind>(*kind), std::move(*symbol)});
    out.reference_words.push_back(*word);
  }
  out.size = static_cast<std::uint32_t>(r.at());
  return out;
}

}  // namespace stand_ins::sdk
