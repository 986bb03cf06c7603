import { memo, useEffect, useLayoutEffect, useMemo, useRef } from 'react';
import { visibleRows, type FeedRow, type FeedState } from './feed';

const STICK_DISTANCE_PX = 40;
// Rows go into blocks by arrival number, so a new or revised row lays out its block alone and
// the blocks of older rows keep their layout.
const BLOCK_ROWS = 32;
const WAVE = [8, 18, 32, 14, 26, 42, 24, 12, 20, 8];

interface CaptionFeedProps {
  feed: FeedState;
  off: boolean;
}

// A row keeps its object while it does not change, so only new and revised rows re-render.
const FeedArticle = memo(function FeedArticle({ row }: { row: FeedRow }) {
  return (
    <article
      className={row.source}
      aria-label={row.source === 'system' ? 'Computer audio' : 'Microphone'}
      aria-busy={!row.final}
    >
      {row.text}
      {row.translation && <p dir="auto">{row.translation}</p>}
    </article>
  );
});

const FeedBlock = memo(
  function FeedBlock({ rows }: { rows: FeedRow[] }) {
    return (
      <div className="block">
        {rows.map((row) => (
          <FeedArticle key={row.order} row={row} />
        ))}
      </div>
    );
  },
  (before, after) =>
    before.rows.length === after.rows.length && before.rows.every((row, i) => row === after.rows[i]),
);

function blocks(rows: FeedRow[]): FeedRow[][] {
  const out: FeedRow[][] = [];
  for (const row of rows) {
    const last = out.at(-1);
    if (last && Math.floor(last[0].order / BLOCK_ROWS) === Math.floor(row.order / BLOCK_ROWS)) {
      last.push(row);
    } else {
      out.push([row]);
    }
  }
  return out;
}

export function CaptionFeed({ feed, off }: CaptionFeedProps) {
  const scroller = useRef<HTMLDivElement>(null);
  const content = useRef<HTMLDivElement>(null);
  // Follows new rows until the user scrolls away from the bottom.
  const stickToBottom = useRef(true);
  // Where the feed last scrolled itself. Its scroll event comes a frame later, when more rows
  // may have arrived, and must not read as the user leaving the bottom.
  const ownScrollTop = useRef<number | null>(null);
  const rows = useMemo(() => visibleRows(feed), [feed.system.rows, feed.mic.rows]);
  const rowBlocks = useMemo(() => blocks(rows), [rows]);
  const empty = rows.length === 0 && feed.system.status === '' && feed.mic.status === '';

  useLayoutEffect(() => {
    if (rows.length === 0) stickToBottom.current = true;
  }, [rows]);

  // Resize observers report after layout and before paint, so reading the scroll height there
  // forces no layout of its own. Rows growing and the window resizing both come this way.
  useEffect(() => {
    const element = scroller.current!;
    const observer = new ResizeObserver(() => {
      if (!stickToBottom.current) return;
      element.scrollTop = element.scrollHeight;
      ownScrollTop.current = element.scrollTop;
    });
    observer.observe(element);
    observer.observe(content.current!);
    return () => observer.disconnect();
  }, []);

  function onScroll() {
    const element = scroller.current!;
    if (element.scrollTop === ownScrollTop.current) return;
    ownScrollTop.current = null;
    stickToBottom.current =
      element.scrollHeight - element.scrollTop - element.clientHeight < STICK_DISTANCE_PX;
  }

  let emptyText = 'Press Start to show captions';
  if (off) emptyText = 'Off';
  else if (feed.session !== 0) emptyText = 'Listening for speech…';

  return (
    <div className="scroll" ref={scroller} onScroll={onScroll}>
      {empty && (
        <div className="empty">
          <span className="wave" aria-hidden="true">
            {WAVE.map((height, index) => (
              <i key={index} style={{ height }} />
            ))}
          </span>
          {emptyText}
        </div>
      )}
      <div className="rows" ref={content}>
        {rowBlocks.map((block) => (
          <FeedBlock key={Math.floor(block[0].order / BLOCK_ROWS)} rows={block} />
        ))}
      </div>
    </div>
  );
}
