#pragma once
// The body of every function in a stand-in object. There is no real tile
// instruction set behind the stand-in SDK, so a function body only says which
// routine it is, so that the simulated device can tell from tile memory alone
// which routine a call enters. All words are little-endian 32-bit:
//
//   +0   kRoutineMarker
//   +4   name length in bytes
//   +8   define count
//   +12  reference count
//   +16  the symbol name, zero-padded to a multiple of 4
//        per define: its length, then "NAME" or "NAME=VALUE" zero-padded to 4
//        (the -D arguments of the compile job, in command-line order)
//        per reference: its kind, its name length, the name zero-padded to 4,
//        then one word that the linker patches with the referenced address:
//          Call    0x18A00000 with the target / 4 in bits 0..18 (relocation 8)
//          Branch  0x13000000 with the target / 4 in bits 0..17 (relocation 7)
//          Address the target itself (relocation 4)
//
// Runtime functions carry no defines. A body is a multiple of 4 bytes long.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace stand_ins::sdk {

inline constexpr std::uint32_t kRoutineMarker = 0xD6005EED;

enum class ReferenceKind : std::uint32_t { Call = 1, Branch = 2, Address = 3 };

std::uint32_t relocation_type(ReferenceKind kind);  // 8, 7, 4
std::uint32_t reference_word(ReferenceKind kind);   // the word before patching

struct Reference {
  ReferenceKind kind = ReferenceKind::Call;
  std::string symbol;
  bool operator==(const Reference&) const = default;
};

struct RoutineBody {
  std::string name;
  std::vector<std::string> defines;  // "NAME" or "NAME=VALUE"
  std::vector<Reference> references;
  bool operator==(const RoutineBody&) const = default;
};

struct EncodedRoutine {
  std::vector<std::uint8_t> bytes;
  // Byte offset of each reference's patched word, in reference order.
  std::vector<std::uint32_t> reference_offsets;
};

EncodedRoutine encode_routine(const RoutineBody& body);

// A decoded body with the words the linker wrote into its references.
struct DecodedRoutine {
  RoutineBody body;
  std::vector<std::uint32_t> reference_words;
  std::uint32_t size = 0;  // bytes the body occupies
};

// Reads a body at the start of `memory`; nothing when it does not begin with
// the marker or runs past the end.
std::optional<DecodedRoutine> decode_routine(std::span<const std::uint8_t> memory);

// The target address a patched reference word holds.
std::uint32_t reference_target(ReferenceKind kind, std::uint32_t word);

}  // namespace stand_ins::sdk
