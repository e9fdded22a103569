"""Token ids of a document as the model's own tokenizer would give them.

The BPE vocabularies (gpt2, cl100k_base, o200k_base) are tokenised by tiktoken, with the
encoder built offline: tiktoken's constructors for these encodings take their ranks from a
download, so they are handed the rank files of data/vocab instead (line k of NAME.txt.gz is
the bytes of rank k) and keep their own split pattern and special tokens. A vocabulary
without ranks (mistral-7b-v0.1, a SentencePiece model) is tokenised by greedy longest match
over its token bytes.
"""

import functools
from unittest import mock

from kit import load_special, load_vocab
from kit.sessions import GreedyTokenizer

# data/vocab name -> tiktoken's constructor of the same ranks (gpt2's are r50k_base's).
TIKTOKEN_NAMES = {"gpt2": "r50k_base", "cl100k_base": "cl100k_base", "o200k_base": "o200k_base"}

END_OF_TEXT = {"gpt2": b"<|endoftext|>", "cl100k_base": b"<|endoftext|>",
               "o200k_base": b"<|endoftext|>", "mistral-7b-v0.1": b"</s>"}


def eos_id(vocab_name):
    """The vocabulary's end-of-sequence id, from its special-token table."""
    text = END_OF_TEXT[vocab_name]
    ids = [i for i, t in load_special(vocab_name).items() if t == text]
    if len(ids) != 1:
        raise ValueError(f"{vocab_name}: no single {text!r} special token")
    return ids[0]


@functools.lru_cache(maxsize=None)
def bpe_encoding(vocab_name):
    """tiktoken Encoding of a BPE vocabulary, built from data/vocab without any download."""
    import tiktoken
    from tiktoken_ext import openai_public

    ranks = {data: rank for rank, data in enumerate(load_vocab(vocab_name))}

    def from_data_vocab(*_args, **_kwargs):
        return ranks

    with mock.patch.object(openai_public, "load_tiktoken_bpe", from_data_vocab):
        params = getattr(openai_public, TIKTOKEN_NAMES[vocab_name])()
    enc = tiktoken.Encoding(**params)
    if enc.n_vocab <= eos_id(vocab_name) or enc.eot_token != eos_id(vocab_name):
        raise ValueError(f"{vocab_name}: tiktoken's end of text {enc.eot_token} is not "
                         f"the special table's {eos_id(vocab_name)}")
    return enc


@functools.lru_cache(maxsize=None)
def tokenizer(vocab_name):
    """A function from document bytes to token ids (no end-of-sequence id)."""
    if vocab_name in TIKTOKEN_NAMES:
        enc = bpe_encoding(vocab_name)
        return lambda data: enc.encode_ordinary(data.decode("utf-8"))
    return GreedyTokenizer(load_vocab(vocab_name)).encode
