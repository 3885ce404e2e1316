// How deeply the objects of a pickle nest, read from its opcodes alone (plain
// C++, no Python) before any unpickler builds them. PyTorch's weights-only
// unpickler builds containers without recursion, but Python then hashes a
// tuple used as a dict key recursively in C, without a limit (a tuple nested
// some hundred thousand deep crashes the process), and every level costs
// memory far beyond the bytes of its opcode. torch.save itself cannot write
// nesting deeper than Python's recursion limit (about 990 levels).
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv::runtime {

// The deepest nesting of containers within containers a checkpoint may hold.
constexpr std::size_t kNestingBound = 1000;

struct PickleNesting {
    // Some object nests containers more than the bound deep.
    bool too_deep = false;
    // Bytes read: to the pickle's STOP, or to where the unpickler would fail
    // (an opcode it does not read, an empty stack, a memo entry never made,
    // bytes that end early); nothing after that point is built.
    std::uint64_t read = 0;
    // The pickle ended with STOP at `read`.
    bool complete = false;
    // The pickle makes more objects than the scan counts (2^32, which takes
    // gigabytes of opcodes); it was not read to its end.
    bool too_large = false;
};

// Reads the pickle at the `size` bytes at `data` with the opcodes PyTorch's
// weights-only unpickler reads (protocol 2: containers, tuples, memo, globals
// and their calls, atoms) and finds whether any object in it nests more than
// `bound` containers deep, counting through memo references and through
// containers filled after they were placed in others: each opcode adds its
// object's containment to a graph, whose longest chain is then found in one
// depth-first pass that never holds more than `bound` containers on its
// stack. Containers that hold one another in a cycle count as a chain of all
// of them (a chain through them may pass each once); objects made by calls
// (a tensor, an OrderedDict) count as containers of their arguments. Time and
// memory linear in `size`.
PickleNesting scan_pickle_nesting(const unsigned char* data, std::uint64_t size,
                                  std::size_t bound = kNestingBound);

}  // namespace qv::runtime
