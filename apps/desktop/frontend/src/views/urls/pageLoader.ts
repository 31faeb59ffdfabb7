// Pages of a long result, fetched as they come into view.
//
// Each query (crawl, view, type, filter, sort, extraction columns) is one
// generation. A reset starts a new generation: every loaded page, the total,
// the in-flight set and any error go, and page 0 is requested. Answers and
// failures carry the generation they were asked under; those of an older
// generation are dropped whole: they neither show, nor fill a page, nor set
// the error, nor free an in-flight slot of the current generation (which
// would let the same page be requested twice while its request is out).
//
// The back end answers view commands one at a time, so pages asked for in a
// burst (a keyboard End, a drag of the scroll bar) would each be read before
// the page the grid stops at. Within a generation at most one page request is
// out at a time; the pages wanted meanwhile are only noted, each `ensure`
// replacing what the one before wanted, and when the request out answers (or
// fails) the first page of the latest wanted range that is not loaded is asked
// for. Pages passed over on the way are never requested.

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
  /** The latest wanted range (inclusive), or null when nothing is wanted. */
  private wanted: [number, number] | null = null;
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
    this.wanted = null;
    this.loaded.clear();
    this.count = 0;
    this.failure = null;
    this.onChange();
    this.request(0);
  }

  /** Requests page `page` of the current generation unless it is in flight. */
  private request(page: number): void {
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
        this.next();
        this.onChange();
      },
      (error: unknown) => {
        if (gen !== this.gen) return;
        this.pending.delete(page);
        this.wanted = null;
        this.failure = errorText(error);
        this.onChange();
      },
    );
  }

  /**
   * Wants every page from `first` to `last` (inclusive), instead of what was
   * wanted before. The first of them that is neither loaded nor in flight is
   * requested at once when no request is out, else when the one out settles.
   */
  ensure(first: number, last: number): void {
    // A failed query shows its error until the next reset; nothing more is asked.
    if (this.failure !== null) return;
    this.wanted = [first, last];
    this.next();
  }

  /** Requests the next wanted page when no request is out. */
  private next(): void {
    if (this.failure !== null || this.pending.size > 0 || this.wanted === null) return;
    const [first, last] = this.wanted;
    for (let page = first; page <= last; page++) {
      if (!this.loaded.has(page)) {
        this.request(page);
        return;
      }
    }
    this.wanted = null;
  }
}

export const pageOffset = (page: number) => page * PAGE_SIZE;
