// Direct reads of real NumPy buffers for the state-exchange methods.
//
// Reading an array item by item through the sequence protocol makes a
// NumPy scalar and a Python float per value (tens of nanoseconds each); for
// an array whose elements are native doubles, floats or integers the same
// values can be read straight out of its buffer. Only inputs whose item-by-item reading is known to give
// exactly these values, without running any Python code or raising, take the
// direct path; every other object keeps the general reader.
//
// The reader only reads. What a call accepts (a length, a value) is the
// caller's to check, in the call's own order; so the reader leaves the copy
// to the caller too, which need not make one for a vector it refuses by its
// length alone.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstddef>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "binding/arrays_py.h"
#include "binding/conversions_py.h"

namespace vessa::py {

// The element types read in place. Each item's scalar converts to the
// double the element converts to in C: a float32 widens exactly, an integer
// rounds to the nearest double (ties to even), as its scalar's `__float__`
// does.
enum class NativeItem : std::uint8_t { F64, F32, I8, I16, I32, I64, U8, U16, U32, U64 };

// The items of an exact `numpy.ndarray` (no subclass) of one dimension with
// native-order elements of a `NativeItem` type, read in the array's own
// buffer: item i is the element `i * stride` bytes after the first,
// whatever the stride (negative, zero, any step) or alignment, converted to
// the double its iteration would yield, bit for bit. It borrows the buffer,
// so it is read before any Python code runs again (such code could resize
// or free the array).
class NativeVector {
 public:
  NativeVector(const char* first, Py_ssize_t stride, std::size_t size, NativeItem item)
      : first_(first), stride_(stride), size_(size), item_(item) {}

  std::size_t size() const { return size_; }
  // Every item, in index order.
  std::vector<double> copy() const;
  // The first failure of `check` over the items, in index order a block at a
  // time, without copying the vector whole. `check` takes a span of items
  // and must fail for a span exactly when it fails for one of them: the
  // items of a zero-stride vector are all its one element, which is checked
  // once, so a vector of any length is checked at once.
  template <class Check>
  Status check_items(Check&& check) const;

 private:
  // Items [first, first + n) into `out`.
  void copy_range(std::size_t first, std::size_t n, double* out) const;

  const char* first_;
  Py_ssize_t stride_;
  std::size_t size_;
  NativeItem item_;
};

// The items of `obj` when it is an exact `numpy.ndarray` of one dimension
// with native-order elements of a `NativeItem` type; nothing for any other
// object (float16, long double, bool, complex and object arrays among
// them). No Python error is ever left set.
std::optional<NativeVector> native_vector(PyObject* obj);

// The numbers of a sequence argument of a call that takes at most `limit`
// values, as a converter for `arg()`. A list, a tuple or an array already
// holds its items, so it is read whole: every item is converted (and, where
// the call checks values before the length, checked) before its length is.
// Any other sequence is read no further than one value past the limit, so an
// over-long one is refused by its length without being read whole.
//
// A native vector array is read from its buffer: its items, which cannot
// fail to convert, without a scalar or a Python float per value. Within the limit
// it is copied; beyond it only its length is kept, since the length alone
// refuses it (a zero-stride view of billions of items would otherwise be
// copied to memory it does not have, only to be refused after). A call that
// checks something before the length (a value test over every item, and any
// test of its own before that) passes those checks as `check_unread`, called
// with the uncopied vector before anything else runs; its failure is the
// call's. `nullptr` when the length comes first.
template <class Check>
auto bounded_f64_values(std::uint64_t limit, Check check_unread) {
  return [limit, check_unread](PyObject* o) -> Result<SequencePrefix> {
    if (std::optional<NativeVector> direct = native_vector(o)) {
      SequencePrefix out;
      out.length = direct->size();
      if (out.length <= limit) {
        out.values = direct->copy();
      } else if constexpr (!std::is_null_pointer_v<Check>) {
        VESSA_TRY(check_unread(std::as_const(*direct)));
      }
      return out;
    }
    if (!PyList_Check(o) && !PyTuple_Check(o) && !is_ndarray(o))
      return extract_f64_sequence_prefix(o, limit);
    SequencePrefix out;
    VESSA_ASSIGN(out.values, extract_f64_sequence(o));
    out.length = out.values.size();
    return out;
  };
}

template <class Check>
Status NativeVector::check_items(Check&& check) const {
  const std::size_t n = stride_ == 0 ? std::min<std::size_t>(size_, 1) : size_;
  std::array<double, 512> block;
  for (std::size_t i = 0; i < n; i += block.size()) {
    const std::size_t k = std::min(block.size(), n - i);
    copy_range(i, k, block.data());
    VESSA_TRY(check(std::span<const double>(block.data(), k)));
  }
  return {};
}

}  // namespace vessa::py
