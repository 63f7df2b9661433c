import { act, render, renderHook } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { resolveTheme, ThemeProvider, useTheme } from './ThemeProvider';

function mockSystem(dark: boolean) {
  const listeners = new Set<() => void>();
  const mq = {
    matches: dark,
    addEventListener: (_: string, cb: () => void) => listeners.add(cb),
    removeEventListener: (_: string, cb: () => void) => listeners.delete(cb),
  };
  window.matchMedia = vi.fn().mockReturnValue(mq) as never;
  return {
    set(d: boolean) {
      mq.matches = d;
      listeners.forEach((cb) => cb());
    },
  };
}

describe('theme', () => {
  it.each([
    ['auto', true, 'dark'], ['auto', false, 'light'], ['light', true, 'light'], ['dark', false, 'dark'], ['sepia', true, 'sepia'],
  ])('%s with system dark=%s resolves to %s', (theme, dark, want) => {
    expect(resolveTheme(theme, dark)).toBe(want);
  });

  it('auto follows the system without a reload; a fixed theme does not', () => {
    const system = mockSystem(false);
    const { result } = renderHook(() => useTheme(), { wrapper: ThemeProvider });
    expect(document.documentElement.classList.contains('dark')).toBe(false);
    act(() => system.set(true));
    expect(result.current.resolvedTheme).toBe('dark');
    expect(document.documentElement.classList.contains('dark')).toBe(true);
    act(() => result.current.setTheme('light'));
    act(() => system.set(true));
    expect(document.documentElement.classList.contains('dark')).toBe(false);
    act(() => result.current.setTheme('sepia'));
    expect(result.current.theme).toBe('sepia');
    expect(result.current.resolvedTheme).toBe('sepia');
    expect(document.documentElement.classList.contains('dark')).toBe(false);
  });

  it('refuses use outside a provider', () => {
    const Bare = () => {
      useTheme();
      return null;
    };
    vi.spyOn(console, 'error').mockImplementation(() => {});
    expect(() => render(<Bare />)).toThrow('useTheme must be used within a ThemeProvider');
  });
});
