// Writes the caption stream of stream.mjs as JSON for the WebKitGTK bench: {"few": [...],
// "history": [...], "full": [...]}, timed messages with session and tokens 0, which the bench
// replaces with those of its session.
//   node stream_json.mjs SECONDS > stream.json
import { busyLanes, history } from './stream.mjs';

const ms = Number(process.argv[2] ?? 20) * 1000;
const stream = { session: 0, tokens: { system: 0, mic: 0 }, ids: { system: 1000001, mic: 2000001 } };
const before = history({ ...stream, rows: 10 });
const few = busyLanes({ ...stream, ms });
const fill = history({ ...stream, rows: 300 });
const full = busyLanes({ ...stream, ms });
process.stdout.write(JSON.stringify({ before, few, fill, full }));
