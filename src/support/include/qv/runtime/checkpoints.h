// Reading PyTorch checkpoints (untrusted input) weights-only, and checking that
// the tensors they hold are backed by the checkpoint's own bytes before any
// network is built from their shapes.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>

#include "qv/runtime/load_clock.h"

namespace qv::runtime {

namespace nb = nanobind;

// How messages name a checkpoint: "the checkpoint 'PATH'", or "the checkpoint
// given as model_bytes" when `path` is None.
nb::str checkpoint_name(nb::handle path);

// The object the checkpoint bytes `data` hold, read weights-only by
// `torch.load(stream_type(data), weights_only=True)` (with `map_location`
// unless it is None; no code from the file runs) once require_stored_records
// passes, then checked with require_stored_weights. PyTorch's errors pass through, except where the
// bytes are empty or cut short (ValueError "NAME is empty or truncated") or
// begin as neither a zip archive nor a pickle does (ValueError naming their
// first bytes), each with PyTorch's error as its cause. `name` is a
// checkpoint_name; call inside a step of `clock`.
nb::object load_weights(nb::handle torch, nb::handle stream_type, nb::handle data, nb::handle map_location,
                        const nb::str& name, LoadClock& clock);

// ValueError naming the checkpoint unless `state` is a dict ("NAME holds a
// list, not a state dict"). Then, in the state dict spandrel's detection
// reads (`state` canonicalised by spandrel: unwrapped from `params_ema`,
// `state_dict` and the like, a common prefix such as "module." removed), each
// number in a text key (a run of digits, as int() reads it) at most 4 times
// its entries or 1024, whichever is more: detection sizes lists and loops by
// them (ValueError naming the key). Then ValueError naming the tensor (its
// keys joined by ".", list items as "[i]") unless every tensor in `state`
// (in dicts, lists and tuples at any depth) is a dense tensor whose elements
// its storage really holds: no dimension of size above 1 with stride 0; no
// view beyond its storage; no storage claimed by more element bytes than it
// holds (a view repeated exactly, as tied weights are, counts once); in a
// tensor of no elements, its other dimensions claiming at most
// `stored_bytes` elements; no meta tensor; and all storages together at most
// `stored_bytes`, the size of the checkpoint. Each container and each tensor
// object is visited once and other values are passed over, so the checks take
// time and memory linear in the objects the file made, however they nest or
// share; they pace themselves on `clock` (call inside one of its steps).
void require_stored_weights(nb::handle torch, nb::handle state, std::uint64_t stored_bytes,
                            const nb::str& name, LoadClock& clock);

// spandrel's `loader.load_from_state_dict(state)` (detection, then the
// architecture's own loading), with what it raises on the checkpoint's
// content made clear: its UnsupportedModelError keeps its type, with the
// message "NAME holds a state dict that no architecture spandrel knows
// matches"; any other Exception (KeyError, AssertionError, TypeError,
// RuntimeError from a damaged or partial state dict) becomes ValueError "NAME
// holds a state dict spandrel could not build a network from: TYPE: TEXT";
// each has spandrel's error as its cause. MemoryError passes through.
nb::object load_from_state_dict(nb::handle loader, nb::handle state, const nb::str& name);

}  // namespace qv::runtime
