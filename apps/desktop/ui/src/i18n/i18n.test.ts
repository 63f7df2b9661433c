import { describe, expect, it } from 'vitest';
import i18n, { languageForSetting, pickLanguage } from './index';
import en from './en.json';
import zh from './zh.json';

function keys(o: object, prefix = ''): string[] {
  return Object.entries(o).flatMap(([k, v]) => (typeof v === 'string' ? [prefix + k] : keys(v, prefix + k + '.')));
}

describe('translation table', () => {
  it('has the same 317 keys in both languages', () => {
    expect(keys(en)).toHaveLength(317);
    expect(keys(zh).sort()).toEqual(keys(en).sort());
  });

  it.each([
    ['zh-CN', 'zh'], ['ZH-hk', 'zh'], ['zh', 'zh'], ['en-GB', 'en'], ['fr-FR', 'en'], [undefined, 'en'], ['', 'en'],
  ])('system language %s picks %s', (lang, want) => {
    expect(pickLanguage(lang)).toBe(want);
  });

  it('maps a stored setting', () => {
    expect(languageForSetting('auto', 'zh-TW')).toBe('zh');
    expect(languageForSetting('auto', 'en-GB')).toBe('en');
    expect(languageForSetting('en', 'zh-CN')).toBe('en');
  });

  it('looks up with region, fallback and missing keys', async () => {
    await i18n.changeLanguage('zh-TW');
    expect(i18n.t('nav.feed')).toBe('内容');
    await i18n.changeLanguage('fr');
    expect(i18n.t('nav.feed')).toBe('Feed');
    await i18n.changeLanguage('en');
    expect(i18n.t('no.such.key')).toBe('no.such.key');
    expect(i18n.t('no.such.key', 'fallback {{x}}', { x: 1 })).toBe('fallback 1');
    expect(i18n.t('categories.podcast')).toBe('categories.podcast');
  });

  it('fills placeholders without escaping; absent names stay as written', async () => {
    await i18n.changeLanguage('en');
    expect(i18n.t('settings.syncResult', { success: 3, total: 5, failed: 2, articles: 10 })).toBe(
      'Sync complete: 3/5 feeds successful, 10 new articles added',
    );
    expect(i18n.t('obsidian.templateHint')).toBe('Available variables: {{date}}, {{slug}}, {{title}}');
    expect(i18n.t('feeds.unsubscribeWarning', { title: '<b>&x</b>' })).toContain('<b>&x</b>');
    expect(i18n.t('sources.totalFeeds', { count: 0 })).toBe('0 feeds');
    await i18n.changeLanguage('zh');
    expect(i18n.t('sources.totalFeeds', { count: 0 })).toBe('频道数 0');
  });

  it('words the OPML export alerts in the language in force', async () => {
    const path = '/home/u/feeds.opml';
    await i18n.changeLanguage('en');
    expect(i18n.t('sources.exportSuccess', { count: 1, path })).toBe('Exported 1 feed to:\n/home/u/feeds.opml');
    expect(i18n.t('sources.exportSuccess', { count: 0, path })).toBe('Exported 0 feeds to:\n/home/u/feeds.opml');
    expect(i18n.t('sources.exportSuccess', { count: 12, path })).toBe('Exported 12 feeds to:\n/home/u/feeds.opml');
    expect(i18n.t('sources.exportFailed', { error: 'Permission denied <x>' })).toBe('Failed to export OPML: Permission denied <x>');
    await i18n.changeLanguage('zh');
    for (const count of [0, 1, 12])
      expect(i18n.t('sources.exportSuccess', { count, path })).toBe(`成功导出 ${count} 个订阅源到:\n/home/u/feeds.opml`);
    expect(i18n.t('sources.exportFailed', { error: 'Permission denied' })).toBe('导出失败: Permission denied');
  });

  it("words the reader's load errors in the language in force", async () => {
    await i18n.changeLanguage('en');
    expect(i18n.t('articles.notFound', { id: '42' })).toBe('The article could not be loaded (ID: 42)');
    expect(i18n.t('articles.loadFailed', { message: 'poisoned <lock>' })).toBe('Failed to load the article: poisoned <lock>');
    await i18n.changeLanguage('zh');
    expect(i18n.t('articles.notFound', { id: '42' })).toBe('无法加载文章内容 (ID: 42)');
    expect(i18n.t('articles.loadFailed', { message: 'x' })).toBe('加载文章失败: x');
  });
});
