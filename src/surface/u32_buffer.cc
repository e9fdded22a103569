// u32_buffer.cc: get_u32_buffer's checks, write_row and the contiguous copy.
#include "surface/u32_buffer.h"

#include <bit>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace tolm::py {
namespace {

[[noreturn]] void buffer_error(const char* text) { throw KernelError(ErrorKind::kBuffer, text); }

// A struct-syntax byte-order mark that means this machine's own order.
bool native_order_mark(char c) {
  if (c == '@' || c == '=') return true;
  if constexpr (std::endian::native == std::endian::little) return c == '<';
  return c == '>' || c == '!';
}

// Item size 4 and a format of "I" or "L", alone or after a native mark; no format is "B".
bool u32_items(const Py_buffer& v) {
  if (v.itemsize != 4 || v.format == nullptr) return false;
  std::string_view f(v.format);
  if (f.size() == 2 && native_order_mark(f[0])) f.remove_prefix(1);
  return f == "I" || f == "L";
}

// The words into a view that is not C-contiguous, in C order: the outer dimensions counted
// like an odometer, the innermost walked by its stride. A stride need not be a multiple of 4,
// so each item is stored with memcpy. The interpreter's own copy does the same through an
// index vector and a pointer computation per item, about ten times slower on a strided row.
void strided_copy(const Py_buffer& v, const std::uint32_t* row) {
  const int nd = v.ndim;
  const Py_ssize_t inner = v.shape[nd - 1], step = v.strides[nd - 1];
  Py_ssize_t index[PyBUF_MAX_NDIM] = {};
  auto* base = static_cast<char*>(v.buf);
  while (true) {
    char* p = base;
    for (int d = 0; d + 1 < nd; ++d) p += index[d] * v.strides[d];
    for (Py_ssize_t j = 0; j < inner; ++j, p += step) std::memcpy(p, row++, 4);
    int d = nd - 2;
    for (; d >= 0; --d) {
      if (++index[d] < v.shape[d]) break;
      index[d] = 0;
    }
    if (d < 0) return;
  }
}

void write_through(void* ctx, const std::uint32_t* row, std::size_t words, std::int64_t eos) {
  static_cast<const BufferView*>(ctx)->write_row(row, words, eos);
}

}  // namespace

BufferView::BufferView(PyObject* obj) {
  if (PyObject_GetBuffer(obj, &view_, PyBUF_FULL_RO) < 0) {
    view_ = Py_buffer{};  // nothing to release
    throw PyErrSet{};
  }
  // From here the destructor does not run if a check throws: release by hand first.
  const char* refusal = nullptr;
  if (view_.shape == nullptr) {
    refusal = kShapeNullText;
  } else if (view_.strides == nullptr) {
    refusal = kStridesNullText;
  } else if (!u32_items(view_)) {
    refusal = kNotU32Text;
  } else if (reinterpret_cast<std::uintptr_t>(view_.buf) % 4 != 0) {
    refusal = kMisalignedText;
  }
  if (refusal) {
    PyBuffer_Release(&view_);
    buffer_error(refusal);
  }
}

void BufferView::contiguous_copy(const std::uint32_t* row, std::size_t words) const {
  if (view_.readonly) buffer_error(kReadOnlyText);
  if (words == 0) return;
  if (PyBuffer_IsContiguous(&view_, 'C')) {
    std::memcpy(view_.buf, row, words * 4);
    return;
  }
  if (view_.suboffsets == nullptr && view_.ndim >= 1 && view_.ndim <= PyBUF_MAX_NDIM) {
    strided_copy(view_, row);
    return;
  }
  // Indirect items (suboffsets): the interpreter follows them, in C order.
  if (PyBuffer_FromContiguous(&view_, row, static_cast<Py_ssize_t>(words * 4), 'C') < 0)
    throw PyErrSet{};
}

void BufferView::write_row(const std::uint32_t* row, std::size_t words, std::int64_t eos) const {
  TOLM_CHECK(words == items(), "tolm_core: a row of another length than its buffer");
  const bool bit = eos >= 0 && (static_cast<std::uint64_t>(eos) >> 5) < words;
  if (!bit) {
    contiguous_copy(row, words);
    return;
  }
  const std::size_t word = static_cast<std::uint64_t>(eos) >> 5;
  const std::uint32_t mask = std::uint32_t{1} << (eos & 31);
  if (!view_.readonly && view_.buf != nullptr && PyBuffer_IsContiguous(&view_, 'C')) {
    auto* out = static_cast<std::uint32_t*>(view_.buf);  // aligned: checked at construction
    std::memcpy(out, row, words * 4);
    out[word] |= mask;
    return;
  }
  std::vector<std::uint32_t> copy(row, row + words);
  copy[word] |= mask;
  contiguous_copy(copy.data(), words);
}

RowSink BufferView::sink() const {
  return RowSink{items(), write_through, const_cast<BufferView*>(this)};
}

}  // namespace tolm::py
