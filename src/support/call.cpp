#include "call.hpp"

#include "api.hpp"
#include "errors.hpp"

namespace kx {
namespace {

constexpr int kNoWatcherYet = -1;
constexpr int kNoWatcherAvailable = -2;

int namespace_watcher = kNoWatcherYet;

int end_namespace_epoch(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) {
    global_cache::end_epoch();
    return 0;
}

}  // namespace

namespace global_cache {

// When no watcher slot is left, the names and the keyword-only defaults are simply looked up every
// time: slower, never wrong.
bool watch(PyObject* dict) {
    if (namespace_watcher == kNoWatcherYet) {
        namespace_watcher = PyDict_AddWatcher(end_namespace_epoch);
        if (namespace_watcher < 0) {
            absorb_error({PyExc_RuntimeError});  // "no more dict watcher IDs available"
            namespace_watcher = kNoWatcherAvailable;
        }
    }
    if (namespace_watcher < 0) return false;
    checked_status(PyDict_Watch(namespace_watcher, dict));
    return true;
}

}  // namespace global_cache

Ref Call::global_uncached(Borrowed name) const {
    if (Ref value = dict_get(globals_, name)) {
        if (namespace_watcher >= 0)
            global_cache::entry_for(name) = {globals_, name, value.get(), global_cache::epoch};
        return value;
    }
    if (PyDict_Check(builtins_)) {
        if (Ref value = dict_get(builtins_, name)) return value;
    } else if (PyObject* value = PyObject_GetItem(builtins_, name.get())) {
        return Ref::steal(value);
    } else {
        absorb_error({PyExc_KeyError});
    }
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.get());
    throw_python_error();
}

}  // namespace kx
