#include "python/binding/errors.hpp"

#include <stdexcept>

#include "core/storage/tabledesc.hpp"
#include "python/binding/ref.hpp"

namespace vornakel::py {

Ref Ref::check(PyObject* p) {
    if (!p) throw_python_error();
    return Ref(p);
}

void throw_python_error() {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
    throw PythonError();
}

void raise(PyObject* type, std::string message) { throw PyException(type, std::move(message)); }

void set_python_error_from_current() noexcept {
    try {
        throw;
    } catch (const PythonError&) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
    } catch (const PyException& e) {
        e.restore();
    } catch (const vornakel::TableDescError& e) {
        // A shape no column can have is the caller's value, not a failure.
        PyErr_SetString(e.kind() == TableDescErrorKind::BadShape ? PyExc_ValueError : PyExc_RuntimeError, e.what());
    } catch (const vornakel::Error& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::length_error&) {
        // A container asked for more than it can ever hold.
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
}

}  // namespace vornakel::py
