#include "qv/runtime/models.h"

#include "qv/plumbing/context.h"
#include "qv/plumbing/errors.h"

namespace qv::runtime {

namespace {

bool given(nb::handle value) { return !value.is_none(); }

}  // namespace

nb::object model_source(nb::handle model_path, nb::handle model_bytes, ModelFirst first,
                        const char* missing) {
    if (first == ModelFirst::bytes && given(model_bytes)) return nb::borrow(model_bytes);
    if (given(model_path)) return read_model_file(model_path);
    if (given(model_bytes)) return nb::borrow(model_bytes);
    raise_value_error(missing);
}

nb::object read_model_file(nb::handle path) {
    nb::object file = nb::module_::import_("builtins").attr("open")(path, "rb");
    nb::object bytes;
    with_context(file, [&] { bytes = file.attr("read")(); });
    return bytes;
}

nb::object session_options(nb::handle ort, int log_severity_level) {
    nb::object options = ort.attr("SessionOptions")();
    options.attr("log_severity_level") = log_severity_level;
    return options;
}

nb::object inference_session(nb::handle ort, nb::handle model, nb::handle options, nb::handle providers,
                             nb::handle provider_options) {
    return ort.attr("InferenceSession")(model, nb::arg("sess_options") = options,
                                        nb::arg("providers") = providers,
                                        nb::arg("provider_options") = provider_options);
}

nb::list names_of(nb::handle descriptions) {
    nb::list names;
    for (nb::handle d : descriptions) names.append(d.attr("name"));
    return names;
}

}  // namespace qv::runtime
