// module_functions.cc: encode_mask(ci, vocab_size) and entry_id_hex(key_repr, ci, vocab_size).
#include "surface/module_functions.h"

#include "scanner/build_walker.h"
#include "surface/args.h"
#include "surface/guard.h"
#include "surface/objects.h"
#include "verdicts/mask_encoding.h"

namespace tolm::py {
namespace {

const Signature kEncodeMask{"encode_mask()", {"ci", "vocab_size"}, 2};
const Signature kEntryIdHex{"entry_id_hex()", {"key_repr", "ci", "vocab_size"}, 3};

// The checks both functions end with, after their conversions: the ci length, then the
// encoding's own.
EncodedMask encode(std::span<const unsigned char> ci, std::uint64_t vocab_size) {
  return adaptive_encode(ci_from_bytes(ci), vocab_size);
}

Ref new_str(const std::string& s) {
  PyObject* o = PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
  if (!o) throw_internal_from_pending("a str result");
  return Ref::steal(o);
}

PyObject* encode_mask(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&] {
    PyObject* s[2] = {};
    match_fastcall(kEncodeMask, args, nargs, kwnames, s);
    auto ci = arg("ci", [&] { return bytes_object(s[0]); });
    const std::uint64_t vocab_size = arg("vocab_size", [&] { return to_u64(s[1]); });
    EncodedMask enc = encode(ci, vocab_size);
    Ref result = new_tuple(2);
    tuple_set(result, 0, new_u64(enc.tag));
    tuple_set(result, 1, new_bytes(enc.payload.data(), enc.payload.size()));
    return result.release();
  });
}

PyObject* entry_id_hex(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&] {
    PyObject* s[3] = {};
    match_fastcall(kEntryIdHex, args, nargs, kwnames, s);
    auto key = arg("key_repr", [&] { return bytes_object(s[0]); });
    auto ci = arg("ci", [&] { return bytes_object(s[1]); });
    const std::uint64_t vocab_size = arg("vocab_size", [&] { return to_u64(s[2]); });
    EncodedMask enc = encode(ci, vocab_size);
    const EntryId id = entry_id_digest(
        key, enc.tag,
        {reinterpret_cast<const unsigned char*>(enc.payload.data()), enc.payload.size()});
    Ref result = new_tuple(2);
    tuple_set(result, 0, new_str(to_hex(id)));
    tuple_set(result, 1, new_u64(enc.tag));
    return result.release();
  });
}

PyMethodDef g_encode_mask{
    "encode_mask", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(encode_mask)),
    METH_FASTCALL | METH_KEYWORDS,
    "encode_mask(ci, vocab_size)\n--\n\n"
    "Encodes the ci ids (little-endian i32 bytes) over a vocabulary of vocab_size ids in the\n"
    "smallest of three forms. Returns (tag, payload): 0 the sorted id list, 1 the ids\n"
    "absent from 0 .. vocab_size-1, 2 a bitmap."};

PyMethodDef g_entry_id_hex{
    "entry_id_hex", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry_id_hex)),
    METH_FASTCALL | METH_KEYWORDS,
    "entry_id_hex(key_repr, ci, vocab_size)\n--\n\n"
    "The entry id register_blob gives these arguments: BLAKE2b-128 of key_repr, the\n"
    "encoding tag byte and the payload of encode_mask(ci, vocab_size). Returns (32 hex\n"
    "digits, tag)."};

}  // namespace

PyMethodDef* encode_mask_def() { return &g_encode_mask; }
PyMethodDef* entry_id_hex_def() { return &g_entry_id_hex; }

}  // namespace tolm::py
