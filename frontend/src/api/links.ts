// Public pages the preview opens itself. The values mirror the native build
// settings (context/build_settings.json; a unit test keeps them in step), so a
// preview link lands where the shell's would.
export const NAVIGATION_HOST = 'vellmora.example';
export const SERVICE_ORIGIN = 'https://app.vellmora.example';
export const RELEASES_PAGE = 'https://code.vellmora.example/okrav/vellmora/releases';

export const PREVIEW_LINKS: Readonly<Record<string, string>> = Object.freeze({
  account: `${SERVICE_ORIGIN}/#/dashboard`,
  plans: `${SERVICE_ORIGIN}/#/plan`,
  support: `${SERVICE_ORIGIN}/#/ticket`,
  register: `${SERVICE_ORIGIN}/#/register`,
  navigation: `https://${NAVIGATION_HOST}/`,
  releases: RELEASES_PAGE,
});
