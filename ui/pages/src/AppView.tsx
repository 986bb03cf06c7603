import { useEffect, useRef, useState } from 'react';
import { channel, errorText, invoke } from './bridge';
import { CaptionFeed } from './CaptionFeed';
import {
  applyCaptionMessage,
  applyOutputMessage,
  initialFeed,
  withSession,
  withSourceRequest,
  type CaptionMessage,
  type FeedState,
  type Languages,
  type Source,
} from './feed';
import { micOptions, parseDeviceList, resolveMic, SYSTEM_OPTIONS, type InputDevice } from './inputs';
import { LanguagePicker } from './LanguagePicker';
import { SourceLane } from './SourceLane';

const POLL_INTERVAL_MS = 1000;
const LANE_NUMBER: Record<Source, number> = { system: 0, mic: 1 };

export function AppView() {
  const [feed, setFeedState] = useState(() => initialFeed(0));
  // The latest feed, ahead of the render that will show it: messages and command results that
  // arrive between a render and its effects are already in it.
  const latestFeed = useRef(feed);
  const [ccEnabled, setCcEnabled] = useState(false);
  const [pair, setPair] = useState<Languages>({ from: 'en', to: 'zh' });
  const [micSelection, setMicSelection] = useState('default');
  const [systemSelection, setSystemSelection] = useState('on');
  const [inputs, setInputs] = useState<InputDevice[]>([]);
  const [output, setOutput] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  // One counter for both lanes, so every request of the page has its own token.
  const lastSourceToken = useRef(0);

  function setFeed(change: (current: FeedState) => FeedState) {
    latestFeed.current = change(latestFeed.current);
    setFeedState(latestFeed.current);
  }

  const session = feed.session;
  const running = session !== 0;
  const bothOff = micSelection === 'off' && systemSelection === 'off';
  const micUid = resolveMic(micSelection, inputs);

  useEffect(() => {
    let tornDown = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    async function pollInputs() {
      try {
        const list = parseDeviceList(await invoke('inputs'));
        if (tornDown) return;
        setOutput(list.output);
        // An unchanged list keeps its identity, so the poll does not redraw the page.
        setInputs((current) =>
          JSON.stringify(current) === JSON.stringify(list.inputs) ? current : list.inputs,
        );
      } catch {
        // The lists keep their last values until a poll succeeds.
      }
      if (!tornDown) timer = setTimeout(pollInputs, POLL_INTERVAL_MS);
    }
    void pollInputs();
    return () => {
      tornDown = true;
      clearTimeout(timer);
    };
  }, []);

  function requestSource(source: Source, uid: string | null, status: string) {
    const session = latestFeed.current.session;
    if (session === 0) return;
    const token = ++lastSourceToken.current;
    setFeed((current) => withSourceRequest(current, source, token, status));
    invoke('source', { session, lane: LANE_NUMBER[source], uid, token }).catch((error) => {
      // Shown only while this request is still the lane's latest of the session.
      setFeed((current) =>
        applyCaptionMessage(current, { session, source, token, status: errorText(error) }),
      );
    });
  }

  // Microphone first, then the computer's output: both run right after "start" resolves, and
  // again for a lane whenever what it resolves to changes.
  useEffect(() => {
    const waiting = micSelection !== 'off' && micUid === null;
    requestSource('mic', micUid, waiting ? 'Waiting for microphone…' : '');
  }, [session, micUid, micSelection]);

  useEffect(() => {
    const on = systemSelection === 'on';
    requestSource('system', on ? output : null, on && output === null ? 'Waiting for audio output…' : '');
  }, [session, systemSelection, output]);

  async function toggleSession() {
    setBusy(true);
    try {
      if (running) {
        await invoke('stop');
        setFeed((current) => withSession(current, 0));
      } else {
        const started = Date.now();
        const outputChannel = channel((message) =>
          setFeed((current) => applyOutputMessage(current, message as CaptionMessage)),
        );
        await invoke('start', { session: started, output: outputChannel, pair, cc: ccEnabled });
        setFeed((current) => withSession(current, started));
      }
    } catch (error) {
      setFeed((current) => withSession(current, 0, errorText(error)));
    } finally {
      setBusy(false);
    }
  }

  function changePair(next: Languages) {
    setPair(next);
    // The picker reports a pair after a download that can outlast the session it started in.
    const session = latestFeed.current.session;
    if (session !== 0) {
      invoke('languages', { session, pair: next }).catch(() => {});
    }
  }

  function toggleCc() {
    const enabled = !ccEnabled;
    setCcEnabled(enabled);
    if (running) invoke('overlay', { enabled }).catch(() => {});
  }

  return (
    <main>
      <nav>
        <span className="logo" aria-hidden="true">
          {[10, 24, 14, 24, 10].map((height, index) => (
            <i key={index} style={{ height }} />
          ))}
        </span>
        <h1>Pendrel</h1>
        <LanguagePicker pair={pair} disabled={busy} change={changePair} />
        <small className={running ? 'live' : undefined}>{running ? 'Listening' : 'Ready'}</small>
        <button
          type="button"
          className="cc"
          aria-label="Show floating captions"
          title="Floating captions"
          aria-pressed={ccEnabled}
          disabled={busy}
          onClick={toggleCc}
        >
          CC
        </button>
        <button
          type="button"
          className={running ? 'stop' : undefined}
          disabled={busy || (!running && bothOff)}
          onClick={toggleSession}
        >
          {running ? 'Stop' : 'Start'}
        </button>
      </nav>
      <div className="sources">
        <SourceLane
          lane={feed.system}
          source="system"
          selection={systemSelection}
          options={SYSTEM_OPTIONS}
          onChange={setSystemSelection}
        />
        <SourceLane
          lane={feed.mic}
          source="mic"
          selection={micSelection}
          options={micOptions(micSelection, inputs)}
          onChange={setMicSelection}
        />
      </div>
      <CaptionFeed feed={feed} off={bothOff} />
    </main>
  );
}
