"""Printing a Report."""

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


def summary(r, label=""):
    bound, cached = hit_rates(r)
    st = r.stats
    lines = [
        f"{label}{r.docs} documents, {r.tokens} tokens in {r.seconds:.2f} s: "
        f"{r.docs / r.seconds:.1f} documents/s, {r.tokens / r.seconds:,.0f} tokens/s",
        *latency_lines(r),
        f"hit rate: {100 * bound:.1f}% of fills at a bound configuration (session_stats: "
        f"fills_hit {st.get('fills_hit')}, fills_miss {st.get('fills_miss')}, binds "
        f"{st.get('binds')}); {100 * cached:.2f}% of binds from the entry cache "
        f"({r.walks} walks for {r.lookups} binds, {r.skips} of them without walk inputs, "
        f"{r.entries} entries)",
        f"bindings now {st.get('bindings')}, reset_interning calls {r.resets}; "
        f"RSS {r.rss / 2**20:.0f} MiB, peak RSS {r.peak_rss / 2**20:.0f} MiB",
    ]
    if r.failures:
        lines.append(f"FAILED: {len(r.failures)} documents")
        lines += [f"  {name}: {why}" for name, why in r.failures[:20]]
    return "\n".join(lines)
