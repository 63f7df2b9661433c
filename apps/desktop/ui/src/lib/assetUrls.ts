// Image placeholders in stored article HTML, and the asset-protocol addresses that replace them.
import { convertFileSrc, path } from './native/bridge';
import { getDataDir, downloadArticleImage } from './native/api';
import { readImageTags, withSource } from './imageTags';

let cachedDataDir = '';

export async function getCachedDataDir(): Promise<string> {
  if (cachedDataDir) return cachedDataDir;
  const dir = await getDataDir();
  cachedDataDir = dir;
  return dir;
}

export function clearDataDirCache(): void {
  cachedDataDir = '';
}

const LOADING_SVG =
  '<svg xmlns="http://www.w3.org/2000/svg" width="400" height="300" viewBox="0 0 400 300">' +
  '<rect width="400" height="300" fill="#e5e7eb"/>' +
  '<g transform="translate(180, 130)">' +
  '<circle cx="20" cy="20" r="18" fill="#9ca3af" opacity="0.3"/>' +
  '<path d="M8 32 L20 20 L32 32 L32 8 L8 8 Z" fill="#9ca3af" opacity="0.5"/>' +
  '</g>' +
  '<text x="200" y="180" text-anchor="middle" dominant-baseline="middle" fill="#6b7280" font-family="sans-serif" font-size="12">Loading...</text>' +
  '</svg>';

export const LOADING_PICTURE = 'data:image/svg+xml,' + encodeURIComponent(LOADING_SVG);

export function toAssetUrl(localPath: string): string {
  return convertFileSrc(localPath);
}

async function imagesFileUrl(name: string): Promise<string> {
  const dir = await getCachedDataDir();
  const joined = await path.join(dir, 'assets', 'images', name);
  return toAssetUrl(joined);
}

export async function getAssetUrl(name: string): Promise<string> {
  if (name.includes('/') || name.includes('\\') || name === '.' || name === '..') return LOADING_PICTURE;
  try {
    return await imagesFileUrl(name);
  } catch (error) {
    console.error('[getAssetUrl] Failed to convert asset filename:', name, error);
    return LOADING_PICTURE;
  }
}

export interface RewriteResult {
  html: string;
  pendingImages: string[];
}

function replaceAll(text: string, what: string, by: string): string {
  return text.split(what).join(by);
}

/** Removes target attributes from link tags and font sizes from inline styles. */
export function stripTargetsAndFontSizes(html: string): string {
  let out = html.replace(/<a\s[^>]*>/gi, (tag) => tag.replace(/\s*target\s*=\s*("[^"]+"|'[^']+')/gi, ''));
  out = out.replace(/style\s*=\s*("([^"]*)"|'([^']*)')/gi, (_m, _q, dq, sq) => {
    const value = (dq ?? sq ?? '') as string;
    const rest = value.replace(/font-size\s*:\s*[^;]*;?/gi, '').trim();
    return rest ? `style="${rest}"` : '';
  });
  return out;
}

export async function processAssetUrls(html: string, articleId: string): Promise<RewriteResult> {
  let out = stripTargetsAndFontSizes(html);

  // Each image tag's source, read as the native side reads it: a downloaded image's placeholder
  // becomes its file's address, a pending one's the loading picture marked for its download,
  // wherever the tag keeps the placeholder (a lazy-loaded image's may stand in a data- attribute).
  const pending: string[] = [];
  const assetUrls = new Map<string, string>();
  let rebuilt = '';
  let copied = 0;
  for (const tag of readImageTags(out)) {
    const address = tag.address;
    let replacement: string | null = null;
    if (address.startsWith('{{asset:') && address.endsWith('}}') && address.length > 10 && !address.slice(8, -2).includes('}')) {
      const name = address.slice(8, -2);
      let url = assetUrls.get(name);
      if (url === undefined) {
        url = await getAssetUrl(name);
        assetUrls.set(name, url);
        console.log('[processAssetUrls] Replaced asset: ' + name);
      }
      replacement = withSource(tag, url);
    } else if (address.startsWith('{{img:') && address.endsWith('}}') && address.length > 8) {
      const url = address.slice(6, -2);
      let extra = ` data-pending-url="${encodeURIComponent(url)}"`;
      if (articleId) extra += ` data-article-id="${articleId}"`;
      replacement = withSource(tag, LOADING_PICTURE, extra);
      pending.push(url);
      console.log('[processAssetUrls] Added placeholder for: ' + url.slice(0, 60) + '...');
    }
    if (replacement === null) continue;
    rebuilt += out.slice(copied, tag.start) + replacement;
    copied = tag.start + tag.text.length;
  }
  if (copied > 0) out = rebuilt + out.slice(copied);

  const localRe = /img:\/\/localhost\/([^"'\s]+)/g;
  for (const m of [...out.matchAll(localRe)]) {
    out = replaceAll(out, m[0], await getAssetUrl(m[1]));
  }
  return { html: out, pendingImages: pending };
}

/** Images waiting for the download of `url` in the article `articleId`, matched by attribute value. */
export function pendingImagesFor(root: ParentNode, url: string, articleId: string): HTMLImageElement[] {
  const wanted = encodeURIComponent(url);
  return [...root.querySelectorAll<HTMLImageElement>('img[data-pending-url]')].filter(
    (img) => img.getAttribute('data-pending-url') === wanted && img.getAttribute('data-article-id') === articleId,
  );
}

export function downloadImageAsync(
  articleId: string,
  urls: string[],
  onDone?: (img: HTMLImageElement, assetUrl: string) => void,
): void {
  for (const url of urls) {
    console.log(`[downloadImageAsync] Starting download for article ${articleId}: ${url.slice(0, 60)}...`);
    (async () => {
      try {
        const r = await downloadArticleImage(articleId, url);
        if (r.success && r.local_filename) {
          const assetUrl = await imagesFileUrl(r.local_filename);
          const imgs = pendingImagesFor(document, url, articleId);
          if (imgs.length === 0) {
            console.log(`[downloadImageAsync] No matching images found for article ${articleId} (may have navigated away)`);
            return;
          }
          for (const img of imgs) {
            img.src = assetUrl;
            img.removeAttribute('data-pending-url');
            img.removeAttribute('data-article-id');
            onDone?.(img, assetUrl);
          }
        } else if (r.error) {
          console.warn('[downloadImageAsync] Download failed: ' + r.error);
        }
      } catch (error) {
        console.error('[downloadImageAsync] Error:', error);
      }
    })();
  }
}
