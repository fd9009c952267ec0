#pragma once

// For tests that prove a path does not allocate: replaces the global operator new of the test
// program with one that counts. Include it in exactly one file of a test program and read
// `pomu::testing::allocations()` before and after the path under test.

#include <atomic>
#include <cstdlib>
#include <new>

namespace pomu::testing {
inline std::atomic<long> allocation_count{0};
inline long allocations() { return allocation_count.load(std::memory_order_relaxed); }
}  // namespace pomu::testing

void* operator new(std::size_t size) {
  pomu::testing::allocation_count.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

// GCC cannot see that the replaced operator new above is malloc, and flags these frees where
// it inlines a new-expression (seen in the TSan build).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
