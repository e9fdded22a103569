"""End-to-end JSON decoding on the kernel: the pieces the demo, its smoke test and the
decoding benchmark share.

    pair = DecodingPair("o200k_base")                 # RustWalker + RustVerdicts, uploaded
    dec = Decoder(pair, batch=8)                      # the (B, ceil(V / 32)) bitmask, the cache
    report = dec.run(Replay(docs, tokenizer(name)))   # or RandomJson(pair, n_docs, seed)

pair.py builds the objects, entry_cache.py keys and keeps the entries, driver.py runs the
steps and the two drivers, tokens.py tokenises as the model would, documents.py makes the
replay documents, summary.py prints a Report.
"""

from .documents import generated, replay_documents
from .driver import Decoder, RandomJson, Replay, Report
from .entry_cache import EntryCache, KeyRule, key_repr
from .pair import DecodingPair
from .tokens import eos_id, tokenizer

__all__ = ["DecodingPair", "Decoder", "Replay", "RandomJson", "Report", "EntryCache", "KeyRule",
           "key_repr", "generated", "replay_documents", "eos_id", "tokenizer"]
