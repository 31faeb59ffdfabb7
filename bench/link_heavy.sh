#!/usr/bin/env bash
# Peak memory of a crawl of link-heavy pages, in one run.
#
#   bench/link_heavy.sh [PAGES] [PAGE_BYTES]
#
# Serves PAGES generated pages (default 50) of about PAGE_BYTES bytes
# (default 10000000) on one host, each filled with short links to the site's
# pages (crawl_bench --serve-site --link-fill: about 800,000 links per 10 MB),
# then crawls the site with crawl_bench at CONCURRENCY (default 50) fetches in
# flight and prints its summary: pages crawled, time, and peak RSS. Every page
# links to every page, so after the home page all others are in flight at
# once.
#
# Environment: CRAWL_BENCH (as in throughput.sh), PORT (default 18165),
# CONCURRENCY, KEEP (a folder to keep the crawl database and logs in).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PAGES="${1:-50}"
PAGE_BYTES="${2:-10000000}"
PORT="${PORT:-18165}"
CONCURRENCY="${CONCURRENCY:-50}"
# shellcheck source=crawl_bench_path.sh
. "$ROOT/bench/crawl_bench_path.sh"

WORK="${KEEP:-$(mktemp -d)}"
mkdir -p "$WORK"
SERVER_PID=""
cleanup() {
  if [ -n "$SERVER_PID" ]; then kill "$SERVER_PID" 2>/dev/null || true; wait "$SERVER_PID" 2>/dev/null || true; fi
  if [ -z "${KEEP:-}" ]; then rm -rf "$WORK"; fi
}
trap cleanup EXIT

"$CRAWL_BENCH" --serve-site "$PAGES" --port "$PORT" --hosts 1 --page-bytes "$PAGE_BYTES" --link-fill \
  --threads 4 2>"$WORK/server.log" &
SERVER_PID=$!
for _ in $(seq 100); do
  if grep -q serving "$WORK/server.log" 2>/dev/null; then break; fi
  sleep 0.1
done

cat >"$WORK/settings.json" <<EOF
{"start_url":"http://h1.site.localhost:$PORT/p/0","scope":"domain","max_urls":$((PAGES * 2)),"max_depth":1000,
 "concurrency":$CONCURRENCY,"max_rps":100,"user_agent":"crawl_bench","robots_agent":"crawl_bench",
 "respect_robots":true,"check_external":true,"timeout_secs":120,"max_body_bytes":10485760,"include":[],
 "exclude":[],"use_sitemaps":false,"sitemaps":[],"extractors":[],"render":false}
EOF
rm -f "$WORK/crawl.duckdb" "$WORK/crawl.duckdb.wal"
SUMMARY=$("$CRAWL_BENCH" --config "$WORK/settings.json" --db "$WORK/crawl.duckdb" 2>"$WORK/progress.log")
python3 - "$SUMMARY" "$PAGES" "$PAGE_BYTES" "$CONCURRENCY" <<'EOF'
import json, sys
s = json.loads(sys.argv[1])
pages, page_bytes, concurrency = sys.argv[2:]
print(f"site: {pages} link-filled pages of ~{page_bytes} bytes; concurrency {concurrency}")
print(f"crawl_bench: {s['crawled']} pages in {s['wall_seconds']:.1f} s, {s['cpu_seconds']:.1f} CPU s, "
      f"peak RSS {s['peak_rss_kb'] / 1024:.0f} MB")
print(json.dumps(s))
EOF
