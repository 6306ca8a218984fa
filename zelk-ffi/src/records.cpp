// Developer-memory records: deployment markers, rules, identity, profile,
// goals, curated sources, research metrics and the assistant's log.

#include "call.hpp"
#include "exports.hpp"
#include "json_writer.hpp"
#include "records.hpp"
#include "shared_state.hpp"

namespace zelk_ffi {

using namespace zelk_core;

namespace {

// --- deployment markers -----------------------------------------------------

const Param kUuidParams[] = {{"uuid", ParamType::Str}};

PyObject* store_deployment_marker(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return call_with("store_deployment_marker", kUuidParams, args, nargs, kw, [](ArgValue* a) {
        std::string_view uuid = *a[0].str;
        {
            auto arena = write_arena();
            Node n;
            n.id = now_nanos();
            n.workspace_id = "system";
            n.marker = 0;
            create_record(*arena, std::move(n), {{"node_type", "DeploymentMarker"}, {"uuid", uuid}});
        }
        std::string msg = "Deployment marker ";
        msg += uuid;
        msg += " stored";
        JsonWriter w;
        w.begin_object().member("msg", msg).member("status", "success").end_object();
        return to_py_str(w.str());
    });
}

PyObject* check_deployment_marker(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return call_with("check_deployment_marker", kUuidParams, args, nargs, kw, [](ArgValue* a) {
        std::string_view uuid = *a[0].str;
        bool found;
        {
            auto arena = read_arena();
            found = find_first(*arena, [&](const Node& n) {
                        return is_kind(n, "DeploymentMarker") && property_is(n, "uuid", uuid);
                    }).has_value();
        }
        return py_bool(found);
    });
}

const ExportedFunction kRecordFunctions[] = {
    {49, "check_deployment_marker", "check_deployment_marker(uuid)\n--\n\n", ZELK_FASTCALL(check_deployment_marker)},
    {50, "store_deployment_marker", "store_deployment_marker(uuid)\n--\n\n", ZELK_FASTCALL(store_deployment_marker)},
};

}  // namespace

std::span<const ExportedFunction> record_functions() { return kRecordFunctions; }

}  // namespace zelk_ffi
