#include "environment/ElfVersionNote.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string_view>
#include <vector>

namespace dravik {

namespace {

constexpr std::uint32_t kShtNote = 7;
// Bounds that no real program reaches; they keep a hostile header from making us read gigabytes.
constexpr std::uint64_t kMaxSections = 1 << 16;
constexpr std::uint64_t kMaxNoteSectionSize = 1 << 20;

// Reads of a regular file at checked offsets, in the file's byte order.
class ElfFile {
 public:
  explicit ElfFile(const std::string& path) {
    // O_NONBLOCK: a FIFO given as the file name must not hang the caller.
    m_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat info {};
    if (m_fd >= 0 && ::fstat(m_fd, &info) == 0 && S_ISREG(info.st_mode))
      m_size = static_cast<std::uint64_t>(info.st_size);
  }
  ~ElfFile() {
    if (m_fd >= 0) ::close(m_fd);
  }
  ElfFile(const ElfFile&) = delete;
  ElfFile& operator=(const ElfFile&) = delete;

  void SetBigEndian(bool big) { m_bigEndian = big; }

  // The bytes [offset, offset + length), or false when they are not all in the file.
  bool Read(std::uint64_t offset, std::uint64_t length, std::vector<unsigned char>& out) const {
    if (offset > m_size || length > m_size - offset) return false;
    out.resize(length);
    std::uint64_t done = 0;
    while (done < length) {
      ssize_t n = ::pread(m_fd, out.data() + done, length - done, static_cast<off_t>(offset + done));
      if (n <= 0) return false;
      done += static_cast<std::uint64_t>(n);
    }
    return true;
  }

  std::uint64_t Unsigned(const unsigned char* p, int width) const {
    std::uint64_t value = 0;
    for (int i = 0; i < width; ++i) value = value << 8 | p[m_bigEndian ? i : width - 1 - i];
    return value;
  }

 private:
  int m_fd = -1;
  std::uint64_t m_size = 0;
  bool m_bigEndian = false;
};

struct SectionHeaderLayout {
  int addressWidth;          // 4 or 8
  std::uint64_t headerSize;  // the ELF header
  std::uint64_t shoffAt, shentsizeAt, shnumAt;
  std::uint64_t minEntrySize;
  std::uint64_t typeAt, offsetAt, sizeAt, alignAt;  // within a section header
};

constexpr SectionHeaderLayout kElf32{4, 52, 0x20, 0x2E, 0x30, 40, 4, 16, 20, 32};
constexpr SectionHeaderLayout kElf64{8, 64, 0x28, 0x3A, 0x3C, 64, 4, 24, 32, 48};

std::uint64_t AlignUp(std::uint64_t value, std::uint64_t align) {
  return (value + align - 1) / align * align;
}

// Walks the notes of one note section.
std::optional<TFileVersion> FindVersionNote(const ElfFile& file, const std::vector<unsigned char>& notes,
                                            std::uint64_t align) {
  constexpr std::uint64_t kNameSize = sizeof kVersionNoteName;  // with its null
  std::uint64_t at = 0;
  while (notes.size() >= 12 && at <= notes.size() - 12) {
    std::uint64_t nameSize = file.Unsigned(&notes[at], 4);
    std::uint64_t descSize = file.Unsigned(&notes[at + 4], 4);
    std::uint64_t type = file.Unsigned(&notes[at + 8], 4);
    std::uint64_t nameAt = at + 12;
    std::uint64_t descAt = AlignUp(nameAt + nameSize, align);
    std::uint64_t next = AlignUp(descAt + descSize, align);
    if (descAt > notes.size() || descSize > notes.size() - descAt) return std::nullopt;
    if (nameSize == kNameSize && type == kVersionNoteType && descSize == 8 &&
        std::memcmp(&notes[nameAt], kVersionNoteName, kNameSize) == 0) {
      return TFileVersion{static_cast<std::uint32_t>(file.Unsigned(&notes[descAt], 4)),
                          static_cast<std::uint32_t>(file.Unsigned(&notes[descAt + 4], 4))};
    }
    at = next;
  }
  return std::nullopt;
}

}  // namespace

std::optional<TFileVersion> ReadElfVersionNote(const std::string& path) {
  ElfFile file(path);
  std::vector<unsigned char> bytes;
  if (!file.Read(0, 16, bytes) || std::memcmp(bytes.data(),
                                              "\x7f"
                                              "ELF",
                                              4) != 0)
    return std::nullopt;
  const SectionHeaderLayout* layout = nullptr;
  if (bytes[4] == 1) layout = &kElf32;
  if (bytes[4] == 2) layout = &kElf64;
  if (layout == nullptr || (bytes[5] != 1 && bytes[5] != 2)) return std::nullopt;
  file.SetBigEndian(bytes[5] == 2);
  const int w = layout->addressWidth;

  if (!file.Read(0, layout->headerSize, bytes)) return std::nullopt;
  std::uint64_t shoff = file.Unsigned(&bytes[layout->shoffAt], w);
  std::uint64_t entrySize = file.Unsigned(&bytes[layout->shentsizeAt], 2);
  std::uint64_t count = file.Unsigned(&bytes[layout->shnumAt], 2);
  if (shoff == 0 || entrySize < layout->minEntrySize) return std::nullopt;

  std::vector<unsigned char> header;
  if (count == 0) {
    // Extended numbering: more than 0xFF00 sections, the count is in section 0's size field.
    if (!file.Read(shoff, entrySize, header)) return std::nullopt;
    count = file.Unsigned(&header[layout->sizeAt], w);
  }
  if (count > kMaxSections) count = kMaxSections;

  std::vector<unsigned char> notes;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (i > (UINT64_MAX - shoff) / entrySize) return std::nullopt;
    if (!file.Read(shoff + i * entrySize, entrySize, header)) return std::nullopt;
    if (file.Unsigned(&header[layout->typeAt], 4) != kShtNote) continue;
    std::uint64_t offset = file.Unsigned(&header[layout->offsetAt], w);
    std::uint64_t size = file.Unsigned(&header[layout->sizeAt], w);
    std::uint64_t align = file.Unsigned(&header[layout->alignAt], w) == 8 ? 8 : 4;
    if (size > kMaxNoteSectionSize || !file.Read(offset, size, notes)) continue;
    if (auto version = FindVersionNote(file, notes, align)) return version;
  }
  return std::nullopt;
}

}  // namespace dravik
