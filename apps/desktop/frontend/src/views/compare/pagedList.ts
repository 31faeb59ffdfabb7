// A list loaded a page at a time ("Load more"), for the two lists of the
// Compare tab.
//
// - Every reload starts a new generation; an answer of an earlier generation
//   (its query has changed since) is dropped, whichever order answers come in.
// - One request at a time per list: while the first page or a further page is
//   under way, "Load more" does nothing. Two presses before an answer would
//   otherwise ask for the same offset twice and append the same rows twice.
// - A failed first page sets the error; a failed further page changes nothing.

import { useEffect, useRef, useState } from "react";
import { errorText } from "../../bridge";
import type { Page } from "../../types";

export interface PagedState<Row> {
  /** The scope of the query these rows answer. */
  scope: string | null;
  rows: Row[];
  total: number;
  /** The first page of the current query has been answered (or has failed). */
  loaded: boolean;
  error: string | null;
}

export interface PagedOptions {
  /** The total stays as the first page gave it (else each page's total replaces it). */
  keepFirstTotal: boolean;
  /** Every reload empties the list at once (else only a reload for another scope). */
  clearOnReload: boolean;
}

/** Fetches the page that starts at `offset`. */
export type PageFetch<Row> = (offset: number) => Promise<Page<Row>>;

export function emptyPaged<Row>(scope: string | null = null): PagedState<Row> {
  return { scope, rows: [], total: 0, loaded: false, error: null };
}

export class PagedList<Row> {
  private generation = 0;
  private fetchPage: PageFetch<Row> | null = null;
  private busy = false;
  state: PagedState<Row> = emptyPaged();

  constructor(
    private readonly options: PagedOptions,
    private readonly changed: (state: PagedState<Row>) => void = () => {},
  ) {}

  /**
   * Starts over: `fetchPage` null empties the list and asks nothing. Rows of
   * the same `scope` stay on screen until the new first page replaces them.
   */
  reload(fetchPage: PageFetch<Row> | null, scope: string | null = null): void {
    const generation = ++this.generation;
    const clear = this.options.clearOnReload || fetchPage === null || scope !== this.state.scope;
    this.fetchPage = fetchPage;
    this.busy = fetchPage !== null;
    this.set(clear ? emptyPaged(scope) : { ...this.state, loaded: false, error: null });
    if (!fetchPage) return;
    fetchPage(0).then(
      (page) => {
        if (generation !== this.generation) return;
        this.busy = false;
        this.set({ scope, rows: page.rows, total: page.total, loaded: true, error: null });
      },
      (error: unknown) => {
        if (generation !== this.generation) return;
        this.busy = false;
        this.set({ scope, rows: [], total: 0, loaded: true, error: errorText(error) });
      },
    );
  }

  /** Appends the next page; does nothing while a request of this list is under way. */
  loadMore(): void {
    const fetchPage = this.fetchPage;
    if (this.busy || !fetchPage || !this.state.loaded || this.state.error !== null) return;
    if (this.state.rows.length >= this.state.total) return;
    const generation = this.generation;
    this.busy = true;
    fetchPage(this.state.rows.length).then(
      (page) => {
        if (generation !== this.generation) return;
        this.busy = false;
        this.set({
          ...this.state,
          rows: [...this.state.rows, ...page.rows],
          total: this.options.keepFirstTotal ? this.state.total : page.total,
        });
      },
      () => {
        if (generation === this.generation) this.busy = false;
      },
    );
  }

  /** Drops every answer still under way (the view is going away). */
  drop(): void {
    this.generation++;
    this.busy = false;
  }

  private set(state: PagedState<Row>): void {
    this.state = state;
    this.changed(state);
  }
}

/** A `PagedList` whose state redraws the component that holds it. */
export function usePagedList<Row>(options: PagedOptions): [PagedState<Row>, PagedList<Row>] {
  const [state, setState] = useState<PagedState<Row>>(emptyPaged);
  const list = useRef<PagedList<Row> | null>(null);
  list.current ??= new PagedList<Row>(options, setState);
  useEffect(() => {
    const current = list.current!;
    return () => current.drop();
  }, []);
  return [state, list.current];
}
