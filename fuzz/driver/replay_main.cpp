// Runs a fuzz target without libFuzzer, as a regression test in the normal
// (sanitized) test build: every seed under the given folders, then a fixed
// number of inputs made by mutating the seeds and by plain random bytes, all
// from a fixed random seed so a failure reproduces. A crash or sanitizer
// report fails the test; the libFuzzer build (-DTAVRIN_FUZZ=ON) explores further.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

std::vector<std::vector<std::uint8_t>> load_seeds(int argc, char** argv) {
  std::vector<std::vector<std::uint8_t>> seeds;
  for (int i = 1; i < argc; ++i) {
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(argv[i], ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->is_regular_file()) continue;
      std::ifstream in(it->path(), std::ios::binary);
      seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  return seeds;
}

constexpr std::uint8_t kEdgeBytes[] = {0x00, 0x01, 0x7f, 0x80, 0xff};

std::vector<std::uint8_t> mutate(std::vector<std::uint8_t> in, std::mt19937_64& rng) {
  const int edits = 1 + static_cast<int>(rng() % 8);
  for (int e = 0; e < edits; ++e) {
    switch (rng() % 5) {
      case 0:  // flip a bit
        if (!in.empty()) in[rng() % in.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        break;
      case 1:  // set a byte to an edge value
        if (!in.empty()) in[rng() % in.size()] = kEdgeBytes[rng() % std::size(kEdgeBytes)];
        break;
      case 2:  // truncate
        if (!in.empty()) in.resize(rng() % in.size());
        break;
      case 3:  // insert random bytes
        for (int n = static_cast<int>(rng() % 16); n > 0; --n)
          in.insert(in.begin() + static_cast<long>(in.empty() ? 0 : rng() % (in.size() + 1)), static_cast<std::uint8_t>(rng()));
        break;
      case 4:  // duplicate a slice
        if (in.size() > 1) {
          std::size_t a = rng() % in.size(), b = a + rng() % (in.size() - a);
          std::vector<std::uint8_t> slice(in.begin() + static_cast<long>(a), in.begin() + static_cast<long>(b));
          in.insert(in.begin() + static_cast<long>(rng() % (in.size() + 1)), slice.begin(), slice.end());
        }
        break;
    }
  }
  return in;
}

}  // namespace

int main(int argc, char** argv) {
  const auto seeds = load_seeds(argc, argv);
  const long rounds = std::getenv("FUZZ_REPLAY_ROUNDS") ? std::atol(std::getenv("FUZZ_REPLAY_ROUNDS")) : 3000;
  std::mt19937_64 rng(0x7a5c0de);
  long runs = 0;
  for (const auto& s : seeds) {
    LLVMFuzzerTestOneInput(s.data(), s.size());
    ++runs;
  }
  for (long i = 0; i < rounds; ++i) {
    std::vector<std::uint8_t> input;
    if (!seeds.empty() && i % 4 != 0) {
      input = mutate(seeds[rng() % seeds.size()], rng);
    } else {
      input.resize(rng() % 512);
      for (auto& b : input) b = static_cast<std::uint8_t>(rng());
    }
    LLVMFuzzerTestOneInput(input.data(), input.size());
    ++runs;
  }
  std::printf("%ld inputs from %zu seeds ran clean\n", runs, seeds.size());
  return 0;
}
