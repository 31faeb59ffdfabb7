#!/usr/bin/env bash
# Crawl throughput next to wget2 on one generated site, in one run.
#
#   bench/throughput.sh [PAGES] [HOSTS] [PAGE_BYTES]
#
# Serves PAGES generated pages (default 20000) of about PAGE_BYTES bytes
# (default 20000) spread over HOSTS host names (default 64) below
# site.localhost (crawl_bench --serve-site), then fetches the whole site
# twice: with wget2 (--max-threads=50, recursive, no depth limit, every host
# of the domain, robots.txt off, each file deleted after download), then with
# crawl_bench (a "domain" crawl, CONCURRENCY (default 50) fetches in flight,
# MAX_RPS (default 100) requests per second per host). Prints both pages per
# second, their ratio, and crawl_bench's summary (CPU seconds per 1,000 pages,
# peak memory), and the CPU time the site server spent serving the crawl.
#
# wget2 resolves host names itself, and names below .localhost do not resolve
# on every machine: it reaches the site with the site's server as its HTTP
# proxy. wget2 is installed here when missing (Debian's package).
#
# Environment: CRAWL_BENCH (default the newer of build/release/bench/crawl_bench
# and build/release/crawler-core/crawl_bench; build it with
# -DCMAKE_BUILD_TYPE=Release -DMLK_BUILD_BENCH=ON), PORT (default 18164),
# SERVER_THREADS (default 4), CONCURRENCY, MAX_RPS, KEEP (a folder to keep the
# crawl database and logs in).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PAGES="${1:-20000}"
HOSTS="${2:-64}"
PAGE_BYTES="${3:-20000}"
PORT="${PORT:-18164}"
SERVER_THREADS="${SERVER_THREADS:-4}"
CONCURRENCY="${CONCURRENCY:-50}"
MAX_RPS="${MAX_RPS:-100}"
# shellcheck source=crawl_bench_path.sh
. "$ROOT/bench/crawl_bench_path.sh"
if ! command -v wget2 >/dev/null 2>&1; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get install -y --no-install-recommends wget2 >/dev/null ||
    { $SUDO apt-get update >/dev/null && $SUDO apt-get install -y --no-install-recommends wget2 >/dev/null; }
fi

WORK="${KEEP:-$(mktemp -d)}"
mkdir -p "$WORK"
SERVER_PID=""
cleanup() {
  if [ -n "$SERVER_PID" ]; then kill "$SERVER_PID" 2>/dev/null || true; wait "$SERVER_PID" 2>/dev/null || true; fi
  if [ -z "${KEEP:-}" ]; then rm -rf "$WORK"; fi
}
trap cleanup EXIT

"$CRAWL_BENCH" --serve-site "$PAGES" --port "$PORT" --hosts "$HOSTS" --page-bytes "$PAGE_BYTES" \
  --threads "$SERVER_THREADS" 2>"$WORK/server.log" &
SERVER_PID=$!
for _ in $(seq 100); do
  if grep -q serving "$WORK/server.log" 2>/dev/null; then break; fi
  sleep 0.1
done
START="http://h1.site.localhost:$PORT/p/0"

now() { date +%s.%N; }

# wget2
mkdir -p "$WORK/wget2"
T0=$(now)
(cd "$WORK/wget2" && wget2 --max-threads=50 -r -l 0 -H -D site.localhost --robots=off --delete-after \
  -e "http_proxy=http://127.0.0.1:$PORT" "$START" >"$WORK/wget2.log" 2>&1) || true
T1=$(now)
WGET_PAGES=$(sed -n 's/^Downloaded: \([0-9]*\) files.*/\1/p' "$WORK/wget2.log" | tail -1)
WGET_PAGES="${WGET_PAGES:-0}"

# crawl_bench
cat >"$WORK/settings.json" <<EOF
{"start_url":"$START","scope":"domain","max_urls":$((PAGES * 2)),"max_depth":1000,"concurrency":$CONCURRENCY,
 "max_rps":$MAX_RPS,"user_agent":"crawl_bench","robots_agent":"crawl_bench","respect_robots":true,
 "check_external":true,"timeout_secs":20,"max_body_bytes":10485760,"include":[],"exclude":[],
 "use_sitemaps":false,"sitemaps":[],"extractors":[],"render":false}
EOF
rm -f "$WORK/crawl.duckdb" "$WORK/crawl.duckdb.wal"
# The site server's CPU time (user + system, clock ticks) around the crawl: it
# runs on the same machine, so the crawl's figures are read next to it.
server_ticks() { awk '{ print $14 + $15 }' "/proc/$SERVER_PID/stat"; }
S0=$(server_ticks)
SUMMARY=$("$CRAWL_BENCH" --config "$WORK/settings.json" --db "$WORK/crawl.duckdb" 2>"$WORK/progress.log")
SERVER_CPU=$(awk -v a="$S0" -v b="$(server_ticks)" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.2f", (b - a) / hz }')

python3 - "$T0" "$T1" "$WGET_PAGES" "$SUMMARY" "$PAGES" "$HOSTS" "$PAGE_BYTES" "$CRAWL_BENCH" "$SERVER_CPU" <<'EOF'
import json, sys
t0, t1, wget_pages, summary, pages, hosts, page_bytes, crawl_bench, server_cpu = sys.argv[1:]
s = json.loads(summary)
wget_s = float(t1) - float(t0)
wget_pps = int(wget_pages) / wget_s if wget_s > 0 else 0.0
ours = s["fetches_per_second"]
print(f"site: {pages} pages of ~{page_bytes} bytes on {hosts} hosts; crawl_bench: {crawl_bench}")
print("load average (1, 5, 15 min) at the end: " + " ".join(open("/proc/loadavg").read().split()[:3]))
print(f"wget2:       {int(wget_pages)} pages in {wget_s:.2f} s = {wget_pps:.0f} pages/s")
print(f"crawl_bench: {s['crawled']} pages in {s['elapsed_ms'] / 1000:.2f} s = {ours:.0f} pages/s, "
      f"{s['cpu_seconds_per_1000']:.2f} CPU s per 1,000 pages, peak RSS {s['peak_rss_kb'] / 1024:.0f} MB")
print(f"site server during the crawl: {float(server_cpu):.2f} CPU s ({float(server_cpu) * 1000 / max(s['crawled'], 1):.2f} per 1,000 pages)")
print(f"ratio crawl_bench / wget2: {ours / wget_pps if wget_pps else 0:.2f}")
print(json.dumps(s))
EOF
