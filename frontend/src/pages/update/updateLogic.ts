import { updateTexts as t } from '../../texts/update';

export interface UpdateRelease {
  version: string;
  notes?: string | null;
}

export interface UpdateStatus {
  phase: string;
  last_checked: number | null;
  release: UpdateRelease | null;
  prompt: boolean;
  downloaded: number;
  total: number | null;
  error: string | null;
  manual_install?: boolean;
}

export const initialUpdateStatus = (): UpdateStatus => ({
  phase: 'idle',
  last_checked: null,
  release: null,
  prompt: false,
  downloaded: 0,
  total: null,
  error: null,
  manual_install: false,
});

export const isRunning = (status: UpdateStatus): boolean =>
  status.phase === 'downloading' || status.phase === 'installing' || status.phase === 'restarting';

/** The download progress as a whole percentage, or null while the size is unknown. */
export function percentage(status: UpdateStatus): number | null {
  const total = status.total;
  if (typeof total !== 'number' || !(total > 0)) return null;
  const downloaded = Number.isFinite(status.downloaded) ? Math.max(0, status.downloaded) : 0;
  return Math.min(100, Math.round((downloaded / total) * 100));
}

/** The first line of the update section. */
export function statusLine(status: UpdateStatus, working: boolean): string {
  if ((status.phase === 'checking' || working) && !isRunning(status)) return t.checking;
  if (status.error) return status.error;
  if (status.release) return t.foundPrefix + status.release.version;
  if (status.phase === 'current') return t.current;
  return t.background;
}

/** The progress block's line while an update runs. */
export function progressLine(status: UpdateStatus): string {
  if (status.phase === 'restarting') return t.restarting;
  if (status.phase === 'installing') return t.installing;
  const percent = percentage(status);
  return t.downloading + (percent === null ? t.ellipsis : t.percentSeparator + percent + '%');
}

let checkedFormat: Intl.DateTimeFormat | undefined;

export function formatChecked(seconds: number): string {
  checkedFormat ??= new Intl.DateTimeFormat('zh-CN', { dateStyle: 'medium', timeStyle: 'short' });
  return checkedFormat.format(new Date(seconds * 1000));
}
