// The caption stream that two busy lanes produce: per lane a revision every 0.25 s, a final row
// every 3 s and then its translation (about 9 messages a second for both lanes). Shared by the
// Chromium bench and, as JSON, by the WebKitGTK bench.

const WORDS = (
  'the quarterly review shows that sales grew in every region this year and we expect the new ' +
  'products to keep that pace while costs stay where they are for the next two quarters'
).split(' ');

const REVISION_MS = 250;
const REVISIONS_PER_ROW = 12;

function utterance(n, words) {
  const out = [];
  for (let i = 0; i < words; i++) out.push(WORDS[(n * 7 + i) % WORDS.length]);
  return out.join(' ');
}

// Messages of one lane from its row `first` on, for `ms` milliseconds: [{at, message}].
function lane(source, token, session, firstId, ms, offset) {
  const out = [];
  let id = firstId;
  let at = offset;
  while (at < ms) {
    for (let rev = 1; rev <= REVISIONS_PER_ROW && at < ms; rev++, at += REVISION_MS) {
      const final = rev === REVISIONS_PER_ROW;
      const row = { id, rev, text: utterance(id, 2 + rev), translation: null, final };
      out.push({ at, message: { session, token, source, row } });
      if (final) {
        const translation = '今年每个地区的销售额都有所增长。'.repeat(1 + (id % 2));
        out.push({ at: at + 120, message: { session, token, source, row: { ...row, translation } } });
      }
    }
    id += 1;
  }
  return { messages: out, nextId: id };
}

// Both lanes interleaved by time; ids continue from `ids` ({system, mic}), which is updated.
export function busyLanes({ session, tokens, ids, ms }) {
  const system = lane('system', tokens.system, session, ids.system, ms, 0);
  const mic = lane('mic', tokens.mic, session, ids.mic, ms, 1500);
  ids.system = system.nextId;
  ids.mic = mic.nextId;
  return [...system.messages, ...mic.messages].sort((a, b) => a.at - b.at);
}

// Final rows with translations sent at once, to fill the history between the measured phases.
export function history({ session, tokens, ids, rows }) {
  const out = [];
  for (let n = 0; n < rows; n++) {
    for (const source of ['system', 'mic']) {
      const id = ids[source]++;
      out.push({ session, token: tokens[source], source, row: { id, rev: 1, text: utterance(id, 14), translation: '销售额都有所增长。', final: true } });
    }
  }
  return out;
}
