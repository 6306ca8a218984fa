#!/usr/bin/env python3
"""Draws the benchmark figures from bench/results.json:

    latency.png  latency against graph size, ours beside the peer: the scale
                 rows (traversal, hybrid search at 10k, 100k, 1M nodes) and
                 the look-ups, as lines over size on log-log axes
    ratios.png   every table row's ratio (ours / peer) with its target

Markers are medians; error bars run from the fastest to the slowest
repetition (for a ratio, from the smallest to the largest per-repetition
ratio).

    python3 bench/plot.py [results.json] [output directory]
"""

import json
import math
import os
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.ticker import FuncFormatter, LogLocator, NullFormatter  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ORDER = [
    "semantic_subgraph_traversal",
    "hybrid_search",
    "fetch_rules",
    "fetch_project_goals",
    "fetch_core_identity",
    "check_deployment_marker",
    "validate_developer_token",
    "is_email_authorized",
]
OURS, PEER = "tab:blue", "tab:orange"


def fmt_seconds(v, _pos=None):
    for scale, suffix in ((1, "s"), (1e-3, "ms"), (1e-6, "µs"), (1e-9, "ns")):
        if v >= scale * 0.999 or suffix == "ns":
            return f"{v / scale:g} {suffix}"
    return f"{v:g}"


def fmt_size(v, _pos=None):
    if v >= 1e6:
        return f"{v / 1e6:g}M"
    if v >= 1e3:
        return f"{v / 1e3:g}k"
    return f"{v:g}"


def error_bars(pts, side):
    med = [p[side] for p in pts]
    lo = [p[side] - p.get(side + "_min", p[side]) for p in pts]
    hi = [p.get(side + "_max", p[side]) - p[side] for p in pts]
    return med, [lo, hi]


def latency_figure(doc, dst):
    by_fn = {}
    for p in doc["series"]:
        if p.get("threads", "1") == "1":
            by_fn.setdefault(p["function"], []).append(p)
    names = [n for n in ORDER if n in by_fn] + sorted(n for n in by_fn if n not in ORDER)
    if not names:
        return False
    cols = 4
    rows = (len(names) + cols - 1) // cols
    fig, axes = plt.subplots(rows, cols, figsize=(4.2 * cols, 3.6 * rows), squeeze=False)
    for ax, name in zip(axes.flat, names):
        pts = sorted(by_fn[name], key=lambda p: p["size"])
        sizes = [p["size"] for p in pts]
        for side, color, style, label in (("ours", OURS, "o-", "zelk_graph"),
                                          ("peer", PEER, "s--", pts[0]["peer_name"])):
            med, err = error_bars(pts, side)
            ax.errorbar(sizes, med, yerr=err, fmt=style, color=color, label=label, capsize=3, markersize=4)
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_title(name, fontsize=10)
        ax.set_xlabel("nodes in the graph")
        ax.set_ylabel("time per call")
        ax.set_xticks(sizes)
        ax.xaxis.set_major_formatter(FuncFormatter(fmt_size))
        ax.xaxis.set_minor_formatter(NullFormatter())
        # a labelled tick every decade, and at 2x and 5x it when the times
        # span less than a decade (else too few labels to read a value off)
        lo = min(min(p.get("ours_min", p["ours"]), p.get("peer_min", p["peer"])) for p in pts)
        hi = max(max(p.get("ours_max", p["ours"]), p.get("peer_max", p["peer"])) for p in pts)
        ax.yaxis.set_major_locator(LogLocator(base=10))
        ax.yaxis.set_minor_locator(LogLocator(base=10, subs=(2, 5) if hi / lo < 10 else range(2, 10)))
        ax.yaxis.set_major_formatter(FuncFormatter(fmt_seconds))
        ax.yaxis.set_minor_formatter(FuncFormatter(fmt_seconds) if hi / lo < 10 else NullFormatter())
        ax.tick_params(axis="both", labelsize=7)
        ax.grid(True, which="major", alpha=0.3)
        ax.legend(fontsize=7)
    for ax in list(axes.flat)[len(names):]:
        ax.axis("off")
    title = "Time per call against graph size, one thread (median; bars: min to max)"
    if doc.get("quick"):
        title += " (quick mode: tiny sizes)"
    fig.suptitle(title)
    fig.tight_layout()
    fig.savefig(dst, dpi=110, bbox_inches="tight")
    plt.close(fig)
    return True


def ratio_figure(doc, dst):
    rows = [r for r in doc["rows"] if "ratio" in r]
    if not rows:
        return False
    fig, ax = plt.subplots(figsize=(13, 0.42 * len(rows) + 1.8))
    ys = list(range(len(rows)))[::-1]
    for y, r in zip(ys, rows):
        color = "tab:green" if r["met"] else "tab:red"
        lo, hi = r.get("ratio_min", r["ratio"]), r.get("ratio_max", r["ratio"])
        ax.errorbar([r["ratio"]], [y], xerr=[[r["ratio"] - lo], [hi - r["ratio"]]], fmt="o", color=color,
                    capsize=3, markersize=5)
        ax.plot([r["target"]], [y], marker="|", color="black", markersize=14, mew=2)
        sign = "≤" if r["better"] == "lower" else "≥"
        ax.annotate(f"{sign} {r['target']:g}×", (r["target"], y), xytext=(0, 8), textcoords="offset points",
                    fontsize=7, ha="center")
    labels = [f"{r['scenario']} ({r['size']:,}, {'1 thread' if r.get('threads', '1') == '1' else 'all cores'})"
              for r in rows]
    ax.set_yticks(ys)
    ax.set_yticklabels(labels, fontsize=7)
    ax.set_xscale("log")
    values = [v for r in rows for v in (r.get("ratio_min", r["ratio"]), r.get("ratio_max", r["ratio"]), r["target"])]
    ax.set_xlim(min(values) / 1.5, max(values) * 1.5)
    decades = range(math.floor(math.log10(min(values) / 1.5)), math.ceil(math.log10(max(values) * 1.5)) + 1)
    ticks = [m * 10.0 ** d for d in decades for m in (1, 2, 5)]
    ax.set_xticks([t for t in ticks if min(values) / 1.5 <= t <= max(values) * 1.5])
    ax.xaxis.set_major_formatter(FuncFormatter(lambda v, _p: f"{v:g}×"))
    ax.xaxis.set_minor_formatter(NullFormatter())
    ax.axvline(1.0, color="gray", lw=0.8, ls=":")
    ax.set_xlabel("ours ÷ peer, log scale (for times and sizes lower is better, for speeds higher)")
    ax.grid(True, axis="x", alpha=0.3)
    title = ("Ours ÷ peer: dot = ratio of the medians (green: target met), bars = smallest to largest\n"
             "per-repetition ratio, | = the target")
    if doc.get("quick"):
        title += " (quick mode)"
    ax.set_title(title, fontsize=9)
    fig.tight_layout()
    fig.savefig(dst, dpi=110, bbox_inches="tight")
    plt.close(fig)
    return True


def main():
    src = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "results.json")
    out = sys.argv[2] if len(sys.argv) > 2 else HERE
    with open(src) as f:
        doc = json.load(f)
    os.makedirs(out, exist_ok=True)
    drawn = []
    for name, draw in (("latency.png", latency_figure), ("ratios.png", ratio_figure)):
        dst = os.path.join(out, name)
        if draw(doc, dst):
            drawn.append(dst)
    if not drawn:
        sys.exit("nothing to draw in " + src)
    print("\n".join(drawn))


if __name__ == "__main__":
    main()
