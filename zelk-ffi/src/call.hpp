#pragma once
// The frame every exported function's body runs in: it turns the body's
// result or its failure into Python's terms. (Its arguments are bound
// before, as declare.hpp describes.)

#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "errors.hpp"
#include "py_ref.hpp"
#include "poison_rw_lock.hpp"
#include "shared_state.hpp"

namespace zelk_ffi {

PyObject* panic_exception_type();
// Raises a refusal as Python sees it: ValueError for bad input; for files,
// OSError (with the errno and file when they are known, so that Python picks
// the subclass), or the store's own _LockedError and _CorruptJournalError.
void raise_refusal(const zelk_core::Refusal& refusal);
// Refuses a call to a closed store; false when the call may go on.
bool refuse_if_closed(const SharedMemory& memory);
void raise_panic(const char* message);

// After an exception has unwound through write holds. Every change to the
// graph and the indexes is all-or-nothing (whatever the exception, what was
// changed is undone before it is passed on), so the state is as it was and
// the locks stay usable, unless the core reports that an undo itself failed
// (InconsistentState) or the exception is not one the code knows: those
// poison the locks.
void settle_unwound_writes(SharedMemory& memory, bool state_intact) noexcept;

// Runs `body`, which returns a new reference, and maps C++ failures to Python;
// `memory` is the one whose write holds the body may have taken.
template <class Body>
PyObject* run_guarded(SharedMemory& memory, Body&& body) noexcept {
    try {
        return body();
    } catch (const zelk_core::Refusal& e) {  // bad input or an unusable file; nothing changed
        settle_unwound_writes(memory, true);
        raise_refusal(e);
    } catch (const std::bad_alloc&) {
        settle_unwound_writes(memory, true);
        PyErr_NoMemory();
    } catch (const std::length_error&) {  // a size past what a container can hold
        settle_unwound_writes(memory, true);
        PyErr_NoMemory();
    } catch (const zelk_core::InconsistentState& e) {
        settle_unwound_writes(memory, false);
        raise_panic(e.what());
    } catch (const std::exception& e) {  // found before anything changed, or undone
        settle_unwound_writes(memory, true);
        raise_panic(e.what());
    } catch (...) {
        settle_unwound_writes(memory, false);
        raise_panic("unknown fatal error");
    }
    return nullptr;
}

inline PyObject* py_bool(bool b) { return Py_NewRef(b ? Py_True : Py_False); }

}  // namespace zelk_ffi
