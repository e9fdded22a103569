"""Imports tolm_core from wherever it is installed and walks a two-token trie: the smallest
use that needs the whole module, its libraries included. Needs nothing but the module."""

import struct

import tolm_core

# One lexer state that takes every byte and accepts terminal 0; tokens 0 = b"a", 1 = b"ab".
trans = struct.pack("<256i", *([0] * 256))
nodes = struct.pack("<2Q", ord("a") | (1 << 8) | (2 << 32), ord("b") | (2 << 8) | (1 << 32))
walker = tolm_core.RustWalker(nodes, trans, struct.pack("<i", 0), 1, [[1]], [[1]], 0, [], [])
ci, groups = walker.walk(b"x", [1])
assert (sorted(struct.unpack(f"<{len(ci) // 4}i", ci)), groups) == ([0, 1], []), (ci, groups)
ci, groups = walker.walk(b"x", [0])
assert (ci, groups) == (b"", []), (ci, groups)
print(f"{tolm_core.__file__}: imports and walks")
