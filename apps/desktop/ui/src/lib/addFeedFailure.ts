// Why subscribing failed, in words the user can act on. The native side answers a failed
// add_feed with its error text; each cause has its own wording there, read here into the key of
// its explanation in the translation table and the values the explanation names.

export interface FailureReason {
  key: string;
  values: Record<string, string>;
}

// The address an HTTP failure names: "... for url (ADDRESS): detail" or "... for url (ADDRESS)".
function failedUrl(text: string): string {
  return /for url \((.*?)\)(?=: |$)/.exec(text)?.[1] ?? /\(URL: (.*?)\)(?=: |$)/.exec(text)?.[1] ?? '';
}

function hostOf(url: string): string {
  try {
    return new URL(url).host || url;
  } catch {
    return url;
  }
}

// In order: the first pattern that the text holds names the cause.
const causes: [RegExp, string][] = [
  [/UNIQUE constraint failed: feeds\.url/, 'alreadySubscribed'],
  [/HTTP status (?:client|server) error \(/, 'status'],
  [/unsupported format \(URL: .*\): the page names no feed$/, 'noFeedOnPage'],
  [/unsupported format \(URL: /, 'notAFeed'],
  [/builder error for url \(/, 'notWebAddress'],
  [/dns error: lookup timed out/, 'timeout'],
  [/dns error: /, 'nameNotFound'],
  [/tcp connect error: Connection refused/, 'refused'],
  [/: operation timed out$/, 'timeout'],
  [/tcp connect error: /, 'cannotConnect'],
  [/connection closed before message completed/, 'closed'],
  [/error trying to connect: /, 'secureConnection'],
  [/error following redirect for url \(/, 'redirect'],
  [/response body exceeds the limit of/, 'tooLarge'],
  [/error decoding response body for url \(/, 'unreadable'],
  [/^Failed to parse feed: /, 'badFeed'],
];

/** The cause of a failed add_feed, or null for a failure the user can do nothing about. */
export function addFeedFailure(error: unknown): FailureReason | null {
  const text = typeof error === 'string' ? error : error instanceof Error ? error.message : '';
  const found = causes.find(([pattern]) => pattern.test(text));
  if (!found) return null;
  const url = failedUrl(text);
  const values: Record<string, string> = { url, host: hostOf(url) };
  if (found[1] === 'status') {
    const status = /HTTP status (?:client|server) error \((.*?)\) for url/.exec(text)?.[1] ?? '';
    values.status = status.replace(' <unknown status code>', '');
  }
  return { key: `sources.addFailure.${found[1]}`, values };
}
