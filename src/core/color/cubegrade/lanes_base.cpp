/*
 * Instantiates both lookup bodies with the baseline lanes, run's fallback.
 */
#include "lanes.h"

namespace cubegrade_host {

Bodies bodies_base() { return bodies_for<qv::F32Base>(); }

}  // namespace cubegrade_host
