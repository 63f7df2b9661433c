import { useCallback, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { getAISettings, getAvailableModels, updateAISettings, validateAPIKey } from '../../lib/native/api';
import type { AISettings, ModelInfo } from '../../lib/native/types';
import { Choice, errText, flash, Hint, Label, numberField, readWhole, Secondary, Section, SwitchRow, textField } from './controls';
import { AlertIcon, EyeIcon, EyeOffIcon } from '../../components/Icons';

/**
 * The AI settings: every edit is saved at once. The key field keeps a draft while the user types,
 * and each save carries a sequence number so an older answer never overwrites a newer key.
 */
export function useAISettings() {
  const [settings, setSettings] = useState<AISettings | null>(null);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const [validating, setValidating] = useState(false);
  const seq = useRef(0);

  const loadSettings = useCallback(async () => {
    setLoading(true);
    setError(null);
    try {
      setSettings(await getAISettings());
    } catch (e) {
      setError(errText(e));
    }
    setLoading(false);
  }, []);
  const saveSettings = useCallback(async (next: AISettings) => {
    const mine = ++seq.current;
    setSaving(true);
    setError(null);
    try {
      await updateAISettings(next);
      if (mine === seq.current) setSettings(next);
    } catch (e) {
      setError(errText(e));
      throw e;
    } finally {
      if (mine === seq.current) setSaving(false);
    }
  }, []);
  const validateKey = useCallback(async (provider: string, key: string) => {
    setValidating(true);
    setError(null);
    try {
      return await validateAPIKey(provider, key);
    } catch (e) {
      setError(errText(e));
      return false;
    } finally {
      setValidating(false);
    }
  }, []);
  return { settings, loading, error, saving, validating, loadSettings, saveSettings, validateKey };
}

export function AITab({ ai }: { ai: ReturnType<typeof useAISettings> }) {
  const { t } = useTranslation();
  const [showKey, setShowKey] = useState(false);
  const [validated, setValidated] = useState(false);
  const [validationError, setValidationError] = useState<string | null>(null);
  const [validationOk, setValidationOk] = useState(false);
  const [models, setModels] = useState<ModelInfo[]>([]);
  const [saved, setSaved] = useState(false);
  const [keyDraft, setKeyDraft] = useState<string | null>(null);
  const s = ai.settings;

  const loadModels = useCallback(async (provider: string) => {
    try {
      const list = await getAvailableModels(provider);
      setModels(list);
      return list;
    } catch (e) {
      console.error('[SettingsPage] Failed to load models:', e);
      setModels([]);
      return [];
    }
  }, []);
  useEffect(() => {
    if (s?.provider && s.enabled) loadModels(s.provider);
  }, [s?.provider, s?.enabled, loadModels]);

  if (ai.loading) return <Section><p className="text-center text-gray-500">{t('settings.loading')}</p></Section>;
  if (!s) return <Section><p className="text-center text-gray-500">{t('settings.loadError')}</p></Section>;

  // Every record sent carries the key as typed, so no save of another field brings an old key back.
  const send = (patch: Partial<AISettings>) => {
    ai.saveSettings({ ...s, api_key: keyDraft ?? s.api_key, ...patch }).catch((e) => console.error('[SettingsPage] Failed to save AI settings:', e));
  };
  const clearValidation = () => {
    setValidated(false);
    setValidationError(null);
    setValidationOk(false);
  };
  const key = keyDraft ?? s.api_key;

  return (
    <>
      <Section>
        <SwitchRow label={t('settings.aiEnableLabel')} hint={t('settings.aiEnableHint')} on={s.enabled} onChange={() => send({ enabled: !s.enabled })} />
      </Section>
      {s.enabled && (
        <>
          <Section>
            <Label>{t('settings.aiProviderLabel')}</Label>
            <div className="flex gap-2">
              {[['deepseek', 'DeepSeek'], ['openai', 'OpenAI']].map(([v, label]) => (
                <Choice
                  key={v}
                  chosen={s.provider === v}
                  onClick={async () => {
                    const list = await loadModels(v);
                    const model = list.find((m) => m.is_recommended)?.id ?? list[0]?.id ?? '';
                    send({ provider: v, model });
                    clearValidation();
                  }}
                >
                  {label}
                </Choice>
              ))}
            </div>
          </Section>
          <Section>
            <Label>{t('settings.aiApiKeyLabel')}</Label>
            <div className="relative">
              <input
                type={showKey ? 'text' : 'password'}
                data-field="api_key"
                value={key}
                placeholder={t('settings.aiApiKeyPlaceholder')}
                autoComplete="off"
                className={`${textField} h-[38px] pr-10 leading-tight`}
                onChange={(e) => {
                  setKeyDraft(e.target.value);
                  send({ api_key: e.target.value });
                  clearValidation();
                }}
              />
              <button type="button" aria-label="toggle key" onClick={() => setShowKey((v) => !v)} className="absolute inset-y-0 right-0 pr-3 text-gray-400 hover:text-gray-600">
                {showKey ? <EyeOffIcon width={16} height={16} aria-hidden="true" /> : <EyeIcon width={16} height={16} aria-hidden="true" />}
              </button>
            </div>
            <p className="mt-2 text-xs text-yellow-600 dark:text-yellow-500">
              <AlertIcon width={12} height={12} aria-hidden="true" className="mr-1 inline align-[-1px]" />
              {t('settings.aiApiKeySecurity')}
            </p>
          </Section>
          <Section>
            <Label>{t('settings.aiModelLabel')}</Label>
            <select
              value={s.model}
              disabled={!validated || models.length === 0}
              onChange={(e) => send({ model: e.target.value })}
              className={`${textField} h-[38px] appearance-none disabled:cursor-not-allowed disabled:opacity-50`}
            >
              {models.map((m) => (
                <option key={m.id} value={m.id}>
                  {m.display_name}
                </option>
              ))}
            </select>
            {!validated && <p className="mt-2 text-xs text-yellow-600 dark:text-yellow-500">{t('settings.aiModelDisabledHint')}</p>}
          </Section>
          <Section>
            <details>
              <summary className="cursor-pointer text-sm font-medium text-body">{t('settings.aiAdvancedLabel')}</summary>
              <div className="mt-4 space-y-4">
                <SwitchRow label={t('settings.aiEnableReasoningLabel')} hint={t('settings.aiEnableReasoningHint')} on={s.enable_reasoning} onChange={() => send({ enable_reasoning: !s.enable_reasoning })} />
                <SwitchRow label={t('settings.aiAutoSummarizeLabel')} hint={t('settings.aiAutoSummarizeHint')} on={s.auto_summarize} onChange={() => send({ auto_summarize: !s.auto_summarize })} />
                <div>
                  <Label>{t('settings.aiMinContentLengthLabel')}</Label>
                  <div className="flex items-center gap-3">
                    <input type="number" min={100} max={10000} className={`w-32 text-sm ${numberField}`} value={s.min_content_length} onChange={(e) => {
                      const n = readWhole(e.target.value, 500);
                      if (n >= 100) send({ min_content_length: n });
                    }} />
                    <span className="text-sm text-gray-600">{t('settings.aiCharacters')}</span>
                  </div>
                  <Hint>{t('settings.aiMinContentLengthHint')}</Hint>
                </div>
              </div>
            </details>
          </Section>
          <Section>
            <div className="flex gap-2">
              <Secondary
                disabled={ai.validating || !key}
                onClick={async () => {
                  if (!key) return;
                  setValidationError(null);
                  setValidationOk(false);
                  const ok = await ai.validateKey(s.provider, key);
                  if (ok === true) {
                    setValidated(true);
                    setValidationOk(true);
                    setTimeout(() => setValidationOk(false), 3000);
                  } else {
                    setValidationError(t('settings.aiValidateFailed'));
                  }
                }}
              >
                {ai.validating ? t('settings.aiValidating') : t('settings.aiValidateButton')}
              </Secondary>
              <button
                type="button"
                disabled={ai.saving || !validated}
                className="rounded-lg bg-primary-600 px-6 py-2 text-sm text-white hover:bg-primary-700 disabled:cursor-not-allowed disabled:opacity-50"
                onClick={async () => {
                  try {
                    await ai.saveSettings({ ...s, api_key: key });
                    flash(setSaved);
                  } catch (e) {
                    console.error('[SettingsPage] Failed to save AI settings:', e);
                  }
                }}
              >
                {ai.saving ? t('settings.saving') : t('settings.save')}
              </button>
            </div>
            {validationError && <div className="mt-3 rounded-lg bg-danger-tint p-3 text-sm text-red-700 dark:text-red-300">{validationError}</div>}
            {validationOk && <div className="mt-3 rounded-lg bg-green-50 p-3 text-sm text-green-700 dark:bg-green-900-a20 dark:text-green-300">{t('settings.aiValidateSuccess')}</div>}
            {saved && <p className="mt-3 text-sm text-green-600">{t('settings.saved')}</p>}
          </Section>
        </>
      )}
    </>
  );
}
