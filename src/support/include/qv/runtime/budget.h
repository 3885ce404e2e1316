// A byte budget for building a network from a checkpoint: spandrel sizes the
// networks it builds from the checkpoint's key names, shapes and values, so a
// file of kilobytes can describe gigabytes of network. Every PyTorch operation
// run while the network is built and its weights loaded is sized on the meta
// device before it runs, and refused once the bytes of new storage would pass
// the budget.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <functional>

namespace qv::runtime {

namespace nb = nanobind;

// The bytes PyTorch may allocate while a network is built from a checkpoint
// of `stored_bytes`: a small multiple of them plus a fixed allowance.
std::uint64_t build_budget(std::uint64_t stored_bytes);

// Runs `build` (spandrel building a network from a checkpoint of
// `stored_bytes` and loading its weights) under a torch dispatch mode of this
// call and this thread alone, which counts the bytes of the storage PyTorch
// operations make that is still alive (views and writes into existing
// tensors add none, a tensor made larger in place adds its growth; a new
// storage's bytes leave the count when PyTorch frees it, so the temporaries
// of a build do not add up). Each operation is first run on meta copies of
// its tensors, which allocate nothing, and is run for real only while the
// count stays within build_budget(stored_bytes); otherwise ValueError naming
// the checkpoint (`name`, a checkpoint_name), the budget and the stored
// bytes. An operation that cannot run on the meta device is run for real and
// counted by its outputs right after. Returns what `build` returns; its
// errors pass through, except that once an operation was refused that
// refusal is raised, whatever `build` made of it (wrapped it in an error of
// its own, or went on without the operation).
nb::object build_within_budget(nb::handle torch, std::uint64_t stored_bytes, const nb::str& name,
                               const std::function<nb::object()>& build);

}  // namespace qv::runtime
