// Controls shared by the settings tabs.
import type { ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import type { AppSettings } from '../../lib/native/types';

export function Section({ children }: { children: ReactNode }) {
  return <div className="p-4">{children}</div>;
}
export function Label({ children }: { children: ReactNode }) {
  return <p className="mb-2 text-sm font-medium text-body">{children}</p>;
}
export function Hint({ children }: { children: ReactNode }) {
  return <p className="mt-2 text-xs text-faint">{children}</p>;
}
export function Choice({ chosen, onClick, children }: { chosen: boolean; onClick: () => void; children: ReactNode }) {
  return (
    <button
      type="button"
      aria-pressed={chosen}
      onClick={onClick}
      className={`rounded-lg border px-4 py-2 text-sm ${
        chosen
          ? 'border-accent-edge bg-accent-tint text-accent-strong'
          : 'border-line-strong text-body hover:bg-tint'
      }`}
    >
      {children}
    </button>
  );
}
export function Switch({ on, onChange, label }: { on: boolean; onChange: () => void; label?: string }) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={on}
      aria-label={label}
      onClick={onChange}
      className={`relative h-6 w-11 shrink-0 rounded-full transition-colors ${on ? 'bg-primary-600' : 'bg-line-strong'}`}
    >
      <span className={`absolute top-1 h-4 w-4 rounded-full bg-white transition-all ${on ? 'left-6' : 'left-1'}`} />
    </button>
  );
}
export function SwitchRow({ label, hint, on, onChange }: { label: string; hint?: string; on: boolean; onChange: () => void }) {
  return (
    <div className="flex items-center justify-between gap-4">
      <div>
        <p className="text-sm font-medium text-body">{label}</p>
        {hint && <p className="text-xs text-faint">{hint}</p>}
      </div>
      <Switch on={on} onChange={onChange} label={label} />
    </div>
  );
}
export function SaveRow({ saving, saved, onSave, disabled }: { saving: boolean; saved: boolean; onSave: () => void; disabled?: boolean }) {
  const { t } = useTranslation();
  return (
    <Section>
      <div className="flex items-center">
        <button
          type="button"
          disabled={saving || disabled}
          onClick={onSave}
          className="rounded-lg bg-primary-600 px-6 py-2 text-white hover:bg-primary-700 disabled:cursor-not-allowed disabled:opacity-50"
        >
          {saving ? t('settings.saving') : t('settings.save')}
        </button>
        {saved && <span className="ml-3 text-sm text-success">{t('settings.saved')}</span>}
      </div>
    </Section>
  );
}
export function Secondary({ children, onClick, disabled }: { children: ReactNode; onClick: () => void; disabled?: boolean }) {
  return (
    <button
      type="button"
      disabled={disabled}
      onClick={onClick}
      className="shrink-0 rounded-lg border border-edge px-4 py-2 text-sm whitespace-nowrap text-body hover:bg-tint disabled:opacity-50"
    >
      {children}
    </button>
  );
}
export function PathField({ value }: { value: string }) {
  return (
    <input
      disabled
      value={value}
      readOnly
      className="w-full cursor-not-allowed rounded-lg border border-edge bg-gray-100 px-3 py-2 text-sm text-secondary dark:bg-gray-900"
    />
  );
}
export function ResultBox({ children, onDismiss }: { children: ReactNode; onDismiss: () => void }) {
  const { t } = useTranslation();
  return (
    <div className="mt-3 rounded-lg border border-green-200 bg-green-50 p-3 text-sm text-green-800 dark:border-green-800 dark:bg-green-900-a20 dark:text-green-200" data-testid="result-box">
      {children}
      <button type="button" className="mt-2 block text-xs text-success hover:underline" onClick={onDismiss}>
        {t('settings.dismiss')}
      </button>
    </div>
  );
}
export const numberField =
  'rounded-lg border border-edge bg-field text-center text-strong';
export const textField =
  'w-full rounded-lg border border-edge bg-field px-3 py-2 text-sm text-strong';

/** The leading whole number of a field's text; nothing or 0 gives the fallback. */
export function readWhole(text: string, fallback: number): number {
  const n = parseInt(text, 10);
  return !n ? fallback : n;
}

/** Byte counts as "1.5 KB", "5 GB". */
export function formatSize(bytes: number): string {
  if (!bytes) return '0 B';
  let k = 0;
  while (k < 3 && bytes >= 1024 ** (k + 1)) k += 1;
  const v = Math.round((bytes / 1024 ** k) * 100) / 100;
  return `${v} ${['B', 'KB', 'MB', 'GB'][k]}`;
}

/** A refresh time in the Chinese (China) form, e.g. 2026/12/13 22:30. */
export function formatSyncTime(iso: string): string {
  const d = new Date(iso);
  const two = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}/${two(d.getMonth() + 1)}/${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}`;
}

/** The text of a thrown error, for an alert or an error line. */
export const errText = (e: unknown) => (e instanceof Error ? e.message : String(e));

/** What a tab that edits the application settings gets from the page for its save row. */
export interface SettingsSave {
  saving: boolean;
  saved: boolean;
  /** Saves the whole record; `then` runs after a successful save. */
  save: (then?: () => void) => void;
}

/** The page's working copy of the application settings, shared by the tabs that edit it. */
export interface SettingsTabProps {
  work: AppSettings;
  edit: (patch: Partial<AppSettings>) => void;
  save: SettingsSave;
}

/** Shows a note for 2 s after each success. */
export function flash(set: (v: boolean) => void, ms = 2000) {
  set(true);
  setTimeout(() => set(false), ms);
}
