/*
 * Gives the lane function for `which`, instantiated with `qv::F32Base`.
 */
#include "lanes.h"

namespace elemkind {

LanesFn lanes_base(Lanes which) { return lanes_for<qv::F32Base>(which); }

}  // namespace elemkind
