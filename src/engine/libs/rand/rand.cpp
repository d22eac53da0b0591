#include "engine/libs/rand/rand.h"

#include <cstring>

#include "platform/crypto/random.h"
#include "platform/error.h"

namespace engine::libs::rand {

using platform::concurrency::ScopedLock;

namespace {
constexpr char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

uint64_t SecureSeed() {
  uint8_t b[8];
  platform::crypto::RandomFill(b);
  uint64_t s;
  std::memcpy(&s, b, sizeof s);
  return s;
}
}  // namespace

Rand::Rand() : gen_(SecureSeed()) {}

void Rand::Seed(uint64_t seed) {
  ScopedLock lock(mu_);
  gen_.seed(seed);
}

int64_t Rand::Int63() {
  ScopedLock lock(mu_);
  return static_cast<int64_t>(gen_() >> 1);
}
int64_t Rand::Int() { return Int63(); }
uint64_t Rand::Uint() { return static_cast<uint64_t>(Int63()); }
uint32_t Rand::Uint32() { return static_cast<uint32_t>(static_cast<uint64_t>(Int63()) >> 31); }
int32_t Rand::Int31() { return static_cast<int32_t>(Int63() >> 32); }
uint16_t Rand::Uint16() { return static_cast<uint16_t>(Uint32() & 0xFFFF); }
int16_t Rand::Int16() { return static_cast<int16_t>(Uint32() & 0xFFFF); }
int32_t Rand::Int32() { return static_cast<int32_t>(Uint32()); }
uint64_t Rand::Uint64() {
  uint64_t hi = Uint32();
  return (hi << 32) + Uint32();
}
int64_t Rand::Int64() { return static_cast<int64_t>(Uint64()); }

int64_t Rand::Int63n(int64_t n) {
  if (n <= 0) throw platform::Panic("invalid argument to Int63n");
  if ((n & (n - 1)) == 0) return Int63() & (n - 1);
  const auto maxv = static_cast<int64_t>((uint64_t{1} << 63) - 1 - (uint64_t{1} << 63) % static_cast<uint64_t>(n));
  int64_t v = Int63();
  while (v > maxv) v = Int63();
  return v % n;
}
int32_t Rand::Int31n(int32_t n) {
  if (n <= 0) throw platform::Panic("invalid argument to Int31n");
  return static_cast<int32_t>(Int63n(n));
}
int Rand::Intn(int n) {
  if (n <= 0) throw platform::Panic("invalid argument to Intn");
  return static_cast<int>(Int63n(n));
}

double Rand::Float64() {
  while (true) {
    double f = static_cast<double>(Int63()) / 9223372036854775808.0;
    if (f < 1) return f;
  }
}
float Rand::Float32() {
  while (true) {
    auto f = static_cast<float>(Float64());
    if (f < 1) return f;
  }
}
bool Rand::Bool() { return Int63() % 2 == 0; }

std::chrono::sys_seconds Rand::Time() {
  return std::chrono::sys_seconds(std::chrono::seconds(static_cast<int64_t>(Uint64())));
}

std::vector<uint8_t> Rand::Bytes(int n) {
  std::vector<uint8_t> out(static_cast<size_t>(n < 0 ? 0 : n));
  for (auto& b : out) b = static_cast<uint8_t>(Int() & 0xFF);
  return out;
}

std::vector<int> Rand::Perm(int n) {
  std::vector<int> m(static_cast<size_t>(n < 0 ? 0 : n));
  for (int i = 0; i < n; ++i) {
    int j = Intn(i + 1);
    m[static_cast<size_t>(i)] = m[static_cast<size_t>(j)];
    m[static_cast<size_t>(j)] = i;
  }
  return m;
}

std::string Rand::Str(int length) {
  if (length < 1) throw platform::Panic("rand: Str length must be at least 1");
  std::string out;
  out.reserve(static_cast<size_t>(length));
  while (true) {
    auto val = static_cast<uint64_t>(Int63());
    for (int i = 0; i < 10; ++i) {
      auto v = static_cast<unsigned>(val & 0x3f);
      if (v < 62) {
        out.push_back(kAlphabet[v]);
        if (out.size() == static_cast<size_t>(length)) return out;
      }
      val >>= 6;
    }
  }
}

Rand& Global() {
  static Rand r;
  return r;
}
std::string Str(int length) { return Global().Str(length); }
int64_t Int() { return Global().Int(); }
int Intn(int n) { return Global().Intn(n); }
double Float64() { return Global().Float64(); }
std::vector<uint8_t> Bytes(int n) { return Global().Bytes(n); }
std::vector<int> Perm(int n) { return Global().Perm(n); }

}  // namespace engine::libs::rand
