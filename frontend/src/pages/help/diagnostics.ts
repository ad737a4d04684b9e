// The diagnostics summary the help page copies. It names versions and states
// only: no e-mail address, token or subscription link ever goes in.
export interface DiagnosticsInput {
  version?: string;
  platform?: string;
  connection?: string;
  sync_error?: string | null;
  synced_at?: number | null;
  subscription?: { status?: unknown } | null;
}

export function diagnosticsText(view: DiagnosticsInput): string {
  const sync = view.sync_error ? 'failed' : view.synced_at ? 'ok' : 'pending';
  const status = view.subscription ? String(view.subscription.status ?? '') : 'unknown';
  return [
    'Vellmora ' + (view.version ?? ''),
    'Platform: ' + (view.platform ? view.platform : 'browser-preview'),
    'Connection: ' + (view.connection ?? ''),
    'Account sync: ' + sync,
    'Subscription: ' + status,
  ].join('\n');
}
