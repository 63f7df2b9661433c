import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { getObsidianSettings, selectDataDirDialog, updateObsidianSettings } from '../../lib/native/api';
import type { ObsidianSettings } from '../../lib/native/types';
import { flash, PathField, SaveRow, Secondary, Section, textField } from './controls';

/** The page's copy of the note export settings; it outlives a switch of tabs, so unsaved edits stay. */
export function useObsidianCopy() {
  const [copy, setCopy] = useState<ObsidianSettings | null>(null);
  const load = () =>
    getObsidianSettings()
      .then(setCopy)
      .catch((e) => console.error('[SettingsPage] Failed to load Obsidian settings:', e));
  return { copy, setCopy, load };
}

export function IntegrationTab({ copy, setCopy }: { copy: ObsidianSettings | null; setCopy: (c: ObsidianSettings) => void }) {
  const { t } = useTranslation();
  const [saving, setSaving] = useState(false);
  const [saved, setSaved] = useState(false);
  const edit = (patch: Partial<ObsidianSettings>) => copy && setCopy({ ...copy, ...patch });
  return (
    <>
      <Section>
        <p className="mb-3 text-sm font-medium">{t('obsidian.settingsTitle')}</p>
        {!copy ? (
          <p className="text-sm text-gray-500">{t('settings.loading')}</p>
        ) : (
          <div className="space-y-3">
            <label className="flex items-center gap-2 text-sm">
              <input id="obsidian-enabled" type="checkbox" className="h-4 w-4" checked={copy.enabled} onChange={() => edit({ enabled: !copy.enabled })} />
              {t('obsidian.enableIntegration')}
            </label>
            {copy.enabled && (
              <>
                <div className="flex items-start gap-4">
                  <div className="flex-1">
                    <p className="mb-1 text-xs text-gray-500">{t('obsidian.vaultPath')}</p>
                    <PathField value={copy.vault_path || t('obsidian.notConfigured')} />
                  </div>
                  <div className="mt-5">
                    <Secondary
                      onClick={async () => {
                        try {
                          const dir = await selectDataDirDialog();
                          if (dir) edit({ vault_path: dir });
                        } catch (e) {
                          console.error('[SettingsPage] Failed to choose a vault:', e);
                        }
                      }}
                    >
                      {t('obsidian.selectVault')}
                    </Secondary>
                  </div>
                </div>
                <div>
                  <p className="mb-1 text-xs text-gray-500">{t('obsidian.folder')}</p>
                  <input className={textField} value={copy.default_folder} placeholder="clippings" onChange={(e) => edit({ default_folder: e.target.value })} />
                </div>
                <div>
                  <p className="mb-1 text-xs text-gray-500">{t('obsidian.filenameTemplate')}</p>
                  <input className={textField} value={copy.filename_template} placeholder="{{date}}-{{slug}}" onChange={(e) => edit({ filename_template: e.target.value })} />
                  <p className="mt-1 text-xs text-gray-400">{t('obsidian.templateHint')}</p>
                </div>
                <div className="flex gap-4 text-sm">
                  <label className="flex items-center gap-2">
                    <input type="checkbox" className="h-4 w-4" checked={copy.include_images} onChange={() => edit({ include_images: !copy.include_images })} />
                    {t('obsidian.includeImages')}
                  </label>
                  <label className="flex items-center gap-2">
                    <input type="checkbox" className="h-4 w-4" checked={copy.open_after_save} onChange={() => edit({ open_after_save: !copy.open_after_save })} />
                    {t('obsidian.openAfterSave')}
                  </label>
                </div>
              </>
            )}
          </div>
        )}
      </Section>
      <SaveRow
        saving={saving}
        saved={saved}
        onSave={async () => {
          if (!copy) return;
          setSaving(true);
          try {
            await updateObsidianSettings(copy);
            flash(setSaved);
          } catch (e) {
            console.error('[SettingsPage] Failed to save Obsidian settings:', e);
          }
          setSaving(false);
        }}
      />
    </>
  );
}
