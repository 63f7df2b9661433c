import { useTranslation } from 'react-i18next';
import i18n, { languageForSetting, systemLanguage } from '../../i18n';
import type { AppSettings } from '../../lib/native/types';
import { useTheme } from '../../theme/ThemeProvider';
import { Choice, Hint, Label, numberField, readWhole, SaveRow, Section, type SettingsTabProps, SwitchRow } from './controls';

export function InterfaceTab({ work, edit, save }: SettingsTabProps) {
  const { t } = useTranslation();
  const { setTheme } = useTheme();
  // A saved look and language apply to the whole page at once.
  const apply = () => {
    i18n.changeLanguage(languageForSetting(work.language, systemLanguage()));
    setTheme(work.theme);
  };
  return (
    <>
      <Section>
        <Label>{t('settings.themeLabel')}</Label>
        <div className="flex gap-2">
          {(['auto', 'light', 'dark'] as const).map((v) => (
            <Choice key={v} chosen={work.theme === v} onClick={() => { edit({ theme: v }); setTheme(v); }}>
              {t(`settings.theme${v[0].toUpperCase()}${v.slice(1)}`)}
            </Choice>
          ))}
        </div>
        <Hint>{t('settings.themeHint')}</Hint>
      </Section>
      <Section>
        <Label>{t('settings.languageLabel')}</Label>
        <div className="flex gap-2">
          <Choice chosen={work.language === 'auto'} onClick={() => edit({ language: 'auto' })}>{t('settings.languageAuto')}</Choice>
          <Choice chosen={work.language === 'zh'} onClick={() => edit({ language: 'zh' })}>中文</Choice>
          <Choice chosen={work.language === 'en'} onClick={() => edit({ language: 'en' })}>English</Choice>
        </div>
        <Hint>{t('settings.languageHint')}</Hint>
      </Section>
      <Section>
        <Label>{t('settings.fontSizeLabel')}</Label>
        <div className="flex gap-6">
          {([['font_size_small', 'fontSizeSmall', 14], ['font_size_medium', 'fontSizeMedium', 16], ['font_size_large', 'fontSizeLarge', 20]] as const).map(([field, key, dflt]) => (
            <label key={field} className="flex items-center gap-2 text-sm text-secondary">
              {t(`settings.${key}`)}
              <input
                type="number"
                min={10}
                max={32}
                data-field={field}
                value={work[field]}
                className={`w-16 ${numberField}`}
                onChange={(e) => {
                  const n = readWhole(e.target.value, dflt);
                  if (n >= 10 && n <= 32) edit({ [field]: n } as Partial<AppSettings>);
                }}
              />
              <span className="text-xs text-gray-400">px</span>
            </label>
          ))}
        </div>
        <Hint>{t('settings.fontSizeHint')}</Hint>
      </Section>
      <Section>
        <SwitchRow label={t('settings.minimizeToTrayLabel')} hint={t('settings.minimizeToTrayHint')} on={work.minimize_to_tray} onChange={() => edit({ minimize_to_tray: !work.minimize_to_tray })} />
      </Section>
      <SaveRow saving={save.saving} saved={save.saved} onSave={() => save.save(apply)} />
    </>
  );
}
