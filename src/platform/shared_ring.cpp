/*
 * Passes a byte stream from one writer to readers through a ring in a sealed memfd, a header
 * followed by the data. Positions are running byte counts, reduced modulo the capacity only to
 * find a place in the ring. The writer does not wait for readers: append overwrites the oldest
 * bytes, and copy tells its caller when the wanted ones are gone. Two counters in the header,
 * begun and written, bracket each append and are how copy detects this.
 */
#include "platform/shared_ring.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

namespace qiv::shared_ring {

namespace {

constexpr int kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE | F_SEAL_SEAL;

// The `len` bytes at position `pos` (wrapping at `capacity`) into `to`.
void copy_out(const char* data, size_t capacity, uint64_t pos, size_t len, char* to) {
  // With capacity 4096, pos 5000 and len 3500, the copy takes 3192 bytes from offset 904, then 308
  // from offset 0.
  const size_t at = size_t(pos % capacity);
  const size_t first = std::min(len, capacity - at);
  std::memcpy(to, data + at, first);
  std::memcpy(to + first, data, len - first);
}

}  // namespace

Mapping::Mapping(Mapping&& o) noexcept : at_(std::exchange(o.at_, nullptr)), size_(std::exchange(o.size_, 0)) {}

Mapping& Mapping::operator=(Mapping&& o) noexcept {
  // Without this test a self-move would unmap the memory and keep its address.
  if (this != &o) {
    if (at_) ::munmap(at_, size_);
    at_ = std::exchange(o.at_, nullptr);
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}

Mapping::~Mapping() {
  if (at_) ::munmap(at_, size_);
}

IoResult<Writer> Writer::create(size_t capacity) {
  const auto page = size_t(::sysconf(_SC_PAGESIZE));
  if (capacity == 0 || capacity > kMaxCapacity || capacity % page != 0)
    return io_fail(IoKind::InvalidInput, "a ring's capacity is a whole number of pages, at most 1 GiB");
  Writer w;
  w.fd_ = Fd(::memfd_create("qiv-ring", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!w.fd_) return std::unexpected(io_error_from_errno(errno));
  const size_t total = kHeaderBytes + capacity;
  if (::ftruncate(w.fd_.get(), off_t(total)) != 0) return std::unexpected(io_error_from_errno(errno));
  void* at = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, w.fd_.get(), 0);
  if (at == MAP_FAILED) return std::unexpected(io_error_from_errno(errno));
  // Ownership passes to the Mapping at once, so a later failure unmaps on return.
  w.map_ = Mapping(at, total);
  w.header_ = new (at) Header;
  w.header_->magic = kMagic;
  w.header_->capacity = capacity;
  w.data_ = static_cast<char*>(at) + kHeaderBytes;
  w.capacity_ = capacity;
  // From here on only this mapping writes, and the size stays.
  if (::fcntl(w.fd_.get(), F_ADD_SEALS, kSeals) != 0) return std::unexpected(io_error_from_errno(errno));
  return w;
}

// Returns the position of the first byte appended. Input longer than the capacity is cut to its
// leading capacity_ bytes. Calls must not overlap, since the position is loaded and stored in
// separate steps.
uint64_t Writer::append(std::string_view bytes) {
  const uint64_t pos = header_->written.load(std::memory_order_relaxed);
  if (bytes.empty()) return pos;
  const size_t len = std::min(bytes.size(), capacity_);
  const uint64_t end = pos + len;
  // The end is announced before a byte of it lands, so a reader copying what these
  // bytes overwrite learns it from the announced end it reads after its copy.
  header_->begun.store(end, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  const size_t at = size_t(pos % capacity_);
  const size_t first = std::min(len, capacity_ - at);
  std::memcpy(data_ + at, bytes.data(), first);
  std::memcpy(data_, bytes.data() + first, len - first);
  // Pairs with the acquire load in Reader::copy: a reader that sees this end also sees the bytes
  // before it.
  header_->written.store(end, std::memory_order_release);
  return pos;
}

uint64_t Writer::end() const { return header_->written.load(std::memory_order_relaxed); }

IoResult<Reader> Reader::open(Fd fd) {
  const int seals = ::fcntl(fd.get(), F_GET_SEALS);
  if (seals < 0) return std::unexpected(io_error_from_errno(errno));
  // Checked before the size is read: once sealed against shrinking and growing, the file keeps the
  // size that is mapped below.
  if ((seals & kSeals) != kSeals) return io_fail(IoKind::InvalidData, "the ring is not sealed");
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(io_error_from_errno(errno));
  const auto size = size_t(st.st_size);
  if (size <= kHeaderBytes || size - kHeaderBytes > kMaxCapacity)
    return io_fail(IoKind::InvalidData, "the ring's size does not fit");
  void* at = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd.get(), 0);
  if (at == MAP_FAILED) return std::unexpected(io_error_from_errno(errno));
  Reader r;
  r.map_ = Mapping(at, size);
  r.fd_ = std::move(fd);
  r.header_ = static_cast<const Header*>(at);
  r.data_ = static_cast<const char*>(at) + kHeaderBytes;
  r.capacity_ = size - kHeaderBytes;
  if (r.header_->magic != kMagic || r.header_->capacity != r.capacity_)
    return io_fail(IoKind::InvalidData, "the ring's header does not fit");
  return r;
}

Reader::Copy Reader::copy(uint64_t pos, size_t len, std::string& out) const {
  out.clear();
  if (len > capacity_) return Copy::Overwritten;
  const uint64_t written = header_->written.load(std::memory_order_acquire);
  // Testing pos first keeps the unsigned subtraction from wrapping.
  if (pos > written || written - pos < len) return Copy::NotYet;
  // With capacity 4096 and written 5000, position 904 is the oldest still held; 903 is gone.
  if (written - pos > capacity_) return Copy::Overwritten;
  out.resize(len);
  copy_out(data_, capacity_, pos, len, out.data());
  // Read after the copy: any write that reached these bytes had announced its end.
  std::atomic_thread_fence(std::memory_order_acquire);
  // The bytes may have changed during the copy, so the first test is repeated against the
  // announced end, and a possibly mixed result is dropped.
  if (header_->begun.load(std::memory_order_relaxed) - pos > capacity_) {
    out.clear();
    return Copy::Overwritten;
  }
  return Copy::Done;
}

}  // namespace qiv::shared_ring
