import { accountTexts as t } from '../../texts/account';

export interface BrowserLogin {
  registration?: boolean;
  phase?: string;
  expires_at?: number | null;
  error?: string | null;
}

export function dialogHeading(login: BrowserLogin): string {
  if (login.phase === 'error') return t.headingError;
  return login.registration ? t.headingRegister : t.headingLogin;
}

export function dialogLine(login: BrowserLogin): string {
  if (login.phase === 'starting') return t.lineStarting;
  return login.registration ? t.lineRegister : t.lineLogin;
}

/** "3 / 5", or "— / 不限" before the subscription arrives or without a limit. */
export function devicesLine(count: unknown, limit: unknown): string {
  const shownCount = typeof count === 'number' && Number.isFinite(count) ? String(count) : t.none;
  const shownLimit = typeof limit === 'number' && Number.isFinite(limit) && limit > 0 ? String(limit) : t.unlimited;
  return shownCount + ' ' + '/' + ' ' + shownLimit;
}
