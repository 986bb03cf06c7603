import { useLayoutEffect, useRef } from 'react';
import { visibleRows, type FeedState } from './feed';

const STICK_DISTANCE_PX = 40;
const WAVE = [8, 18, 32, 14, 26, 42, 24, 12, 20, 8];

interface CaptionFeedProps {
  feed: FeedState;
  off: boolean;
}

export function CaptionFeed({ feed, off }: CaptionFeedProps) {
  const scroller = useRef<HTMLDivElement>(null);
  // Follows new rows until the user scrolls away from the bottom.
  const stickToBottom = useRef(true);
  const rows = visibleRows(feed);
  const empty = rows.length === 0 && feed.system.status === '' && feed.mic.status === '';

  useLayoutEffect(() => {
    if (rows.length === 0) stickToBottom.current = true;
    const element = scroller.current;
    if (stickToBottom.current && element) element.scrollTop = element.scrollHeight;
  }, [feed.system.rows, feed.mic.rows]);

  function onScroll() {
    const element = scroller.current!;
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
      {rows.map((row) => (
        <article
          key={row.order}
          className={row.source}
          aria-label={row.source === 'system' ? 'Computer audio' : 'Microphone'}
          aria-busy={!row.final}
        >
          {row.text}
          {row.translation && <p dir="auto">{row.translation}</p>}
        </article>
      ))}
    </div>
  );
}
