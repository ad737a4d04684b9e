export const THEME_KEY = 'vellmora-theme';

/** Only the exact stored word "dark" gives the dark theme. */
export function storedDark(): boolean {
  try {
    return window.localStorage.getItem(THEME_KEY) === 'dark';
  } catch {
    return false;
  }
}

export function applyTheme(dark: boolean): void {
  const word = dark ? 'dark' : 'light';
  document.documentElement.setAttribute('data-theme', word);
  try {
    window.localStorage.setItem(THEME_KEY, word);
  } catch {
    // Storage off or full: the theme still follows the button for this window.
  }
}
