// Raising Python errors from C++ code, and the entry-point boundary.
#include "ref.hpp"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <thread>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

namespace qn {

namespace detail {

std::atomic<bool> exiting{false};
std::thread::id exit_thread;  // written before `exiting` is set

std::atomic<int> releasing{0};

void mark_exiting() noexcept {
  exit_thread = std::this_thread::get_id();
  exiting.store(true, std::memory_order_relaxed);
  // A daemon thread inside a finalizer now would be ended in it, perhaps
  // within a destructor that may not throw: let those finish first. New
  // ones no longer start. The wait is bounded for a finalizer that blocks.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (releasing.load(std::memory_order_relaxed) > 0 && std::chrono::steady_clock::now() < deadline) {
    Py_BEGIN_ALLOW_THREADS
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Py_END_ALLOW_THREADS
  }
}

bool holds_gil() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return PyThreadState_GetUnchecked() != nullptr;
#else
  return _PyThreadState_UncheckedGet() != nullptr;
#endif
}

void end_release_at_exit() noexcept {
  if (!holds_gil() || std::this_thread::get_id() == exit_thread) return;
  (void)PyEval_SaveThread();
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

bool may_release_at_exit(PyObject* p) noexcept {
  if (!holds_gil()) return false;
  // Only the last reference's release runs code (a finalizer, a collection).
  return Py_REFCNT(p) > 1 || std::this_thread::get_id() == exit_thread;
}

}  // namespace detail

void throw_error() { throw PyError{}; }

void raise(PyObject* type, const char* fmt, ...) {
  va_list vargs;
  va_start(vargs, fmt);
  PyErr_FormatV(type, fmt, vargs);
  va_end(vargs);
  throw PyError{};
}

void raise_message(PyObject* type, PyObject* msg) {
  PyErr_SetObject(type, msg);
  throw PyError{};
}

void raise_from(PyObject* type, Handle msg, Ref cause) {
  Ref exc = Ref::check(PyObject_CallOneArg(type, msg));
  PyException_SetContext(exc.get(), cause.dup().release());
  PyException_SetCause(exc.get(), cause.release());  // also sets __suppress_context__
  PyErr_SetRaisedException(exc.release());
  throw PyError{};
}

void fatal(const char* what) noexcept { Py_FatalError(what); }

// The forced unwind carries no C++ object: UBSan's null-reference check
// would flag the handler that lets it pass.
#if defined(__GNUC__) || defined(__clang__)
__attribute__((no_sanitize("null")))
#endif
void set_error_from_current_exception() {
  try {
    throw;
  } catch (const PyError&) {
    if (!PyErr_Occurred()) fatal("PyError thrown without a Python error set");
#if defined(__GLIBCXX__)
  } catch (abi::__forced_unwind&) {
    // The C library is ending this thread (the interpreter does so to a
    // daemon thread at exit): the unwinding must go on to the thread's
    // start, and swallowing it aborts the process.
    throw;
#endif
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_SystemError, e.what());
  } catch (...) {
    // Platform errors (a COM client's among them) need not derive from
    // std::exception; they still become a Python error, never terminate().
    PyErr_SetString(PyExc_SystemError, "unknown C++ exception in a native call");
  }
}

}  // namespace qn
