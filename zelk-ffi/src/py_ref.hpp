#pragma once
// An owned Python reference: released exactly once, whatever the path.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <memory>
#include <new>
#include <string_view>
#include <utility>

#include "huge_pages.hpp"

namespace zelk_ffi {

class PyRef {
public:
    PyRef() = default;
    // Takes ownership of a new reference (may be null).
    explicit PyRef(PyObject* owned) : p_(owned) {}
    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    PyRef(PyRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    PyRef& operator=(PyRef&& o) noexcept {
        if (this != &o) {
            Py_XDECREF(p_);
            p_ = std::exchange(o.p_, nullptr);
        }
        return *this;
    }
    ~PyRef() { Py_XDECREF(p_); }

    PyObject* get() const { return p_; }
    PyObject* release() { return std::exchange(p_, nullptr); }
    explicit operator bool() const { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

inline PyObject* to_py_str(std::string_view s) {
    return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

// A large answer written in place: straight into the str that is returned
// when the text is known to be ASCII (no second copy, no decoding), else into
// a byte buffer decoded as UTF-8 at the end. `capacity` bounds what is
// written; the str is shrunk to what was.
class StrBuilder {
public:
    StrBuilder(std::size_t capacity, bool ascii) {
        if (ascii) {
            str_ = PyRef(PyUnicode_New(static_cast<Py_ssize_t>(capacity), 127));
            if (!str_) throw std::bad_alloc();
            data_ = static_cast<char*>(PyUnicode_DATA(str_.get()));
        } else {
            bytes_ = std::make_unique_for_overwrite<char[]>(capacity);
            data_ = bytes_.get();
        }
        // A buffer of many megabytes is fresh memory that every call faults
        // in page by page (the allocator hands such blocks back on free).
        zelk_core::ask_for_huge_pages(data_, capacity);
    }
    char* data() const { return data_; }
    // The str of the text from data() to `end`; null with an exception set
    // on failure.
    PyObject* finish(const char* end) {
        const auto size = static_cast<Py_ssize_t>(end - data_);
        if (bytes_) return PyUnicode_DecodeUTF8(data_, size, nullptr);
        PyObject* s = str_.release();
        if (PyUnicode_Resize(&s, size) != 0) {  // s is left as it was
            Py_DECREF(s);
            return nullptr;
        }
        return s;
    }

private:
    PyRef str_;
    std::unique_ptr<char[]> bytes_;
    char* data_ = nullptr;
};

}  // namespace zelk_ffi
