// The colour of a feed's fallback tile, from its title. The running value is an exact integer and is
// never cut to 32 bits; only the shifted term is.
export function titleHash(title: string): number {
  let h = 0;
  for (let i = 0; i < title.length; i++) {
    const c = title.charCodeAt(i);
    const w = ((h | 0) << 5) | 0;
    h = c + w - h;
  }
  return h;
}

export function tileHue(title: string): number {
  return Math.abs(titleHash(title)) % 360;
}

export function tileColor(title: string): string {
  return `hsl(${tileHue(title)}, 70%, 50%)`;
}
