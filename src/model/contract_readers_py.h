// Readers of the Python contract objects (Blueprint, Params, HookProgram):
// each looks one attribute up with the generic attribute lookup (properties
// and hooks run) and returns an owned copy. Errors are the Python exceptions
// themselves, without an argument prefix.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "binding/boundary_py.h"

namespace vessa::py {

// The attribute itself (a new reference), or the lookup's exception.
PyResult getattr_object(PyObject* source, const char* name);

// float; else the float conversion; else the value's item() converted so.
// A conversion that fails with an exception that must pass on (an
// interrupt, an exit, a MemoryError) ends the read with it, item() untried.
Result<double> getattr_f64(PyObject* source, const char* name);
// int conversion; else item() converted so (as above).
Result<std::int64_t> getattr_i64(PyObject* source, const char* name);
// bool or a NumPy boolean scalar only.
Result<bool> getattr_bool(PyObject* source, const char* name);
// NumPy arrays of the exact (or equivalent) dtype, any ndim, C or F
// contiguous (else TypeError "The given array is not contiguous"), copied
// flat in row-major order of their logical indices.
Result<std::vector<double>> getattr_f64_array(PyObject* source, const char* name);
Result<std::vector<std::int64_t>> getattr_i64_array(PyObject* source, const char* name);
Result<std::vector<std::uint8_t>> getattr_bool_array(PyObject* source, const char* name);
// Any sequence except a str, every item a str.
Result<std::vector<std::string>> getattr_str_list(PyObject* source, const char* name);

// The value-level conversions behind the readers (for values obtained some
// other way, e.g. a dict item).
Result<double> f64_with_item(PyObject* value);
Result<std::int64_t> i64_with_item(PyObject* value);
// A contiguous NumPy array of `dtype` (any ndim) copied flat, row-major.
Result<std::vector<double>> copy_f64_array(PyObject* value);

}  // namespace vessa::py
