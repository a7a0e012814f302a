// Throughput of our SHA-1 beside OpenSSL's on the same input, and of Base64
// both ways. Run from a Release build without sanitizers.
#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include <random>
#include <string>

#include "codec/codec.h"

namespace {

// Fills size bytes from a Mersenne Twister with the fixed seed 1, so every run and every benchmark
// below works on the same input for a given size.
std::string Input(std::size_t size) {
  std::mt19937 gen(1);
  std::string s(size, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

void BM_Sha1Digest(benchmark::State& state) {
  // range(0) is the size given by Arg: 1 << 10 is 1024 bytes and 1 << 20 is 1048576 bytes, each
  // measured as its own case.
  const std::string data = Input(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(mervo::Sha1Digest(data));
  // Declaring the bytes per iteration lets the library print throughput in bytes per second beside
  // the time.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha1Digest)->Arg(1 << 10)->Arg(1 << 20);

void BM_OpenSslSha1(benchmark::State& state) {
  const std::string data = Input(static_cast<std::size_t>(state.range(0)));
  unsigned char md[SHA_DIGEST_LENGTH];
  for (auto _ : state) {
    // OpenSSL writes the digest through md instead of returning it, so DoNotOptimize on md
    // together with ClobberMemory keeps the call from being dropped.
    SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
    benchmark::DoNotOptimize(md);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_OpenSslSha1)->Arg(1 << 10)->Arg(1 << 20);

void BM_Base64Encode(benchmark::State& state) {
  const std::string data = Input(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(mervo::Base64Encode(data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Base64Encode)->Arg(1 << 10)->Arg(1 << 20);

// Bytes processed counts the encoded text read.
void BM_Base64Decode(benchmark::State& state) {
  // The text is encoded once, outside the timed loop; 1024 input bytes give 342 groups of four,
  // 1368 characters.
  const std::string text = mervo::Base64Encode(Input(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(mervo::Base64Decode(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_Base64Decode)->Arg(1 << 10)->Arg(1 << 20);

}  // namespace
