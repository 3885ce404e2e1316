// Products of sizes (extents, channel counts, element sizes) that cannot
// overflow: every check of a buffer against the sizes it must hold multiplies
// through here, so a product that would wrap is refused instead of passing as
// a small number.
#pragma once

#include <climits>
#include <initializer_list>
#include <optional>

namespace qv {

// The product of `factors` when every factor is 0 or more and the product is
// at most `limit`; nullopt otherwise. A zero factor gives 0 whatever the others.
constexpr std::optional<long long> size_product(std::initializer_list<long long> factors,
                                                long long limit = LLONG_MAX) {
    for (long long f : factors) {
        if (f < 0) return std::nullopt;
        if (f == 0) return 0;
    }
    long long product = 1;
    for (long long f : factors) {
        if (product > limit / f) return std::nullopt;
        product *= f;
    }
    return product;
}

}  // namespace qv
