#include "elf_needed.h"

#include <elf.h>

#include <cstring>
#include <fstream>

namespace portablepack {
namespace {

template <typename T>
bool ReadAt(std::ifstream& in, uint64_t offset, T& out) {
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(reinterpret_cast<char*>(&out), sizeof out);
  return static_cast<bool>(in);
}

}  // namespace

std::vector<std::string> NeededLibraries(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  Elf64_Ehdr eh;
  if (!in || !ReadAt(in, 0, eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
      eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_phentsize != sizeof(Elf64_Phdr)) {
    return {};
  }
  std::vector<Elf64_Phdr> loads;
  Elf64_Phdr dynamic = {};
  for (int i = 0; i < eh.e_phnum; i++) {
    Elf64_Phdr ph;
    if (!ReadAt(in, eh.e_phoff + static_cast<uint64_t>(i) * sizeof ph, ph)) return {};
    if (ph.p_type == PT_LOAD) loads.push_back(ph);
    if (ph.p_type == PT_DYNAMIC) dynamic = ph;
  }
  if (dynamic.p_type != PT_DYNAMIC) return {};
  std::vector<uint64_t> needed;
  uint64_t strtab = 0;
  for (uint64_t at = 0; at + sizeof(Elf64_Dyn) <= dynamic.p_filesz; at += sizeof(Elf64_Dyn)) {
    Elf64_Dyn d;
    if (!ReadAt(in, dynamic.p_offset + at, d) || d.d_tag == DT_NULL) break;
    if (d.d_tag == DT_NEEDED) needed.push_back(d.d_un.d_val);
    if (d.d_tag == DT_STRTAB) strtab = d.d_un.d_ptr;
  }
  // The string table is named by its address; the loaded segment holding it gives its place.
  uint64_t strtab_offset = 0;
  bool mapped = false;
  for (const auto& ph : loads) {
    if (strtab >= ph.p_vaddr && strtab < ph.p_vaddr + ph.p_filesz) {
      strtab_offset = strtab - ph.p_vaddr + ph.p_offset;
      mapped = true;
    }
  }
  if (!mapped) return {};
  std::vector<std::string> out;
  for (uint64_t n : needed) {
    in.clear();
    in.seekg(static_cast<std::streamoff>(strtab_offset + n));
    std::string name;
    std::getline(in, name, '\0');
    if (in && !name.empty()) out.push_back(name);
  }
  return out;
}

}  // namespace portablepack
