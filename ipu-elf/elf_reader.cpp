/*
 * Turns the bytes of a 32-bit ELF object into plain header, symbol and relocation records. `parse`
 * copies the bytes, opens the copy with libelf and checks the section table with its own
 * arithmetic, filling `headers_` and `offsets_` in step, so one index serves both. `file_bytes`
 * relies on those checks and tests no bounds again; `symbols`, `relocations` and `contents` read
 * through it. Records are decoded here by copying ELF structs, while libelf supplies the section
 * count and the strings.
 */
#include "ipu-elf/elf_reader.h"

#include <elf.h>
#include <libelf.h>

#include <cstring>
#include <mutex>

#include <fmt/format.h>

namespace ipu_elf {

// The destructor body runs before the members go, so `elf_end` still finds the buffer in place.
// Being on the heap, the handle keeps its address when an ElfObject is moved.
struct ElfObject::Handle {
  std::vector<char> bytes;  // libelf reads from this buffer; it must outlive `elf`
  Elf* elf = nullptr;
  ~Handle() {
    if (elf) elf_end(elf);
  }
};

namespace {

// libelf needs its version set before `elf_memory` will work; `call_once` covers several threads
// parsing at the same time.
void init_libelf() {
  static std::once_flag once;
  std::call_once(once, [] { elf_version(EV_CURRENT); });
}

// `elf_errno` clears the pending error as it returns it, so the code is fetched once and kept.
ElfError reader_error(std::string_view what) {
  int code = elf_errno();
  const char* text = code != 0 ? elf_errmsg(code) : nullptr;
  if (text) return ElfError::object(fmt::format("{}: {}", what, text));
  return ElfError::object(std::string(what));
}

}  // namespace

// Defaulted here because deleting a `unique_ptr<Handle>` needs the complete Handle type, which the
// header only declares.
ElfObject::ElfObject(ElfObject&&) noexcept = default;
ElfObject& ElfObject::operator=(ElfObject&&) noexcept = default;
ElfObject::~ElfObject() = default;

namespace {

// Tables in the file may sit at any offset: every record is copied out
// rather than read through a pointer of its type.
template <class T>
T load(std::span<const std::uint8_t> bytes, std::size_t offset) {
  T out;
  std::memcpy(&out, bytes.data() + offset, sizeof(T));
  return out;
}

// Testing the offset first keeps the subtraction from wrapping, as `offset + size` might. In a
// 100-byte file, offset 90 with size 10 passes and size 11 fails.
bool inside(std::uint64_t offset, std::uint64_t size, std::size_t file_size) {
  return offset <= file_size && size <= file_size - offset;
}

}  // namespace

std::expected<ElfObject, ElfError> ElfObject::parse(std::span<const std::uint8_t> bytes) {
  init_libelf();
  ElfObject out;
  out.handle_ = std::make_unique<Handle>();
  out.handle_->bytes.assign(bytes.begin(), bytes.end());
  if (out.handle_->bytes.empty()) return std::unexpected(ElfError::object("empty ELF object"));
  Elf* elf = elf_memory(out.handle_->bytes.data(), out.handle_->bytes.size());
  if (!elf) return std::unexpected(reader_error("cannot open ELF object"));
  // Stored at once, so that the error returns below release the descriptor through Handle.
  out.handle_->elf = elf;
  if (elf_kind(elf) != ELF_K_ELF) return std::unexpected(ElfError::object("not an ELF object"));
  // `elf32_getehdr` returns null for a 64-bit object, so this also checks the class. The size test
  // covers the `load` that follows.
  if (!elf32_getehdr(elf) || bytes.size() < sizeof(Elf32_Ehdr)) {
    return std::unexpected(reader_error("cannot read ELF header"));
  }
  const auto header = load<Elf32_Ehdr>(bytes, 0);
  out.machine_ = header.e_machine;

  // The section table, checked against the file before libelf's view of it
  // is trusted: libelf takes a table outside the file for no table at all.
  std::size_t count = 0;
  // An offset of zero means there is no section table; that is accepted as an object without
  // sections if `e_shnum` is zero too.
  if (header.e_shoff != 0) {
    if (header.e_shentsize != sizeof(Elf32_Shdr)) {
      return std::unexpected(
          ElfError::object(fmt::format("section header size {} is not {}", header.e_shentsize, sizeof(Elf32_Shdr))));
    }
    // One whole header must fit before the null section can be read for the count; the full table
    // is checked after that.
    if (!inside(header.e_shoff, sizeof(Elf32_Shdr), bytes.size())) {
      return std::unexpected(ElfError::object("section header table lies outside the file"));
    }
    // More than 0xff00 sections are counted in the null section's size.
    count = header.e_shnum != 0 ? header.e_shnum : load<Elf32_Shdr>(bytes, header.e_shoff).sh_size;
    if (!inside(header.e_shoff, std::uint64_t{count} * sizeof(Elf32_Shdr), bytes.size())) {
      return std::unexpected(ElfError::object("section header table lies outside the file"));
    }
  } else if (header.e_shnum != 0) {
    return std::unexpected(ElfError::object(fmt::format("{} sections without a section header table", header.e_shnum)));
  }
  std::size_t libelf_count = 0, names = 0;
  if (elf_getshdrnum(elf, &libelf_count) != 0) return std::unexpected(reader_error("cannot read section count"));
  // Names are looked up through libelf by section index from here on, so both views must hold the
  // same sections.
  if (libelf_count != count) return std::unexpected(ElfError::object("cannot read section headers"));
  if (count > 0 && elf_getshdrstrndx(elf, &names) != 0) {
    return std::unexpected(reader_error("cannot read section name table index"));
  }
  out.headers_.reserve(count);
  out.offsets_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto sh = load<Elf32_Shdr>(bytes, header.e_shoff + i * sizeof(Elf32_Shdr));
    // Index 0 is the null section: its size and link fields may carry counts
    // for large tables, never the place of bytes in the file.
    if (i == 0 && sh.sh_type != SHT_NULL) {
      return std::unexpected(ElfError::object(fmt::format("section 0 is not the null section (type {})", sh.sh_type)));
    }
    // NOBITS sections take no space in the file, so their size may well exceed it.
    if (i > 0 && sh.sh_type != SHT_NOBITS && sh.sh_type != SHT_NULL && !inside(sh.sh_offset, sh.sh_size, bytes.size())) {
      return std::unexpected(ElfError::object(fmt::format("section {} lies outside the file", i)));
    }
    // `symbols` passes this link to libelf as the index of the string table.
    if (sh.sh_type == SHT_SYMTAB && sh.sh_link >= count) {
      return std::unexpected(ElfError::object(fmt::format("symbol table {} links to no section", i)));
    }
    ElfSectionHeader h;
    if (const char* name = elf_strptr(elf, names, sh.sh_name)) h.name = name;
    h.type = sh.sh_type;
    h.flags = sh.sh_flags;
    h.size = sh.sh_size;
    h.alignment = sh.sh_addralign;
    h.link = sh.sh_link;
    h.info = sh.sh_info;
    out.headers_.push_back(std::move(h));
    out.offsets_.push_back(sh.sh_offset);
  }
  // A failed name lookup above leaves an error behind; it is no failure.
  elf_errno();
  return out;
}

std::span<const std::uint8_t> ElfObject::file_bytes(std::size_t section) const {
  const auto& h = headers_.at(section);
  // `parse` did not check the offsets of these types, so they must not be turned into a pointer.
  if (h.type == SHT_NOBITS || h.type == SHT_NULL) return {};
  const auto* base = reinterpret_cast<const std::uint8_t*>(handle_->bytes.data());
  return {base + offsets_[section], h.size};
}

// The result points into this object's own cache, so it must not be used after the object is moved
// or destroyed.
std::expected<const std::vector<ElfSymbol>*, ElfError> ElfObject::symbols() const {
  if (symbols_) return &*symbols_;
  std::vector<ElfSymbol> out;
  for (std::size_t i = 1; i < headers_.size(); ++i) {
    if (headers_[i].type != SHT_SYMTAB) continue;
    const auto table = file_bytes(i);
    const std::size_t n = table.size() / sizeof(Elf32_Sym);
    out.reserve(n);
    for (std::size_t k = 0; k < n; ++k) {
      const auto sym = load<Elf32_Sym>(table, k * sizeof(Elf32_Sym));
      ElfSymbol s;
      // A symbol without a name usually reads as an empty string, not as a missing name, so
      // callers test for both.
      if (const char* name = elf_strptr(handle_->elf, headers_[i].link, sym.st_name)) s.name = name;
      s.value = sym.st_value;
      s.size = sym.st_size;
      s.binding = ELF32_ST_BIND(sym.st_info);
      s.type = ELF32_ST_TYPE(sym.st_info);
      s.section = sym.st_shndx;
      out.push_back(std::move(s));
    }
    elf_errno();
    // Stops at the first symbol table; relocation symbol indices are taken as positions in it.
    break;
  }
  symbols_ = std::move(out);
  return &*symbols_;
}

std::expected<std::vector<ElfRelocation>, ElfError> ElfObject::relocations(std::size_t section) const {
  std::vector<ElfRelocation> out;
  for (std::size_t i = 1; i < headers_.size(); ++i) {
    const auto& h = headers_[i];
    // For relocation sections, `sh_info` holds the index of the section they patch.
    if ((h.type != SHT_REL && h.type != SHT_RELA) || h.info != section) continue;
    const auto table = file_bytes(i);
    if (h.type == SHT_RELA) {
      for (std::size_t k = 0; k < table.size() / sizeof(Elf32_Rela); ++k) {
        const auto entry = load<Elf32_Rela>(table, k * sizeof(Elf32_Rela));
        out.push_back({entry.r_offset, ELF32_R_SYM(entry.r_info), ELF32_R_TYPE(entry.r_info), entry.r_addend});
      }
    } else {
      for (std::size_t k = 0; k < table.size() / sizeof(Elf32_Rel); ++k) {
        const auto entry = load<Elf32_Rel>(table, k * sizeof(Elf32_Rel));
        // No addend is kept distinct from a RELA addend of zero.
        out.push_back({entry.r_offset, ELF32_R_SYM(entry.r_info), ELF32_R_TYPE(entry.r_info), std::nullopt});
      }
    }
  }
  return out;
}

// A NOBITS section gives an empty vector, not zeros, although its header has a size.
std::expected<std::vector<std::uint8_t>, ElfError> ElfObject::contents(std::size_t section) const {
  if (section >= headers_.size()) return std::unexpected(ElfError::object(fmt::format("cannot read section {}", section)));
  const auto bytes = file_bytes(section);
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

bool in_real_section(const ElfSymbol& symbol) {
  return symbol.section != SHN_UNDEF && !(symbol.section >= kReservedLow && symbol.section <= kReservedHigh);
}

bool is_definition(const ElfSymbol& symbol) {
  if (!in_real_section(symbol)) return false;
  if (symbol.type == STT_OBJECT || symbol.type == STT_FUNC) return true;
  if (symbol.type == STT_NOTYPE) {
    // A local untyped "$x" is no definition, but a global "$x" is, and so is a local one whose
    // name cannot be read.
    return symbol.binding != STB_LOCAL || !(symbol.name && symbol.name->starts_with("$"));
  }
  return false;
}

}  // namespace ipu_elf
