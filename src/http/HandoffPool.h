#pragma once

#include <cstddef>
#include <mutex>
#include <new>
#include <vector>

namespace vorn::http {

// Memory for handing accepted sockets over to another loop. The loop that
// accepted allocates each hand-off and the loop that runs it frees it: from
// the heap, every hand-off would leave a small block of the first loop's
// arena free between the (never freed) records that the reactor keeps per
// socket, where nothing can give it back. The pool keeps those blocks
// instead, and the next hand-off takes one again. Thread-safe.
class HandoffPool {
 public:
  // Blocks larger than this come from the heap as usual.
  static constexpr std::size_t blockSize = 256;

  HandoffPool() { free_.reserve(keptBlocks); }
  ~HandoffPool() {
    for (void* block : free_) ::operator delete(block);
  }
  HandoffPool(const HandoffPool&) = delete;
  HandoffPool& operator=(const HandoffPool&) = delete;

  void* Allocate(std::size_t size) {
    if (size <= blockSize) {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        void* block = free_.back();
        free_.pop_back();
        return block;
      }
    }
    return ::operator new(size <= blockSize ? blockSize : size);
  }

  void Deallocate(void* block, std::size_t size) {
    if (size <= blockSize) {
      std::lock_guard lock(mutex_);
      // Never grows the list: that would allocate on a loop's thread.
      if (free_.size() < free_.capacity()) {
        free_.push_back(block);
        return;
      }
    }
    ::operator delete(block);
  }

 private:
  // Hand-offs waiting for their loop at once, at most, that find a kept block.
  static constexpr std::size_t keptBlocks = 1024;

  std::mutex mutex_;
  std::vector<void*> free_;
};

// An allocator over a HandoffPool, for the handlers that Asio runs.
template <typename T>
struct HandoffAllocator {
  using value_type = T;

  explicit HandoffAllocator(HandoffPool& pool) noexcept : pool(&pool) {}
  // Implicit, as allocators are: Asio rebinds it to the types of its operations.
  template <typename U>
  HandoffAllocator(const HandoffAllocator<U>& other) noexcept : pool(other.pool) {}

  T* allocate(std::size_t n) { return static_cast<T*>(pool->Allocate(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { pool->Deallocate(p, n * sizeof(T)); }

  template <typename U>
  bool operator==(const HandoffAllocator<U>& other) const noexcept {
    return pool == other.pool;
  }

  HandoffPool* pool;
};

}  // namespace vorn::http
