// The end of a thread unwinding through the engine's frames.
//
// pthread_exit (and cancellation) ends a thread by unwinding its stack with
// an exception that is not a C++ one; CPython uses it at exit for a daemon
// thread that asks for the interpreter lock. A catch-all that meets it must
// let it go on: swallowing it aborts the process. It is also the only
// exception for which `std::current_exception()` is empty inside a handler,
// which is how it is told apart without binding a reference to an exception
// object that does not exist.
#pragma once

#include <exception>

namespace vessa {

// Called first in every `catch (...)` handler: rethrows a thread's end.
[[gnu::always_inline]] inline void pass_thread_end() {
  if (!std::current_exception()) throw;
}

}  // namespace vessa
