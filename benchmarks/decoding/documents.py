"""JSON documents for the replay driver: the test kit's corpus and seeded generated ones.

The generated documents are what a model asked for JSON tends to write, with the parts that
are hard for a decoder made frequent: long strings (prose of a few hundred to a few thousand
bytes), escapes (quotes, backslashes, control characters, \\u escapes and surrogate pairs
when ASCII-only), unicode text in several scripts, numbers of every JSON form (negative,
fractions, exponents, long integers), nesting, and both compact and indented layouts.
"""

import json
import random

from kit import json_corpus

WORDS = [
    "the", "decoder", "grammar", "token", "value", "stream", "request", "latency", "batch",
    "parser", "state", "config", "entry", "result", "sample", "model", "schema", "field",
    "café", "naïve", "façade", "über", "señor", "Ærø", "smörgåsbord", "crème", "brûlée",
    "Ελληνικά", "αβγ", "Москва", "привет", "данные", "日本語", "東京", "データ", "中文",
    "汉字", "한국어", "서울", "العربية", "مرحبا", "עברית", "हिन्दी", "ไทย",
    "🙂", "🚀", "✨", "👍🏽", "🇫🇷", "∑", "≤", "→", "€", "£", "¥", "°C", "½",
]
ESCAPES = ['"quoted"', "back\\slash", "line\nbreak", "tab\there", "cr\rlf", "bell\x07",
           "nul\x00byte", "a/b", "C:\\path\\to\\file", "{\"not\": \"json\"}", "\\u0041"]
KEYS = ["id", "name", "title", "description", "text", "summary", "tags", "items", "values",
        "count", "score", "ratio", "created_at", "meta", "nested", "flag", "note", "data",
        "clé", "名前", "ключ", "emoji 🙂"]


def prose(rng, n_bytes):
    """Words, punctuation and the odd escape-worthy piece, about n_bytes of UTF-8."""
    out, size = [], 0
    while size < n_bytes:
        r = rng.random()
        if r < 0.06:
            piece = rng.choice(ESCAPES)
        elif r < 0.10:
            piece = rng.choice([".", ",", ";", ":", "!", "?", " -", "(x)", "'s", "..."])
        else:
            piece = rng.choice(WORDS)
        out.append(piece)
        size += len(piece.encode()) + 1
    return " ".join(out)


def number(rng):
    kind = rng.randrange(7)
    if kind == 0:
        return rng.randrange(-1000, 1000)
    if kind == 1:
        return rng.randrange(-10**18, 10**18)
    if kind == 2:
        return round(rng.uniform(-1000, 1000), rng.randrange(1, 8))
    if kind == 3:
        return rng.uniform(-1, 1) * 10 ** rng.randrange(-30, 30)
    if kind == 4:
        return rng.choice([0, -0.0, 0.5, 1e-7, 6.02214076e23, -1.5e-300, 3.141592653589793])
    if kind == 5:
        return rng.random()
    return rng.randrange(0, 10**6) / 100


def value(rng, depth, scale):
    r = rng.random()
    if depth < 4 and r < 0.22:
        return {rng.choice(KEYS) + ("" if rng.random() < 0.7 else f"_{i}"): value(rng, depth + 1, scale)
                for i in range(rng.randrange(1, 6))}
    if depth < 4 and r < 0.36:
        return [value(rng, depth + 1, scale) for _ in range(rng.randrange(0, 7))]
    if r < 0.62:
        return prose(rng, int(scale * rng.choice([8, 40, 120, 400, 900, 2500])))
    if r < 0.90:
        return number(rng)
    return rng.choice([True, False, None])


def generated(n, seed=0, scale=1.0):
    """n (name, text) documents; each holds a long string, escapes, unicode and numbers.
    `scale` multiplies the lengths of the long strings."""
    rng = random.Random(seed)
    docs = []
    for i in range(n):
        doc = {
            "id": i,
            "title": prose(rng, rng.randrange(20, 80)),
            "body": prose(rng, int(scale * rng.randrange(800, 3000))),
            "numbers": [number(rng) for _ in range(rng.randrange(4, 16))],
            "escapes": "".join(rng.sample(ESCAPES, 4)),
            "unicode": " ".join(rng.sample(WORDS[18:], 8)),
            "items": [value(rng, 2, scale) for _ in range(rng.randrange(1, 5))],
        }
        keys = list(doc)
        rng.shuffle(keys)
        doc = {k: doc[k] for k in keys}
        layout = rng.randrange(3)
        text = json.dumps(doc, ensure_ascii=rng.random() < 0.3,
                          indent=None if layout == 0 else 2,
                          separators=(",", ":") if layout == 1 else None)
        docs.append((f"generated-{seed}-{i}", text))
    return docs


def replay_documents(n, seed=0, corpus=False):
    """n documents: generated ones, preceded by the kit's corpus when `corpus` is set."""
    docs = json_corpus() if corpus else []
    return (docs + generated(max(0, n - len(docs)), seed))[:n]
