"""Printing a Report."""

import textwrap

import numpy as np


def percentiles(samples, ps=(50, 90, 99)):
    if not samples:
        return [float("nan")] * (len(ps) + 1)
    a = np.asarray(samples, np.int64)
    return [float(np.percentile(a, p, method="lower")) for p in ps] + [float(a.max())]


def fmt_ns(x):
    if x != x:
        return "-"
    return f"{x / 1000:.2f}" if x < 1e7 else f"{x / 1e6:.1f}ms"


def latency_lines(r):
    rows = [("whole step (fill, miss path included)", r.warm + r.miss),
            ("  warm fill (bound configuration)", r.warm),
            ("  miss path (bind, then fill)", r.miss),
            ("    of which walked and registered", r.walked),
            ("session_accept", r.accept)]
    out = [f"{'per-step latency, us':<40} {'steps':>8} {'p50':>8} {'p90':>8} {'p99':>8} {'max':>9}"]
    for label, samples in rows:
        p50, p90, p99, mx = percentiles(samples)
        out.append(f"{label:<40} {len(samples):>8} {fmt_ns(p50):>8} {fmt_ns(p90):>8} "
                   f"{fmt_ns(p99):>8} {fmt_ns(mx):>9}")
    return out


def hit_rates(r):
    """(bound-configuration hit rate, entry-cache hit rate): the share of fills whose
    configuration was already bound (session_stats: fills_hit less the binds), and the share
    of the binds whose entry was already registered (no walk)."""
    st = r.stats
    fills = st.get("fills_hit", 0)
    bound = (fills - st.get("binds", 0)) / fills if fills else float("nan")
    cached = 1 - r.walks / r.lookups if r.lookups else float("nan")
    return bound, cached


def pct(x, digits=1):
    return "-" if x != x else f"{100 * x:.{digits}f}%"


def hit_lines(r):
    """What the bindings and the entry cache saved, each session_stats figure said in words."""
    bound, cached = hit_rates(r)
    st = r.stats
    fills, binds = st.get("fills_hit", 0), st.get("binds", 0)
    bound_text = (
        f"bound configurations: {fills - binds} of {fills} steps ({pct(bound)}) were filled at "
        f"once; the other {binds} reached a configuration without a bound entry (inside a "
        f"string, for one, every token makes a new remainder) and took the miss path. session_stats: "
        f"fills_hit {fills} counts every fill that wrote a row, the {binds} right after a bind "
        f"included; binds {binds}; fills_miss {st.get('fills_miss')} counts fills that found no "
        f"binding, which the loop meets only at a session's first step or after "
        f"reset_interning, since it skips the fill once an accept says UNBOUND.")
    return [
        *textwrap.wrap(bound_text, width=96, subsequent_indent="  "),
        f"entry cache: {r.lookups - r.walks} of {r.lookups} binds ({pct(cached, 2)}) found their "
        f"entry registered ({r.skips} of them inside an open lexeme, without walk inputs); "
        f"{r.walks} walks made {r.entries} entries",
    ]


def summary(r, label=""):
    st = r.stats
    lines = [
        f"{label}{r.docs} documents, {r.tokens} tokens in {r.seconds:.2f} s: "
        f"{r.docs / r.seconds:.1f} documents/s, {r.tokens / r.seconds:,.0f} tokens/s",
        *latency_lines(r),
        *hit_lines(r),
        f"bindings now {st.get('bindings')}, reset_interning calls {r.resets}; "
        f"RSS {r.rss / 2**20:.0f} MiB, peak RSS {r.peak_rss / 2**20:.0f} MiB",
    ]
    if r.failures:
        lines.append(f"FAILED: {len(r.failures)} documents")
        lines += [f"  {name}: {why}" for name, why in r.failures[:20]]
    return "\n".join(lines)
