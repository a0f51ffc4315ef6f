#!/usr/bin/env python3
"""The keyword matcher beside a Python `re` peer, on the same messages.

Runs zelor-bench's keyword benchmarks and, on the messages and keywords that
zelor-keyword-corpus writes, one case-insensitive alternation of the keywords
with word-boundary look-arounds (and one of the exclusion words, searched
first), then prints both rates side by side, in MB/s of message text.

    python3 bench/keyword_peer.py [build directory, default: build]
"""
import json
import os
import re
import subprocess
import sys
import time

build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build")

corpus = json.loads(subprocess.run([os.path.join(build, "zelor-keyword-corpus")], check=True,
                                   capture_output=True, text=True).stdout)
messages = corpus["messages"]
total = sum(len(m.encode("utf-8")) for m in messages)

report = json.loads(subprocess.run(
    [os.path.join(build, "zelor-bench"), "--benchmark_filter=BM_KeywordMatcher(NoMatch|Patterns)/",
     "--benchmark_format=json"], check=True, capture_output=True, text=True).stdout)
ours = {b["name"].split("/", 1)[1]: b["bytes_per_second"] / 1e6 for b in report["benchmarks"]}


def alternation(words):
    return re.compile(r"(?<!\w)(?:" + "|".join(re.escape(w) for w in words) + r")(?!\w)", re.IGNORECASE)


def peer(keywords, exclusions, patterns):
    found = alternation(keywords) if keywords else None
    excluded = alternation(exclusions) if exclusions else None
    compiled = [re.compile(p[1:-1], re.IGNORECASE) for p in patterns]
    rounds, spent = 0, 0.0
    while spent < 0.5:
        start = time.perf_counter()
        for message in messages:
            if excluded and excluded.search(message):
                raise SystemExit("a message holds an exclusion word")
            if (found and found.search(message)) or any(p.search(message) for p in compiled):
                raise SystemExit("a message holds a keyword")
        spent += time.perf_counter() - start
        rounds += 1
    return total * rounds / spent / 1e6


cases = [("keywords:1/exclusions:0", 1, 0, 0), ("keywords:10/exclusions:0", 10, 0, 0),
         ("keywords:100/exclusions:0", 100, 0, 0), ("keywords:1000/exclusions:0", 1000, 0, 0),
         ("keywords:1000/exclusions:100", 1000, 100, 0), ("keywords:100/exclusions:100", 100, 100, 0),
         ("keywords:10/exclusions:0/patterns:10", 10, 0, 10), ("keywords:100/exclusions:100/patterns:10", 100, 100, 10)]
print(f"{len(messages)} messages, {total / len(messages):.0f} bytes each on average, none with a match")
print(f"{'case':<42}{'matcher MB/s':>14}{'Python re MB/s':>16}")
for name, keywords, exclusions, patterns in cases:
    theirs = peer(corpus["keywords"][:keywords], corpus["exclusions"][:exclusions], corpus["patterns"][:patterns])
    print(f"{name:<42}{ours.get(name, float('nan')):>14.0f}{theirs:>16.1f}")
