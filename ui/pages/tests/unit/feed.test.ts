import { describe, expect, test } from 'vitest';
import {
  applyCaptionMessage,
  applyOutputMessage,
  initialFeed,
  visibleRows,
  withSession,
  withSourceRequest,
  type CaptionMessage,
  type CaptionRow,
  type FeedState,
  type Source,
} from '../../src/feed';

const SESSION = 7;
const FAILED = 'Local inference failed. Check the installed models or reinstall.';

function row(id: number, rev: number, text = `row ${id}`, final = false, translation: string | null = null): CaptionRow {
  return { id, rev, text, translation, final };
}

// A running feed whose system lane has token 1 and mic lane token 2, as after Start.
function running(): FeedState {
  let feed = withSession(initialFeed(0), SESSION);
  feed = withSourceRequest(feed, 'mic', 2, '');
  return withSourceRequest(feed, 'system', 1, '');
}

function rowMessage(source: Source, r: CaptionRow, token = source === 'system' ? 1 : 2): CaptionMessage {
  return { session: SESSION, token, source, row: r };
}

function apply(feed: FeedState, ...messages: CaptionMessage[]): FeedState {
  return messages.reduce(applyCaptionMessage, feed);
}

describe('applyCaptionMessage', () => {
  test('adds a new row with the session, source and the next arrival number', () => {
    const base = running();
    const feed = apply(base, rowMessage('mic', row(2000001, 19200, 'Hello')));
    expect(feed.mic.rows).toEqual([
      { ...row(2000001, 19200, 'Hello'), session: SESSION, source: 'mic', order: 0 },
    ]);
    expect(feed.nextOrder).toBe(1);
    expect(feed.system).toBe(base.system);
  });

  test.each<[string, FeedState, CaptionMessage]>([
    ['the page has no session', withSession(running(), 0), rowMessage('mic', row(2000001, 1))],
    ['it is of another session', running(), { ...rowMessage('mic', row(2000001, 1)), session: SESSION + 1 }],
    ['its token is superseded', running(), rowMessage('mic', row(1000001, 1), 1)],
    [
      "its token comes before the lane's first request",
      withSourceRequest(withSession(initialFeed(0), SESSION), 'system', 1, ''),
      rowMessage('mic', row(2000001, 1), 2),
    ],
    ['its source is unknown', running(), { ...rowMessage('mic', row(2000001, 1)), source: 'speaker' as Source }],
    [
      'its row is new and empty, though it has a status',
      running(),
      { ...rowMessage('mic', row(2000001, 1, '')), status: 'should not show' },
    ],
  ])('ignores a message when %s', (_, feed, message) => {
    expect(applyCaptionMessage(feed, message)).toBe(feed);
  });

  test('drops a new row whose id is lower than the last row of the same session', () => {
    const feed = apply(running(), rowMessage('mic', row(2000002, 100)));
    expect(applyCaptionMessage(feed, rowMessage('mic', row(2000001, 900)))).toBe(feed);
  });

  test('a row of an older session at the end of the list does not block a lower id', () => {
    const old = apply(running(), rowMessage('system', row(1000009, 100)));
    let feed = withSession(old, SESSION + 1);
    feed = withSourceRequest(feed, 'system', 1, '');
    const next = applyCaptionMessage(feed, { ...rowMessage('system', row(1000001, 100)), session: SESSION + 1 });
    expect(next.system.rows.map((r) => [r.session, r.id])).toEqual([
      [SESSION, 1000009],
      [SESSION + 1, 1000001],
    ]);
  });

  test.each([
    ['a lower rev', row(2000001, 100, 'older', false)],
    ['a partial after the final', row(2000001, 300, 'later partial', false)],
  ])('drops a revision with %s', (_, revision) => {
    const feed = apply(running(), rowMessage('mic', row(2000001, 200, 'kept', true)));
    expect(applyCaptionMessage(feed, rowMessage('mic', revision))).toBe(feed);
  });

  test('the same rev with a translation replaces the row in its place and keeps its order', () => {
    const feed = apply(
      running(),
      rowMessage('mic', row(2000001, 200, 'first')),
      rowMessage('mic', row(2000002, 100, 'second')),
    );
    const next = applyCaptionMessage(feed, rowMessage('mic', row(2000001, 200, 'first', false, '第一')));
    expect(next.mic.rows.map((r) => [r.id, r.order, r.translation])).toEqual([
      [2000001, 0, '第一'],
      [2000002, 1, null],
    ]);
    expect(next.nextOrder).toBe(2);
  });

  test('a higher rev and the final row replace a partial row', () => {
    const feed = apply(
      running(),
      rowMessage('system', row(1000001, 100, 'The train')),
      rowMessage('system', row(1000001, 200, 'The train to London', true)),
    );
    expect(feed.system.rows).toHaveLength(1);
    expect(feed.system.rows[0]).toMatchObject({ text: 'The train to London', final: true, order: 0 });
  });

  test('the 301st row of a lane drops its oldest row and leaves the other lane alone', () => {
    let feed = apply(running(), rowMessage('system', row(1000001, 1)));
    for (let n = 1; n <= 300; n++) feed = applyCaptionMessage(feed, rowMessage('mic', row(2000000 + n, 1)));
    expect(feed.mic.rows).toHaveLength(300);
    expect(feed.mic.rows[0].id).toBe(2000001);
    feed = applyCaptionMessage(feed, rowMessage('mic', row(2000301, 1)));
    expect(feed.mic.rows).toHaveLength(300);
    expect(feed.mic.rows[0].id).toBe(2000002);
    expect(feed.mic.rows.at(-1)!.id).toBe(2000301);
    expect(feed.system.rows).toHaveLength(1);
    expect(feed.nextOrder).toBe(302);
  });

  test('a status replaces the lane status, the empty status clears it, and rows stay', () => {
    const capture = 'Capture unavailable. Check permissions and select the source again.';
    let feed = apply(running(), rowMessage('system', row(1000001, 1)));
    feed = applyCaptionMessage(feed, { session: SESSION, token: 1, source: 'system', status: capture });
    expect(feed.system.status).toBe(capture);
    expect(feed.system.rows).toHaveLength(1);
    expect(feed.mic.status).toBe('');
    feed = applyCaptionMessage(feed, { session: SESSION, token: 1, source: 'system', status: '' });
    expect(feed.system.status).toBe('');
  });

  test('token 0 passes the token test even for a lane that was never requested', () => {
    const feed = withSession(initialFeed(0), SESSION);
    const next = applyCaptionMessage(feed, { session: SESSION, token: 0, source: 'mic', status: FAILED });
    expect(next.mic.status).toBe(FAILED);
  });
});

describe('applyOutputMessage', () => {
  const failure = (source: Source): CaptionMessage => ({ session: SESSION, token: 0, source, status: FAILED });

  test('ends the session at the second worker-failure message', () => {
    const first = applyOutputMessage(running(), failure('system'));
    expect(first.session).toBe(SESSION);
    const second = applyOutputMessage(first, failure('mic'));
    expect(second.session).toBe(0);
    expect([second.system.status, second.mic.status]).toEqual([FAILED, FAILED]);
  });

  test('ends it at the first when the other lane already shows a status, which stays', () => {
    const waiting = withSourceRequest(running(), 'mic', 3, 'Waiting for microphone…');
    const next = applyOutputMessage(waiting, failure('system'));
    expect(next.session).toBe(0);
    expect(next.mic.status).toBe('Waiting for microphone…');
    expect(applyOutputMessage(next, failure('mic'))).toBe(next);
  });

  test('a status with a lane token never ends the session', () => {
    const waiting = withSourceRequest(running(), 'mic', 3, 'Waiting for microphone…');
    const next = applyOutputMessage(waiting, { ...failure('system'), token: 1 });
    expect(next.session).toBe(SESSION);
  });
});

describe('withSession', () => {
  test('keeps rows and arrival numbers, replaces statuses and drops both tokens', () => {
    let feed = apply(running(), rowMessage('system', row(1000001, 1)), rowMessage('mic', row(2000001, 1)));
    feed = withSourceRequest(feed, 'mic', 3, 'Waiting for microphone…');
    const next = withSession(feed, 0, 'Start failed');
    expect(next.session).toBe(0);
    expect(next.nextOrder).toBe(2);
    expect(next.system).toEqual({ rows: feed.system.rows, status: 'Start failed' });
    expect(next.mic).toEqual({ rows: feed.mic.rows, status: '' });
  });

  test('clears both statuses when no text is given', () => {
    const feed = withSourceRequest(running(), 'system', 4, 'Waiting for audio output…');
    expect([withSession(feed, 9).system.status, withSession(feed, 9).mic.status]).toEqual(['', '']);
  });
});

describe('visibleRows', () => {
  test('merges both lanes by arrival, leaving out rows whose text became empty', () => {
    const feed = apply(
      running(),
      rowMessage('mic', row(2000001, 1, 'one')),
      rowMessage('system', row(1000001, 1, 'two')),
      rowMessage('mic', row(2000002, 1, 'three')),
      rowMessage('system', row(1000002, 1, 'four')),
      rowMessage('mic', row(2000002, 2, '')),
    );
    expect(visibleRows(feed).map((r) => r.text)).toEqual(['one', 'two', 'four']);
  });
});

describe('row identity', () => {
  // Rows the feed keeps as they were must stay the same objects, so the page redraws only the
  // rows that changed.
  function busy(rowsPerLane: number): FeedState {
    let feed = running();
    for (let n = 1; n <= rowsPerLane; n++) {
      feed = apply(feed, rowMessage('system', row(1000000 + n, 1, `s${n}`, true)), rowMessage('mic', row(2000000 + n, 1, `m${n}`, true)));
    }
    return feed;
  }

  test.each([
    ['a revision of one row', 5, rowMessage('mic', row(2000003, 2, 'm3 revised', true, '修订')), ['mic', 2]],
    ['a new row', 5, rowMessage('system', row(1000006, 1, 's6')), null],
    ['a new row past the bound', 300, rowMessage('mic', row(2000301, 1, 'm301')), ['mic', 0]],
  ] as const)('%s leaves every other row the same object, in the lanes and the visible list', (_, rowsPerLane, message, changed) => {
    const feed = busy(rowsPerLane);
    const next = applyCaptionMessage(feed, message);
    for (const source of ['system', 'mic'] as const) {
      const kept = feed[source].rows.filter((_, i) => !(changed && changed[0] === source && changed[1] === i));
      const still = new Set(next[source].rows);
      expect(kept.filter((r) => !still.has(r))).toEqual([]);
    }
    const visibleBefore = new Set(visibleRows(feed));
    const visibleAfter = visibleRows(next);
    const fresh = visibleAfter.filter((r) => !visibleBefore.has(r));
    expect(fresh).toHaveLength(1);
    expect(fresh[0].id).toBe(message.row!.id);
  });

  test('a status message keeps both lanes\' row lists themselves', () => {
    const feed = busy(3);
    const next = applyCaptionMessage(feed, { session: SESSION, token: 1, source: 'system', status: 'Capture unavailable.' });
    expect(next.system.rows).toBe(feed.system.rows);
    expect(next.mic.rows).toBe(feed.mic.rows);
  });
});

describe('visibleRows at the bound', () => {
  test('keeps arrival order when one lane has dropped its oldest rows and the other has not', () => {
    let feed = apply(running(), rowMessage('system', row(1000001, 1, 'oldest system')));
    for (let n = 1; n <= 301; n++) feed = applyCaptionMessage(feed, rowMessage('mic', row(2000000 + n, 1, `m${n}`)));
    feed = apply(feed, rowMessage('system', row(1000002, 1, 'newest system')));
    const rows = visibleRows(feed);
    expect(rows).toHaveLength(302);
    expect(rows.map((r) => r.text).slice(0, 3)).toEqual(['oldest system', 'm2', 'm3']);
    expect(rows.at(-1)!.text).toBe('newest system');
    expect(rows.every((r, i) => i === 0 || rows[i - 1].order < r.order)).toBe(true);
  });
});
