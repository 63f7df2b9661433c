import { useTranslation } from 'react-i18next';
import { Choice, Hint, Label, numberField, readWhole, SaveRow, Section, type SettingsTabProps, SwitchRow, textField } from './controls';

export function DebugTab({ work, edit, save }: SettingsTabProps) {
  const { t } = useTranslation();
  return (
    <>
      <Section>
        <SwitchRow label={t('settings.debugEnableLabel')} hint={t('settings.debugEnableHint')} on={work.debug_enabled} onChange={() => edit({ debug_enabled: !work.debug_enabled })} />
      </Section>
      <Section>
        <Label>{t('settings.debugLogPathLabel')}</Label>
        <input className={textField} value={work.debug_log_path ?? ''} placeholder={t('settings.debugLogPathPlaceholder')} onChange={(e) => edit({ debug_log_path: e.target.value })} />
        <Hint>{t('settings.debugLogPathHint')}</Hint>
      </Section>
      <Section>
        <Label>{t('settings.debugLogLevelLabel')}</Label>
        <div className="flex flex-wrap gap-2">
          {['trace', 'debug', 'info', 'warn', 'error'].map((l) => (
            <Choice key={l} chosen={work.debug_log_level === l} onClick={() => edit({ debug_log_level: l })}>
              {l.toUpperCase()}
            </Choice>
          ))}
        </div>
      </Section>
      <Section>
        <Label>{t('settings.debugLogMaxSizeLabel')}</Label>
        <div className="flex items-center gap-3">
          <input type="number" min={1} max={100} className={`w-24 ${numberField}`} value={work.debug_log_max_size || 10} onChange={(e) => edit({ debug_log_max_size: readWhole(e.target.value, 10) })} />
          <span className="text-sm text-secondary">MB</span>
        </div>
        <Hint>{t('settings.debugLogMaxSizeHint')}</Hint>
      </Section>
      <SaveRow saving={save.saving} saved={save.saved} onSave={() => save.save()} />
    </>
  );
}
