// Implements ipu-driver/loader.h.
// The bootloader's one loadable segment, read from its ELF file.
#include <gelf.h>
#include <libelf.h>

#include "ipu-driver/loader.h"

namespace ipu_driver {

namespace {

// Passing -1 asks libelf for the text of its most recent error, so call this directly after the
// libelf call that failed.
DriverError elf_error() {
  const char* text = ::elf_errmsg(-1);
  return DriverError::elf(text != nullptr ? text : "unreadable object file");
}

// Ends the descriptor on every return path of the reader. A copy would end the same descriptor
// twice, so keep it one local object.
struct ElfHandle {
  Elf* elf = nullptr;
  ~ElfHandle() {
    if (elf != nullptr) ::elf_end(elf);
  }
};

}  // namespace

std::expected<std::vector<std::uint8_t>, DriverError> read_bootloader_segment(std::span<const std::uint8_t> bytes) {
  // libelf requires this version handshake before its other calls; without it `elf_memory` fails.
  if (::elf_version(EV_CURRENT) == EV_NONE) return std::unexpected(elf_error());
  // The reader only reads the memory: the cast drops const for its interface.
  ElfHandle handle{::elf_memory(const_cast<char*>(reinterpret_cast<const char*>(bytes.data())), bytes.size())};
  if (handle.elf == nullptr) return std::unexpected(elf_error());
  if (::elf_kind(handle.elf) != ELF_K_ELF) return std::unexpected(DriverError::elf("not an ELF object"));
  std::size_t count = 0;
  if (::elf_getphdrnum(handle.elf, &count) != 0) return std::unexpected(elf_error());

  // Stays empty until a header matches, which tells "no such segment" apart from a segment with
  // zero file bytes.
  std::optional<std::vector<std::uint8_t>> segment;
  for (std::size_t i = 0; i < count; ++i) {
    GElf_Phdr header{};
    if (::gelf_getphdr(handle.elf, static_cast<int>(i), &header) == nullptr) return std::unexpected(elf_error());
    if (header.p_type != PT_LOAD || header.p_vaddr != kBootloaderAddress || header.p_memsz == 0) continue;
    if (segment) return std::unexpected(DriverError::invalid("multiple bootloader load segments"));
    // Testing the offset first keeps the subtraction from wrapping, and no sum can overflow. In a
    // 100-byte file, offset 90 with size 20 is refused, since 20 > 10.
    if (header.p_offset > bytes.size() || header.p_filesz > bytes.size() - header.p_offset) {
      return std::unexpected(DriverError::elf("bootloader segment lies outside the file"));
    }
    auto first = bytes.begin() + static_cast<std::ptrdiff_t>(header.p_offset);
    segment.emplace(first, first + static_cast<std::ptrdiff_t>(header.p_filesz));
  }
  if (!segment) return std::unexpected(DriverError::invalid("missing bootloader segment"));
  return std::move(*segment);
}

}  // namespace ipu_driver
