import type { LaneState, Source } from './feed';
import type { Option } from './inputs';

const HEADINGS: Record<Source, string> = { system: 'Computer audio', mic: 'Microphone' };
const ICONS: Record<Source, string> = {
  system: 'M3 9h4l5-4v14l-5-4H3z M16 9q3 3 0 6 M19 6q6 6 0 12',
  mic: 'M9 6a3 3 0 1 1 6 0v6a3 3 0 0 1-6 0z M5 11v1a7 7 0 0 0 14 0v-1 M12 19v3',
};

interface SourceLaneProps {
  lane: LaneState;
  source: Source;
  selection: string;
  options: Option[];
  onChange: (value: string) => void;
}

export function SourceLane({ lane, source, selection, options, onChange }: SourceLaneProps) {
  const heading = HEADINGS[source];
  const selected = options.find(([value]) => value === selection)?.[1];
  return (
    <section className={source}>
      <header>
        <label className="source">
          <svg viewBox="0 0 24 24" aria-hidden="true">
            <path d={ICONS[source]} />
          </svg>
          <h2>{heading}</h2>
          <span className="selected">{selected} ▾</span>
          {/* Invisible over the whole label, so a click anywhere opens the native list. */}
          <select aria-label={heading} value={selection} onChange={(event) => onChange(event.target.value)}>
            {options.map(([value, label]) => (
              <option key={value} value={value}>
                {label}
              </option>
            ))}
          </select>
        </label>
      </header>
      {lane.status !== '' && <aside role="status">{lane.status}</aside>}
    </section>
  );
}
