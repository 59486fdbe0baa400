// The end of a thread unwinding through the engine's frames.
//
// pthread_exit (and cancellation) ends a thread by unwinding its stack with
// an exception that is not a C++ one; CPython uses it at exit for a daemon
// thread that asks for the interpreter lock. A catch-all that meets it must
// let it go on: swallowing it aborts the process.
//
// Inside a handler `std::current_exception()` is empty for every exception
// that is not a C++ one (a "foreign" exception), and that is how the thread's
// end is told apart, without binding a reference to an exception object that
// does not exist. So every foreign exception passes, not only the thread's
// end, and that is the choice made: the engine calls only C code (CPython,
// NumPy, the C library), whose one foreign exception is the thread's end, and
// any other would belong to a runtime that alone knows how to handle it; the
// engine could neither describe it nor stop it safely, so it goes on to that
// runtime's own handler, as through a frame without a handler.
#pragma once

#include <exception>

namespace vessa {

// Called first in every `catch (...)` handler: rethrows a foreign exception
// (a thread's end), so that the handler deals only with C++ exceptions.
[[gnu::always_inline]] inline void pass_thread_end() {
  if (!std::current_exception()) throw;
}

}  // namespace vessa
