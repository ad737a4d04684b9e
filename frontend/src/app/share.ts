// Poll replies cross the bridge as fresh JSON, so every answer is a new object
// even when nothing changed. `share` hands back the previous value wherever
// the new one is equal, down to each nested object and array: an unchanged
// reply returns the previous one itself (React then does no work at all), and
// a reply that changed one node delay keeps every other entry, the routes and
// their choice lists as they were, so memoised rows and filters see no change.

const isRecord = (value: unknown): value is Record<string, unknown> =>
  value !== null && typeof value === 'object' && !Array.isArray(value);

const own = Object.prototype.hasOwnProperty;

export function share<T>(previous: T, next: T): T {
  if (Object.is(previous, next)) return previous;
  if (Array.isArray(previous) && Array.isArray(next)) {
    let same = previous.length === next.length;
    const out: unknown[] = new Array(next.length);
    for (let i = 0; i < next.length; i += 1) {
      const value = i < previous.length ? share(previous[i], next[i]) : next[i];
      if (i >= previous.length || value !== previous[i]) same = false;
      out[i] = value;
    }
    return (same ? previous : out) as T;
  }
  if (isRecord(previous) && isRecord(next)) {
    const keys = Object.keys(next);
    let same = keys.length === Object.keys(previous).length;
    const out: Record<string, unknown> = {};
    for (const key of keys) {
      const had = own.call(previous, key);
      const value = had ? share(previous[key], next[key]) : next[key];
      if (!had || value !== previous[key]) same = false;
      out[key] = value;
    }
    return (same ? previous : out) as T;
  }
  return next;
}
