#ifndef HALV_TESTS_SUPPORT_TEST_SEED_H_
#define HALV_TESTS_SUPPORT_TEST_SEED_H_

#include <cstdint>

namespace halv::test {

// The seed of a test's random choices: the value of HALV_TEST_SEED when it is set, so that a
// failed run can be replayed, a fresh one otherwise. Printed either way with the line that
// replays it, and recorded as the test's "seed" property, so that a failure in a log can be
// run again. Called from the test's own thread.
std::uint32_t TestSeed();

}  // namespace halv::test

#endif  // HALV_TESTS_SUPPORT_TEST_SEED_H_
