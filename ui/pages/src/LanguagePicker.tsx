import { useRef, useState } from 'react';
import { channel, errorText, invoke } from './bridge';
import { downloadPercent } from './download';
import type { Language, Languages } from './feed';
import { ModelDownloadDialog } from './ModelDownloadDialog';

export const LANGUAGE_NAMES: Record<Language, string> = { en: 'English', zh: '简体中文' };

interface LanguagePickerProps {
  pair: Languages;
  disabled: boolean;
  change: (pair: Languages) => void;
}

export function LanguagePicker({ pair, disabled, change }: LanguagePickerProps) {
  const [progressPercent, setProgressPercent] = useState<number | null>(null);
  const [dialogError, setDialogError] = useState('');
  const [checkingInstalled, setCheckingInstalled] = useState(false);
  // Read only when the download settles, so it needs no redraw.
  const userCancelled = useRef(false);
  const dialog = useRef<HTMLDialogElement>(null);
  const other: Language = pair.from === 'en' ? 'zh' : 'en';
  const locked = disabled || checkingInstalled;

  function openDialog() {
    if (!dialog.current?.open) dialog.current?.showModal();
  }

  function closeDialog() {
    dialog.current?.close();
  }

  // Only Chinese to English needs the downloadable model; the pair changes once it is in place.
  async function selectTarget(value: string) {
    const target = value === '' ? null : other;
    if (target === 'en') {
      setCheckingInstalled(true);
      let installed: unknown;
      try {
        installed = await invoke('installed');
      } catch (error) {
        setDialogError(errorText(error));
        openDialog();
        return;
      } finally {
        setCheckingInstalled(false);
      }
      if (installed !== true) {
        setDialogError('');
        openDialog();
        return;
      }
    }
    change({ from: pair.from, to: target });
  }

  async function startDownload() {
    setProgressPercent(0);
    setDialogError('');
    userCancelled.current = false;
    // A progress value that trails the reply must not bring the bar back.
    let settled = false;
    const progress = channel((bytes) => {
      if (!settled) setProgressPercent(downloadPercent(bytes as number));
    });
    try {
      await invoke('download', { progress });
      if (!userCancelled.current) change({ from: 'zh', to: 'en' });
      closeDialog();
    } catch (error) {
      if (userCancelled.current) closeDialog();
      else setDialogError(errorText(error));
    } finally {
      settled = true;
      setProgressPercent(null);
    }
  }

  function cancelDialog() {
    if (progressPercent === null) {
      closeDialog();
      return;
    }
    // The dialog stays until "download" settles; its result then closes it.
    userCancelled.current = true;
    invoke('cancel_download').catch(() => {});
  }

  return (
    <>
      <div className="languages">
        <label className="language">
          {LANGUAGE_NAMES[pair.from]} ▾
          <select
            aria-label="Spoken language"
            value={pair.from}
            disabled={locked}
            onChange={(event) => change({ from: event.target.value as Language, to: null })}
          >
            <option value="en">{LANGUAGE_NAMES.en}</option>
            <option value="zh">{LANGUAGE_NAMES.zh}</option>
          </select>
        </label>
        →
        <label className="language">
          {pair.to ? LANGUAGE_NAMES[pair.to] : 'Off'} ▾
          <select
            aria-label="Translation"
            value={pair.to ?? ''}
            disabled={locked}
            onChange={(event) => void selectTarget(event.target.value)}
          >
            <option value={other}>{LANGUAGE_NAMES[other]}</option>
            <option value="">Off</option>
          </select>
        </label>
      </div>
      <ModelDownloadDialog
        ref={dialog}
        progressPercent={progressPercent}
        error={dialogError}
        onDownload={() => void startDownload()}
        onCancel={cancelDialog}
      />
    </>
  );
}
