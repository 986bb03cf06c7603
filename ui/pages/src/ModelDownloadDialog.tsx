import type { Ref, SyntheticEvent } from 'react';

interface ModelDownloadDialogProps {
  ref: Ref<HTMLDialogElement>;
  progressPercent: number | null;
  error: string;
  onDownload: () => void;
  onCancel: () => void;
}

export function ModelDownloadDialog({ ref, progressPercent, error, onDownload, onCancel }: ModelDownloadDialogProps) {
  // Escape must not simply hide the dialog while a download runs: it cancels instead.
  function onDialogCancel(event: SyntheticEvent) {
    event.preventDefault();
    onCancel();
  }

  return (
    <dialog ref={ref} aria-labelledby="modelTitle" onCancel={onDialogCancel}>
      <h2 id="modelTitle">Download Chinese → English?</h2>
      <p>This translation model needs 119 MB. Download it once to use it offline on this computer.</p>
      {progressPercent !== null && (
        <div role="status">
          <progress max={100} value={progressPercent} /> {progressPercent}%
        </div>
      )}
      {error !== '' && <aside role="alert">{error}</aside>}
      <footer>
        <button type="button" onClick={onCancel}>
          Cancel
        </button>
        <button type="button" disabled={progressPercent !== null} onClick={onDownload}>
          {error !== '' ? 'Retry' : 'Download'}
        </button>
      </footer>
    </dialog>
  );
}
