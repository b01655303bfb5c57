/*
 * Fills in sim::Fault values for the tests; SilentForever goes through MakeFault with the default
 * count of 1 and then sets neverAnswers on the result.
 */
#pragma once

#include "sim/Simulator.h"

// Short ways to name the simulator's faults in tests.
inline sim::Fault MakeFault(sim::FaultPoint point, int block, int index, sim::FaultAction action, unsigned count = 1)
{
    sim::Fault f;
    f.point = point;
    f.block = block;
    f.index = index;
    f.action = action;
    f.count = count;
    return f;
}

inline sim::Fault SilentForever(sim::FaultPoint point, int block = 0, int index = 0)
{
    sim::Fault f = MakeFault(point, block, index, sim::FaultAction::Silent);
    f.neverAnswers = true;
    return f;
}
