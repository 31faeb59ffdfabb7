// The large crawl of the URLs grid's browser test and benchmark: the tool
// bench/grid_fixture registers a synthetic crawl of 1,000,000 internal and
// 200,000 external URLs as the completed crawl of a new project in the
// host's application-data folder. The tool is $MARROWLARK_GRID_FIXTURE when
// set, else the first of build/asan and build/release that holds
// bin/grid_fixture. The database is built once (about a minute) into a cache
// file beside the tool and linked into each fresh folder after that.

import { execFile } from "node:child_process";
import { existsSync } from "node:fs";
import { dirname, join } from "node:path";
import { type Host, repoRoot } from "./harness";

export const FIXTURE_TOTAL = 1_200_000;

export function gridFixtureTool(builds = ["build/asan", "build/release"]): string | undefined {
  const fromEnv = process.env.MARROWLARK_GRID_FIXTURE;
  if (fromEnv) {
    if (!existsSync(fromEnv)) throw new Error(`MARROWLARK_GRID_FIXTURE=${fromEnv} does not exist`);
    return fromEnv;
  }
  for (const build of builds) {
    const candidate = join(repoRoot, build, "bin/grid_fixture");
    if (existsSync(candidate)) return candidate;
  }
  return undefined;
}

export interface FixtureCrawl {
  project_id: number;
  crawl_id: number;
  total: number;
}

/**
 * Registers the large crawl in the host's data folder (before the page is
 * opened). Fewer links per page build much faster (the browser test needs
 * the rows, not the link graph); the benchmark keeps the tool's 22.
 */
export function registerLargeCrawl(host: Host, tool: string, linksPerPage = 22): Promise<FixtureCrawl> {
  const appData = join(host.dataDir, "app.marrowlark.desktop");
  const cache = join(dirname(tool), "..", `grid-fixture-${FIXTURE_TOTAL}-${linksPerPage}.duckdb`);
  return new Promise((resolve, reject) => {
    execFile(
      tool,
      [appData, "--cache", cache, "--links-per-page", String(linksPerPage)],
      { timeout: 15 * 60_000, env: { ...process.env, ASAN_OPTIONS: process.env.ASAN_OPTIONS ?? "detect_leaks=0" } },
      (error, stdout, stderr) => {
        if (error) reject(new Error(`grid_fixture failed: ${error.message}\n${stderr}`));
        else resolve(JSON.parse(stdout.trim().split("\n").pop()!) as FixtureCrawl);
      },
    );
  });
}
