// What nearly every GoogleTest program includes, compiled once for all of them.
// The core's result codes come first, as in the programs' own includes: the
// tests' FAIL() is GoogleTest's, defined after the core's.
#include "rc.h"
#include <gtest/gtest.h>
#include <algorithm>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
