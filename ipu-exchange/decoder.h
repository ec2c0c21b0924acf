#pragma once
// Reads an exchange row back into timed operations.
//
// The decoder is the reference reading of a row: the phase builder checks
// every row it encodes against it, and diagnostics print rows through it.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "ipu-exchange/error.h"
#include "ipu-exchange/words.h"

namespace ipu_exchange {

struct PlanOperation {
  struct Delay {
    bool operator==(const Delay&) const = default;
  };
  struct SetImmediate {
    std::uint8_t base_register = 0;
    std::uint32_t value = 0;
    bool operator==(const SetImmediate&) const = default;
  };
  struct WriteBase {
    bool incoming = false;
    std::uint8_t base_register = 0;
    bool operator==(const WriteBase&) const = default;
  };
  struct IncomingControl {
    ipu_exchange::IncomingControl control;
    bool operator==(const IncomingControl&) const = default;
  };
  struct Send {
    SendEncoding encoding = SendEncoding::Explicit;
    std::uint32_t words = 0;  // items sent
    std::uint32_t raw_operand = 0;
    std::optional<std::uint8_t> send_control;
    std::vector<ipu_exchange::IncomingControl> controls;
    bool operator==(const Send&) const = default;
  };
  struct Sync {
    std::uint8_t value = 0;
    bool operator==(const Sync&) const = default;
  };
  struct Return {
    bool operator==(const Return&) const = default;
  };
  struct Unknown {
    std::uint32_t word = 0;
    bool operator==(const Unknown&) const = default;
  };

  std::variant<Delay, SetImmediate, WriteBase, IncomingControl, Send, Sync, Return, Unknown> value;

  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value);
  }
  template <class V>
  const V* get() const {
    return std::get_if<V>(&value);
  }
  bool operator==(const PlanOperation&) const = default;
};

// Variant name with its fields, e.g. `Sync(3)`, `WriteBase { incoming: false, register: 6 }`.
void debug_write(std::string& out, const PlanOperation& op);

// One word (two for `PicPair`) read on its own.
struct DecodedOperation {
  PlanOperation operation;
  std::uint32_t cycles = 0;  // cycles the operation occupies
  std::uint32_t length = 1;  // words it takes
};
// The operation whose first word is `words[index]` (index below the word count).
std::expected<DecodedOperation, ExchangeError> decode_operation(std::span<const std::uint32_t> words,
                                                                std::size_t index);

struct DecodedPlanInstruction {
  PlanOperation operation;
  std::optional<std::uint32_t> address;  // byte address of its first word, when the row's is known
  std::uint32_t word_index = 0;          // index of its first word in the row
  std::uint32_t start = 0;               // the operation occupies start..end
  std::uint32_t end = 0;

  // "0x4c018 cycles=10..11 Send { ... }", or "word+2 cycles=..." without an address.
  std::string text() const;
  bool operator==(const DecodedPlanInstruction&) const = default;
};

struct PlanProgramDiagnostic {
  std::vector<DecodedPlanInstruction> instructions;  // in row order
  std::uint32_t horizon = 0;                         // end of the last instruction, 0 for an empty row
  std::uint32_t word_count = 0;

  // Every instruction, one per line.
  std::string render() const;
  // The `context` lines on either side of the instruction that holds byte
  // `address` (or where it would fall), that one marked with ">".
  std::string render_around_address(std::uint32_t address, std::size_t context) const;
};

// Decodes a whole row; with `row_address`, each instruction gets its byte address.
std::expected<PlanProgramDiagnostic, ExchangeError> diagnose_plan_program(
    std::span<const std::uint32_t> words, std::optional<std::uint32_t> row_address = std::nullopt);

}  // namespace ipu_exchange
