// A lock-guarded pseudo-random source for non-cryptographic choices (peer selection, back-off
// jitter, random names). Every draw holds the instance's lock, so an instance may be shared by
// any number of threads; operations made of several draws take the lock once per draw. Each
// instance is seeded from the operating system's secure random source. None of the values is
// fit for cryptographic use.
#pragma once

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "platform/concurrency/mutex.h"

namespace engine::libs::rand {

class Rand {
 public:
  Rand();  // seeded from the secure source; a failure of the source raises
  Rand(const Rand&) = delete;
  Rand& operator=(const Rand&) = delete;

  void Seed(uint64_t seed);
  int64_t Int63();  // 0 to 2^63 - 1
  int64_t Int();
  uint64_t Uint();
  uint32_t Uint32();
  int32_t Int31();
  uint16_t Uint16();
  int16_t Int16();
  int32_t Int32();
  uint64_t Uint64();
  int64_t Int64();
  // Uniform in [0, n); n must be positive (raises otherwise).
  int Intn(int n);
  int32_t Int31n(int32_t n);
  int64_t Int63n(int64_t n);
  double Float64();  // [0, 1)
  float Float32();   // [0, 1)
  bool Bool();
  // `Uint64` seconds after 1970-01-01 00:00:00 UTC (wrapping as a signed count).
  std::chrono::sys_seconds Time();
  std::vector<uint8_t> Bytes(int n);
  std::vector<int> Perm(int n);
  // A text of `length` (at least 1) characters from 0-9, A-Z, a-z.
  std::string Str(int length);

 private:
  platform::concurrency::Mutex mu_;
  std::mt19937_64 gen_ GUARDED_BY(mu_);
};

// The process-wide instance and its shortcuts.
Rand& Global();
std::string Str(int length);
int64_t Int();
int Intn(int n);
double Float64();
std::vector<uint8_t> Bytes(int n);
std::vector<int> Perm(int n);

}  // namespace engine::libs::rand
