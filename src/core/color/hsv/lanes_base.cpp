/*
 * Instantiates both HSV conversions with the baseline lanes, the host's fallback.
 */
#include "lanes.h"

namespace hsv_host {

Bodies bodies_base() { return bodies_for<qv::F32Base>(); }

}  // namespace hsv_host
