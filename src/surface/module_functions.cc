// module_functions.cc: encode_mask(ci, vocab_size) and entry_id_hex(key_repr, ci, vocab_size).
#include "surface/module_functions.h"

#include "scanner/build_walker.h"
#include "surface/args.h"
#include "surface/guard.h"
#include "surface/objects.h"
#include "surface/signatures.h"
#include "verdicts/mask_encoding.h"

namespace tolm::py {
namespace {

// The checks both functions end with, after their conversions: the ci length, then the
// encoding's own.
EncodedMask encode(std::span<const unsigned char> ci, std::uint64_t vocab_size) {
  // Both functions go through this one path, so entry_id_hex hashes exactly the tag and payload
  // that encode_mask would return for the same ci and vocab_size.
  return adaptive_encode(ci_from_bytes(ci), vocab_size);
}

// Once the inputs have been accepted, a str that cannot be created is reported as an internal
// failure, not as an ordinary Python error.
Ref new_str(const std::string& s) {
  PyObject* o = PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
  if (!o) throw_internal_from_pending("a str result");
  return Ref::steal(o);
}

// Whatever match_fastcall or the argument conversions throw leaves the lambda, and guarded turns
// it into a NULL return with the matching exception set.
PyObject* encode_mask(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&] {
    const auto s = match_fastcall<kEncodeMask>(args, nargs, kwnames);
    auto ci = arg<"ci">(s, bytes_object);
    const std::uint64_t vocab_size = arg<"vocab_size">(s, to_u64);
    EncodedMask enc = encode(ci, vocab_size);
    // If new_bytes throws after slot 0 is filled, the Ref drops the half-built tuple together with
    // the tag it already holds.
    Ref result = new_tuple(2);
    tuple_set(result, 0, new_u64(enc.tag));
    tuple_set(result, 1, new_bytes(enc.payload.data(), enc.payload.size()));
    // Hands the one new reference to the caller; without release the Ref's destructor would free
    // the tuple on return.
    return result.release();
  });
}

PyObject* entry_id_hex(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&] {
    // Conversions run in this order, so a bad key_repr is reported before any problem with ci or
    // vocab_size.
    const auto s = match_fastcall<kEntryIdHex>(args, nargs, kwnames);
    auto key = arg<"key_repr">(s, bytes_object);
    auto ci = arg<"ci">(s, bytes_object);
    const std::uint64_t vocab_size = arg<"vocab_size">(s, to_u64);
    EncodedMask enc = encode(ci, vocab_size);
    // The payload is passed as a view of unsigned bytes over the encoder's buffer.
    const EntryId id = entry_id_digest(
        key, enc.tag,
        {reinterpret_cast<const unsigned char*>(enc.payload.data()), enc.payload.size()});
    Ref result = new_tuple(2);
    // The order is reversed from encode_mask: the hex digest comes first and the tag second.
    tuple_set(result, 0, new_str(to_hex(id)));
    tuple_set(result, 1, new_u64(enc.tag));
    return result.release();
  });
}

// This is the same signature constant that match_fastcall checks inside encode_mask.
PyMethodDef g_encode_mask = method_def<kEncodeMask>(
    encode_mask,
    "Encodes token ids in the smallest of three forms, as register_blob() does for its\n"
    "entry id. Returns (tag, payload): tag 0 the ids sorted, 1 the ids of 0 .. vocab_size - 1\n"
    "that are absent (both as little-endian int32 bytes), 2 a bitmap of (vocab_size + 7) // 8\n"
    "bytes (id i is bit i & 7 of byte i >> 3).\n"
    "ci: the ids as little-endian int32 bytes (walk()'s ci), each in 0 .. vocab_size - 1.\n"
    "vocab_size: V, the number of token ids, as given to register_blob().");

PyMethodDef g_entry_id_hex = method_def<kEntryIdHex>(
    entry_id_hex,
    "The entry id that register_blob() gives these arguments, without an object: BLAKE2b-128\n"
    "of key_repr, the tag byte and the payload of encode_mask(ci, vocab_size). Returns\n"
    "(32 lowercase hex digits, tag).\n"
    "key_repr: the cache key's bytes, as passed to register_blob().\n"
    "ci: the ids as little-endian int32 bytes, each in 0 .. vocab_size - 1.\n"
    "vocab_size: V, the number of token ids, as passed to register_blob().");

}  // namespace

// add_function passes these addresses to PyCFunction_NewEx.
PyMethodDef* encode_mask_def() { return &g_encode_mask; }
PyMethodDef* entry_id_hex_def() { return &g_entry_id_hex; }

}  // namespace tolm::py
