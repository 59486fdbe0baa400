// The call boundary inside an embedded interpreter: a broken invariant in a
// deallocation's body (`boundary_void`) while another Python exception is in
// flight, and the pending callback exception of an outer call across a
// nested entry.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "binding/boundary_py.h"
#include "common/error.h"

// The interpreter keeps part of what it allocates until the process ends;
// that is not a leak of the boundary's.
extern "C" const char* __lsan_default_suppressions() { return "leak:libpython3\n"; }

namespace vessa::py {
namespace {

class Interpreter : public ::testing::Environment {
 public:
  void SetUp() override {
    Py_InitializeEx(0);
    // sys.unraisablehook notes (type name, text) of what it is given.
    ASSERT_EQ(PyRun_SimpleString("import sys\n"
                                 "unraisable = []\n"
                                 "sys.unraisablehook = lambda u: unraisable.append(\n"
                                 "    (type(u.exc_value).__name__, str(u.exc_value)))\n"),
              0);
  }
  void TearDown() override { Py_FinalizeEx(); }
};
const ::testing::Environment* const kInterpreter =
    ::testing::AddGlobalTestEnvironment(new Interpreter);

using Raised = std::pair<std::string, std::string>;  // type name, text
using Noted = std::vector<Raised>;

// What the hook was given since the last call, emptying its list.
Noted take_unraisable() {
  Noted out;
  PyObject* list = PyDict_GetItemString(PyModule_GetDict(PyImport_AddModule("__main__")),
                                        "unraisable");
  for (Py_ssize_t i = 0; list && i < PyList_Size(list); ++i) {
    PyObject* item = PyList_GetItem(list, i);
    out.emplace_back(PyUnicode_AsUTF8(PyTuple_GetItem(item, 0)),
                     PyUnicode_AsUTF8(PyTuple_GetItem(item, 1)));
  }
  if (list) PyList_SetSlice(list, 0, PyList_Size(list), nullptr);
  return out;
}

// The pending Python exception as (type name, text), taking it; empty when
// none is set.
Raised take_raised() {
  PyObject* raised = PyErr_GetRaisedException();
  if (!raised) return {};
  PyObject* text = PyObject_Str(raised);
  Raised out{Py_TYPE(raised)->tp_name, PyUnicode_AsUTF8(text)};
  Py_DECREF(text);
  Py_DECREF(raised);
  return out;
}

struct BrokenDeallocation {
  const char* name;
  bool in_flight;        // KeyError('unrelated') set before the deallocation
  bool body_sets_error;  // the body sets ValueError('own') before it breaks
  Raised raised_after;
  Noted reported;
};

void PrintTo(const BrokenDeallocation& c, std::ostream* os) { *os << c.name; }

class BrokenInvariantInADeallocation : public ::testing::TestWithParam<BrokenDeallocation> {};

TEST_P(BrokenInvariantInADeallocation, ReportsOnlyTheBodysOwnErrorAndKeepsTheOneInFlight) {
  const BrokenDeallocation& c = GetParam();
  if (c.in_flight) PyErr_SetString(PyExc_KeyError, "unrelated");
  testing::internal::CaptureStderr();
  boundary_void([&] {
    if (c.body_sets_error) PyErr_SetString(PyExc_ValueError, "own");
    invariant_failure("broken in a deallocation");
  });
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("internal failure in native code: broken in a deallocation"),
            std::string::npos)
      << err;
  EXPECT_EQ(take_raised(), c.raised_after);
  EXPECT_EQ(take_unraisable(), c.reported);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenInvariantInADeallocation,
    ::testing::Values(
        BrokenDeallocation{"InFlightAndOwn", true, true, {"KeyError", "'unrelated'"},
                           {{"ValueError", "own"}}},
        BrokenDeallocation{"InFlightOnly", true, false, {"KeyError", "'unrelated'"}, {}},
        BrokenDeallocation{"OwnOnly", false, true, {}, {{"ValueError", "own"}}},
        BrokenDeallocation{"Neither", false, false, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Fills this thread's pending slot with ValueError(text), as a failed
// callback step does.
void store_failure(const char* text) {
  PyErr_SetString(PyExc_ValueError, text);
  store_pending_exception();
}

// An outer entry whose callback failed ("outer" waits in the slot) makes a
// nested entry whose own callback fails ("inner"); the nested entry raises its
// kernel failure or, the other way, returns normally with "inner" unraised.
// The outer entry then raises its kernel failure.
TEST(PendingSlot, ANestedEntryTakesOnlyItsOwnAndGivesTheOuterOneBack) {
  for (const bool nested_raises : {true, false}) {
    SCOPED_TRACE(nested_raises ? "nested raises" : "nested returns");
    Raised nested_raised;
    PyObject* inner = nullptr;
    PyObject* result = boundary([&]() -> PyResult {
      store_failure("outer");
      PyObject* r = boundary([&]() -> PyResult {
        store_failure("inner");
        inner = this_thread_drops.pending;
        Py_INCREF(inner);
        if (nested_raises) return Error::kernel("nested kernel failed");
        return Ref::borrow(Py_None);
      });
      Py_XDECREF(r);
      nested_raised = take_raised();
      return Error::kernel("outer kernel failed");
    });
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(take_raised(), (Raised{"ValueError", "outer"}));
    const Raised inner_raised = nested_raises ? Raised{"ValueError", "inner"} : Raised{};
    EXPECT_EQ(nested_raised, inner_raised);
    // The nested entry's exception is not kept anywhere: only this test holds it.
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(Py_REFCNT(inner), 1);
    Py_DECREF(inner);
    EXPECT_EQ(this_thread_drops.pending, nullptr);
  }
}

// Of two failures stored in one call, the later is raised and the earlier
// released, by the end of the call.
TEST(PendingSlot, AReplacedExceptionIsReleasedByTheCallsEnd) {
  PyObject* first = nullptr;
  PyObject* result = boundary([&]() -> PyResult {
    store_failure("first");
    first = this_thread_drops.pending;
    Py_INCREF(first);
    store_failure("second");
    return Error::kernel("kernel failed");
  });
  EXPECT_EQ(result, nullptr);
  EXPECT_EQ(take_raised(), (Raised{"ValueError", "second"}));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(Py_REFCNT(first), 1);
  Py_DECREF(first);
}


// A call that kept many objects releases them all by its end and leaves the
// list no larger buffer than the one it keeps for every call, also when an
// outer call's objects are still in the list below it.
struct LargeRelease {
  const char* name;
  std::size_t outer_kept;  // kept by an enclosing call, released after
  std::size_t kept;        // kept by the call itself
};

void PrintTo(const LargeRelease& c, std::ostream* os) { *os << c.name; }

class ALargeRelease : public ::testing::TestWithParam<LargeRelease> {};

// Drops `n` last references to lists that each hold `held`.
void drop_lists_holding(PyObject* held, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    PyObject* list = PyList_New(1);
    Py_INCREF(held);
    PyList_SET_ITEM(list, 0, held);
    const Ref dropped = Ref::steal(list);
  }
}

TEST_P(ALargeRelease, ReleasesEverythingAndGivesTheBufferBack) {
  const LargeRelease& c = GetParam();
  PyObject* held = PyUnicode_FromString("held by every kept list");
  const Py_ssize_t alone = Py_REFCNT(held);
  std::size_t grown = 0;
  PyObject* result = boundary([&]() -> PyResult {
    drop_lists_holding(held, c.outer_kept);
    PyObject* inner = boundary([&]() -> PyResult {
      drop_lists_holding(held, c.kept);
      grown = this_thread_drops.capacity;
      return Ref::borrow(Py_None);
    });
    Py_XDECREF(inner);
    // The inner call released its own; the outer call's are still kept.
    EXPECT_EQ(Py_REFCNT(held), alone + static_cast<Py_ssize_t>(c.outer_kept));
    EXPECT_EQ(this_thread_drops.size, c.outer_kept);
    EXPECT_LE(this_thread_drops.capacity, kKeptDropCapacity);
    return Ref::borrow(Py_None);
  });
  Py_XDECREF(result);
  EXPECT_GE(grown, c.outer_kept + c.kept);
  EXPECT_EQ(Py_REFCNT(held), alone);
  EXPECT_EQ(this_thread_drops.size, 0u);
  EXPECT_LT(this_thread_drops.capacity, c.kept);
  Py_DECREF(held);
}

INSTANTIATE_TEST_SUITE_P(Cases, ALargeRelease,
                         ::testing::Values(LargeRelease{"Alone", 0, 100000},
                                           LargeRelease{"BelowAnOuterCall", 300, 100000},
                                           LargeRelease{"JustPastTheKeptSize", 0, 3000}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vessa::py
