// The TensorRT runner pattern: how a model runner class is constructed from a
// serialized engine, how it sets up and binds one persistent buffer per engine
// tensor, and how one engine run proceeds. Each runner class supplies only its
// class steps (RunnerSteps) and its own methods.
//
// Instance attributes, in the order they are set:
//   construction  device_id, logger, runtime, engine, ctx, <before_setup>
//   initialize    stream, d_inputs, d_outputs, <names>, <finish_setup>
// The methods read them back through the instance, so a caller may replace
// any of them; `__init__` calls `self.initialize()` likewise.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "qv/plumbing/classes.h"

namespace qv::runtime {

namespace nb = nanobind;

// When a runner waits for its own stream: after every engine run, or only
// where the class's own method says (a single wait at the end of a call).
enum class Wait { after_run, by_caller };

using NameLists = std::function<void(nb::handle self, const nb::list& inputs, const nb::list& outputs)>;

// What one runner class adds at the class steps of the pattern.
struct RunnerSteps {
    // The class's module; its `trt` attribute is looked up there at call time.
    nb::object module;
    // Printed once the engine and its execution context are made: the banner,
    // one blank, then the engine's text form.
    const char* banner = "";
    // Attributes the class sets inside the device scope, after the banner and
    // before `initialize`. May be empty.
    std::function<void(nb::handle self)> before_setup;
    // Sets the class's name attributes from the input and output names in
    // engine order, once every buffer is made and before the buffers'
    // addresses go to the context (it gets the lists themselves; set-up does
    // not use them afterwards).
    NameLists names;
    // The rest of the class's set-up, once every tensor address is set. May be
    // empty.
    NameLists finish_setup;
    // Wait policy of the class's engine runs.
    Wait wait = Wait::after_run;
    // Docstrings of the class's __init__ (its own description, ending in a
    // newline: the engine runners' shared arguments and errors are appended)
    // and of initialize (the whole text; nullptr: None).
    const char* init_doc = nullptr;
    const char* initialize_doc = nullptr;
};

// Adds `__init__(self, model_path=None, model_bytes=None, device_id=0)` and
// `initialize(self)`, in that order, to a class being built. `initialize`
// holds the instance's lock (qv/runtime/sharing.h); the class's own methods
// that use the buffers, the binding or the context take it likewise.
void add_runner_methods(ClassBuilder& cls, std::shared_ptr<const RunnerSteps> steps);

// Engine run for prepared inputs, each (tensor name, array): every array must
// have exactly its bound buffer's shape (ValueError naming both otherwise,
// before anything is copied); each is copied into its buffer on the current
// stream, converting the element type; the engine is enqueued on the runner's
// stream; the runner then waits when `steps.wait` says so. A run the engine
// reports as failed raises RuntimeError once the stream has been waited for.
void run_engine(nb::handle self, const RunnerSteps& steps,
                const std::vector<std::pair<nb::object, nb::handle>>& inputs);

// Waits for the runner's own stream (`self.stream.synchronize()`).
void wait_for_stream(nb::handle self);

// The first name of a list, or `fallback` when the list is empty.
nb::object first_or(const nb::list& names, const char* fallback);

// Address of an array's first element: NumPy's data pointer or CuPy's device pointer.
std::uintptr_t buffer_address(nb::handle array);

}  // namespace qv::runtime
