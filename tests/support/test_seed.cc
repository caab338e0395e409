#include "test_seed.h"

#include <cstdlib>
#include <iostream>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace halv::test {

std::uint32_t TestSeed() {
  std::uint32_t seed;
  if (const char* given = std::getenv("HALV_TEST_SEED"); given && *given) {
    seed = static_cast<std::uint32_t>(std::stoul(given));
  } else {
    seed = std::random_device{}();
  }
  std::cout << "random seed " << seed << " (replay with HALV_TEST_SEED=" << seed << ")"
            << std::endl;
  testing::Test::RecordProperty("seed", std::to_string(seed));
  return seed;
}

}  // namespace halv::test
