// A scenario set up on the simulated machine: the simulated world's side of a scenario file, which the
// reader (testbed/scenario.h) keeps apart from any machine.
#pragma once

#include "testbed/scenario.h"
#include "worlds/sim/machine/machine.h"

namespace testbed {

// Sets up the machine as the scenario describes.
void ApplyScenario(const Scenario& scenario, sim::Machine& machine);

}  // namespace testbed
