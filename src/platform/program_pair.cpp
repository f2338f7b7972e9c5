/*
 * Tells how a program is linked and which build it carries, for the running process, a file on
 * disk or an image in memory. The process is judged by its auxiliary vector and a weak symbol, a
 * file by its ELF section table, an image by its program headers. Input that fails a check gives
 * an empty stamp or false, with no reason reported. The path helpers add the companion suffix or
 * strip it, the latter only in a dynamically linked process.
 */
#include "platform/program_pair.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "platform/io.h"

// Defined by the executables' generated stamp file; absent (null) elsewhere.
extern "C" {
extern const char qiv_build_stamp[] __attribute__((weak));
}

namespace qiv::program_pair {

namespace {

constexpr const char kStampSection[] = ".qiv_stamp";
constexpr size_t kMaxStamp = 256;

// Fills the whole buffer or fails. Short reads continue at the advanced offset, and end of file
// (0) counts as failure, so a truncated file never passes as a full header.
bool read_at(int fd, void* buf, size_t len, off_t at) {
  auto* p = static_cast<char*>(buf);
  while (len > 0) {
    ssize_t n = ::pread(fd, p, len, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
    at += n;
  }
  return true;
}

}  // namespace

bool linked_statically() {
  // A dynamically linked program is mapped by its interpreter, whose load address the
  // kernel passes in AT_BASE; a static program has none.
  static const bool is_static = ::getauxval(AT_BASE) == 0;
  return is_static;
}

std::string_view own_stamp() {
  if (!qiv_build_stamp) return {};
  return std::string_view(qiv_build_stamp, ::strnlen(qiv_build_stamp, kMaxStamp));
}

std::string file_stamp(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  Elf64_Ehdr eh;
  // These checks guard what follows: the entry size lets the table be read straight into
  // Elf64_Shdr, the count caps the allocation, and the index check keeps sections[e_shstrndx] in
  // range.
  if (!read_at(fd.get(), &eh, sizeof eh, 0) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
      eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shnum == 0 ||
      eh.e_shnum > 4096 || eh.e_shstrndx >= eh.e_shnum)
    return {};
  std::vector<Elf64_Shdr> sections(eh.e_shnum);
  if (!read_at(fd.get(), sections.data(), sections.size() * sizeof(Elf64_Shdr), static_cast<off_t>(eh.e_shoff)))
    return {};
  const Elf64_Shdr& names = sections[eh.e_shstrndx];
  if (names.sh_size == 0 || names.sh_size > (1u << 20)) return {};
  std::string strtab(names.sh_size, '\0');
  if (!read_at(fd.get(), strtab.data(), strtab.size(), static_cast<off_t>(names.sh_offset))) return {};
  for (const auto& s : sections) {
    // A name offset must fall inside the table. A table with no final NUL still ends at the
    // string's own terminator.
    if (s.sh_name >= strtab.size() || std::strcmp(strtab.c_str() + s.sh_name, kStampSection) != 0) continue;
    // A NOBITS section has no bytes in the file. The first section of this name decides; an
    // unusable one ends the search.
    if (s.sh_type == SHT_NOBITS || s.sh_size == 0 || s.sh_size > kMaxStamp) return {};
    std::string stamp(s.sh_size, '\0');
    if (!read_at(fd.get(), stamp.data(), stamp.size(), static_cast<off_t>(s.sh_offset))) return {};
    // Cut at the first NUL, as own_stamp does, so padding doesn't make equal stamps differ.
    stamp.resize(::strnlen(stamp.c_str(), stamp.size()));
    return stamp;
  }
  return {};
}

bool image_is_static(std::string_view image) {
  Elf64_Ehdr eh;
  if (image.size() < sizeof eh) return false;
  std::memcpy(&eh, image.data(), sizeof eh);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_phentsize != sizeof(Elf64_Phdr) || eh.e_phoff > image.size())
    return false;
  // Dividing the remaining bytes avoids an overflowing product; e_phoff was checked above, so the
  // subtraction can't wrap.
  if (eh.e_phnum == 0 || eh.e_phnum > (image.size() - eh.e_phoff) / sizeof(Elf64_Phdr)) return false;
  for (size_t i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph;
    std::memcpy(&ph, image.data() + eh.e_phoff + i * sizeof ph, sizeof ph);
    if (ph.p_type == PT_INTERP) return false;
  }
  return true;
}

std::string companion_of(std::string_view front) { return std::string(front) + std::string(kCompanionSuffix); }

std::string user_program(const std::string& running) {
  if (linked_statically() || !running.ends_with(kCompanionSuffix)) return running;
  std::string front = running.substr(0, running.size() - kCompanionSuffix.size());
  struct stat st {};
  // Without a regular file at the stripped path ("/x/qiv" for "/x/qiv-dyn"), the running path is
  // kept.
  if (::stat(front.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return running;
  return front;
}

}  // namespace qiv::program_pair
