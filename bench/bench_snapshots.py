"""How close saving and loading the graph come to the machine's own speed.

Fills a graph with N nodes carrying 768-float embeddings, then times
snapshot_arena and load_arena (binary file, and the JSON fallback) and sets
each against the same number of bytes written or read in a single call in the
same run, in the same directory:

    save   vs  one write of (binary + JSON) bytes, then fsync (snapshot files are synced)
    load   vs  one read of the binary file
    JSON   vs  one read of the JSON file

A ratio of 1.0 means as fast as moving the bytes; larger is slower.

    python3 bench/bench_snapshots.py            # 100,000 nodes
    python3 bench/bench_snapshots.py --quick    # a few hundred nodes, to check it runs
"""

import argparse
import os
import shutil
import sys
import tempfile
import time

import numpy as np
import zelk_graph as z

BIN = ".zelk_arena.bin"
JSON = ".zelk_arena.json"


class Timing:
    """Best wall-clock time and best CPU time (user + system of this process)
    over the runs. On a shared machine the CPU time is the steadier figure."""

    def __init__(self, wall, cpu):
        self.wall, self.cpu = wall, cpu

    def __truediv__(self, other):
        return f"{self.wall / other.wall:6.2f} wall, {self.cpu / other.cpu:6.2f} cpu"

    def __str__(self):
        return f"{self.wall:7.3f} s wall, {self.cpu:7.3f} s cpu"


def best_of(repeat, fn):
    wall = cpu = float("inf")
    for _ in range(repeat):
        t0, c0 = time.perf_counter(), time.process_time()
        fn()
        wall = min(wall, time.perf_counter() - t0)
        cpu = min(cpu, time.process_time() - c0)
    return Timing(wall, cpu)


def write_once(path, data, sync):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    try:
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view):]
        if sync:
            os.fsync(fd)
    finally:
        os.close(fd)


def read_once(path):
    with open(path, "rb", buffering=0) as f:
        return f.read()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--nodes", type=int, default=100_000)
    ap.add_argument("--repeat", type=int, default=3, help="timings keep the best of this many runs")
    ap.add_argument("--quick", action="store_true", help="tiny sizes, one run")
    ap.add_argument("--dir", default=None, help="directory for the files (default: a new temporary one)")
    args = ap.parse_args()
    if args.quick:
        args.nodes, args.repeat = 300, 1

    workdir = args.dir or tempfile.mkdtemp(prefix="zelk-bench-")
    os.chdir(workdir)
    rng = np.random.default_rng(7)
    t0 = time.perf_counter()
    for i in range(args.nodes):
        z.insert_node_with_edges("Memory", '{"n": %d}' % i, "bench", rng.standard_normal(768, dtype=np.float32))
    fill = time.perf_counter() - t0

    save = best_of(args.repeat, z.snapshot_arena)
    bin_size, json_size = os.path.getsize(BIN), os.path.getsize(JSON)
    total = bin_size + json_size
    blob = os.urandom(1 << 20) * (total >> 20) + os.urandom(total & ((1 << 20) - 1))
    write_sync = best_of(args.repeat, lambda: write_once("baseline.out", blob, True))
    write_plain = best_of(args.repeat, lambda: write_once("baseline.out", blob, False))
    del blob
    os.remove("baseline.out")

    load_bin = best_of(args.repeat, z.load_arena)
    read_bin = best_of(args.repeat, lambda: read_once(BIN))

    shutil.move(BIN, BIN + ".aside")
    saved_stderr = os.dup(2)
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 2)  # the fallback's "not found" line
    try:
        load_json = best_of(args.repeat, z.load_arena)
    finally:
        os.dup2(saved_stderr, 2)
        os.close(devnull)
        os.close(saved_stderr)
    shutil.move(BIN + ".aside", BIN)
    read_json = best_of(args.repeat, lambda: read_once(JSON))

    mb = 1e6
    print(f"nodes: {args.nodes:,} with 768-float embeddings (filled in {fill:.1f} s); best of {args.repeat}")
    print(f"files: binary {bin_size / mb:.1f} MB, JSON {json_size / mb:.1f} MB")
    print(f"load average: {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    print(f"save (binary + JSON)  {save}")
    print(f"   one write + fsync  {write_sync}   ratio {save / write_sync}")
    print(f"   one write          {write_plain}   ratio {save / write_plain}")
    print(f"load binary           {load_bin}")
    print(f"   one read           {read_bin}   ratio {load_bin / read_bin}   ({bin_size / read_bin.wall / mb:.0f} MB/s)")
    print(f"load JSON (fallback)  {load_json}")
    print(f"   one read           {read_json}   ratio {load_json / read_json}   ({json_size / read_json.wall / mb:.0f} MB/s)")
    if not args.dir:
        os.chdir("/")
        shutil.rmtree(workdir)
    return 0


if __name__ == "__main__":
    sys.exit(main())
