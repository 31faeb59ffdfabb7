// The findings table: a fixed layout of four columns whose body is
// virtualised over the display rows (group rows, open groups' rows, plain
// rows), so tens of thousands of loaded findings scroll smoothly. Spacer
// rows above and below the drawn rows keep the table's layout; each drawn
// row is measured, since a row with an element or a rule name is taller.
// URLs, elements and path patterns are text, never links.

import { useVirtualizer } from "@tanstack/react-virtual";
import { memo, type ReactNode, useCallback, useLayoutEffect, useRef, useState } from "react";
import { formatCount, relativeToOrigin } from "../../format";
import type { Finding } from "../../types";
import { type DisplayRow, type FindingGroup, groupTicked } from "./groupFindings";
import { PriorityChip } from "./PriorityChip";

export interface FindingsTableProps {
  rows: DisplayRow[];
  ticked: ReadonlySet<number>;
  allTicked: boolean;
  /** Rule names on plain rows and group rows ("Top priorities"). */
  showRule: boolean;
  ruleName: (id: string) => string;
  origin: string | undefined;
  latestCrawlId: number | null;
  selectedUrl: string | null;
  onSelectUrl: (url: string) => void;
  onToggleOne: (id: number) => void;
  onToggleGroup: (group: FindingGroup) => void;
  onToggleAll: () => void;
  onToggleOpen: (key: string) => void;
  /** Shown under the table (the "Load more" button). */
  footer?: ReactNode;
}

const stop = (e: { stopPropagation(): void }) => e.stopPropagation();

/**
 * A row's height from its lines: 18 pixels a line, 4 of padding above and
 * below and a 1-pixel border (findings.css). When the estimate is right the
 * measurement changes nothing, so the virtualiser need not move the rows
 * below a newly drawn one.
 */
function rowHeight(lines: number): number {
  return 9 + 18 * lines;
}

function rowKey(row: DisplayRow): string {
  return row.kind === "group" ? `g:${row.group.key}` : `f:${row.finding.id}`;
}

export function FindingsTable(props: FindingsTableProps) {
  const { rows } = props;
  const scrollRef = useRef<HTMLDivElement>(null);
  const headRef = useRef<HTMLTableSectionElement>(null);
  const [headHeight, setHeadHeight] = useState(0);

  useLayoutEffect(() => {
    setHeadHeight(headRef.current?.offsetHeight ?? 0);
  }, []);

  // Stable between scrolls: the virtualizer recomputes every row's position
  // whenever these change.
  const { showRule } = props;
  const estimateSize = useCallback(
    (i: number) => {
      const row = rows[i];
      let lines = 1;
      if (row.kind === "group") {
        if (showRule) lines++;
      } else {
        if (row.finding.element !== "") lines++;
        if (showRule && !row.inGroup) lines++;
      }
      return rowHeight(lines);
    },
    [rows, showRule],
  );
  const getItemKey = useCallback((i: number) => rowKey(rows[i]), [rows]);

  const virtualizer = useVirtualizer({
    count: rows.length,
    getScrollElement: () => scrollRef.current,
    estimateSize,
    getItemKey,
    overscan: 12,
    scrollMargin: headHeight,
  });

  const items = virtualizer.getVirtualItems();
  const total = virtualizer.getTotalSize();
  const top = items.length > 0 ? items[0].start - headHeight : 0;
  const bottom = items.length > 0 ? total - (items[items.length - 1].end - headHeight) : total;

  return (
    <div className="findings-scroll" ref={scrollRef}>
      <table className="table table-fixed findings-table">
        <colgroup>
          <col style={{ width: 36 }} />
          <col />
          <col style={{ width: 130 }} />
          <col style={{ width: 70 }} />
        </colgroup>
        <thead ref={headRef}>
          <tr>
            <th>
              <input type="checkbox" aria-label="Select all" checked={props.allTicked} onChange={props.onToggleAll} />
            </th>
            <th>URL</th>
            <th>Status</th>
            <th className="num" title="Severity × URL Importance, 0–100">
              Priority
            </th>
          </tr>
        </thead>
        <tbody>
          {top > 0 && <Spacer height={top} />}
          {items.map((item) => {
            const row = rows[item.index];
            return row.kind === "group" ? (
              <GroupRow
                key={item.key as string}
                index={item.index}
                measure={virtualizer.measureElement}
                group={row.group}
                open={row.open}
                ticked={groupTicked(row.group, props.ticked)}
                ruleName={props.showRule ? props.ruleName(row.group.rule) : null}
                onToggle={props.onToggleGroup}
                onToggleOpen={props.onToggleOpen}
              />
            ) : (
              <FindingRow
                key={item.key as string}
                index={item.index}
                measure={virtualizer.measureElement}
                finding={row.finding}
                inGroup={row.inGroup}
                ticked={props.ticked.has(row.finding.id)}
                selected={row.finding.url === props.selectedUrl}
                isNew={row.finding.first_seen_crawl === props.latestCrawlId && row.finding.status === "open"}
                ruleName={props.showRule && !row.inGroup ? props.ruleName(row.finding.rule) : null}
                origin={props.origin}
                onToggle={props.onToggleOne}
                onSelectUrl={props.onSelectUrl}
              />
            );
          })}
          {bottom > 0 && <Spacer height={bottom} />}
        </tbody>
      </table>
      {props.footer}
    </div>
  );
}

function Spacer({ height }: { height: number }) {
  return (
    <tr className="findings-spacer" aria-hidden="true" style={{ height }}>
      <td colSpan={4} />
    </tr>
  );
}

interface GroupRowProps {
  index: number;
  measure: (element: Element | null) => void;
  group: FindingGroup;
  open: boolean;
  ticked: boolean;
  ruleName: string | null;
  onToggle: (group: FindingGroup) => void;
  onToggleOpen: (key: string) => void;
}

const GroupRow = memo(function GroupRow({
  index,
  measure,
  group,
  open,
  ticked,
  ruleName,
  onToggle,
  onToggleOpen,
}: GroupRowProps) {
  return (
    <tr className="group-row" data-index={index} ref={measure} onClick={() => onToggleOpen(group.key)}>
      <td onClick={stop}>
        <input type="checkbox" aria-label="Select group" checked={ticked} onChange={() => onToggle(group)} />
      </td>
      <td>
        <div className="ellipsis">
          <span className="group-arrow">{open ? "▾" : "▸"}</span>
          <span className="mono">{group.pathPattern}</span>
          <span className="muted">{` · ${formatCount(group.size)} pages`}</span>
        </div>
        {ruleName !== null && <div className="muted small ellipsis">{ruleName}</div>}
      </td>
      <td className="muted template-note">likely one template</td>
      <td className="num">
        <PriorityChip
          value={group.priority}
          severity={group.rows[0]?.severity ?? ""}
          tooltip="Highest priority in this group"
        />
      </td>
    </tr>
  );
});

interface FindingRowProps {
  index: number;
  measure: (element: Element | null) => void;
  finding: Finding;
  inGroup: boolean;
  ticked: boolean;
  selected: boolean;
  isNew: boolean;
  ruleName: string | null;
  origin: string | undefined;
  onToggle: (id: number) => void;
  onSelectUrl: (url: string) => void;
}

const FindingRow = memo(function FindingRow({
  index,
  measure,
  finding,
  inGroup,
  ticked,
  selected,
  isNew,
  ruleName,
  origin,
  onToggle,
  onSelectUrl,
}: FindingRowProps) {
  const classes = ["finding-row"];
  if (inGroup) classes.push("in-group");
  if (selected) classes.push("selected");
  return (
    <tr className={classes.join(" ")} data-index={index} ref={measure} onClick={() => onSelectUrl(finding.url)}>
      <td onClick={stop}>
        <input type="checkbox" aria-label="Select" checked={ticked} onChange={() => onToggle(finding.id)} />
      </td>
      <td>
        <div className="mono ellipsis finding-url" title={finding.url}>
          {relativeToOrigin(finding.url, origin)}
        </div>
        {finding.element !== "" && (
          <div className="mono ellipsis muted finding-element" title={finding.element}>
            {"→ "}
            {relativeToOrigin(finding.element, origin)}
          </div>
        )}
        {ruleName !== null && <div className="muted small ellipsis">{ruleName}</div>}
      </td>
      <td>
        <span className={`badge badge-${finding.status}`}>{finding.status}</span>
        {isNew && <span className="badge badge-new">new</span>}
      </td>
      <td className="num">
        <PriorityChip
          value={finding.priority}
          severity={finding.severity}
          tooltip={`Importance ${Math.round(finding.importance * 100)}`}
        />
      </td>
    </tr>
  );
});
