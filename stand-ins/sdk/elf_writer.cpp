/*
 * Builds 32-bit little-endian ELF images in memory, either a relocatable object or an executable
 * made of load segments. ObjectBuilder gathers sections, symbols and relocations in the order they
 * are added and lays them out only in build; build_executable does the same work in one call. Both
 * compute each file offset themselves, hand libelf pointers to buffers they own, and let ElfFile
 * write the result to a memory file and read it back. The buffers must therefore stay alive and
 * unchanged from the moment they are given to a section until finish returns.
 */
#include "stand-ins/sdk/elf_writer.h"

#include <gelf.h>
#include <libelf.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <stdexcept>

#include "support/error.h"

namespace stand_ins::sdk {
namespace {

// libelf refuses to begin a file until elf_version has been called, so every ElfFile passes
// through here first; the once flag keeps this to a single call even with several threads.
void init_libelf() {
  static std::once_flag once;
  std::call_once(once, [] { elf_version(EV_CURRENT); });
}

// A string table under construction; offset 0 is the empty name.
class StringTable {
 public:
  StringTable() { bytes_.push_back(0); }
  // Returns the offset at which the text starts, which is what ELF name fields store. In a fresh
  // table "ab" lands at 1 and the next name at 4, after the terminating zero. Equal names are not
  // merged. Adding may move the buffer, so every name has to be in before bytes() is handed to a
  // section.
  std::uint32_t add(const std::string& text) {
    if (text.empty()) return 0;
    auto at = static_cast<std::uint32_t>(bytes_.size());
    bytes_.insert(bytes_.end(), text.begin(), text.end());
    bytes_.push_back(0);
    return at;
  }
  std::vector<std::uint8_t>& bytes() { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// File offsets follow a section's alignment only up to 64 bytes, so a test
// object with a huge or odd alignment stays small.
std::uint32_t file_alignment(std::uint32_t alignment) {
  // Zero and values that are not a power of two fall back to 4: 12 gives 4, 16 stays 16, 4096 is
  // capped at 64.
  if (alignment == 0 || (alignment & (alignment - 1)) != 0) return 4;
  return std::min<std::uint32_t>(alignment, 64);
}

// Rounds up by division, so the alignment must not be zero but need not be a power of two; 53
// aligned to 4 gives 56.
std::uint32_t align_up(std::uint32_t offset, std::uint32_t alignment) {
  return (offset + alignment - 1) / alignment * alignment;
}

// libelf writes into an anonymous in-memory file; the bytes are read back.
class ElfFile {
 public:
  ElfFile() {
    init_libelf();
    fd_ = ::memfd_create("stand-in-elf", MFD_CLOEXEC);
    KORVEL_INVARIANT(fd_ >= 0, "cannot create an in-memory file for the ELF writer");
    elf_ = elf_begin(fd_, ELF_C_WRITE, nullptr);
    KORVEL_INVARIANT(elf_ != nullptr, "libelf cannot begin an ELF file: {}", elf_errmsg(-1));
    // With this flag libelf takes section offsets, sizes and the header table position from the
    // caller instead of computing them, so each user of this class must fill them in.
    elf_flagelf(elf_, ELF_C_SET, ELF_F_LAYOUT);
  }
  ~ElfFile() {
    // Still set only when finish was not reached or threw part way; finish clears it after ending
    // the descriptor.
    if (elf_) elf_end(elf_);
    ::close(fd_);
  }
  ElfFile(const ElfFile&) = delete;
  ElfFile& operator=(const ElfFile&) = delete;

  Elf* elf() const { return elf_; }

  Elf32_Ehdr* header(std::uint16_t type, std::uint16_t machine, std::uint32_t entry) {
    Elf32_Ehdr* h = elf32_newehdr(elf_);
    KORVEL_INVARIANT(h != nullptr, "libelf cannot make an ELF header: {}", elf_errmsg(-1));
    h->e_ident[EI_DATA] = ELFDATA2LSB;
    h->e_ident[EI_VERSION] = EV_CURRENT;
    h->e_type = type;
    h->e_machine = machine;
    h->e_version = EV_CURRENT;
    h->e_entry = entry;
    return h;
  }

  // A section whose data is `bytes` (not copied: it must outlive `finish`).
  Elf32_Shdr* section(const void* bytes, std::size_t size, Elf_Type type) {
    // libelf numbers sections in order of creation, starting at 1 after the null section. The
    // callers' index arithmetic relies on this, so the order of calls to this method fixes the
    // section indices.
    Elf_Scn* scn = elf_newscn(elf_);
    KORVEL_INVARIANT(scn != nullptr, "libelf cannot add a section: {}", elf_errmsg(-1));
    Elf_Data* data = elf_newdata(scn);
    data->d_buf = const_cast<void*>(bytes);
    data->d_size = size;
    data->d_type = type;
    data->d_align = 1;
    data->d_version = EV_CURRENT;
    return elf32_getshdr(scn);
  }

  // Usable once: the descriptor is ended before the bytes are read back, and pointers to headers
  // obtained from it are invalid afterwards.
  std::vector<std::uint8_t> finish() {
    KORVEL_INVARIANT(elf_update(elf_, ELF_C_WRITE) >= 0, "libelf cannot write the ELF file: {}", elf_errmsg(-1));
    elf_end(elf_);
    elf_ = nullptr;
    off_t size = ::lseek(fd_, 0, SEEK_END);
    std::vector<std::uint8_t> out(static_cast<std::size_t>(size));
    KORVEL_INVARIANT(::pread(fd_, out.data(), out.size(), 0) == size, "cannot read back the ELF file");
    return out;
  }

 private:
  int fd_ = -1;
  Elf* elf_ = nullptr;
};

}  // namespace

// The returned index is one-based and equals the final section header index, because index 0 is
// the null section and user sections are created first.
std::uint16_t ObjectBuilder::add_section(SectionSpec section) {
  sections_.push_back(std::move(section));
  return static_cast<std::uint16_t>(sections_.size());
}

// One-based for the same reason: slot 0 of the symbol table is the null symbol, so relocations can
// use the result directly.
std::uint32_t ObjectBuilder::add_symbol(SymbolSpec symbol) {
  symbols_.push_back(std::move(symbol));
  return static_cast<std::uint32_t>(symbols_.size());
}

// Each pair of target section and addend kind becomes one relocation section, placed in order of
// first use. A section given both kinds gets two.
void ObjectBuilder::add(std::uint16_t section, bool explicit_addend, RelocationSpec relocation) {
  for (auto& group : relocations_) {
    if (group.section == section && group.explicit_addend == explicit_addend) {
      group.entries.push_back(relocation);
      return;
    }
  }
  relocations_.push_back({section, explicit_addend, {relocation}});
}

void ObjectBuilder::add_rela(std::uint16_t section, RelocationSpec relocation) { add(section, true, relocation); }
void ObjectBuilder::add_rel(std::uint16_t section, RelocationSpec relocation) { add(section, false, relocation); }

std::vector<std::uint8_t> ObjectBuilder::build() const {
  // Section order: null, user sections, relocation sections, .symtab,
  // .strtab, .shstrtab. The layout is ours (ELF_F_LAYOUT); libelf writes it.
  ElfFile file;
  Elf32_Ehdr* header = file.header(ET_REL, machine_, 0);
  StringTable names, strings;
  // With two user sections and one relocation group, the sections take 1 and 2, the group 3,
  // .symtab 4, .strtab 5 and .shstrtab 6.
  const auto symtab_index = static_cast<std::uint32_t>(1 + sections_.size() + relocations_.size());
  std::uint32_t offset = sizeof(Elf32_Ehdr);

  for (const auto& s : sections_) {
    const bool nobits = s.type == SHT_NOBITS;
    // A NOBITS section states its size but has no buffer, and neither aligns nor advances the
    // running offset, since it takes no room in the file.
    Elf32_Shdr* sh = file.section(nobits ? nullptr : s.bytes.data(), nobits ? s.nobits_size : s.bytes.size(),
                                  ELF_T_BYTE);
    if (!nobits) offset = align_up(offset, file_alignment(s.alignment));
    sh->sh_name = names.add(s.name);
    sh->sh_type = s.type;
    sh->sh_flags = s.flags;
    // libelf insists that offsets honour the alignment; the stated one is
    // written over it afterwards.
    sh->sh_addralign = file_alignment(s.alignment);
    sh->sh_offset = offset;
    sh->sh_size = nobits ? s.nobits_size : static_cast<std::uint32_t>(s.bytes.size());
    if (!nobits) offset += sh->sh_size;
  }

  // These tables live outside the loop because libelf keeps pointers to their entries until
  // finish; each one is filled completely before its data pointer is taken.
  std::vector<std::vector<Elf32_Rela>> rela_tables;
  std::vector<std::vector<Elf32_Rel>> rel_tables;
  rela_tables.reserve(relocations_.size());
  rel_tables.reserve(relocations_.size());
  for (const auto& group : relocations_) {
    // A group whose section index is out of range gets the bare name .rela or .rel, while sh_info
    // still carries the index as given.
    const std::string& target =
        group.section >= 1 && group.section <= sections_.size() ? sections_[group.section - 1].name : "";
    Elf32_Shdr* sh;
    if (group.explicit_addend) {
      auto& table = rela_tables.emplace_back();
      // The info word holds the symbol above an 8-bit type, so higher type bits are dropped:
      // symbol 3 with type 0x105 gives 0x305.
      for (const auto& r : group.entries) table.push_back({r.offset, ELF32_R_INFO(r.symbol, r.type & 0xff), r.addend});
      sh = file.section(table.data(), table.size() * sizeof(Elf32_Rela), ELF_T_RELA);
      sh->sh_entsize = sizeof(Elf32_Rela);
    } else {
      auto& table = rel_tables.emplace_back();
      for (const auto& r : group.entries) table.push_back({r.offset, ELF32_R_INFO(r.symbol, r.type & 0xff)});
      sh = file.section(table.data(), table.size() * sizeof(Elf32_Rel), ELF_T_REL);
      sh->sh_entsize = sizeof(Elf32_Rel);
    }
    offset = align_up(offset, 4);
    sh->sh_name = names.add((group.explicit_addend ? ".rela" : ".rel") + target);
    sh->sh_type = group.explicit_addend ? SHT_RELA : SHT_REL;
    sh->sh_link = symtab_index;
    sh->sh_info = group.section;
    sh->sh_addralign = 4;
    sh->sh_offset = offset;
    sh->sh_size = static_cast<std::uint32_t>(group.entries.size() * sh->sh_entsize);
    offset += sh->sh_size;
  }

  // .symtab: sh_info is one past the last leading local symbol.
  std::vector<Elf32_Sym> symbols(1, Elf32_Sym{});
  for (const auto& s : symbols_) {
    symbols.push_back({strings.add(s.name), s.value, s.size,
                       static_cast<unsigned char>(ELF32_ST_INFO(s.binding, s.type)), 0, s.section});
  }
  // Symbols keep the order in which they were added, so locals have to be added before the others
  // for this boundary to cover them. Local, local, global gives 3.
  std::uint32_t first_global = 1;
  while (first_global <= symbols_.size() && symbols_[first_global - 1].binding == STB_LOCAL) ++first_global;
  Elf32_Shdr* symtab = file.section(symbols.data(), symbols.size() * sizeof(Elf32_Sym), ELF_T_SYM);
  offset = align_up(offset, 4);
  symtab->sh_name = names.add(".symtab");
  symtab->sh_type = SHT_SYMTAB;
  symtab->sh_link = symtab_index + 1;
  symtab->sh_info = first_global;
  symtab->sh_addralign = 4;
  symtab->sh_entsize = sizeof(Elf32_Sym);
  symtab->sh_offset = offset;
  symtab->sh_size = static_cast<std::uint32_t>(symbols.size() * sizeof(Elf32_Sym));
  offset += symtab->sh_size;

  Elf32_Shdr* strtab = file.section(strings.bytes().data(), strings.bytes().size(), ELF_T_BYTE);
  strtab->sh_name = names.add(".strtab");
  strtab->sh_type = SHT_STRTAB;
  strtab->sh_addralign = 1;
  strtab->sh_offset = offset;
  strtab->sh_size = static_cast<std::uint32_t>(strings.bytes().size());
  offset += strtab->sh_size;

  // The table's own name must go in before its buffer and size are taken on the next line.
  const std::uint32_t shstrtab_name = names.add(".shstrtab");
  Elf32_Shdr* shstrtab = file.section(names.bytes().data(), names.bytes().size(), ELF_T_BYTE);
  shstrtab->sh_name = shstrtab_name;
  shstrtab->sh_type = SHT_STRTAB;
  shstrtab->sh_addralign = 1;
  shstrtab->sh_offset = offset;
  shstrtab->sh_size = static_cast<std::uint32_t>(names.bytes().size());
  offset += shstrtab->sh_size;

  const std::uint32_t shoff = align_up(offset, 4);
  header->e_shoff = shoff;
  header->e_shstrndx = static_cast<Elf32_Half>(symtab_index + 2);
  std::vector<std::uint8_t> bytes = file.finish();
  for (std::size_t i = 0; i < sections_.size(); ++i) {
    // Skips the null header, then finds the alignment field: headers are 40 bytes and the field
    // sits at 32, so the first user section is patched at shoff + 72. The bytes go in low first,
    // matching the header's data encoding.
    const std::size_t at = shoff + (i + 1) * sizeof(Elf32_Shdr) + offsetof(Elf32_Shdr, sh_addralign);
    for (int k = 0; k < 4; ++k) bytes[at + k] = static_cast<std::uint8_t>(sections_[i].alignment >> (8 * k));
  }
  return bytes;
}

std::vector<std::uint8_t> build_executable(std::uint16_t machine, std::uint32_t entry,
                                           const std::vector<SegmentSpec>& segments) {
  ElfFile file;
  Elf32_Ehdr* header = file.header(ET_EXEC, machine, entry);
  Elf32_Phdr* program = elf32_newphdr(file.elf(), segments.size());
  // A null result is accepted for an empty segment list, where there are no program headers to
  // fill.
  KORVEL_INVARIANT(program != nullptr || segments.empty(), "libelf cannot add program headers: {}", elf_errmsg(-1));
  header->e_phoff = sizeof(Elf32_Ehdr);
  // Segment data begins right behind the program headers: 52 + 2 * 32 = 116 for two segments.
  std::uint32_t offset = static_cast<std::uint32_t>(sizeof(Elf32_Ehdr) + segments.size() * sizeof(Elf32_Phdr));
  StringTable names;
  std::vector<std::uint32_t> name_offsets;
  for (std::size_t i = 0; i < segments.size(); ++i) name_offsets.push_back(names.add(".load" + std::to_string(i)));
  const std::uint32_t shstrtab_name = names.add(".shstrtab");
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto& s = segments[i];
    offset = align_up(offset, 4);
    // A section over each segment's bytes so that libelf writes them.
    Elf32_Shdr* sh = file.section(s.bytes.data(), s.bytes.size(), ELF_T_BYTE);
    sh->sh_name = name_offsets[i];
    sh->sh_type = SHT_PROGBITS;
    // The same flags go on every section; the segment's own permissions are carried by its program
    // header.
    sh->sh_flags = SHF_ALLOC | SHF_EXECINSTR;
    sh->sh_addr = s.address;
    sh->sh_addralign = 4;
    sh->sh_offset = offset;
    sh->sh_size = static_cast<std::uint32_t>(s.bytes.size());
    // The memory size never falls below the file size: 100 bytes with a memory_size of 64 give
    // 100, with 256 give 256. Virtual and physical address are the same.
    program[i] = {PT_LOAD,
                  offset,
                  s.address,
                  s.address,
                  static_cast<std::uint32_t>(s.bytes.size()),
                  std::max<std::uint32_t>(s.memory_size, static_cast<std::uint32_t>(s.bytes.size())),
                  s.flags,
                  4};
    offset += sh->sh_size;
  }
  Elf32_Shdr* shstrtab = file.section(names.bytes().data(), names.bytes().size(), ELF_T_BYTE);
  shstrtab->sh_name = shstrtab_name;
  shstrtab->sh_type = SHT_STRTAB;
  shstrtab->sh_addralign = 1;
  shstrtab->sh_offset = offset;
  shstrtab->sh_size = static_cast<std::uint32_t>(names.bytes().size());
  offset += shstrtab->sh_size;
  header->e_shoff = align_up(offset, 4);
  // The name table follows the null section and one section per segment.
  header->e_shstrndx = static_cast<Elf32_Half>(segments.size() + 1);
  return file.finish();
}

}  // namespace stand_ins::sdk
