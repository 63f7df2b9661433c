// The translation instance: both tables built in, set up before the first render.
import i18n from 'i18next';
import { initReactI18next } from 'react-i18next';
import en from './en.json';
import zh from './zh.json';

export const resources = { en: { translation: en }, zh: { translation: zh } } as const;

/** "zh" when the system language begins with "zh" (any case), else "en". */
export function pickLanguage(systemLanguage: string | undefined | null): 'zh' | 'en' {
  return (systemLanguage ?? '').toLowerCase().startsWith('zh') ? 'zh' : 'en';
}

/** The language code a stored `language` setting stands for. */
export function languageForSetting(setting: string, systemLanguage: string | undefined | null): string {
  return setting === 'auto' ? pickLanguage(systemLanguage) : setting;
}

export function systemLanguage(): string | undefined {
  return typeof navigator === 'undefined' ? undefined : navigator.language;
}

void i18n.use(initReactI18next).init({
  resources,
  lng: pickLanguage(systemLanguage()),
  fallbackLng: 'en',
  supportedLngs: ['en', 'zh'],
  nonExplicitSupportedLngs: true,
  interpolation: { escapeValue: false },
  initAsync: false,
});

export default i18n;
