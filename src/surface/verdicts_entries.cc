// verdicts_entries.cc: RustVerdicts methods: register, register_bytes and register_blob.
//
// register and register_bytes hold the interpreter lock throughout. register_blob copies its
// three buffers, then builds the whole entry (blob parse, VGroups, bit-pack, encoding, entry
// id) with the interpreter lock released and no kernel lock held; once the lock is back it
// takes the entry store's write lock for the by_id lookup, the appends and the insert only.
// No Python object is made under a kernel lock; the result tuple is built after.
#include <utility>

#include "base/little_endian.h"
#include "surface/args.h"
#include "surface/guard.h"
#include "surface/signatures.h"
#include "surface/verdicts_methods.h"
#include "verdicts/mask_encoding.h"
#include "verdicts/registration.h"
#include "walk/walk_result.h"

namespace tolm::py {
namespace {

// One event: the tuple form of 2, (mask words, lexeme length).
CdEvent event_form(PyObject* o) {
  auto it = tuple_of(o, 2);
  CdEvent e;
  e.mask = u64_list(it[0]);
  e.len = to_u32(it[1]);
  return e;
}

// The groups form: a sequence of (events, segments, tail, ids) tuples. Counts and lengths
// are not compared here; build_vgroups compares the counts, and lengths are never read.
std::vector<CdGroup> groups_form(PyObject* o) {
  std::vector<CdGroup> out;
  for_each_in_sequence(o, [&](PyObject* item) {
    auto it = tuple_of(item, 4);
    CdGroup g;
    for_each_in_sequence(it[0], [&](PyObject* e) { g.events.push_back(event_form(e)); });
    g.segments = byte_string_list(it[1]);
    g.tail = byte_string(it[2]);
    g.ids = u32_list(it[3]);
    out.push_back(std::move(g));
  });
  return out;
}

Bytes copy_of(std::span<const unsigned char> v) {
  return Bytes(reinterpret_cast<const char*>(v.data()), v.size());
}

Bytes pack_ids(const std::vector<std::int32_t>& ids) {
  Bytes out(ids.size() * 4, '\0');
  store_le_words(out.data(), ids.data(), ids.size());
  return out;
}

// register and register_bytes differ only in their ci parameter, kCi, and how it becomes the
// ci buffer.
template <const Signature& kSig, ParamName kCi, Bytes (*ci_of)(PyObject*)>
PyObject* run_register(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&] {
    const auto s = match_fastcall<kSig>(args, nargs, kwnames);
    SharedBorrow borrow = verdicts_borrow(self);
    std::vector<CdGroup> groups = arg<"groups">(s, groups_form);
    Bytes ci = arg<kCi>(s, ci_of);
    const std::uint64_t handle = with_verdicts(self, [&](auto& obj) {
      return register_entry(obj.tables, std::move(groups), std::move(ci));
    });
    return new_u64(handle).release();
  });
}

Bytes ci_ids_form(PyObject* o) { return pack_ids(i32_list(o)); }
Bytes ci_bytes_form(PyObject* o) { return copy_of(bytes_object(o)); }

struct BlobResult {
  std::uint64_t handle;
  std::string hex;
  MaskTag tag;
  std::uint64_t n_groups;
};

// The register_blob core for one width: the entry is built without the interpreter lock
// (and without any kernel lock), then stored with it. Its errors are raised once the
// interpreter lock is back (~AllowThreads runs first while they unwind).
template <int W>
BlobResult register_blob_entry(VerdictTables<W>& t, Bytes&& blob, Bytes&& ci, Bytes&& key,
                               std::uint64_t vocab_size) {
  BlobEntry<W> e;
  {
    AllowThreads nogil;
    e = build_blob_entry(t, std::move(blob), std::move(ci), std::move(key), vocab_size);
  }
  BlobResult r{0, to_hex(e.id), e.tag, e.n_groups};
  r.handle = store_blob_entry(t, e);
  return r;  // a duplicate's own work is dropped here, after the write lock
}

PyObject* verdicts_register_blob(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&] {
    const auto s = match_fastcall<kRegisterBlob>(args, nargs, kwnames);
    SharedBorrow borrow = verdicts_borrow(self);
    auto blob = arg<"blob">(s, bytes_object);
    auto ci = arg<"ci">(s, bytes_object);
    auto key = arg<"key_repr">(s, bytes_object);
    const std::uint64_t vocab_size = arg<"vocab_size">(s, to_u64);
    BlobResult r = with_verdicts(self, [&](auto& obj) {
      using Obj = std::remove_reference_t<decltype(obj)>;
      return register_blob_entry<Obj::kWidth>(obj.tables, copy_of(blob), copy_of(ci), copy_of(key),
                                              vocab_size);
    });
    Ref result = new_tuple(4);
    tuple_set(result, 0, new_u64(r.handle));
    Ref hex = Ref::steal(
        PyUnicode_FromStringAndSize(r.hex.data(), static_cast<Py_ssize_t>(r.hex.size())));
    if (!hex) throw_internal_from_pending("a str result");
    tuple_set(result, 1, std::move(hex));
    tuple_set(result, 2, new_u64(r.tag));
    tuple_set(result, 3, new_u64(r.n_groups));
    return result.release();
  });
}

}  // namespace

void add_entry_methods(std::vector<PyMethodDef>& methods) {
  methods.push_back(method_def<kRegister>(
      run_register<kRegister, "ci_ids", ci_ids_form>,
      "Registers a walk's result as a new entry and returns its handle, an int counting up\n"
      "from 0 on this object; every call adds an entry (no deduplication).\n"
      "groups: walk()'s groups: a list of (events, segments, tail, ids) tuples (not lists),\n"
      "  events a list of (mask words, lexeme length) tuples, segments and tail bytes, ids ints.\n"
      "ci_ids: the ci token ids as a list of ints 0 .. 2**31 - 1 (walk()'s ci decoded, e.g.\n"
      "  np.frombuffer(ci, \"<i4\").tolist()); register_bytes() takes the bytes as they are."));
  methods.push_back(method_def<kRegisterBytes>(
      run_register<kRegisterBytes, "ci", ci_bytes_form>,
      "As register(), with the ci ids in one bytes object (one copy, however many ids).\n"
      "Returns the new entry's handle; every call adds an entry.\n"
      "groups: walk()'s groups, as for register().\n"
      "ci: walk()'s ci unchanged: the ids as little-endian int32 bytes (bytes, not\n"
      "  bytearray), stored as given."));
  methods.push_back(method_def<kRegisterBlob>(
      verdicts_register_blob,
      "Registers walk_payload()'s output as an entry, built with the interpreter lock\n"
      "released. An entry id (BLAKE2b-128 of key_repr and the encoded ci ids) that this\n"
      "method registered before returns that entry's handle; nothing is added.\n"
      "blob: walk_payload()'s group blob unchanged, from a walker of this object's width.\n"
      "ci: walk_payload()'s ci: little-endian int32 token ids, each below vocab_size.\n"
      "key_repr: your cache key as bytes, naming what decided the walk: at least a_mask and\n"
      "  remainder (and grammar and vocabulary if entries are shared). The groups are not\n"
      "  hashed, so one key_repr and ci must always come from one walk result.\n"
      "vocab_size: V, the model's number of token ids, the end-of-sequence id included (ids\n"
      "  0 .. V - 1); it enters the entry id, so pass the same V wherever ids are compared.\n"
      "Returns (handle, entry id as 32 hex digits, encoding tag as for encode_mask(), number\n"
      "of groups in the blob)."));
}

}  // namespace tolm::py
