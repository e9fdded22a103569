"""JSON documents for the replay driver: the test kit's corpus and seeded generated ones.

The generated documents are what a model asked for JSON tends to write, with the parts that
are hard for a decoder made frequent: long strings (prose of a few hundred to a few thousand
bytes), escapes (quotes, backslashes, control characters, \\u escapes and surrogate pairs
when ASCII-only), unicode text in several scripts, numbers of every JSON form (negative,
fractions, exponents, long integers), nesting, and both compact and indented layouts.
`long_string_documents` makes documents whose one value is a string of a given length: a
model writing code or prose into a field.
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


IDENTS = ["value", "count", "items", "result", "config", "path", "data", "index", "total",
          "name", "parser", "token", "row", "batch", "state", "cache"]


def code(rng, n_chars):
    """Python-like source of at least n_chars characters: indentation, quotes, backslashes,
    f-strings, comments and blank lines (newlines and quotes are escaped once in JSON)."""
    lines, size, depth = [], 0, 0
    while size < n_chars:
        a, b, c = rng.sample(IDENTS, 3)
        n = rng.randrange(1000)
        r = rng.random()
        pad = "    " * depth
        if r < 0.12 and depth < 3:
            line, depth = f"{pad}def {a}_{b}({c}, limit={n}):", depth + 1
        elif r < 0.22 and depth < 3:
            line, depth = f"{pad}for {a} in {b}.{c}():", depth + 1
        elif r < 0.30 and depth < 3:
            line, depth = f"{pad}if {a} > {n} and not {b}:", depth + 1
        elif r < 0.45:
            line = f'{pad}{a} = {b}.get("{c}", {n})'
        elif r < 0.55:
            line = f'{pad}print(f"{a}: {{{b}!r}}\\n")'
        elif r < 0.63:
            line = f"{pad}{a}[{n}] = '{c}\\t{b}'"
        elif r < 0.73:
            line = f"{pad}# {prose(rng, rng.randrange(20, 70))}"
        elif r < 0.85:
            line, depth = f"{pad}return {a} + {b} * {n}", max(0, depth - 1)
        else:
            line, depth = "", max(0, depth - 1)
        lines.append(line)
        size += len(line) + 1
    return "\n".join(lines)


def long_string_documents(n_chars, n, seed=0):
    """n (name, text) documents, each with one string value of exactly n_chars characters,
    code and prose in turn, beside a few short fields."""
    rng = random.Random(seed * 1_000_003 + n_chars)
    docs = []
    for i in range(n):
        text = ""
        while len(text) < n_chars:
            text += (code(rng, n_chars) if i % 2 == 0 else prose(rng, n_chars)) + "\n"
        doc = {"id": i, "kind": "code" if i % 2 == 0 else "prose",
               "path": f"src/{rng.choice(IDENTS)}_{i}.py", "content": text[:n_chars],
               "lines": text[:n_chars].count("\n") + 1, "done": True}
        docs.append((f"long-{n_chars}-{i}", json.dumps(doc, ensure_ascii=False)))
    return docs
