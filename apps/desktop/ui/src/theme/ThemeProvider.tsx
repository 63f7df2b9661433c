import { createContext, useContext, useEffect, useState, type ReactNode } from 'react';

export interface ThemeContextValue {
  theme: string;
  setTheme: (theme: string) => void;
  resolvedTheme: string;
}

const ThemeContext = createContext<ThemeContextValue | null>(null);
const DARK_QUERY = '(prefers-color-scheme: dark)';

/** "auto" follows the system; any other value is the look itself (only "dark" looks dark). */
export function resolveTheme(theme: string, systemDark: boolean): string {
  if (theme === 'auto') return systemDark ? 'dark' : 'light';
  return theme;
}

function systemPrefersDark(): boolean {
  return typeof window !== 'undefined' && !!window.matchMedia && window.matchMedia(DARK_QUERY).matches;
}

export function ThemeProvider({
  children,
  initialTheme = 'auto',
  onThemeChange,
}: {
  children: ReactNode;
  initialTheme?: string;
  onThemeChange?: (theme: string) => void;
}) {
  const [theme, setThemeState] = useState(initialTheme);
  const [resolvedTheme, setResolvedTheme] = useState('light');

  useEffect(() => {
    setResolvedTheme(resolveTheme(theme, systemPrefersDark()));
    if (!window.matchMedia) return;
    const mq = window.matchMedia(DARK_QUERY);
    const onChange = () => {
      if (theme === 'auto') setResolvedTheme(resolveTheme(theme, mq.matches));
    };
    mq.addEventListener('change', onChange);
    return () => mq.removeEventListener('change', onChange);
  }, [theme]);

  useEffect(() => {
    document.documentElement.classList.toggle('dark', resolvedTheme === 'dark');
  }, [resolvedTheme]);

  const setTheme = (next: string) => {
    setThemeState(next);
    onThemeChange?.(next);
  };

  return <ThemeContext.Provider value={{ theme, setTheme, resolvedTheme }}>{children}</ThemeContext.Provider>;
}

export function useTheme(): ThemeContextValue {
  const ctx = useContext(ThemeContext);
  if (!ctx) throw new Error('useTheme must be used within a ThemeProvider');
  return ctx;
}
