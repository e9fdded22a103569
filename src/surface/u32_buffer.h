// u32_buffer.h: a caller's writable u32 buffer (`out` of fill_bits and session_fill), as a
// view the kernel's row writer can fill.
//
//   BufferView view(out);                       // get_u32_buffer: every check, or BufferError
//   ... take kernel locks ...
//   fill_row(m, t, handle, kidx, eos, view.sink());   // write_row through the sink
//   ... release kernel locks ...                // the view is released after them
//
// The view is requested in full (format, shape, strides, suboffsets) with a read-only export
// accepted: a read-only buffer fails only when a row is written to it. Its items must be
// 4-byte unsigned integers in the machine's own byte order, at an address that is a multiple
// of 4. A buffer of any number of dimensions is one row of all its items in C order.
// Owner: the calling method, on its stack; the Py_buffer is released by the destructor, with
// the interpreter lock held, on every path.
#ifndef TOLM_SURFACE_U32_BUFFER_H_
#define TOLM_SURFACE_U32_BUFFER_H_

#include <cstddef>
#include <cstdint>

#include "surface/py.h"
#include "verdicts/rows.h"

namespace tolm::py {

inline constexpr const char* kShapeNullText = "shape is null";
inline constexpr const char* kStridesNullText = "strides is null";
inline constexpr const char* kNotU32Text = "buffer contents are not compatible with u32";
inline constexpr const char* kMisalignedText = "buffer contents are insufficiently aligned for u32";
inline constexpr const char* kReadOnlyText = "cannot write to read-only buffer";

class BufferView {
 public:
  // get_u32_buffer, in this order: the object's own error when it exports no buffer (the
  // interpreter's TypeError, raised unchanged), then BufferError "shape is null", "strides is
  // null", the compatibility text (item size 4 and format "I" or "L", alone or after a
  // native byte-order mark; no format counts as "B"), the alignment text.
  explicit BufferView(PyObject* obj);
  ~BufferView() { PyBuffer_Release(&view_); }
  BufferView(const BufferView&) = delete;
  BufferView& operator=(const BufferView&) = delete;

  // w: the number of u32 items of the whole buffer.
  std::size_t items() const { return static_cast<std::size_t>(view_.len) / 4; }

  // write_row: `words` (== items()) words of `row` into the buffer, and the end-of-sequence
  // bit when 0 <= eos and eos >> 5 < words. With the bit, a writable C-contiguous buffer is
  // stored into directly and the bit ORed into its word; every other write is the contiguous
  // copy (of a copy of the row with the bit set, when there is one): BufferError "cannot
  // write to read-only buffer" for a read-only buffer, else the words in C order through the
  // buffer's strides. On every failure the buffer is untouched.
  void write_row(const std::uint32_t* row, std::size_t words, std::int64_t eos) const;

  // The kernel's handle on write_row; valid while this view lives.
  RowSink sink() const;

 private:
  void contiguous_copy(const std::uint32_t* row, std::size_t words) const;
  Py_buffer view_{};
};

}  // namespace tolm::py

#endif  // TOLM_SURFACE_U32_BUFFER_H_
