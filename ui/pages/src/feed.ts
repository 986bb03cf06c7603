// The caption feed as plain data: every change builds a new FeedState from the latest one, so
// late command results and channel messages are always judged against the current session.

export type Language = 'en' | 'zh';
export interface Languages {
  from: Language;
  to: Language | null;
}

export type Source = 'system' | 'mic';

export interface CaptionRow {
  id: number;
  rev: number;
  text: string;
  translation: string | null;
  final: boolean;
}

export interface CaptionMessage {
  session: number;
  token: number;
  source: Source;
  status?: string;
  row?: CaptionRow;
}

export interface FeedRow extends CaptionRow {
  session: number;
  source: Source;
  // Arrival number, unique for the page's lifetime; the row's element key.
  order: number;
}

export interface LaneState {
  rows: FeedRow[];
  status: string;
  // Token of the lane's latest "source" request in this session; absent before the first.
  token?: number;
}

export interface FeedState {
  session: number;
  nextOrder: number;
  system: LaneState;
  mic: LaneState;
}

export const MAX_ROWS_PER_LANE = 300;

export function initialFeed(session: number): FeedState {
  return {
    session,
    nextOrder: 0,
    system: { rows: [], status: '' },
    mic: { rows: [], status: '' },
  };
}

// Rows and arrival numbers survive a session change; statuses and tokens do not.
export function withSession(feed: FeedState, session: number, status = ''): FeedState {
  return {
    ...feed,
    session,
    system: { rows: feed.system.rows, status },
    mic: { rows: feed.mic.rows, status: '' },
  };
}

// What a "source" request does to its lane at once, before the native side answers.
export function withSourceRequest(
  feed: FeedState,
  source: Source,
  token: number,
  status: string,
): FeedState {
  return { ...feed, [source]: { ...feed[source], token, status } };
}

function isSource(value: unknown): value is Source {
  return value === 'system' || value === 'mic';
}

// Returns the same state object when the message is ignored, so nothing redraws.
export function applyCaptionMessage(feed: FeedState, message: CaptionMessage): FeedState {
  if (feed.session === 0 || feed.session !== message.session || !isSource(message.source)) {
    return feed;
  }
  const source = message.source;
  const lane = feed[source];
  // Token 0 comes only from a failed worker and concerns the lane whatever its token.
  if (message.token !== 0 && message.token !== lane.token) return feed;

  let rows = lane.rows;
  let nextOrder = feed.nextOrder;
  const row = message.row;
  if (row) {
    const index = rows.findIndex((r) => r.session === message.session && r.id === row.id);
    if (index < 0) {
      if (row.text === '') return feed;
      // Ids grow within a lane, so a new row at or below the last one is a late old utterance.
      const last = rows.at(-1);
      if (last && last.session === message.session && last.id >= row.id) return feed;
      rows = [
        ...rows.slice(-(MAX_ROWS_PER_LANE - 1)),
        { ...row, session: message.session, source, order: nextOrder },
      ];
      nextOrder += 1;
    } else {
      const stored = rows[index];
      if (stored.rev > row.rev || (stored.final && !row.final)) return feed;
      rows = rows.with(index, { ...row, session: message.session, source, order: stored.order });
    }
  }
  const status = message.status ?? lane.status;
  return { ...feed, nextOrder, [source]: { ...lane, rows, status } };
}

// The output channel's handling of one message: a worker failure (token 0) ends the page's
// session once both lanes carry a status; the native side has ended its own already.
export function applyOutputMessage(feed: FeedState, message: CaptionMessage): FeedState {
  const next = applyCaptionMessage(feed, message);
  if (
    message.token === 0 &&
    next.session !== 0 &&
    next.system.status !== '' &&
    next.mic.status !== ''
  ) {
    return { ...next, session: 0 };
  }
  return next;
}

// Each lane holds its rows in arrival order, so one merge pass orders both without a sort.
export function visibleRows(feed: FeedState): FeedRow[] {
  const system = feed.system.rows;
  const mic = feed.mic.rows;
  const rows: FeedRow[] = [];
  let s = 0;
  let m = 0;
  while (s < system.length || m < mic.length) {
    const row =
      m === mic.length || (s < system.length && system[s].order < mic[m].order)
        ? system[s++]
        : mic[m++];
    if (row.text !== '') rows.push(row);
  }
  return rows;
}
