# Sourced by the benchmark scripts: sets CRAWL_BENCH, unless the environment
# names one, to the newer of build/release/bench/crawl_bench and
# build/release/crawler-core/crawl_bench (a release build with the tests on
# puts it among crawler-core's programs, one without them under bench/: the
# newer of the two is the one that matches the sources), and stops the script
# when there is none. Needs ROOT.
if [ -z "${CRAWL_BENCH:-}" ]; then
  CRAWL_BENCH="$ROOT/build/release/bench/crawl_bench"
  if [ -x "$ROOT/build/release/crawler-core/crawl_bench" ] &&
     [ "$ROOT/build/release/crawler-core/crawl_bench" -nt "$CRAWL_BENCH" ]; then
    CRAWL_BENCH="$ROOT/build/release/crawler-core/crawl_bench"
  fi
fi
if [ ! -x "$CRAWL_BENCH" ]; then
  echo "no crawl_bench at $CRAWL_BENCH (build the release benchmarks first)" >&2
  exit 2
fi
