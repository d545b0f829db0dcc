// A fresh simulated machine for every test.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/simulated/machine.h"
#include "testbed/run.h"

// Runs the whole program against the shared simulated machine, reset only around each test, so
// several runs within one need sim::Reset() between them.
class SimTest : public ::testing::Test {
 protected:
  void SetUp() override { sim::Reset(); }
  void TearDown() override { sim::Reset(); }
  sim::Machine& m() { return sim::M(); }
  int Run(const std::vector<std::string>& args = {}) { return testbed::RunProgram(args); }
};
