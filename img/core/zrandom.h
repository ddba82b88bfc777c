// The calling thread's random engine.
#pragma once

#include <random>

namespace vorn {

// The calling thread's Mersenne Twister, seeded once per thread from the random device.
std::mt19937_64& threadRandomEngine();

}  // namespace vorn
