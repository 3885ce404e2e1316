/*
 * Instantiates the requested YCbCr pass with the baseline lanes.
 */
#include "lanes.h"

namespace ycbcr_host {

PassFn body_base(Pass pass) { return body_for<qv::F32Base>(pass); }

}  // namespace ycbcr_host
