// The one-year reading calendar. Days step by local calendar dates (never by 24 hours, so a
// daylight-saving change neither repeats nor skips a day); each day is keyed by its local date,
// as the native side counts reading time by the user's local day.
export function dayKey(d: Date): string {
  const two = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}`;
}

export function stepDays(from: Date, k: number): Date {
  const d = new Date(from.getTime());
  d.setDate(d.getDate() + k);
  return d;
}

export function dayTotals(calendar: { date: string; seconds: number }[], now = new Date()) {
  const totals = new Map<string, number>();
  for (let k = 0; k < 365; k++) totals.set(dayKey(stepDays(now, -k)), 0);
  for (const e of calendar) if (totals.has(e.date)) totals.set(e.date, e.seconds);
  let max = 0;
  for (const v of totals.values()) max = Math.max(max, v);
  return { totals, max: max || 1 };
}

/** 53 columns of 7 day keys, Sunday to Saturday, oldest first. */
export function weekColumns(now = new Date()): string[][] {
  let start = stepDays(now, -364);
  start = stepDays(start, -start.getDay());
  const end = stepDays(now, 6 - now.getDay());
  const keys: string[] = [];
  for (let d = start, i = 0; i < 400; i++, d = stepDays(start, i)) {
    keys.push(dayKey(d));
    if (d.getFullYear() === end.getFullYear() && d.getMonth() === end.getMonth() && d.getDate() === end.getDate()) break;
  }
  const cols: string[][] = [];
  for (let i = 0; i < keys.length; i += 7) cols.push(keys.slice(i, i + 7));
  return cols;
}

export function heatLevel(value: number, max: number): number {
  if (value === 0) return 0;
  const r = value / max;
  return r < 0.25 ? 1 : r < 0.5 ? 2 : r < 0.75 ? 3 : 4;
}

/** Weekday and month of the calendar date a key names, whatever the local zone. */
export function keyWeekday(key: string): number {
  return new Date(key + 'T00:00:00Z').getUTCDay();
}
export function keyMonth(key: string): number {
  return Number(key.slice(5, 7));
}
