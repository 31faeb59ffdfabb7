// Pages of a long result, fetched as they come into view.
//
// Each query (crawl, view, type, filter, sort, extraction columns) is one
// generation. A reset starts a new generation: every loaded page, the total,
// the in-flight set and any error go, and page 0 is requested. Answers and
// failures carry the generation they were asked under; those of an older
// generation are dropped whole: they neither show, nor fill a page, nor set
// the error, nor free an in-flight slot of the current generation (which
// would let the same page be requested twice while its request is out).

import { errorText } from "../../bridge";
import { PAGE_SIZE } from "./windowing";

export interface PageAnswer<Row> {
  total: number;
  rows: Row[];
}

/** Fetches one page (offset page × PAGE_SIZE, limit PAGE_SIZE) of the current query. */
export type FetchPage<Row> = (page: number) => Promise<PageAnswer<Row>>;

export class PageLoader<Row> {
  private gen = 0;
  private readonly loaded = new Map<number, Row[]>();
  private readonly pending = new Set<number>();
  private count = 0;
  private failure: string | null = null;

  /**
   * `onChange` runs after every change that shows: a page arrived, the
   * error was set, a reset.
   */
  constructor(
    private fetchPage: FetchPage<Row>,
    private readonly onChange: () => void = () => {},
  ) {}

  get generation(): number {
    return this.gen;
  }

  get total(): number {
    return this.count;
  }

  get error(): string | null {
    return this.failure;
  }

  get pages(): ReadonlyMap<number, Row[]> {
    return this.loaded;
  }

  get inFlight(): ReadonlySet<number> {
    return this.pending;
  }

  /** Starts a new query: `fetchPage` fetches its pages from now on. Page 0 is requested. */
  reset(fetchPage: FetchPage<Row> = this.fetchPage): void {
    this.fetchPage = fetchPage;
    this.gen += 1;
    this.pending.clear();
    this.loaded.clear();
    this.count = 0;
    this.failure = null;
    this.onChange();
    this.request(0);
  }

  /** Requests page `page` of the current generation unless it is in flight. */
  request(page: number): void {
    if (this.pending.has(page)) return;
    const gen = this.gen;
    this.pending.add(page);
    let answer: Promise<PageAnswer<Row>>;
    try {
      answer = this.fetchPage(page);
    } catch (error) {
      answer = Promise.reject(error);
    }
    answer.then(
      (result) => {
        if (gen !== this.gen) return;
        this.pending.delete(page);
        this.count = result.total;
        this.loaded.set(page, result.rows);
        this.onChange();
      },
      (error: unknown) => {
        if (gen !== this.gen) return;
        this.pending.delete(page);
        this.failure = errorText(error);
        this.onChange();
      },
    );
  }

  /**
   * Requests every page from `first` to `last` (inclusive) that is neither
   * loaded nor in flight.
   */
  ensure(first: number, last: number): void {
    // A failed query shows its error until the next reset; nothing more is asked.
    if (this.failure !== null) return;
    for (let page = first; page <= last; page++) {
      if (!this.loaded.has(page)) this.request(page);
    }
  }
}

export const pageOffset = (page: number) => page * PAGE_SIZE;
