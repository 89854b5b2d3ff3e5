#include "leak_roots.hpp"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

// The leak checker's entries, present only in sanitizer builds.
extern "C" __attribute__((weak)) void __lsan_register_root_region(const void* p, std::size_t size);
// An entry of the undefined-behaviour checker's runtime, to tell its module.
extern "C" __attribute__((weak)) void __ubsan_handle_type_mismatch_v1(void*, void*);

// Read by the sanitizer runtime at start; the roots below replace the global data it skips.
extern "C" const char* __lsan_default_options() { return "use_globals=0"; }

namespace hd::test {
namespace {

struct Span {
  std::uintptr_t lo = 0, hi = 0;
};

// Fixed storage: the leak check runs after every static destructor, so nothing here may own
// heap memory.
constexpr std::size_t kMaxNamed = 4096;
// Named objects closer than this are read as one span.
constexpr std::uintptr_t kJoinGap = 256;

struct ExeData {
  bool prepared = false;
  bool known = false;  // false: scan the executable's segments whole
  Span data;           // the .data section (link-time addresses)
  Span named[kMaxNamed];
  std::size_t namedCount = 0;
};
ExeData exe;
bool registered = false;

void register_(std::uintptr_t lo, std::uintptr_t hi) {
  if (hi > lo) __lsan_register_root_region(reinterpret_cast<const void*>(lo), hi - lo);
}

// Reads .data's bounds and its named objects from the executable's section headers and
// symbol table; leaves exe.known false on anything unexpected (e.g. a stripped binary).
void readExecutable() {
  int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  void* map = MAP_FAILED;
  if (::fstat(fd, &st) == 0 && st.st_size > static_cast<off_t>(sizeof(Elf64_Ehdr)))
    map = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return;
  const auto* base = static_cast<const unsigned char*>(map);
  const auto size = static_cast<std::size_t>(st.st_size);
  const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(base);
  auto done = [&] { ::munmap(map, size); };
  if (std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_ident[EI_CLASS] != ELFCLASS64 ||
      eh->e_shoff + std::size_t{eh->e_shnum} * sizeof(Elf64_Shdr) > size || eh->e_shstrndx >= eh->e_shnum)
    return done();
  const auto* sh = reinterpret_cast<const Elf64_Shdr*>(base + eh->e_shoff);
  const auto& names = sh[eh->e_shstrndx];
  int dataIdx = -1, symIdx = -1;
  for (int i = 0; i < eh->e_shnum; ++i) {
    if (sh[i].sh_type == SHT_SYMTAB) symIdx = i;
    if (sh[i].sh_name < names.sh_size && names.sh_offset + names.sh_size <= size &&
        std::strncmp(reinterpret_cast<const char*>(base + names.sh_offset + sh[i].sh_name), ".data",
                     names.sh_size - sh[i].sh_name) == 0)
      dataIdx = i;
  }
  if (dataIdx < 0 || symIdx < 0 || sh[symIdx].sh_offset + sh[symIdx].sh_size > size) return done();
  exe.data = {sh[dataIdx].sh_addr, sh[dataIdx].sh_addr + sh[dataIdx].sh_size};

  const auto* syms = reinterpret_cast<const Elf64_Sym*>(base + sh[symIdx].sh_offset);
  const std::size_t nsyms = sh[symIdx].sh_size / sizeof(Elf64_Sym);
  std::size_t n = 0;
  for (std::size_t i = 0; i < nsyms; ++i) {
    const auto& s = syms[i];
    if (s.st_shndx != dataIdx || s.st_size == 0) continue;
    if (n == kMaxNamed) return done();
    exe.named[n++] = {s.st_value, s.st_value + s.st_size};
  }
  std::sort(exe.named, exe.named + n, [](const Span& a, const Span& b) { return a.lo < b.lo; });
  std::size_t m = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (m > 0 && exe.named[i].lo <= exe.named[m - 1].hi + kJoinGap)
      exe.named[m - 1].hi = std::max(exe.named[m - 1].hi, exe.named[i].hi);
    else
      exe.named[m++] = exe.named[i];
  }
  exe.namedCount = m;
  exe.known = true;
  done();
}

bool contains(const dl_phdr_info* info, std::uintptr_t addr) {
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    const std::uintptr_t lo = info->dlpi_addr + ph.p_vaddr;
    if (ph.p_type == PT_LOAD && addr >= lo && addr < lo + ph.p_memsz) return true;
  }
  return false;
}

// The root spans of this process's modules, collected at the check.
constexpr std::size_t kMaxRoots = 8192;
Span roots[kMaxRoots];
std::size_t rootCount = 0;
bool rootsOverflow = false;

void addRoot(std::uintptr_t lo, std::uintptr_t hi) {
  if (hi <= lo) return;
  if (rootCount == kMaxRoots) {
    rootsOverflow = true;
    return;
  }
  roots[rootCount++] = {lo, hi};
}

int collectModule(dl_phdr_info* info, std::size_t, void* first) {
  const bool isExe = *static_cast<bool*>(first);
  *static_cast<bool*>(first) = false;
  // The address checker's own data holds its allocator, which points at every block; the
  // undefined-behaviour checker's (6 MB, mostly untouched) holds only memory it maps itself.
  if (contains(info, reinterpret_cast<std::uintptr_t>(&__lsan_register_root_region))) return 0;
  if (__ubsan_handle_type_mismatch_v1 &&
      contains(info, reinterpret_cast<std::uintptr_t>(&__ubsan_handle_type_mismatch_v1)))
    return 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_W)) continue;
    const std::uintptr_t lo = info->dlpi_addr + ph.p_vaddr, hi = lo + ph.p_memsz;
    const std::uintptr_t dlo = info->dlpi_addr + exe.data.lo, dhi = info->dlpi_addr + exe.data.hi;
    if (!isExe || !exe.known || dhi <= lo || dlo >= hi) {
      addRoot(lo, hi);
      continue;
    }
    addRoot(lo, std::max(lo, dlo));
    for (std::size_t k = 0; k < exe.namedCount; ++k)
      addRoot(info->dlpi_addr + exe.named[k].lo, info->dlpi_addr + exe.named[k].hi);
    addRoot(std::min(hi, dhi), hi);
  }
  return 0;
}

// The checker re-reads the process's memory map for every registered region (a few ms
// each), so the roots are handed over as one region: a copy of every word in them that
// could point into the heap. Reads redzones by design, hence unchecked.
__attribute__((no_sanitize("address"))) void registerCopy() {
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < rootCount; ++i) bytes += roots[i].hi - roots[i].lo;
  if (bytes == 0) return;
  void* buf = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (buf == MAP_FAILED) {
    for (std::size_t i = 0; i < rootCount; ++i) register_(roots[i].lo, roots[i].hi);
    return;
  }
  auto* out = static_cast<std::uintptr_t*>(buf);
  std::size_t n = 0;
  for (std::size_t i = 0; i < rootCount; ++i) {
    const std::uintptr_t lo = (roots[i].lo + 7) & ~std::uintptr_t{7};
    for (std::uintptr_t a = lo; a + 8 <= roots[i].hi; a += 8) {
      const auto w = *reinterpret_cast<const volatile std::uintptr_t*>(a);
      if (w != 0 && (w >> 47) == 0) out[n++] = w;
    }
  }
  register_(reinterpret_cast<std::uintptr_t>(buf), reinterpret_cast<std::uintptr_t>(out + n));
}

}  // namespace

void prepareLeakRoots() {
  if (!__lsan_register_root_region || exe.prepared) return;
  exe.prepared = true;
  readExecutable();
}

void registerLeakRoots() {
  if (!__lsan_register_root_region || registered) return;
  registered = true;
  prepareLeakRoots();
  bool first = true;  // dl_iterate_phdr reports the executable first
  ::dl_iterate_phdr(collectModule, &first);
  if (rootsOverflow) {
    for (std::size_t i = 0; i < rootCount; ++i) register_(roots[i].lo, roots[i].hi);
    return;
  }
  registerCopy();
}

}  // namespace hd::test
