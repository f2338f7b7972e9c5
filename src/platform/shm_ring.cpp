#include "platform/shm_ring.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

namespace qiv {

namespace {

constexpr size_t kHeadBytes = 4096;
constexpr uint64_t kMagic = 0x31474e4952564951;  // "QIVRING1"

// The first page: what a reader checks, and the writer's claim.
struct Head {
  uint64_t magic;
  uint64_t capacity;
  uint64_t claimed;  // no byte below claimed - capacity is still there
};

std::atomic_ref<uint64_t> claimed_of(const char* map) {
  return std::atomic_ref<uint64_t>(const_cast<Head*>(reinterpret_cast<const Head*>(map))->claimed);
}

}  // namespace

IoResult<std::unique_ptr<ShmRingWriter>> ShmRingWriter::create(size_t capacity) {
  if (capacity < kHeadBytes || (capacity & (capacity - 1)) != 0)
    return io_fail(IoKind::InvalidInput, "a ring's capacity is a power of two of at least a page");
  Fd fd(::memfd_create("qiv-output-ring", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd) return std::unexpected(io_error_from_errno(errno));
  if (::ftruncate(fd.get(), off_t(kHeadBytes + capacity)) != 0) return std::unexpected(io_error_from_errno(errno));
  void* map = ::mmap(nullptr, kHeadBytes + capacity, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (map == MAP_FAILED) return std::unexpected(io_error_from_errno(errno));
  // From here on no mapping but this one may write, and the size stays.
  if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE | F_SEAL_SEAL) != 0) {
    const int err = errno;
    ::munmap(map, kHeadBytes + capacity);
    return std::unexpected(io_error_from_errno(err));
  }
  // Every page now, on the caller's thread: the writer (a session's output reader) then
  // never stops at a fresh page. A kernel without the advice faults them in as it goes.
  (void)::madvise(map, kHeadBytes + capacity, MADV_POPULATE_WRITE);
  std::unique_ptr<ShmRingWriter> w(new ShmRingWriter());
  w->fd_ = std::move(fd);
  w->map_ = static_cast<char*>(map);
  w->capacity_ = capacity;
  auto* head = reinterpret_cast<Head*>(w->map_);
  head->magic = kMagic;
  head->capacity = capacity;
  head->claimed = 0;
  return w;
}

ShmRingWriter::~ShmRingWriter() {
  if (map_) ::munmap(map_, kHeadBytes + capacity_);
}

uint64_t ShmRingWriter::head() const { return claimed_of(map_).load(std::memory_order_relaxed); }

uint64_t ShmRingWriter::append(std::string_view bytes) {
  const uint64_t pos = head();
  if (bytes.empty()) return pos;
  if (bytes.size() > capacity_) bytes = bytes.substr(bytes.size() - capacity_);  // never: chunks are small
  // The claim first: a reader that copies the bytes about to be overwritten finds it.
  claimed_of(map_).store(pos + bytes.size(), std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  char* data = map_ + kHeadBytes;
  const size_t at = size_t(pos & (capacity_ - 1));
  const size_t first = std::min(bytes.size(), capacity_ - at);
  std::memcpy(data + at, bytes.data(), first);
  std::memcpy(data, bytes.data() + first, bytes.size() - first);
  return pos;
}

IoResult<ShmRingReader> ShmRingReader::open(Fd fd) {
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(io_error_from_errno(errno));
  const auto bad = [] { return io_fail(IoKind::InvalidData, "not an output ring"); };
  if (!S_ISREG(st.st_mode) || size_t(st.st_size) <= kHeadBytes) return bad();
  const size_t capacity = size_t(st.st_size) - kHeadBytes;
  if ((capacity & (capacity - 1)) != 0) return bad();
  // The size is sealed, so the mapping cannot be cut short under the reader.
  if (int seals = ::fcntl(fd.get(), F_GET_SEALS); seals < 0 || (seals & F_SEAL_SHRINK) == 0) return bad();
  void* map = ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_SHARED, fd.get(), 0);
  if (map == MAP_FAILED) return std::unexpected(io_error_from_errno(errno));
  // The writer made every page: mapped now, a copy out of the ring meets no fault.
  (void)::madvise(map, size_t(st.st_size), MADV_POPULATE_READ);
  ShmRingReader r;
  r.map_ = static_cast<const char*>(map);
  r.capacity_ = capacity;
  const auto* head = reinterpret_cast<const Head*>(r.map_);
  if (head->magic != kMagic || head->capacity != capacity) return bad();
  return r;
}

ShmRingReader::ShmRingReader(ShmRingReader&& o) noexcept
    : map_(std::exchange(o.map_, nullptr)), capacity_(std::exchange(o.capacity_, 0)) {}

ShmRingReader& ShmRingReader::operator=(ShmRingReader&& o) noexcept {
  if (this != &o) {
    if (map_) ::munmap(const_cast<char*>(map_), kHeadBytes + capacity_);
    map_ = std::exchange(o.map_, nullptr);
    capacity_ = std::exchange(o.capacity_, 0);
  }
  return *this;
}

ShmRingReader::~ShmRingReader() {
  if (map_) ::munmap(const_cast<char*>(map_), kHeadBytes + capacity_);
}

bool ShmRingReader::copy(uint64_t pos, uint64_t length, std::string& out) const {
  if (!map_ || length > capacity_ || pos + length < pos) return false;
  if (pos + length > claimed_of(map_).load(std::memory_order_acquire)) return false;  // not written yet
  const size_t before = out.size();
  const char* data = map_ + kHeadBytes;
  const size_t at = size_t(pos & (capacity_ - 1));
  const size_t first = std::min<size_t>(length, capacity_ - at);
  out.append(data + at, first);
  out.append(data, size_t(length) - first);
  if (!held(pos)) {
    out.resize(before);
    return false;
  }
  return true;
}

bool ShmRingReader::held(uint64_t pos) const {
  // The reads of the bytes come before this load of the claim.
  std::atomic_thread_fence(std::memory_order_acquire);
  return pos + capacity_ >= claimed_of(map_).load(std::memory_order_relaxed);
}

std::optional<std::string_view> ShmRingReader::find(uint64_t pos, uint64_t length) const {
  if (!map_ || length > capacity_ || pos + length < pos) return std::nullopt;
  if (pos + length > claimed_of(map_).load(std::memory_order_acquire)) return std::nullopt;  // not written yet
  const size_t at = size_t(pos & (capacity_ - 1));
  if (length > capacity_ - at || !held(pos)) return std::nullopt;
  return std::string_view(map_ + kHeadBytes + at, size_t(length));
}

}  // namespace qiv
