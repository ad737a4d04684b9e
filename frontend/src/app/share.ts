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
  // Nothing is allocated while the two agree: a copy starts at the first
  // difference, holding the previous values before it.
  if (Array.isArray(previous) && Array.isArray(next)) {
    let out: unknown[] | null = previous.length === next.length ? null : [];
    for (let i = 0; i < next.length; i += 1) {
      const value = i < previous.length ? share(previous[i], next[i]) : next[i];
      if (out === null && value !== previous[i]) out = previous.slice(0, i);
      if (out !== null) out.push(value);
    }
    return (out ?? previous) as T;
  }
  if (isRecord(previous) && isRecord(next)) {
    const keys = Object.keys(next);
    let out: Record<string, unknown> | null = keys.length === Object.keys(previous).length ? null : {};
    for (let k = 0; k < keys.length; k += 1) {
      const key = keys[k];
      const had = own.call(previous, key);
      const value = had ? share(previous[key], next[key]) : next[key];
      if (out === null && (!had || value !== previous[key])) {
        out = {};
        for (let j = 0; j < k; j += 1) out[keys[j]] = previous[keys[j]];
      }
      if (out !== null) out[key] = value;
    }
    return (out ?? previous) as T;
  }
  return next;
}
