import { describe, expect, it } from 'vitest';
import i18n from '../i18n';
import { addFeedFailure } from './addFeedFailure';

const u = 'http://blog.example:8080/a_(b)/feed.xml';
const sending = `Failed to fetch feed: error sending request for url (${u})`;

// Each text as the native side answers a failed add_feed, with the cause it names.
const cases: [string, string | null, Record<string, string>?][] = [
  ['UNIQUE constraint failed: feeds.url', 'alreadySubscribed'],
  [`Failed to fetch feed: HTTP status client error (404 Not Found) for url (${u})`, 'status', { status: '404 Not Found', url: u }],
  [`Failed to fetch feed: HTTP status server error (500 Internal Server Error) for url (${u})`, 'status', { status: '500 Internal Server Error' }],
  [`Failed to fetch feed: HTTP status client error (499 <unknown status code>) for url (${u})`, 'status', { status: '499' }],
  [`Failed to parse feed: unsupported format (URL: ${u}): the page names no feed`, 'noFeedOnPage', { url: u }],
  [`Failed to parse feed: unsupported format (URL: ${u})`, 'notAFeed', { url: u }],
  ['Failed to fetch feed: builder error for url (htps://x): URL scheme is not allowed', 'notWebAddress'],
  ['Failed to fetch feed: builder error for url (http://x/a b): invalid URL', 'notWebAddress'],
  [`${sending}: error trying to connect: dns error: failed to lookup address information`, 'nameNotFound', { host: 'blog.example:8080' }],
  [`${sending}: error trying to connect: dns error: lookup timed out`, 'timeout'],
  [`${sending}: error trying to connect: tcp connect error: Connection refused (os error 111)`, 'refused', { host: 'blog.example:8080' }],
  [`${sending}: error trying to connect: tcp connect error: Network is unreachable (os error 101)`, 'cannotConnect'],
  [`${sending}: operation timed out`, 'timeout', { host: 'blog.example:8080' }],
  [`Failed to read response: error decoding response body for url (${u}): operation timed out`, 'timeout'],
  [`${sending}: connection closed before message completed`, 'closed'],
  [`${sending}: error trying to connect: SSL certificate problem: self-signed certificate`, 'secureConnection'],
  [`Failed to fetch feed: error following redirect for url (${u}): too many redirects`, 'redirect'],
  [`Failed to read response: error decoding response body for url (${u}): response body exceeds the limit of 33554432 bytes`, 'tooLarge'],
  [`Failed to read response: error decoding response body for url (${u}): Unrecognized content encoding type: compress`, 'unreadable'],
  // The second download answers the client's text without a prefix.
  [`error decoding response body for url (${u}): operation timed out`, 'timeout'],
  ['Failed to parse feed: an element has more than 512 attributes', 'badFeed'],
  ['poisoned lock: another task failed inside', null],
  [`${sending}: the program is quitting`, null],
];

describe('addFeedFailure', () => {
  it.each(cases)('%s', (text, cause, values) => {
    const reason = addFeedFailure(text);
    expect(reason?.key ?? null).toBe(cause && `sources.addFailure.${cause}`);
    if (values) expect(reason?.values).toMatchObject(values);
  });

  it('has an explanation in both languages for every cause, without the client’s wording', async () => {
    for (const lang of ['en', 'zh']) {
      await i18n.changeLanguage(lang);
      for (const [text, cause] of cases) {
        const reason = addFeedFailure(text);
        if (!cause || !reason) continue;
        const shown = i18n.t(reason.key, reason.values);
        expect(shown, `${lang} ${cause}`).not.toBe(reason.key);
        expect(shown).not.toMatch(/\{\{|error sending|builder error|for url|os error|dns error/);
      }
    }
    await i18n.changeLanguage('en');
  });
});
