#!/usr/bin/env python3
"""Draws latency against graph size for the search and look-up scenarios,
ours beside the peer, on log-log axes, from bench/results.json.

    python3 bench/plot.py [results.json] [latency.png]
"""

import json
import os
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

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


def main():
    src = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "results.json")
    dst = sys.argv[2] if len(sys.argv) > 2 else os.path.join(HERE, "latency.png")
    with open(src) as f:
        doc = json.load(f)
    by_fn = {}
    for p in doc["series"]:
        by_fn.setdefault(p["function"], []).append(p)
    names = [n for n in ORDER if n in by_fn] + sorted(n for n in by_fn if n not in ORDER)
    if not names:
        sys.exit("no series in " + src)
    cols = 4
    rows = (len(names) + cols - 1) // cols
    fig, axes = plt.subplots(rows, cols, figsize=(4 * cols, 3.4 * rows), squeeze=False)
    for ax, name in zip(axes.flat, names):
        pts = sorted(by_fn[name], key=lambda p: p["size"])
        sizes = [p["size"] for p in pts]
        ax.loglog(sizes, [p["ours"] * 1e3 for p in pts], "o-", color="tab:blue", label="zelk_graph")
        ax.loglog(sizes, [p["peer"] * 1e3 for p in pts], "s--", color="tab:orange", label=pts[0]["peer_name"])
        ax.set_title(name, fontsize=10)
        ax.set_xlabel("nodes in the graph")
        ax.set_ylabel("latency per call (ms)")
        ax.set_xticks(sizes)
        ax.set_xticklabels([f"{s:,}" for s in sizes], fontsize=7)
        ax.minorticks_off()
        ax.grid(True, which="major", alpha=0.3)
        ax.legend(fontsize=7)
    for ax in list(axes.flat)[len(names):]:
        ax.axis("off")
    title = "Latency against graph size (median, single thread)"
    if doc.get("quick"):
        title += " (quick mode: tiny sizes)"
    fig.suptitle(title)
    fig.tight_layout()
    fig.savefig(dst, dpi=110)
    print(dst)


if __name__ == "__main__":
    main()
