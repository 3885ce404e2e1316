/*
 * Instantiates the bodies of lanes.h for the baseline lane type, F32Base.
 */
#include "lanes.h"

namespace resize_host {

Bodies bodies_base() { return bodies_for<qv::F32Base>(); }

}  // namespace resize_host
