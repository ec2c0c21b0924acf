#include "ipu-elf/elf_reader.h"

#include <elf.h>
#include <libelf.h>

#include <cstring>
#include <mutex>

#include <fmt/format.h>

namespace ipu_elf {

struct ElfObject::Handle {
  std::vector<char> bytes;  // libelf reads from this buffer; it must outlive `elf`
  Elf* elf = nullptr;
  ~Handle() {
    if (elf) elf_end(elf);
  }
};

namespace {

void init_libelf() {
  static std::once_flag once;
  std::call_once(once, [] { elf_version(EV_CURRENT); });
}

ElfError reader_error(std::string_view what) {
  int code = elf_errno();
  const char* text = code != 0 ? elf_errmsg(code) : nullptr;
  if (text) return ElfError::object(fmt::format("{}: {}", what, text));
  return ElfError::object(std::string(what));
}

}  // namespace

ElfObject::ElfObject(ElfObject&&) noexcept = default;
ElfObject& ElfObject::operator=(ElfObject&&) noexcept = default;
ElfObject::~ElfObject() = default;

std::expected<ElfObject, ElfError> ElfObject::parse(std::span<const std::uint8_t> bytes) {
  init_libelf();
  ElfObject out;
  out.handle_ = std::make_unique<Handle>();
  out.handle_->bytes.assign(bytes.begin(), bytes.end());
  if (out.handle_->bytes.empty()) return std::unexpected(ElfError::object("empty ELF object"));
  Elf* elf = elf_memory(out.handle_->bytes.data(), out.handle_->bytes.size());
  if (!elf) return std::unexpected(reader_error("cannot open ELF object"));
  out.handle_->elf = elf;
  if (elf_kind(elf) != ELF_K_ELF) return std::unexpected(ElfError::object("not an ELF object"));
  const Elf32_Ehdr* header = elf32_getehdr(elf);
  if (!header) return std::unexpected(reader_error("cannot read ELF header"));
  out.machine_ = header->e_machine;
  std::size_t count = 0, names = 0;
  if (elf_getshdrnum(elf, &count) != 0) return std::unexpected(reader_error("cannot read section count"));
  if (count > 0 && elf_getshdrstrndx(elf, &names) != 0) {
    return std::unexpected(reader_error("cannot read section name table index"));
  }
  out.headers_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    Elf_Scn* scn = elf_getscn(elf, i);
    const Elf32_Shdr* sh = scn ? elf32_getshdr(scn) : nullptr;
    if (!sh) return std::unexpected(reader_error(fmt::format("cannot read section header {}", i)));
    ElfSectionHeader h;
    if (const char* name = elf_strptr(elf, names, sh->sh_name)) h.name = name;
    h.type = sh->sh_type;
    h.flags = sh->sh_flags;
    h.size = sh->sh_size;
    h.alignment = sh->sh_addralign;
    h.link = sh->sh_link;
    h.info = sh->sh_info;
    out.headers_.push_back(std::move(h));
  }
  // A failed name lookup above leaves an error behind; it is no failure.
  elf_errno();
  return out;
}

std::expected<const std::vector<ElfSymbol>*, ElfError> ElfObject::symbols() const {
  if (symbols_) return &*symbols_;
  std::vector<ElfSymbol> out;
  for (std::size_t i = 1; i < headers_.size(); ++i) {
    if (headers_[i].type != SHT_SYMTAB) continue;
    Elf_Scn* scn = elf_getscn(handle_->elf, i);
    Elf_Data* data = scn ? elf_getdata(scn, nullptr) : nullptr;
    if (!data) return std::unexpected(reader_error("cannot read symbol table"));
    std::size_t n = data->d_size / sizeof(Elf32_Sym);
    const auto* syms = static_cast<const Elf32_Sym*>(data->d_buf);
    out.reserve(n);
    for (std::size_t k = 0; k < n; ++k) {
      ElfSymbol s;
      if (const char* name = elf_strptr(handle_->elf, headers_[i].link, syms[k].st_name)) s.name = name;
      s.value = syms[k].st_value;
      s.size = syms[k].st_size;
      s.binding = ELF32_ST_BIND(syms[k].st_info);
      s.type = ELF32_ST_TYPE(syms[k].st_info);
      s.section = syms[k].st_shndx;
      out.push_back(std::move(s));
    }
    elf_errno();
    break;
  }
  symbols_ = std::move(out);
  return &*symbols_;
}

std::expected<std::vector<ElfRelocation>, ElfError> ElfObject::relocations(std::size_t section) const {
  std::vector<ElfRelocation> out;
  for (std::size_t i = 1; i < headers_.size(); ++i) {
    const auto& h = headers_[i];
    if ((h.type != SHT_REL && h.type != SHT_RELA) || h.info != section) continue;
    Elf_Scn* scn = elf_getscn(handle_->elf, i);
    Elf_Data* data = scn ? elf_getdata(scn, nullptr) : nullptr;
    if (!data) return std::unexpected(reader_error(fmt::format("cannot read relocation section {}", i)));
    if (h.type == SHT_RELA) {
      const auto* entries = static_cast<const Elf32_Rela*>(data->d_buf);
      for (std::size_t k = 0; k < data->d_size / sizeof(Elf32_Rela); ++k) {
        out.push_back({entries[k].r_offset, ELF32_R_SYM(entries[k].r_info), ELF32_R_TYPE(entries[k].r_info),
                       entries[k].r_addend});
      }
    } else {
      const auto* entries = static_cast<const Elf32_Rel*>(data->d_buf);
      for (std::size_t k = 0; k < data->d_size / sizeof(Elf32_Rel); ++k) {
        out.push_back({entries[k].r_offset, ELF32_R_SYM(entries[k].r_info), ELF32_R_TYPE(entries[k].r_info),
                       std::nullopt});
      }
    }
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, ElfError> ElfObject::contents(std::size_t section) const {
  Elf_Scn* scn = elf_getscn(handle_->elf, section);
  if (!scn) return std::unexpected(reader_error(fmt::format("cannot read section {}", section)));
  std::vector<std::uint8_t> out;
  Elf_Data* data = elf_rawdata(scn, nullptr);
  if (!data) {
    if (headers_.at(section).size == 0) return out;
    return std::unexpected(reader_error(fmt::format("cannot read section {} contents", section)));
  }
  if (data->d_buf) {
    const auto* p = static_cast<const std::uint8_t*>(data->d_buf);
    out.assign(p, p + data->d_size);
  }
  return out;
}

bool in_real_section(const ElfSymbol& symbol) {
  return symbol.section != SHN_UNDEF && !(symbol.section >= kReservedLow && symbol.section <= kReservedHigh);
}

bool is_definition(const ElfSymbol& symbol) {
  if (!in_real_section(symbol)) return false;
  if (symbol.type == STT_OBJECT || symbol.type == STT_FUNC) return true;
  if (symbol.type == STT_NOTYPE) {
    return symbol.binding != STB_LOCAL || !(symbol.name && symbol.name->starts_with("$"));
  }
  return false;
}

}  // namespace ipu_elf
