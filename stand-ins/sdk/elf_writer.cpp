#include "stand-ins/sdk/elf_writer.h"

#include <algorithm>
#include <cstring>

namespace stand_ins::sdk {
namespace {

class Writer {
 public:
  std::vector<std::uint8_t> bytes;

  std::size_t size() const { return bytes.size(); }
  // File offsets follow the section alignment only up to 64 bytes: a test
  // object with a huge alignment stays small.
  void pad_to(std::size_t alignment) {
    if (alignment == 0 || (alignment & (alignment - 1)) != 0) alignment = 4;
    alignment = std::min<std::size_t>(alignment, 64);
    while (bytes.size() % alignment != 0) bytes.push_back(0);
  }
  void u8(std::uint8_t v) { bytes.push_back(v); }
  void u16(std::uint16_t v) {
    u8(static_cast<std::uint8_t>(v));
    u8(static_cast<std::uint8_t>(v >> 8));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v));
    u16(static_cast<std::uint16_t>(v >> 16));
  }
  void raw(const std::vector<std::uint8_t>& data) { bytes.insert(bytes.end(), data.begin(), data.end()); }
  void put_u32(std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
  }
};

// A string table under construction; offset 0 is the empty name.
class StringTable {
 public:
  StringTable() { bytes_.push_back(0); }
  std::uint32_t add(const std::string& text) {
    if (text.empty()) return 0;
    auto at = static_cast<std::uint32_t>(bytes_.size());
    bytes_.insert(bytes_.end(), text.begin(), text.end());
    bytes_.push_back(0);
    return at;
  }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

void header(Writer& w, std::uint16_t type, std::uint16_t machine, std::uint32_t entry) {
  const std::uint8_t ident[EI_NIDENT] = {ELFMAG0, ELFMAG1, ELFMAG2, ELFMAG3, ELFCLASS32, ELFDATA2LSB, EV_CURRENT};
  for (std::uint8_t b : ident) w.u8(b);
  w.u16(type);
  w.u16(machine);
  w.u32(EV_CURRENT);
  w.u32(entry);
  w.u32(0);  // e_phoff, patched
  w.u32(0);  // e_shoff, patched
  w.u32(0);  // e_flags
  w.u16(sizeof(Elf32_Ehdr));
  w.u16(sizeof(Elf32_Phdr));
  w.u16(0);  // e_phnum, patched
  w.u16(sizeof(Elf32_Shdr));
  w.u16(0);  // e_shnum, patched
  w.u16(0);  // e_shstrndx, patched
}

constexpr std::size_t kPhoff = 28, kShoff = 32, kPhnum = 44, kShnum = 48, kShstrndx = 50;

void put_u16(Writer& w, std::size_t at, std::uint16_t v) {
  w.bytes[at] = static_cast<std::uint8_t>(v);
  w.bytes[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

}  // namespace

std::uint16_t ObjectBuilder::add_section(SectionSpec section) {
  sections_.push_back(std::move(section));
  return static_cast<std::uint16_t>(sections_.size());
}

std::uint32_t ObjectBuilder::add_symbol(SymbolSpec symbol) {
  symbols_.push_back(std::move(symbol));
  return static_cast<std::uint32_t>(symbols_.size());
}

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
  // .strtab, .shstrtab.
  struct Header {
    std::uint32_t name, type, flags, offset, size, link, info, alignment, entsize;
  };
  StringTable names;
  StringTable strings;
  std::vector<Header> headers(1, Header{});
  Writer w;
  header(w, ET_REL, machine_, 0);

  const auto symtab_index = static_cast<std::uint32_t>(1 + sections_.size() + relocations_.size());
  for (const auto& s : sections_) {
    Header h{names.add(s.name), s.type, s.flags, 0, 0, 0, 0, s.alignment, 0};
    if (s.type == SHT_NOBITS) {
      h.offset = static_cast<std::uint32_t>(w.size());
      h.size = s.nobits_size;
    } else {
      w.pad_to(s.alignment);
      h.offset = static_cast<std::uint32_t>(w.size());
      h.size = static_cast<std::uint32_t>(s.bytes.size());
      w.raw(s.bytes);
    }
    headers.push_back(h);
  }
  for (const auto& group : relocations_) {
    const std::string& target =
        group.section >= 1 && group.section <= sections_.size() ? sections_[group.section - 1].name : "";
    w.pad_to(4);
    Header h{names.add((group.explicit_addend ? ".rela" : ".rel") + target),
             static_cast<std::uint32_t>(group.explicit_addend ? SHT_RELA : SHT_REL),
             0,
             static_cast<std::uint32_t>(w.size()),
             0,
             symtab_index,
             group.section,
             4,
             static_cast<std::uint32_t>(group.explicit_addend ? sizeof(Elf32_Rela) : sizeof(Elf32_Rel))};
    for (const auto& r : group.entries) {
      w.u32(r.offset);
      w.u32(ELF32_R_INFO(r.symbol, r.type & 0xff));
      if (group.explicit_addend) w.u32(static_cast<std::uint32_t>(r.addend));
    }
    h.size = static_cast<std::uint32_t>(w.size()) - h.offset;
    headers.push_back(h);
  }
  // .symtab: sh_info is one past the last leading local symbol.
  w.pad_to(4);
  std::uint32_t first_global = 1;
  while (first_global <= symbols_.size() && symbols_[first_global - 1].binding == STB_LOCAL) ++first_global;
  Header symtab{names.add(".symtab"), SHT_SYMTAB, 0, static_cast<std::uint32_t>(w.size()), 0,
                symtab_index + 1, first_global, 4, sizeof(Elf32_Sym)};
  for (int i = 0; i < 16; ++i) w.u8(0);
  for (const auto& s : symbols_) {
    w.u32(strings.add(s.name));
    w.u32(s.value);
    w.u32(s.size);
    w.u8(static_cast<std::uint8_t>(ELF32_ST_INFO(s.binding, s.type)));
    w.u8(0);
    w.u16(s.section);
  }
  symtab.size = static_cast<std::uint32_t>(w.size()) - symtab.offset;
  headers.push_back(symtab);
  Header strtab{names.add(".strtab"), SHT_STRTAB, 0, static_cast<std::uint32_t>(w.size()),
                static_cast<std::uint32_t>(strings.bytes().size()), 0, 0, 1, 0};
  w.raw(strings.bytes());
  headers.push_back(strtab);
  Header shstrtab{names.add(".shstrtab"), SHT_STRTAB, 0, 0, 0, 0, 0, 1, 0};
  shstrtab.offset = static_cast<std::uint32_t>(w.size());
  shstrtab.size = static_cast<std::uint32_t>(names.bytes().size());
  w.raw(names.bytes());
  headers.push_back(shstrtab);

  w.pad_to(4);
  w.put_u32(kShoff, static_cast<std::uint32_t>(w.size()));
  for (const auto& h : headers) {
    w.u32(h.name);
    w.u32(h.type);
    w.u32(h.flags);
    w.u32(0);  // sh_addr
    w.u32(h.offset);
    w.u32(h.size);
    w.u32(h.link);
    w.u32(h.info);
    w.u32(h.alignment);
    w.u32(h.entsize);
  }
  put_u16(w, kShnum, static_cast<std::uint16_t>(headers.size()));
  put_u16(w, kShstrndx, static_cast<std::uint16_t>(headers.size() - 1));
  return std::move(w.bytes);
}

std::vector<std::uint8_t> build_executable(std::uint16_t machine, std::uint32_t entry,
                                           const std::vector<SegmentSpec>& segments) {
  Writer w;
  header(w, ET_EXEC, machine, entry);
  w.put_u32(kPhoff, sizeof(Elf32_Ehdr));
  put_u16(w, kPhnum, static_cast<std::uint16_t>(segments.size()));
  std::size_t data = sizeof(Elf32_Ehdr) + segments.size() * sizeof(Elf32_Phdr);
  for (const auto& s : segments) {
    w.u32(PT_LOAD);
    w.u32(static_cast<std::uint32_t>(data));
    w.u32(s.address);
    w.u32(s.address);
    w.u32(static_cast<std::uint32_t>(s.bytes.size()));
    w.u32(std::max<std::uint32_t>(s.memory_size, static_cast<std::uint32_t>(s.bytes.size())));
    w.u32(s.flags);
    w.u32(4);
    data += (s.bytes.size() + 3) & ~std::size_t{3};
  }
  for (const auto& s : segments) {
    w.raw(s.bytes);
    w.pad_to(4);
  }
  return std::move(w.bytes);
}

}  // namespace stand_ins::sdk
